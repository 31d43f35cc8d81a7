// `service pair`, `service unpair` and `service unpair --legacy`.
#include "cmd/ostrel/pair.h"

#include <qrencode.h>

#include <csignal>
#include <ctime>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/net/http.h"
#include "base/lazy_library.h"
#include "base/rpc_codes.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/tree.h"
#include "cmd/ostrel/tty.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/peer.h"
#include "internal/ostrelapi/client.h"
#include "internal/store/db.h"

namespace ostrel::cmd {

namespace json = base::json;

namespace {

constexpr std::string_view pairedHint =
    "If this is the wrong account, remove this computer under Computers and devices on the desktop.";
constexpr std::string_view unpairedLine = "This computer is unpaired.";
constexpr std::string_view unpairPendingLine =
    "The server could not be told (no connection?). Until it is, this computer may still be listed in your account; "
    "remove it there.";
constexpr std::string_view unpairOfflineLine = "The service was not running. The pairing is removed from this computer.";

base::Error notTerminalClass() {
  return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired,
                 "the service does not treat this command as running in a terminal");
}

}  // namespace

std::string LocalDateTime(std::string_view rfc3339) {
  auto tp = base::ParseRFC3339(rfc3339);
  if (!tp) return Clean(rfc3339);
  std::time_t t = std::chrono::system_clock::to_time_t(*tp);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return Clean(rfc3339);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

// libqrencode, opened on the first drawing: every task launcher starts a
// copy of this program, and only `service pair` draws.
struct QREncoder {
  QRcode* (*Encode)(const char*, int, QRecLevel) = nullptr;
  void (*Free)(QRcode*) = nullptr;
};
const QREncoder* qrEncoder() {
  static const QREncoder enc = [] {
    QREncoder e;
    void* lib = base::lazylib::Open("libqrencode.so.4");
    if (!lib || !base::lazylib::Bind(lib, "QRcode_encodeString8bit", e.Encode) ||
        !base::lazylib::Bind(lib, "QRcode_free", e.Free))
      return QREncoder{};
    return e;
  }();
  return enc.Encode && enc.Free ? &enc : nullptr;
}

}  // namespace

base::Result<std::string> RenderQR(std::string_view text) {
  const QREncoder* enc = qrEncoder();
  if (!enc) return std::unexpected(base::New("qr: the encoder library cannot be loaded"));
  std::string data(text);
  // Version 0: the encoder picks the smallest that holds the text.
  QRcode* code = enc->Encode(data.c_str(), 0, QR_ECLEVEL_M);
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
  enc->Free(code);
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
  if (auto err = f.Err()) return std::unexpected(GeneralErr(kind::Internal, "the service's answer is not valid"));
  return p;
}

std::string PairingOffer(const service::Pairing& p, bool qr) {
  std::string out = fmt::format(
      "Open this link on a phone or another signed-in computer (Computers and devices > Add > paste the "
      "link):\n\n  {}\n\n",
      Clean(p.Link));
  // The drawing encodes the link as sent: a scanner reads it byte for byte,
  // and the drawing itself holds only block characters.
  if (qr && !p.Link.empty()) {
    if (auto drawing = RenderQR(p.Link)) out += fmt::format("Or scan this code:\n\n{}\n", *drawing);
  }
  out += fmt::format("Check code: {}\n", Clean(p.VerificationCode));
  out += fmt::format(
      "Valid until: {}\n\nWaiting for the confirmation. Ctrl+C stops waiting; the pairing goes on in the "
      "service.\n",
      LocalDateTime(p.ExpiresAt));
  return out;
}

base::Result<service::Pairing> WaitPairing(const base::Context& ctx, const CallFunc& call, service::Pairing current,
                                           const SayFunc& say, base::Duration poll) {
  std::string last = current.State;
  for (;;) {
    const std::string& state = current.State;
    if (state == PairBound) {
      TRY(say(current.ConfirmedBy.empty() ? std::string("Paired.")
                                              : fmt::format("Paired. Bound to {}.", Clean(current.ConfirmedBy))));
      TRY(say(pairedHint));
      return current;
    }
    if (state == PairFailed) {
      // The kind is shown to the person and put in the JSON error: cleaned.
      std::string k = current.FailureCode.empty() ? std::string(kind::PairingFailed) : Clean(current.FailureCode);
      // A full disk is named: it reads as neither the cloud's fault nor the keychain's.
      if (k == kind::DiskFull) return std::unexpected(GeneralErr(k, "pairing failed: the disk is full (" + k + ")"));
      return std::unexpected(GeneralErr(k, "pairing failed (" + k + ")"));
    }
    if (state == PairExpired)
      return std::unexpected(CodeErr(base::rpc::ipc::NotPaired, kind::PairingExpired,
                                     "the pairing expired before it was confirmed"));
    if (state == PairRejected)
      return std::unexpected(GeneralErr(kind::PairingRejected, "the pairing was rejected on the other side"));
    if (!ctx.Sleep(poll)) {
      TRY(say("Stopped waiting. Run ostrel service pair to see the same pairing again."));
      return std::unexpected(GeneralErr(kind::Interrupted, "stopped waiting for the pairing"));
    }
    auto v = call(ctx, "service.pair.status", json::Value{{"pairing_id", current.ID}});
    if (!v) {
      if (ctx.Done()) continue;
      return std::unexpected(v.error());
    }
    current = TRY(DecodePairing(*v));
    if (current.State == last) continue;
    last = current.State;
    if (current.State == PairAuthorized || current.State == PairProvisioning) {
      TRY(say(fmt::format("Confirmed{}. Finishing...",
                              current.ConfirmedBy.empty() ? "" : " by " + Clean(current.ConfirmedBy))));
    }
  }
}

base::Result<std::string> UnpairOfflineCmd(const base::Context& ctx, Env& e, const config::Config& cfg) {
  // The lock and the database go on every way out, after the work.
  OfflineState st = TRY(OpenStateWrite(ctx, e, cfg));
  identity::Local local(cfg.DataDir);
  std::string base = cfg.ProductAPI;
  if (auto rec = local.Record(); rec && !rec->Server.empty()) base = rec->Server;
  std::unique_ptr<ostrelapi::Client> devices;
  if (base.starts_with("https://")) {
    if (e.App.FollowProxy) e.App.FollowProxy(ctx);
    while (base.ends_with("/")) base.pop_back();
    // A client that cannot be made leaves the server untold, as for http:
    // the local removal still happens and the word says so.
    if (auto transport = base::http::NewCurlTransport()) {
      if (auto api = ostrelapi::Client::New({.BaseURL = base, .Transport = *transport, .Timeout = std::chrono::seconds(30)}))
        devices = std::move(*api);
    }
  }
  auto failed = [] { return GeneralErr(kind::CredentialStoreFailed, "the credentials could not be removed"); };
  auto secrets = e.App.Secrets ? e.App.Secrets(cfg) : nullptr;
  if (!e.App.UnpairOffline || !secrets) return std::unexpected(failed());
  auto word = e.App.UnpairOffline(ctx, *st.DB, *secrets, cfg.DataDir, devices.get());
  if (!word) return std::unexpected(failed());
  return *word;
}

namespace {

// The first SIGINT or SIGTERM ends the context; only the waiting stops.
struct SignalBound {
  base::Context Ctx;
  base::CancelFunc Cancel;
  base::SignalSubscription Sub;
  ~SignalBound() {
    Sub.Stop();
    if (Cancel) Cancel();
  }
};
void bindSignals(SignalBound& b, const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  b.Ctx = ctx;
  b.Cancel = cancel;
  (void)base::InitSignals();
  if (auto sub = base::SubscribeSignals({SIGINT, SIGTERM}, [cancel = cancel](int) { cancel(); }))
    b.Sub = std::move(*sub);
}

base::Error runPair(const base::Context& parent, Env& e, const std::string& name) {
  SignalBound bound;
  bindSignals(bound, parent);
  const base::Context& ctx = bound.Ctx;
  Connected c;
  if (auto err = Connect(ctx, e, c)) return err;
  base::Cleanup closer([&c] { (void)c.Client->Close(); });
  auto begun = c.Client->Call(ctx, "service.pair.begin", json::Value{{"name", name}});
  if (!begun) return begun.error();
  service::Pairing p = TRY(DecodePairing(*begun));
  // Standard output, or standard error under --json; the drawing only in
  // text mode and on a terminal.
  int fd = e.JSON ? 2 : 1;
  bool qr = !e.JSON && e.App.IsTerminal && e.App.IsTerminal(fd);
  if (e.Info().Write(PairingOffer(p, qr))) return GeneralErr(kind::Internal, "cannot write the output");
  auto call = [&](const base::Context& cctx, std::string_view method, const std::optional<json::Value>& params) {
    return c.Client->Call(cctx, method, params);
  };
  auto say = [&](std::string_view line) { return SayLine(e, line); };
  auto final = WaitPairing(ctx, call, std::move(p), say, e.App.PairPoll);
  if (!final) return final.error();
  if (e.JSON) return PrintJSON(*e.Out, service::ToJSON(*final));
  return {};
}

base::Error runUnpair(const base::Context& ctx, Env& e) {
  auto tty = e.App.OpenTTY();
  if (!tty)
    return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "unpairing needs a terminal to confirm in");
  auto answer = AskOnTTY(tty->fd(), UnpairQuestion);
  if (!answer)
    return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "the terminal cannot be used to confirm");
  if (*answer != "yes") return GeneralErr(kind::Cancelled, "cancelled; nothing was unpaired");
  // The terminal stays open until the command ends.
  Connected c;
  base::Error dial = Connect(ctx, e, c);
  if (!dial) {
    base::Error err;
    std::string server;
    if (c.Client->Class() != ipc::ClassWord(ipc::Class::Terminal)) {
      err = notTerminalClass();
    } else if (auto v = c.Client->Call(ctx, "service.unpair"); !v) {
      err = v.error();
    } else if (const json::Value* s = json::Member(*v, "server"); s && s->is_string()) {
      server = s->get<std::string>();
    }
    (void)c.Client->Close();
    if (err) return err;
    TRY(SayLine(e, unpairedLine));
    if (server == "pending") TRY(SayLine(e, unpairPendingLine));
    return {};
  }
  if (!ServiceNotRunning(dial)) return dial;
  std::string word = TRY(UnpairOfflineCmd(ctx, e, c.Cfg));
  TRY(SayLine(e, unpairedLine));
  TRY(SayLine(e, unpairOfflineLine));
  if (word == "pending") TRY(SayLine(e, unpairPendingLine));
  return {};
}

base::Error runUnpairLegacy(const base::Context& ctx, Env& e) {
  Connected c;
  base::Error dial = Connect(ctx, e, c);
  if (!dial) {
    (void)c.Client->Close();
    return CodeErr(base::rpc::ipc::Conflict, kind::ServiceRunning,
                   "the service is running; stop it before removing an older pairing");
  }
  if (!ServiceNotRunning(dial)) return dial;
  std::string legacy = e.App.LegacyPairing ? e.App.LegacyPairing(c.Cfg.DataDir, c.Cfg.ProductAPI) : "";
  if (legacy != "retained")
    return CodeErr(base::rpc::ipc::Conflict, kind::NoLegacyPairing, "there is no older pairing for this product server");
  std::string word = TRY(UnpairOfflineCmd(ctx, e, c.Cfg));
  if (e.JSON) {
    json::Value v = json::Value::object();
    v["server"] = word;
    v["unpaired"] = true;
    return PrintJSON(*e.Out, v);
  }
  TRY(SayLine(e, unpairedLine));
  if (word == "pending") TRY(SayLine(e, unpairPendingLine));
  return {};
}

}  // namespace

void AddPairCommands(Tree& t, CLI::App& service) {
  auto name = std::make_shared<std::string>();
  CLI::App* pair = t.Command(service, "pair", "Pair this computer with a Ostrel account", NoArgs,
                             [name](const base::Context& ctx, Env& e, const Args&) { return runPair(ctx, e, *name); });
  pair->add_option("--name", *name, "name shown when you confirm (default: the computer name)");
  pair->footer(std::string(PairLongHelp));

  auto legacy = std::make_shared<bool>(false);
  CLI::App* unpair = t.Command(service, "unpair", "Unpair this computer", NoArgs,
                               [legacy](const base::Context& ctx, Env& e, const Args&) {
                                 return *legacy ? runUnpairLegacy(ctx, e) : runUnpair(ctx, e);
                               });
  unpair->add_flag("--legacy", *legacy,
                   "for Ostrel Desktop: remove only an older pairing that desktop mode refuses, without a terminal, "
                   "while the service is not running");
  unpair->footer(std::string(UnpairLongHelp));
}

}  // namespace ostrel::cmd
