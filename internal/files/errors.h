// Transfer errors and the platform daemon's per-process file endpoint.
//
// Every file operation of the module fails with a base::Error that carries a
// files::Error (a reason word and a message for the agent); the error's text
// is the message alone.
//
//   base::Error err = files::fail(files::CodeTransferFailed, "Could not reach QEV ({}).", kind);
//   const files::Error* fe = base::As<files::Error>(err);   // fe->Code, fe->Message
//   auto resp = TRY(client.Do(ctx, "GET", client.fileURL(pid), nullptr, 0, {{"Accept", ...}}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace ostrel::files {

// Reason codes of the module's own failures.
inline constexpr std::string_view CodeTransferFailed = "transfer_failed";
inline constexpr std::string_view CodeEditUnsupported = "edit_unsupported";
inline constexpr std::string_view CodeFileTooLarge = "file_too_large";
inline constexpr std::string_view CodeDigestMismatch = "digest_mismatch";
inline constexpr std::string_view CodeNotRegularFile = "not_regular_file";
inline constexpr std::string_view CodeInvalidPath = "invalid_path";
inline constexpr std::string_view CodeWorkspaceReadOnly = "workspace_read_only";
inline constexpr std::string_view CodeWorkspaceBoundary = "workspace_boundary";
inline constexpr std::string_view CodeSpawnFailed = "spawn_failed";
inline constexpr std::string_view CodeSessionRejected = "session_rejected";

// The module's limit for one file (1 GiB).
inline constexpr int64_t MaxFileBytes = 1073741824;
// Longest message, in bytes.
inline constexpr size_t maxMessageBytes = 1024;
// Most of a refusal or receipt body that is read.
inline constexpr size_t maxAnswerBytes = 1048576;
// Time from sending a request to the end of the answer's headers, for the
// client the module makes itself.
inline constexpr base::Duration headerTimeout = std::chrono::seconds(60);
// A request whose answer (a file's body included) moves no byte for this
// long fails; libcurl averages over its last five seconds, so the end comes
// up to that much later.
inline constexpr base::Duration stallTimeout = std::chrono::seconds(60);

inline constexpr std::string_view EditMediaType = "application/vnd.qev.file-edit+json";
inline constexpr std::string_view DigestHeader = "X-QEV-File-Digest";
inline constexpr std::string_view EditMessage =
    "edit is not supported on this computer yet. Rewrite the whole file with write, or change it with bash (for "
    "example sed or a heredoc).";

struct Error : base::ErrorDetail {
  std::string Code;
  std::string Message;
};

// Cuts text to at most 1024 bytes without splitting a UTF-8 character.
std::string clip(std::string_view text);
// An error with code and message (clipped).
base::Error failText(std::string_view code, std::string_view message);
template <class... A>
base::Error fail(std::string_view code, fmt::format_string<A...> f, A&&... args) {
  return failText(code, fmt::format(f, std::forward<A>(args)...));
}
// The files::Error that err carries, or nullptr.
const Error* errorOf(const base::Error& err);
// Any failure as a files error: one already, an executor-channel refusal
// with a reason, admission's temporary failure, else "spawn_failed".
base::Error asError(const base::Error& err);

// "sha256:" + 64 lower-case hex digits, exactly.
bool validDigest(std::string_view s);

// The client the daemon client runs on: the given transport, else a direct
// libcurl transport that waits at most 60 s for an answer's headers.
base::Result<std::shared_ptr<base::http::Transport>> newHTTPClient(std::shared_ptr<base::http::Transport> given);

// At most max bytes of r; a read failure keeps what arrived before it.
std::string readUpTo(base::http::Reader& r, size_t max);

// A non-2xx answer as an Error; reads at most 1 MiB of its body.
base::Error readError(base::http::Response& resp);

// The platform daemon client of the file endpoint. Holds no state between
// requests: the token is asked anew for each, so a refreshed token is used at
// once. Safe to share between tasks.
class DaemonClient {
 public:
  DaemonClient(std::string base, std::function<std::string()> token, std::shared_ptr<base::http::Transport> http)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

  // One request; any status comes back as an answer. Redirects are not
  // followed and nothing bounds the exchange but ctx and the stall limit. A body is declared as
  // exactly size bytes. Failures are files errors without address or token.
  base::Result<base::http::Response> Do(const base::Context& ctx, std::string_view method, std::string url,
                                        std::unique_ptr<base::http::Reader> body, int64_t size,
                                        const base::http::Headers& extra) const;
  // base + "/api/v1/daemon/processes/" + id as one segment + "/file".
  std::string fileURL(std::string_view processID) const;
  const std::string& base() const { return base_; }
  void setStallTimeout(base::Duration d) { stall_ = d; }

 private:
  std::string base_;
  std::function<std::string()> token_;
  std::shared_ptr<base::http::Transport> http_;
  base::Duration stall_ = stallTimeout;
};

}  // namespace ostrel::files
