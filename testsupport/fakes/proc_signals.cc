// A program that takes its signals through the signal task, for tests of
// what a freshly started program does with them.
//
//   proc_signals <signal number>...
//
// Subscribes to the given signals and prints "got <n>" for each arrival;
// prints "ready" once subscribed. Any other handled signal takes its
// default action. Ends by itself after 30 seconds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/signals.h"

// Leak checking at exit costs sanitizer builds a third of a second per run
// and says nothing about the code under test.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (auto err = base::InitSignals()) {
    fprintf(stderr, "proc_signals: %s\n", err.message().c_str());
    return 1;
  }
  std::vector<int> sigs;
  for (int i = 1; i < argc; ++i) sigs.push_back(atoi(argv[i]));
  base::SignalSubscription sub;
  if (!sigs.empty()) {
    auto s = base::SubscribeSignals(sigs, [](int sig) {
      printf("got %d\n", sig);
      fflush(stdout);
    });
    if (!s) {
      fprintf(stderr, "proc_signals: %s\n", s.error().message().c_str());
      return 1;
    }
    sub = std::move(*s);
  }
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 300; ++i) usleep(100 * 1000);
  return 0;
}
