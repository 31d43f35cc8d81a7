// A parent for the computer-use helper: the signed command-line program's
// part in tests that check who started the helper.
//
//   relay_parent <program> [<argument>...]
//
// Starts the program with pipes for its standard input and output (its
// standard error is this one's), copies this program's standard input to it
// and its standard output back, closes its input at the end of ours, and
// exits with its status (128 + N when signal N ended it).
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/task_group.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto p = base::Process::Spawn({.Path = argv[1],
                                 .Args = std::vector<std::string>(argv + 1, argv + argc),
                                 .Env = std::move(env),
                                 .Stdin = base::Stdio::Pipe(),
                                 .Stdout = base::Stdio::Pipe(),
                                 .Stderr = base::Stdio::Inherit()});
  if (!p) {
    std::string msg = "relay_parent: " + p.error().message() + "\n";
    (void)!::write(2, msg.data(), msg.size());
    return 1;
  }
  base::Process& child = **p;
  base::TaskGroup input;
  (void)input.Go([&child](const base::Context&) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0 || child.Stdin().WriteAll(std::string_view(buf, size_t(n)))) break;
    }
    (void)child.Stdin().Close();
  });
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(child.Stdout().fd(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(1, buf + off, size_t(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  auto st = child.Wait(base::Context::Background());
  // _exit: the input copier may still wait on standard input.
  if (!st) ::_exit(1);
  ::_exit(st->Signal != 0 ? 128 + st->Signal : st->Code);
}
