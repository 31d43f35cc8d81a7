// A process that sleeps, for tests that stop process groups.
//
//   proc_sleeper [--ignore-term] [--grandchild] [--grandchild-ignore-term]
//                [--leader-exits] [--seconds N]
//
// With --grandchild it forks one child that stays in its process group.
// Once everything is set up it prints "ready <pid> [<grandchild pid>]" and
// sleeps N seconds (default 30, so nothing outlives a broken test for long).
// With --leader-exits it exits at once instead, leaving the grandchild
// holding standard output open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Leak checking at exit costs sanitizer builds a third of a second per run
// and says nothing about the code under test.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

void ignoreTerm() { signal(SIGTERM, SIG_IGN); }

void sleepFor(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool ignore = false, grandchild = false, grandchildIgnore = false, leaderExits = false;
  int seconds = 30;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--ignore-term")) {
      ignore = true;
    } else if (!strcmp(argv[i], "--grandchild")) {
      grandchild = true;
    } else if (!strcmp(argv[i], "--grandchild-ignore-term")) {
      grandchild = grandchildIgnore = true;
    } else if (!strcmp(argv[i], "--leader-exits")) {
      grandchild = leaderExits = true;
    } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "proc_sleeper: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (ignore) ignoreTerm();
  pid_t child = 0;
  if (grandchild) {
    int p[2];
    if (pipe(p) != 0) return 1;
    child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      signal(SIGTERM, grandchildIgnore ? SIG_IGN : SIG_DFL);
      close(p[0]);
      (void)!write(p[1], "x", 1);
      close(p[1]);
      sleepFor(seconds);
      _exit(0);
    }
    close(p[1]);
    char c;
    (void)!read(p[0], &c, 1);
    close(p[0]);
  }
  if (child) {
    printf("ready %d %d\n", getpid(), child);
  } else {
    printf("ready %d\n", getpid());
  }
  fflush(stdout);
  if (!leaderExits) sleepFor(seconds);
  return 0;
}
