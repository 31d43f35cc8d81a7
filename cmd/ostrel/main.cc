#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("usage: ostrel <command> [flags]");
  return 0;
}
