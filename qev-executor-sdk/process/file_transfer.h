// File transfers run as processes: the process capability hands a
// `file_transfer` start to the host's transferer and keeps the result with
// the process. These are the records and the host's hooks.
//
//   class Gate : public qevexecutor::SessionFileTransferer { ... };
//   auto [res, err] = gate.TransferSessionFile(ctx, pc, {.Direction = "upload", .LocalPath = "out.txt"});
//   // res.Err->Code == "digest_mismatch", ... ; ToJSON(res) for the process record
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/core/process_context.h"

namespace qevexecutor {

// The `file_transfer` member of a process start.
struct ProcessFileTransfer {
  std::string Direction;  // "download" or "upload"
  std::string LocalPath;
};

struct FileTransferError {
  std::string Code;
  std::string Error;  // the message
  std::string CurrentDigest;
};

struct FileTransferResult {
  std::string Path;
  std::string Digest;
  std::optional<FileTransferError> Err;
};

// What a transferer returns: the result, and an error exactly when the
// transfer failed (its text is what goes to the process's output).
using FileTransferOutcome = std::pair<FileTransferResult, base::Error>;

// The host's hook for file transfers.
class FileTransferer {
 public:
  virtual ~FileTransferer() = default;
  virtual FileTransferOutcome TransferFile(const base::Context& ctx, const std::string& processID,
                                           const ProcessFileTransfer& t) = 0;
};

// A transferer that knows the whole process context; the capability prefers
// it when the hook offers it.
class SessionFileTransferer : public FileTransferer {
 public:
  virtual FileTransferOutcome TransferSessionFile(const base::Context& ctx, const ProcessContext& pc,
                                                  const ProcessFileTransfer& t) = 0;
};

// Wire forms; empty members are left out.
base::json::Value ToJSON(const ProcessFileTransfer& t);
base::json::Value ToJSON(const FileTransferError& e);
base::json::Value ToJSON(const FileTransferResult& r);
base::Error DecodeJSON(const base::json::Value& v, ProcessFileTransfer& out);
base::Error DecodeJSON(const base::json::Value& v, FileTransferError& out);
base::Error DecodeJSON(const base::json::Value& v, FileTransferResult& out);

}  // namespace qevexecutor
