// The pinned releases of the Claude Code program and the check that what
// runs is one of them. The file is opened once and hashed; every later run
// (the version query, the probe, each conversation's process) starts from
// that open file, and a launch hashes it again whenever its size or change
// time moved, so the file that runs is always the file whose digest matched.
//
//   auto pinned = TRY(qevexecutor::checkClaudePin(ctx, {.command = env.Command, .pins = &pins,
//                                                       .platform = claudePlatformKey(), .env = base}));
//   auto digest = TRY(pinned.file->digest());  // before each launch
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/pins.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

// This build's platform key: its operating system and processor joined by
// "/" ("linux/amd64", "darwin/arm64").
std::string_view claudePlatformKey();

// SHA-256 over the whole file read as a stream, as 64 lower-case hex digits.
base::Result<std::string> fileSHA256(const std::string& path);
// The same over an open file, read from its start without moving its offset.
base::Result<std::string> fileSHA256(int fd);

// The claude program, opened once.
class ClaudeExecutable {
 public:
  // Opens path (links followed) as a regular file and hashes it.
  static base::Result<std::shared_ptr<ClaudeExecutable>> open(const std::string& path);

  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }
  const base::fs::FileInfo& info() const { return info_; }
  // The digest of the file as it is now: the one taken before, unless its
  // size or change time moved since, then a new one.
  base::Result<std::string> digest();

 private:
  ClaudeExecutable() = default;
  base::fs::File file_;
  std::string path_;
  base::fs::FileInfo info_;
  base::Mutex mu_;
  std::string digest_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  struct timespec ctime_ GUARDED_BY(mu_) {};
};

// What the pin check needs.
struct ClaudePinCheck {
  std::vector<std::string> command;  // the argument vector; [0] runs
  std::string executable;            // the file pinned; empty: command[0]
  const std::vector<Pin>* pins = nullptr;
  std::string platform;
  std::vector<std::string> env;  // the version query's environment
  std::optional<RunAs> runAs;
  base::Duration versionTimeout = std::chrono::seconds(30);
  // The program's name in the texts ("claude", "codex").
  std::string name = "claude";
  // The version in the output of "--version"; empty: claude's reading.
  std::function<std::string(std::string_view out)> versionOf;
};

struct ClaudePinned {
  Pin pin;
  std::shared_ptr<ClaudeExecutable> file;
};

// Opens and hashes the file; refuses a digest pinned for no release of the
// platform before anything runs; runs "--version" from the open file and
// checks that it names a pinned release whose digest is the file's.
base::Result<ClaudePinned> checkClaudePin(const base::Context& ctx, const ClaudePinCheck& c);

// "%s is not the pinned <name> %s binary for %s (sha256 %s, want %s): refused (fail-closed)"
std::string claudeDigestRefusal(std::string_view path, std::string_view version, std::string_view platform,
                                std::string_view got, std::string_view want, std::string_view name = "claude");

}  // namespace qevexecutor
