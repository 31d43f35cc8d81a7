// A stdio MCP server for the executor core's supervision tests: answers each
// line of standard input with one line {"reply":<line>}, scripted by flags
// to misbehave.
//
//   mcp_stdio [flags...]
//     exit        exit with status 1 at once (after stderr)
//     blank       first print blank and white-space lines, then "  {"hello":1}  "
//     long        first print one line of 8 MiB + 16 bytes
//     stderr      write "oops: " + $MCP_SECRET and 10000 more bytes to standard error
//     deaf        never read standard input
//     env         first print {"env":[...every entry...],"cwd":"..."}
//     child       start a child (own pid printed as {"child":<pid>}) that keeps
//                 the output open, then exit
//
// Every mode ends by itself within 60 s.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

// Leak checking at exit costs sanitizer builds time and says nothing here.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

bool has(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

void put(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(3);
    off += static_cast<size_t>(n);
  }
}

std::string quote(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(60);
  if (has(argc, argv, "stderr")) {
    const char* secret = std::getenv("MCP_SECRET");
    std::string e = std::string("oops: ") + (secret ? secret : "") + "\n" + std::string(10000, 'e');
    (void)!::write(2, e.data(), e.size());
  }
  if (has(argc, argv, "exit")) return 1;
  if (has(argc, argv, "env")) {
    std::string line = "{\"env\":[";
    for (char** e = environ; *e; ++e) line += (e == environ ? "" : ",") + quote(*e);
    char cwd[4096];
    line += "],\"cwd\":" + quote(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "}\n";
    put(line);
  }
  if (has(argc, argv, "blank")) put("\n   \n\t\r\n  {\"hello\":1}  \r\n");
  if (has(argc, argv, "long")) put(std::string((8 << 20) + 16, 'x') + "\n");
  if (has(argc, argv, "child")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      for (;;) ::pause();
    }
    put("{\"child\":" + std::to_string(pid) + "}\n");
    return 0;
  }
  if (has(argc, argv, "deaf")) {
    put("{\"deaf\":true}\n");
    for (;;) ::pause();
  }
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      put("{\"reply\":" + line + "}\n");
      line.clear();
    }
  }
}
