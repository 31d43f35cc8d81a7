// Stands in for the system's proxy settings program. It reads what to do
// from the file "<argv[0]>.fixture" (tests link this program into their own
// folder under the expected name): the first line is "print", "fail" or
// "sleep"; the rest is written to standard output ("print"), or the program
// exits 1 after writing it ("fail"), or sleeps 30 s ("sleep").
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--proxy") return 2;
  std::ifstream in(std::string(argv[0]) + ".fixture");
  if (!in) return 3;
  std::string mode;
  std::getline(in, mode);
  std::stringstream rest;
  rest << in.rdbuf();
  if (mode == "sleep") {
    sleep(30);
    return 0;
  }
  std::cout << rest.str() << std::flush;
  return mode == "fail" ? 1 : 0;
}
