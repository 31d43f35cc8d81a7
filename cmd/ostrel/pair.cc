#include "cmd/ostrel/pair.h"

#include <qrencode.h>

#include <ctime>

#include <fmt/format.h>

#include "base/http.h"
#include "base/text.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/protocol.h"
#include "internal/ostrelapi/client.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"

namespace ostrel::cmd {

namespace json = base::json;

namespace {

base::Error generalErr(std::string_view kind, std::string_view message) {
  return ipc::NewError(-32603, kind, message, false);
}

// The length of the UTF-8 sequence starting at s[i] when it is valid, else 0.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

}  // namespace

std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      out += '?';
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string LocalClock(std::string_view rfc3339) {
  auto tp = base::ParseRFC3339(rfc3339);
  if (!tp) return Clean(rfc3339);
  std::time_t t = std::chrono::system_clock::to_time_t(*tp);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return Clean(rfc3339);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Result<std::string> RenderQR(std::string_view text) {
  std::string data(text);
  // Version 0: the encoder picks the smallest that holds the text.
  QRcode* code = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return std::unexpected(base::New("qr: the text cannot be encoded"));
  const int size = code->width;
  auto dark = [&](int x, int y) {
    return x >= 0 && x < size && y >= 0 && y < size && (code->data[y * size + x] & 1) != 0;
  };
  std::string out;
  for (int y = -2; y < size + 2; y += 2) {
    out += "\x1b[30;47m";
    for (int x = -2; x <= size + 1; ++x) {
      bool up = dark(x, y), down = dark(x, y + 1);
      if (up && down) out += "\u2588";
      else if (up) out += "\u2580";
      else if (down) out += "\u2584";
      else out += ' ';
    }
    out += "\x1b[0m\n";
  }
  QRcode_free(code);
  return out;
}

base::Result<service::Pairing> DecodePairing(const json::Value& v) {
  service::Pairing p;
  json::Fields f(v);
  f.Get("id", p.ID)
      .Get("pairing_id", p.PairingID)
      .Get("state", p.State)
      .Get("link", p.Link)
      .Get("token", p.Token)
      .Get("verification_code", p.VerificationCode)
      .Get("expires_at", p.ExpiresAt)
      .Get("confirmed_by", p.ConfirmedBy)
      .Get("device_id", p.DeviceID)
      .Get("failure_code", p.FailureCode);
  if (auto err = f.Err()) return std::unexpected(err);
  return p;
}

void PrintPairingOffer(std::FILE* w, const service::Pairing& p, bool qr) {
  std::string link = Clean(p.Link);
  fmt::print(w,
             "Open this link on a phone or another signed-in computer (Computers and devices > Add > paste the "
             "link):\n\n  {}\n\n",
             link);
  // The drawing encodes the link as sent: a scanner reads it byte for byte.
  if (qr && !p.Link.empty()) {
    if (auto drawing = RenderQR(p.Link)) fmt::print(w, "Or scan this code:\n\n{}\n", *drawing);
  }
  fmt::print(w, "Check code: {}\n", Clean(p.VerificationCode));
  fmt::print(w,
             "Valid until: {}\n\nWaiting for the confirmation. Ctrl+C stops waiting; the pairing goes on in the "
             "service.\n",
             LocalClock(p.ExpiresAt));
  std::fflush(w);
}

base::Result<service::Pairing> WaitPairing(const base::Context& ctx, const CallFunc& call, service::Pairing current,
                                           const SayFunc& say, base::Duration poll) {
  std::string last = current.State;
  for (;;) {
    const std::string& state = current.State;
    if (state == PairBound) {
      say(current.ConfirmedBy.empty() ? std::string("Paired.")
                                      : fmt::format("Paired. Bound to {}.", Clean(current.ConfirmedBy)));
      say("If this is the wrong account, remove this computer under Computers and devices on the desktop.");
      return current;
    }
    if (state == PairFailed) {
      std::string kind = current.FailureCode.empty() ? "pairing_failed" : Clean(current.FailureCode);
      return std::unexpected(generalErr(kind, "pairing failed (" + kind + ")"));
    }
    if (state == PairExpired)
      return std::unexpected(ipc::NewError(-32002, "pairing_expired", "the pairing expired before it was confirmed", false));
    if (state == PairRejected)
      return std::unexpected(generalErr("pairing_rejected", "the pairing was rejected on the other side"));
    if (!ctx.Sleep(poll)) {
      say("Stopped waiting. Run ostrel service pair to see the same pairing again.");
      return std::unexpected(generalErr("interrupted", "stopped waiting for the pairing"));
    }
    auto v = call(ctx, "service.pair.status", json::Value{{"pairing_id", current.ID}});
    if (!v) {
      if (ctx.Done()) continue;
      return std::unexpected(v.error());
    }
    auto next = DecodePairing(*v);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
    if (current.State == last) continue;
    last = current.State;
    if (current.State == PairAuthorized || current.State == PairProvisioning) {
      say(fmt::format("Confirmed{}. Finishing...",
                      current.ConfirmedBy.empty() ? "" : " by " + Clean(current.ConfirmedBy)));
    }
  }
}

base::Result<std::unique_ptr<Terminal>> ConfirmUnpair(const OpenTerminalFunc& open) {
  auto tty = open();
  if (!tty) return std::unexpected(ipc::NewError(-32001, "terminal_required", "unpairing needs a terminal to confirm in", false));
  auto answer = (*tty)->Ask(UnpairQuestion);
  if (!answer)
    return std::unexpected(ipc::NewError(-32001, "terminal_required", "the terminal cannot be used to confirm", false));
  if (*answer != "yes") return std::unexpected(generalErr("cancelled", "cancelled; nothing was unpaired"));
  return std::move(*tty);
}

struct OfflineStore::Held {
  store::Lock Lock;
};

OfflineStore::OfflineStore() = default;
OfflineStore::OfflineStore(OfflineStore&&) noexcept = default;
OfflineStore::~OfflineStore() {
  // The database first, then the lock that kept others out of it.
  if (DB) (void)DB->Close();
  if (held_) (void)held_->Lock.Close();
}

base::Result<OfflineStore> OpenOfflineStore(const base::Context& ctx, const std::string& dataDir) {
  OfflineStore s;
  auto lock = store::TryLock(ctx, dataDir);
  if (!lock) {
    if (base::Is(lock.error(), store::ErrLocked))
      return std::unexpected(
          ipc::NewError(-32004, "service_busy", "another ostrel process is using the state; try again in a moment", false));
    return std::unexpected(generalErr("store_unreadable", "the state database cannot be locked"));
  }
  s.held_ = std::make_unique<OfflineStore::Held>(OfflineStore::Held{std::move(*lock)});
  auto db = store::DB::Open(ctx, {.DataDir = dataDir});
  if (!db) return std::unexpected(generalErr("store_unreadable", "the state database cannot be opened"));
  s.DB = std::move(*db);
  return s;
}

base::Result<std::string> UnpairOffline(const base::Context& ctx, const UnpairOfflineOptions& o) {
  OfflineStore st = TRY(OpenOfflineStore(ctx, o.DataDir));
  identity::Local local(o.DataDir);
  std::string base = o.ProductAPI;
  if (auto rec = local.Record(); rec && !rec->Server.empty()) base = rec->Server;
  std::unique_ptr<ostrelapi::Client> devices;
  if (base.starts_with("https://")) {
    if (o.FollowProxy) o.FollowProxy();
    while (base.ends_with("/")) base.pop_back();
    auto transport = base::http::NewCurlTransport();
    // A client that cannot be made leaves the server untold, as for http.
    if (transport) {
      auto api = ostrelapi::Client::New({.BaseURL = base, .Transport = *transport, .Timeout = o.Timeout});
      if (api) devices = std::move(*api);
    }
  }
  if (!o.Unpair) return std::unexpected(generalErr("credential_store_failed", "the credentials could not be removed"));
  auto word = o.Unpair(ctx, *st.DB, o.DataDir, devices.get());
  if (!word) return std::unexpected(generalErr("credential_store_failed", "the credentials could not be removed"));
  return *word;
}

}  // namespace ostrel::cmd
