#include "qev-executor-sdk/core/background.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "base/confined_dir.h"
#include "base/fs.h"

namespace qevexecutor {

bool AcpBackgroundProc::finished() {
  auto r = done_.TryRecv();
  return !r && base::Is(r.error(), base::ErrClosed);
}

void AcpBackgroundProc::waitDone() { (void)done_.Recv(base::Context::Background()); }

void AcpBackgroundProc::kill() {
  if (finished() || !cmd_) return;
  (void)signalGroup(*cmd_, SIGKILL);
}

void AcpBackground::add(const std::string& sessionID, std::shared_ptr<AcpBackgroundProc> proc) {
  std::lock_guard lk(mu_);
  auto& list = procs_[sessionID];
  std::erase_if(list, [](const std::shared_ptr<AcpBackgroundProc>& p) { return p->finished(); });
  list.push_back(std::move(proc));
}

bool AcpBackground::hasLive(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = procs_.find(sessionID);
  if (it == procs_.end()) return false;
  for (const auto& p : it->second) {
    if (!p->finished()) return true;
  }
  return false;
}

namespace {

// The command's account owns the output's folder and may have swapped it for
// a link: the file goes through a handle on the folder that follows none.
void removeOutputFile(const std::string& path) {
  auto [dir, name] = base::fs::SplitPath(path);
  auto d = base::fs::ConfinedDir::Open(dir);
  if (d) (void)d->Remove(name);
}

}  // namespace

void AcpBackground::killSession(const std::string& sessionID) {
  std::vector<std::shared_ptr<AcpBackgroundProc>> list;
  {
    std::lock_guard lk(mu_);
    auto it = procs_.find(sessionID);
    if (it == procs_.end()) return;
    list = std::move(it->second);
    procs_.erase(it);
  }
  for (const auto& p : list) {
    p->kill();
    p->waitDone();
    if (!p->output().empty()) removeOutputFile(p->output());
  }
}

void AcpBackground::killAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, _] : procs_) ids.push_back(id);
  }
  for (const auto& id : ids) killSession(id);
}

}  // namespace qevexecutor
