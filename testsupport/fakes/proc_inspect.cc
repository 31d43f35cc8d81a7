// Prints what a started program sees of its own set-up, one fact a line:
//
//   pid <pid> / pgid <pgid> / sid <sid> / cwd <folder>
//   fds <open descriptors>        sigblk <mask> / sigign <mask> (hex, /proc)
//   tty yes|no                    winsize <rows> <cols> (on a terminal)
//   ctty yes|no (a controlling terminal)   uid <uid> / gid <gid> / groups <ids>
//   arg <argv[i]> ...             env <entry> ...
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Leak checking at exit costs sanitizer builds a third of a second per run
// and says nothing about the code under test.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

extern char** environ;

namespace {

std::string statusField(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return "?";
  char line[512];
  std::string out = "?";
  size_t n = strlen(name);
  while (fgets(line, sizeof line, f)) {
    if (!strncmp(line, name, n) && line[n] == ':') {
      char* v = line + n + 1;
      while (*v == ' ' || *v == '\t') ++v;
      v[strcspn(v, "\n")] = 0;
      out = v;
      break;
    }
  }
  fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  printf("pid %d\npgid %d\nsid %d\n", getpid(), getpgrp(), getsid(0));
  char cwd[4096];
  printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
      fds += " ";
      fds += e->d_name;
    }
    closedir(d);
  }
  printf("fds%s\n", fds.c_str());
  printf("sigblk %s\nsigign %s\n", statusField("SigBlk").c_str(), statusField("SigIgn").c_str());
  printf("tty %s\n", isatty(0) ? "yes" : "no");
  struct winsize ws {};
  if (isatty(0) && ioctl(0, TIOCGWINSZ, &ws) == 0) printf("winsize %d %d\n", ws.ws_row, ws.ws_col);
  int ctty = open("/dev/tty", O_RDWR | O_NOCTTY);
  printf("ctty %s\n", ctty >= 0 ? "yes" : "no");
  if (ctty >= 0) close(ctty);
  printf("uid %d\ngid %d\ngroups", (int)getuid(), (int)getgid());
  gid_t groups[64];
  int ng = getgroups(64, groups);
  for (int i = 0; i < ng; ++i) printf(" %d", (int)groups[i]);
  printf("\n");
  for (int i = 0; i < argc; ++i) printf("arg %s\n", argv[i]);
  for (char** e = environ; *e; ++e) printf("env %s\n", *e);
  fflush(stdout);
  return 0;
}
