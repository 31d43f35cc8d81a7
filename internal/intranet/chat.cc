#include "internal/intranet/chat.h"

#include <algorithm>
#include <optional>

#include "base/cleanup.h"
#include "base/sync.h"
#include "base/text.h"
#include "internal/intranet/address.h"
#include "internal/intranet/probe.h"

namespace ostrel::intranet {
namespace {

struct reply {
  std::optional<base::http::Response> resp;
  base::Error err;
};

// Reads up to max bytes; a read failure keeps what came and sets *failed.
std::string readUpTo(base::http::Reader& r, size_t max, bool* failed = nullptr) {
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    auto n = r.Read(std::span<char>(buf, std::min(sizeof buf, max - out.size())));
    if (!n && failed) *failed = true;
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A value that says something: present, not null, not "".
bool isWords(const base::json::Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return false;
  return true;
}

const base::json::Value* member(const base::json::Value& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

bool spaceOrControl(char32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return true;
  switch (r) {
    case ' ': case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

}  // namespace

bool containsAny(std::string_view s, const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

std::string chatFailure(int status, const std::string& code, std::string_view text, const base::json::Value& body) {
  if (status == 404) return std::string(CodeModelNotFound);
  if (status == 400 || status == 422) {
    if (member(body, "tools") && containsAny(text, {"tool", "function"})) return std::string(CodeToolCallingUnsupported);
  }
  return code;
}

std::string serviceMessage(std::string_view body, std::string_view key) {
  std::string msg(body);
  if (auto v = base::json::Parse(body, maxErrorBody * 4); v && v->is_object()) {
    const base::json::Value* err = member(*v, "error");
    const base::json::Value* em = err ? member(*err, "message") : nullptr;
    const base::json::Value* top = member(*v, "message");
    if (em && em->is_string() && !em->get_ref<const std::string&>().empty()) {
      msg = em->get_ref<const std::string&>();
    } else if (err && err->is_string() && !err->get_ref<const std::string&>().empty()) {
      msg = err->get_ref<const std::string&>();
    } else if (top && top->is_string() && !top->get_ref<const std::string&>().empty()) {
      msg = top->get_ref<const std::string&>();
    }
  }
  // The key is sent trimmed, so a service echoes it in that form; the form
  // as given is masked too.
  if (!key.empty()) {
    replaceAll(msg, key, "***");
    replaceAll(msg, base::TrimSpaceASCII(key), "***");
  }
  // One line: pieces between white space and control characters, joined by
  // single spaces; invalid bytes dropped.
  std::string joined;
  bool pendingSpace = false;
  for (size_t i = 0; i < msg.size();) {
    base::DecodedRune d = base::DecodeRune(msg, i);
    if (d.Rune == base::RuneError && d.Size == 1) {
      i += 1;  // an invalid byte
      continue;
    }
    if (spaceOrControl(d.Rune)) {
      pendingSpace = !joined.empty();
    } else {
      if (pendingSpace) joined += ' ';
      pendingSpace = false;
      joined.append(msg, i, d.Size);
    }
    i += d.Size;
  }
  size_t runes = 0, cut = joined.size();
  for (size_t i = 0; i < joined.size(); i += base::DecodeRune(joined, i).Size) {
    if (runes == maxServiceMessage) {
      cut = i;
      break;
    }
    runes++;
  }
  if (cut < joined.size()) joined = joined.substr(0, cut) + "\xE2\x80\xA6";
  return joined;
}

// Kept whole: the event reader and the line splitter share the scan state and its stop.
StreamScan scanStream(base::http::Reader& r, bool stopAtText) {
  StreamScan s;
  std::string buf;
  buf.reserve(64 << 10);
  bool readFailed = false, ended = false;
  std::vector<char> chunk(64 << 10);
  auto handle = [&](std::string_view line) -> bool {  // true: stop
    line = base::TrimSpaceASCII(line);
    if (!line.starts_with("data:")) return false;
    std::string_view data = base::TrimSpaceASCII(line.substr(5));
    if (data.empty() || data == "[DONE]") return false;
    auto ev = base::json::Parse(data, maxStreamLine);
    if (!ev || !ev->is_object()) return false;
    if (const auto* e = member(*ev, "error"); e && !e->is_null()) {
      s.failed = true;
      return true;
    }
    if (const auto* choices = member(*ev, "choices"); choices && choices->is_array()) {
      for (const auto& ch : *choices) {
        if (!ch.is_object()) continue;
        const auto* delta = member(ch, "delta");
        if (delta && delta->is_object()) {
          const auto* tc = member(*delta, "tool_calls");
          if ((tc && tc->is_array() && !tc->empty()) || isWords(member(*delta, "function_call"))) s.tool = true;
          if (isWords(member(*delta, "content")) || isWords(member(*delta, "reasoning_content")) ||
              isWords(member(*delta, "reasoning")))
            s.text = true;
        }
        if (isWords(member(ch, "finish_reason"))) s.text = true;
      }
    }
    s.events++;
    return s.tool || (s.text && stopAtText);
  };
  while (true) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      if (nl > maxStreamLine) {
        readFailed = true;
        break;
      }
      bool stop = handle(std::string_view(buf).substr(0, nl));
      buf.erase(0, nl + 1);
      if (stop) return s;
    }
    if (readFailed) break;
    if (buf.size() > maxStreamLine) {
      readFailed = true;  // a line longer than the limit
      break;
    }
    auto n = r.Read(std::span<char>(chunk.data(), chunk.size()));
    if (!n) {
      readFailed = true;
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    buf.append(chunk.data(), *n);
  }
  if (ended && !buf.empty()) {
    if (handle(buf)) return s;
  }
  if (readFailed && s.events == 0) s.failed = true;
  return s;
}

ChatResult chatOnce(const base::Context& ctx, const ChatEnv& env, const std::string& reqURL, std::string_view key,
                    const base::json::Value& body, ChatOpts o) {
  ChatResult out;
  std::string payload = body.dump();
  base::TaskGroup& tasks = *env.tasks;
  auto [reqCtx, cancelReq] = o.warm ? base::WithTimeout(tasks.Ctx(), env.warmup) : base::WithCancel(ctx);
  // An abandoned request still ends when the owner shuts the group down;
  // the registration lives as long as the request is waited for.
  std::shared_ptr<base::Registration> ownerStop;
  if (!o.warm) ownerStop = std::make_shared<base::Registration>(tasks.Ctx().OnDone(cancelReq));
  base::http::Request req;
  req.Method = "POST";
  req.URL = reqURL;
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "text/event-stream");
  setBearer(req, key);
  req.SetBody(std::move(payload));
  if (!parseURL(reqURL)) {
    cancelReq();
    out.code = std::string(CodeInvalidURL);
    return out;
  }
  auto ch = std::make_shared<base::Chan<reply>>(1);
  std::shared_ptr<base::http::Transport> hc = env.hc;
  base::Error goErr = tasks.Go([hc, reqCtx, ch, req = std::make_shared<base::http::Request>(std::move(req))](
                                   const base::Context&) mutable {
    auto r = hc->Do(reqCtx, std::move(*req));
    reply rep;
    if (r) {
      rep.resp = std::move(*r);
    } else {
      rep.err = r.error();
    }
    (void)ch->TrySend(std::move(rep));
  });
  if (goErr) {
    cancelReq();
    out.code = std::string(CodeUnreachable);
    return out;
  }
  auto got = ch->Recv(ctx);
  if (!got) {
    // The check ran out first: finish the request in the background, drain
    // a little of its answer and drop it. Nothing here touches the result.
    (void)tasks.Go([ch, cancelReq, ownerStop](const base::Context& gctx) {
      auto r = ch->Recv(gctx);
      if (r && r->resp) {
        (void)readUpTo(*r->resp->Body, abandonDrain);
        r->resp->Body.reset();
      }
      cancelReq();
    });
    out.timeout = true;
    return out;
  }
  if (!got->resp) {
    cancelReq();
    if (ctx.Done()) {
      out.timeout = true;
    } else {
      out.code = codeOf(got->err);
    }
    return out;
  }
  base::http::Response resp = std::move(*got->resp);
  // Should the check end while the answer is read, the reading stops at once.
  auto stopReading = ctx.OnDone(cancelReq);
  base::Cleanup closer([&resp, &cancelReq] {
    resp.Body.reset();
    cancelReq();
  });
  if (std::string code = statusCode(resp.Status); !code.empty()) {
    bool cut = false;
    std::string raw = readUpTo(*resp.Body, maxErrorBody, &cut);
    // The check ran out while the error answer was read: its message (say,
    // a model still loading) is unknown, so nothing is settled.
    if (cut && ctx.Done()) {
      out.timeout = true;
      return out;
    }
    out.code = chatFailure(resp.Status, code, base::ToLowerASCII(raw), body);
    out.detail = serviceMessage(raw, key);
    out.status = resp.Status;
    return out;
  }
  StreamScan s = scanStream(*resp.Body, o.stopAtText);
  if (ctx.Done() && !s.tool && !s.text) {
    out.timeout = true;
    return out;
  }
  out.events = s.events;
  out.tool = s.tool;
  out.streamError = s.failed;
  return out;
}

ChatResult chat(const base::Context& ctx, const ChatEnv& env, const std::string& reqURL, std::string_view key,
                const base::json::Value& body, ChatOpts o) {
  while (true) {
    ChatResult r = chatOnce(ctx, env, reqURL, key, body, o);
    if (r.status != 503 || base::ToLowerASCII(r.detail).find("loading") == std::string::npos) return r;
    if (!ctx.Sleep(env.loadWait)) return ChatResult{.timeout = true};
  }
}

}  // namespace ostrel::intranet
