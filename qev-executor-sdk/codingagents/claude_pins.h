// The pinned releases of the Claude Code program and the check that what
// runs is one of them. The file is opened once and copied into a sealed
// in-memory file, and that copy is hashed; every later run (the version
// query, the probe, each conversation's process) executes that copy, so the
// bytes that run are always the bytes whose digest matched. A launch still
// refuses when the file on disk no longer matches its pin, so a replaced
// release is noticed rather than silently kept.
//
//   auto pinned = TRY(qevexecutor::checkClaudePin(ctx, {.command = env.Command, .pins = &pins,
//                                                       .platform = claudePlatformKey(), .env = base}));
//   auto onDisk = TRY(pinned.file->fileDigest());  // before each launch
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

// The claude program, opened once and copied into a sealed memory file.
class ClaudeExecutable {
 public:
  // Opens path (links followed) as a regular file, copies it into a sealed
  // memory file and hashes the copy.
  static base::Result<std::shared_ptr<ClaudeExecutable>> open(const std::string& path);

  // The sealed copy: what every launch executes. Close-on-exec, so only the
  // launch that runs it holds it; a script would not find it, and a pinned
  // release is a binary.
  int fd() const { return sealed_.fd(); }
  const std::string& path() const { return path_; }
  const base::fs::FileInfo& info() const { return info_; }
  // The digest of the sealed copy; it cannot change.
  const std::string& digest() const { return digest_; }
  // The digest of the file on disk as it is now: the one taken before,
  // unless its size or change time moved since, then a new one. Decides
  // only whether a launch is refused, never what runs.
  base::Result<std::string> fileDigest();

 private:
  ClaudeExecutable() = default;
  base::fs::File file_;
  base::fs::File sealed_;
  std::string path_;
  base::fs::FileInfo info_;
  std::string digest_;
  base::Mutex mu_;
  std::string fileDigest_ GUARDED_BY(mu_);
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

// Opens the file and hashes its sealed copy; refuses a digest pinned for no release of the
// platform before anything runs; runs "--version" from the copy and
// checks that it names a pinned release whose digest is the file's.
base::Result<ClaudePinned> checkClaudePin(const base::Context& ctx, const ClaudePinCheck& c);

// Before a launch: refuses unless the file on disk and the sealed copy that
// will run both still have the pin's digest for this platform.
base::Error checkPinnedFile(ClaudeExecutable& exe, const Pin& pin, std::string_view name);

// "%s is not the pinned <name> %s binary for %s (sha256 %s, want %s): refused (fail-closed)"
std::string claudeDigestRefusal(std::string_view path, std::string_view version, std::string_view platform,
                                std::string_view got, std::string_view want, std::string_view name = "claude");

}  // namespace qevexecutor
