// What the grep benchmarks share: a private temporary folder for the
// generated tree, word text without digits, and ripgrep run quietly as the
// reference.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace bench {

// A private temporary folder, removed at exit.
struct TempTree {
  explicit TempTree(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Join(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// bytes of lines of lower-case words ending in a line feed: no digit, so an
// expression that needs one never matches.
inline std::string WordText(size_t bytes, unsigned seed) {
  static const char* words[] = {"alpha", "river", "stone", "cloud", "maple", "ember", "quiet", "north",
                                "lumen", "cedar", "orbit", "pixel", "tundra", "violet", "harbor", "meadow"};
  std::mt19937 rng(seed);
  std::string body;
  body.reserve(bytes + 100);
  while (body.size() < bytes) {
    std::string line;
    while (line.size() < 70) line += std::string(words[rng() % 16]) + " ";
    body += line + "\n";
  }
  body.resize(bytes - 1);
  body += "\n";
  return body;
}

// The installed ripgrep, or "".
inline std::string Ripgrep() {
  for (const char* p : {"/usr/bin/rg", "/usr/local/bin/rg"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// Runs argv with its output discarded; true when it ended with status 1
// (ripgrep's "nothing found").
inline bool RunFindingNothing(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  char* env[] = {nullptr};
  int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 1;
}

}  // namespace bench
