// Test helpers of the sandbox: a session laid out in a temporary folder, a
// log sink, and the RPCError fields of a refusal.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "internal/obs/log.h"
#include "internal/sandbox/session.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::sandbox::testing {

class LogSink final : public obs::Handler {
 public:
  struct Entry {
    obs::Level Lvl;
    std::string Message;
    std::vector<obs::Attr> Attrs;
    const obs::Value* Get(std::string_view key) const {
      for (const auto& a : Attrs) {
        if (a.Key == key) return &a.Val;
      }
      return nullptr;
    }
  };
  bool Enabled(obs::Level) const override { return true; }
  base::Error Handle(const obs::Record& r) override {
    std::lock_guard lk(mu_);
    entries_.push_back(Entry{r.Lvl, std::string(r.Message), {r.Attrs.begin(), r.Attrs.end()}});
    return {};
  }
  std::vector<Entry> All() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

struct RPC {
  int64_t Code = 0;
  std::string Message;
  std::string Reason;
};
inline RPC RPCOf(const base::Error& err) {
  const auto* e = base::As<qevexecutor::RPCError>(err);
  if (!e) return {};
  return {e->Code, e->Message, e->Data ? e->Data->Reason : ""};
}

inline void MkdirOrDie(const std::string& p, mode_t mode = 0755) {
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) std::abort();
}

// A session's folders under base: home (with the root and a keychain
// folder inside), session files with outputs, the state and run folders,
// and the parent of the temporary folder.
inline Session LayOut(const std::string& base, const std::string& id = "s1") {
  for (const char* d : {"/home", "/home/proj", "/home/Library", "/home/Library/Keychains", "/files", "/files/s1",
                        "/files/s1/out", "/state", "/run", "/tmp", "/tmp/ostrel-sessions"}) {
    MkdirOrDie(base + d);
  }
  ::chmod((base + "/tmp/ostrel-sessions").c_str(), 0700);
  Session s;
  s.ID = id;
  s.Home = base + "/home";
  s.Root = base + "/home/proj";
  s.SessionFiles = base + "/files/s1";
  s.Outputs = base + "/files/s1/out";
  s.Temp = base + "/tmp/ostrel-sessions/" + id;
  s.Mode = "rw";
  s.StateDir = base + "/state";
  s.IPCDir = base + "/run";
  s.KeychainDirs = {base + "/home/Library/Keychains"};
  s.ReadOutside = true;
  return s;
}

}  // namespace ostrel::sandbox::testing
