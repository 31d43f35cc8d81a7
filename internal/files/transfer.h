// File transfers between a process's local folder and the platform: the
// session file transferer that the process capability calls for a
// `file_transfer` start. Each request is admitted, its path resolved and
// authorised (asking the person through admission where the path leaves the
// session's folders, or a download would write a protected place), the bytes
// moved with digests checked both ways, and one "file_transfer" record logged.
//
//   auto t = TRY(files::NewTransferer({.Admission = &adm, .Files = &folders, .BaseURL = qev,
//                                      .Token = token, .Home = home, .Log = &log}));
//   auto [res, err] = t->TransferSessionFile(ctx, pc, {.Direction = "download", .LocalPath = "a.txt"});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/admission/admitter.h"
#include "internal/files/errors.h"
#include "internal/files/resolve.h"
#include "internal/obs/log.h"
#include "qev-executor-sdk/process/file_transfer.h"

namespace ostrel::files {

// Admission as transfers use it; admission's Admitter through AdmissionAdmitter.
class Admitter {
 public:
  virtual ~Admitter() = default;
  virtual base::Result<admission::Session> Admit(const base::Context& ctx, admission::Kind kind,
                                                 const qevexecutor::ProcessContext& pc) = 0;
  // No error: allowed.
  virtual base::Error Escalate(const base::Context& ctx, const admission::Session& s,
                               const admission::Escalation& e) = 0;
};

class AdmissionAdmitter final : public Admitter {
 public:
  explicit AdmissionAdmitter(admission::Admitter* a) : a_(a) {}
  base::Result<admission::Session> Admit(const base::Context& ctx, admission::Kind kind,
                                         const qevexecutor::ProcessContext& pc) override;
  base::Error Escalate(const base::Context& ctx, const admission::Session& s,
                       const admission::Escalation& e) override;

 private:
  admission::Admitter* a_;
};

// Marks a session's files folders active before a transfer.
class SessionTracker {
 public:
  virtual ~SessionTracker() = default;
  virtual base::Error Enter(const base::Context& ctx, const admission::Session& s, std::string_view processID) = 0;
};

// Names a session's uploads and outputs folders (the session files manager).
class SessionFolders {
 public:
  struct Dirs {
    std::string Uploads;
    std::string Outputs;
  };
  virtual ~SessionFolders() = default;
  virtual Dirs For(std::string_view agentSessionID) = 0;
};

// The session files manager of the executor SDK as SessionFolders: any
// manager whose Dirs(id) gives the uploads and outputs folders.
template <class Manager>
class ManagerFolders final : public SessionFolders {
 public:
  explicit ManagerFolders(Manager& m) : m_(m) {}
  Dirs For(std::string_view agentSessionID) override {
    auto [uploads, outputs] = m_.Dirs(std::string(agentSessionID));
    return Dirs{std::string(uploads), std::string(outputs)};
  }

 private:
  Manager& m_;
};

struct Options {
  Admitter* Admission = nullptr;        // required
  SessionFolders* Files = nullptr;      // required
  SessionTracker* Sessions = nullptr;   // optional
  std::string BaseURL;                  // https, or http to this computer only
  std::function<std::string()> Token;   // required; "" when no token is at hand
  std::shared_ptr<base::http::Transport> HTTP;  // optional; a direct one is made
  std::string Home;                     // absolute
  const obs::Logger* Log = nullptr;
};

inline const base::Error ErrOptions = base::New("files: admission, session files and token are required");
inline const base::Error ErrHome = base::New("files: home must be an absolute path");
inline const base::Error ErrBaseURL = base::New("files: QEV base URL must be an http(s) URL");

class Transferer final : public qevexecutor::SessionFileTransferer {
 public:
  // Refuses a base address that is not https, or plain http to a host other
  // than 127.0.0.1, ::1 or localhost: the machine token would travel in clear.
  static base::Result<std::unique_ptr<Transferer>> New(Options o);

  // Without a process context there is no agent session: always refused.
  qevexecutor::FileTransferOutcome TransferFile(const base::Context& ctx, const std::string& processID,
                                                const qevexecutor::ProcessFileTransfer& t) override;
  qevexecutor::FileTransferOutcome TransferSessionFile(const base::Context& ctx,
                                                       const qevexecutor::ProcessContext& pc,
                                                       const qevexecutor::ProcessFileTransfer& t) override;
  // TransferSessionFile calls running now.
  int64_t InFlight() const { return inflight_.load(); }

  struct Record;

 private:
  friend struct TransfererTestAccess;
  Transferer(Options o, DaemonClient client);

  base::Error run(const base::Context& ctx, const qevexecutor::ProcessContext& pc,
                  const qevexecutor::ProcessFileTransfer& t, Record& rec, qevexecutor::FileTransferResult& res);
  base::Result<Target> resolve(const admission::Session& s, std::string_view raw, Record& rec);
  base::Result<Target> authorize(const base::Context& ctx, const admission::Session& s, std::string_view raw,
                                 Target t, bool write, Record& rec);
  base::Error download(const base::Context& ctx, const qevexecutor::ProcessContext& pc,
                       const admission::Session& s, std::string_view raw, Record& rec,
                       qevexecutor::FileTransferResult& res);
  base::Error upload(const base::Context& ctx, const qevexecutor::ProcessContext& pc, const admission::Session& s,
                     std::string_view raw, Record& rec, qevexecutor::FileTransferResult& res);
  void logRecord(const Record& rec, std::string_view processID, const base::Error& err, int64_t ms) const;

  Options o_;
  DaemonClient client_;
  obs::Logger log_;
  int64_t maxBytes_ = MaxFileBytes;
  std::atomic<int64_t> inflight_{0};
};

inline base::Result<std::unique_ptr<Transferer>> NewTransferer(Options o) { return Transferer::New(std::move(o)); }

}  // namespace ostrel::files
