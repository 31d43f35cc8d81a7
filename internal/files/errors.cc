#include "internal/files/errors.h"

#include "base/json.h"
#include "internal/admission/admitter.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::files {

// At most max bytes of r; a read failure keeps what arrived before it.
std::string readUpTo(base::http::Reader& r, size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    auto n = r.Read(std::span<char>(buf, want));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string clip(std::string_view text) {
  if (text.size() <= maxMessageBytes) return std::string(text);
  size_t cut = maxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

base::Error failText(std::string_view code, std::string_view message) {
  auto d = std::make_shared<Error>();
  d->Code = std::string(code);
  d->Message = clip(message);
  std::string text = d->Message;
  return base::WithDetail(std::move(d), std::move(text));
}

const Error* errorOf(const base::Error& err) { return base::As<Error>(err); }

base::Error asError(const base::Error& err) {
  if (const Error* fe = errorOf(err)) return failText(fe->Code, fe->Message);
  if (const auto* rpc = base::As<qevexecutor::RPCError>(err); rpc && rpc->Data && !rpc->Data->Reason.empty())
    return failText(rpc->Data->Reason, rpc->Message);
  if (admission::IsTransient(err)) return failText(CodeSpawnFailed, err.message());
  return failText(CodeSpawnFailed, "The file transfer could not start right now; it can be retried.");
}

bool validDigest(std::string_view s) {
  if (s.size() != 71 || !s.starts_with("sha256:")) return false;
  for (char c : s.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::shared_ptr<base::http::Transport>> newHTTPClient(std::shared_ptr<base::http::Transport> given) {
  if (given) return given;
  // Direct: the service hands in its own transport when a proxy applies.
  return base::http::NewCurlTransport({.ResponseHeaderTimeout = headerTimeout});
}

base::Error readError(base::http::Response& resp) {
  std::string raw = readUpTo(*resp.Body, maxAnswerBytes);
  std::string code, message;
  if (auto v = base::json::Parse(raw, maxAnswerBytes); v && v->is_object()) {
    if (const auto* c = base::json::Member(*v, "code"); c && c->is_string()) code = c->get<std::string>();
    if (const auto* e = base::json::Member(*v, "error"); e && e->is_string()) message = e->get<std::string>();
  }
  if (resp.Status == 409 && raw.find("edit_file") != std::string::npos)
    return failText(CodeEditUnsupported, EditMessage);
  if (code.empty()) return fail(CodeTransferFailed, "QEV refused the transfer (HTTP {}).", resp.Status);
  if (message.empty()) return failText(code, "QEV refused the transfer.");
  return failText(code, message);
}

base::Result<base::http::Response> DaemonClient::Do(const base::Context& ctx, std::string_view method,
                                                     std::string url, std::unique_ptr<base::http::Reader> body,
                                                     int64_t size, const base::http::Headers& extra) const {
  std::string token = token_ ? token_() : "";
  if (token.empty()) return failText(CodeTransferFailed, "The machine credential is not available right now.");
  if (!http_ || url.empty()) return failText(CodeTransferFailed, "The request to QEV could not be built.");
  base::http::Request req;
  req.Method = std::string(method);
  req.URL = std::move(url);
  if (body) {
    req.Body = std::move(body);
    req.BodyLength = size;
  }
  req.Header.Set("Authorization", "Bearer " + token);
  for (const auto& [k, v] : extra) req.Header.Set(k, v);
  req.FollowRedirects = false;
  req.Timeout = base::Duration::zero();
  // A server that stops sending mid-body must not hold the transfer for good.
  req.StallTimeout = stall_;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return fail(CodeTransferFailed, "Could not reach QEV ({}).", obs::ErrKind(resp.error()));
  return std::move(*resp);
}

std::string DaemonClient::fileURL(std::string_view processID) const {
  return base_ + "/api/v1/daemon/processes/" + qevexecutor::EscapePathSegment(processID) + "/file";
}

}  // namespace ostrel::files
