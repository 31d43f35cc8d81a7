// What the session files registry is given to tell a busy session and to
// clean an ended one up: the running-process count of a session, and the
// clean-up of its leftovers (process groups, the old skill copy, the
// sandbox's temporary folder).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/files/sessions.h"

namespace ostrel::store {
class DB;
}

namespace ostrel::service {

inline const base::Error ErrSessionName = base::New("session id is not a directory name");

// Removes <root>/<id>/skills: a folder with everything in it (read-only
// folders made writable first), a file or link as itself. Nothing outside
// root is touched and no link is followed; a link anywhere on the way is an
// error. Absent: success.
base::Error removeOldSkillCopy(const std::string& root, std::string_view id);

class RunningIndex final : public files::ProcessIndex {
 public:
  explicit RunningIndex(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  // The session's running processes; an unreadable count is 1, so the
  // session counts as busy.
  int Running(std::string_view agentSessionID) override;

 private:
  std::shared_ptr<store::DB> db_;
};

class SessionCleaner final : public files::Cleaner {
 public:
  // sandboxCleanup may be empty (no sandbox driver).
  SessionCleaner(std::shared_ptr<store::DB> db, std::string sessionFilesRoot,
                 std::function<base::Error(std::string_view sessionID)> sandboxCleanup)
      : db_(std::move(db)), root_(std::move(sessionFilesRoot)), sandboxCleanup_(std::move(sandboxCleanup)) {}
  // In order, stopping at the first error: the session's process groups,
  // the old skill copy, the sandbox's clean-up.
  base::Error CleanSession(const base::Context& ctx, std::string_view agentSessionID) override;

 private:
  std::shared_ptr<store::DB> db_;
  std::string root_;
  std::function<base::Error(std::string_view)> sandboxCleanup_;
};

}  // namespace ostrel::service
