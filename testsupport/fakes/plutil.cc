// plutil -convert xml1 -o - <file>: a stand-in for the macOS property-list
// converter. It "converts" by printing <file>.xml, which the test writes
// beside the binary list; without that file, or with other arguments, it
// says so on standard error and exits 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "-convert" || std::string(argv[2]) != "xml1" ||
      std::string(argv[3]) != "-o" || std::string(argv[4]) != "-") {
    std::fprintf(stderr, "fake plutil: usage: plutil -convert xml1 -o - <file>\n");
    return 1;
  }
  std::ifstream in(std::string(argv[5]) + ".xml");
  if (!in) {
    std::fprintf(stderr, "%s: Property List error: cannot parse\n", argv[5]);
    return 1;
  }
  std::stringstream s;
  s << in.rdbuf();
  std::fputs(s.str().c_str(), stdout);
  return 0;
}
