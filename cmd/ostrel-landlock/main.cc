// ostrel-landlock: runs one command confined by Landlock.
//
//   ostrel-landlock [--net] [--read PATH]... [--write PATH]... -- COMMAND [ARG]...
//
// It restricts itself to reading the --read paths and writing the --write
// paths, refuses sockets other than Unix ones unless --net is given, and
// then replaces itself with the command (looked up in PATH like a shell
// does). When any step fails it does not run the command and exits with 126.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/sandbox/landlock/landlock.h"

namespace {

int refuse(const base::Error& err) {
  std::fprintf(stderr, "ostrel-landlock: %s\n", err.message().c_str());
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  namespace landlock = ostrel::sandbox::landlock;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto req = landlock::ParseArgs(args);
  if (!req) return refuse(req.error());
  if (auto err = landlock::Confine(req->R)) return refuse(err);
  if (!req->R.Net) {
    if (auto err = ostrel::sandbox::bwrap::LoadFilter(false)) return refuse(err);
  }
  std::vector<char*> cargv;
  for (auto& a : req->Command) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execvp(cargv[0], cargv.data());
  std::perror("ostrel-landlock: exec");
  return 127;
}
