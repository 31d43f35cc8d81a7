// Stands in for node: prints its arguments, one "arg <argument>" line each,
// then "entry <path>" and "content <first line>" of the JavaScript file it
// would run (the first argument ending in .js, .cjs or .mjs), then exits 0.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  ::alarm(60);
  std::string out;
  std::string entry;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    out += "arg " + a + "\n";
    auto dot = a.rfind('.');
    std::string ext = dot == std::string::npos ? "" : a.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry.empty() && (ext == ".js" || ext == ".cjs" || ext == ".mjs")) entry = a;
  }
  if (!entry.empty()) {
    std::ifstream f(entry);
    std::string first;
    std::getline(f, first);
    out += "entry " + entry + "\ncontent " + first + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
