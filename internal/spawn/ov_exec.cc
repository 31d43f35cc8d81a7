#include "internal/spawn/ov_exec.h"

#include <cerrno>

#include <unistd.h>

#include <atomic>

#include "base/procinfo.h"

namespace {

int defaultExec(const char* path, char* const argv[], char* const envp[]) {
  execve(path, argv, envp);
  return errno != 0 ? errno : OV_PREPARE;
}

std::atomic<ov_exec_fn> execFn{&defaultExec};

}  // namespace

extern "C" int ov_exec_disclaimed(const char* path, char* const argv[], char* const envp[], int allow_weak,
                                  const char* symbol) {
  // Linux has no responsibility accounting to leave: the disclaim step is a
  // success by definition, whatever the flag and the symbol say.
  (void)allow_weak;
  (void)symbol;
  int rc = execFn.load()(path, argv, envp);
  return rc == 0 ? OV_PREPARE : rc;
}

extern "C" void ov_set_exec(ov_exec_fn fn) { execFn.store(fn != nullptr ? fn : &defaultExec); }

extern "C" pid_t ov_responsible(pid_t pid) {
  if (pid <= 0) return -1;
  auto cur = base::ReadProcInfo(pid);
  if (!cur) return -1;
  if (cur->Pid == 1) return 1;
  // Bounded walk: a parent chain is never longer than the pid space allows,
  // but a loop must not spin on a corrupt read.
  for (int depth = 0; depth < 4096; ++depth) {
    if (cur->PPid <= 1) return cur->Pid;
    auto parent = base::ReadProcInfo(cur->PPid);
    if (!parent) return -1;
    // A parent that started after its child is a reused pid: the real parent
    // is gone, so the chain cannot be followed.
    if (parent->StartTicks > cur->StartTicks) return -1;
    cur = std::move(parent);
  }
  return -1;
}
