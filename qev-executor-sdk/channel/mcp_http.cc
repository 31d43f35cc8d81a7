#include "qev-executor-sdk/channel/mcp_http.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace qevexecutor {

namespace {

// Splits a body into lines ("\n", with a "\r" before it dropped), reading at
// most maxGatewayReply bytes in all.
class LineReader {
 public:
  LineReader(base::http::Reader& r, size_t lineMax) : r_(r), lineMax_(lineMax) { buf_.reserve(64 << 10); }

  // False at the end of the input (after the last, possibly unterminated line).
  base::Result<bool> Next(std::string& line) {
    for (;;) {
      if (auto nl = buf_.find('\n', off_); nl != std::string::npos) {
        take(line, nl, nl + 1);
        return true;
      }
      if (buf_.size() - off_ > lineMax_) return base::Mask(ErrReplyTooLarge, "qevexecutor: event stream line too long");
      if (eof_) {
        if (off_ == buf_.size()) return false;
        take(line, buf_.size(), buf_.size());
        return true;
      }
      if (off_ > 0) {
        buf_.erase(0, off_);
        off_ = 0;
      }
      std::array<char, 64 << 10> chunk;
      size_t want = std::min(chunk.size(), maxGatewayReply - total_);
      if (want == 0) {
        eof_ = true;
        continue;
      }
      auto n = r_.Read(std::span<char>(chunk.data(), want));
      if (!n) return n.error();
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      total_ += *n;
      buf_.append(chunk.data(), *n);
    }
  }

 private:
  void take(std::string& line, size_t end, size_t next) {
    size_t stop = end;
    if (stop > off_ && buf_[stop - 1] == '\r') --stop;
    line.assign(buf_, off_, stop - off_);
    off_ = next;
  }

  base::http::Reader& r_;
  size_t lineMax_;
  std::string buf_;
  size_t off_ = 0;
  size_t total_ = 0;
  bool eof_ = false;
};

// True when text is an object whose id is written exactly as the decimal id.
bool isReplyTo(std::string_view text, const std::string& id) {
  auto members = base::json::SplitObject(text);
  if (!members) return false;
  const base::json::RawValue* v = base::json::FindMember(*members, "id");
  return v && v->bytes() == id;
}

base::Result<std::string> readEventStream(base::http::Reader& body, int64_t id, size_t limit) {
  const std::string want = std::to_string(id);
  LineReader lines(body, limit);
  std::string line, data;
  bool pending = false;  // data lines since the last empty line
  for (;;) {
    auto more = lines.Next(line);
    if (!more) return more.error();
    if (!*more) break;
    if (line.empty()) {
      if (pending && isReplyTo(data, want)) return data;
      data.clear();
      pending = false;
      continue;
    }
    if (line.starts_with("data:")) {
      std::string_view rest = std::string_view(line).substr(5);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (pending) data.push_back('\n');
      if (data.size() + rest.size() > limit) return ErrReplyTooLarge;
      data.append(rest);
      pending = true;
    }
    // "event:", "id:", "retry:" lines and comments carry nothing we need.
  }
  if (pending && isReplyTo(data, want)) return data;
  return ErrNoReply;
}

using base::http::LimitedReader;

}  // namespace

base::Result<base::http::Response> PostMCP(const base::Context& ctx, base::http::Transport& http,
                                           const MCPPost& post) {
  base::http::Request req;
  req.Method = "POST";
  req.URL = post.Endpoint;
  req.SetBody(post.Body);
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json, text/event-stream");
  if (!post.Token.empty()) req.Header.Set("Authorization", "Bearer " + post.Token);
  if (post.ProtocolHeader) req.Header.Set("MCP-Protocol-Version", std::string(mcpProtocolVersion));
  if (!post.SessionID.empty()) req.Header.Set("Mcp-Session-Id", post.SessionID);
  return http.Do(ctx, std::move(req));
}

base::Result<std::string> ReadRPCReply(base::http::Response& resp, int64_t id) {
  if (base::HasPrefixFoldASCII(resp.Header.Get("Content-Type"), "text/event-stream"))
    return readEventStream(*resp.Body, id, maxGatewayReply);
  LimitedReader lr(*resp.Body, maxGatewayReply);
  return base::http::ReadAll(lr);
}

base::Result<std::string> ReadRPCReply(base::http::Response& resp, int64_t id, size_t limit) {
  if (base::HasPrefixFoldASCII(resp.Header.Get("Content-Type"), "text/event-stream"))
    return readEventStream(*resp.Body, id, limit);
  LimitedReader lr(*resp.Body, limit + 1);
  auto body = TRY(base::http::ReadAll(lr));
  if (body.size() > limit) return ErrReplyTooLarge;
  return body;
}

base::Error DiscardBody(base::http::Response& resp) {
  LimitedReader lr(*resp.Body, maxGatewayReply);
  std::array<char, 64 << 10> chunk;
  for (;;) {
    auto n = lr.Read(chunk);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

}  // namespace qevexecutor
