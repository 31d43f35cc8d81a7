// The computer-use driver daemon as the helper app runs it.
//
//   cua_driver serve [...] --socket <path> --pid-file <path> [...]
//
// Writes its pid file, listens on the socket (at once, or once the file
// named by "socket_when" exists) and answers one JSON line per request line
// on each connection, one connection at a time; a connection's end is
// recorded and the next one accepted. SIGTERM, SIGINT and SIGHUP are
// recorded and end it by that signal.
//
// CUA_DRIVER_RECORD names a file that gets one JSON line per event:
// {"event":"started","pid":…,"ppid":…,"pgid":…,"stdin":"<what fd 0 is>"},
// {"event":"request","line":"…"}, {"event":"eof"}, {"event":"signal","signal":N}.
// CUA_DRIVER_SCRIPT names a JSON file of misbehaviour, all optional:
//   "socket_when": path   make the socket only once this file exists
//   "ignore_term": true   record SIGTERM and keep running
//   "exit": n             exit with n right after starting
//   "stdout": "text"      write this to standard output at the start
//   "answer": "ok_number" | "close" | "oversize" | "cut"
//                         {"ok":1}; close unanswered; an 8 MiB + 1 answer;
//                         half an answer, then close
//   "answer_bytes": n     pad each normal answer to n bytes
//   "capture_bytes": n    the JPEG size of a capture (default 1024, at most 4 MiB)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "testsupport/fakes/fake_lines.h"

namespace {

using base::json::Value;

bool ignoreTerm = false;

void recordLine(const Value& v) {
  if (fakes::recordFd < 0) return;
  auto text = base::json::Encode(v);
  if (!text) return;
  *text += "\n";
  (void)!::write(fakes::recordFd, text->data(), text->size());
}

// Async-signal-safe: a fixed line and the default action re-raised.
void onSignal(int sig) {
  const int saved = errno;
  if (fakes::recordFd >= 0) {
    static constexpr char prefix[] = "{\"event\":\"signal\",\"signal\":";
    char line[sizeof prefix + 8];
    std::memcpy(line, prefix, sizeof prefix - 1);
    size_t n = sizeof prefix - 1;
    if (sig >= 10) line[n++] = static_cast<char>('0' + sig / 10);
    line[n++] = static_cast<char>('0' + sig % 10);
    line[n++] = '}';
    line[n++] = '\n';
    (void)!::write(fakes::recordFd, line, n);
  }
  errno = saved;
  if (sig == SIGTERM && ignoreTerm) return;
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string stdinKind() {
  char buf[256];
  ssize_t n = ::readlink("/proc/self/fd/0", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("none");
}

Value result(const Value& req, const Value& script) {
  const std::string method = fakes::str(req, "method");
  const std::string name = fakes::str(req, "name");
  Value r = Value::object();
  if (method == "trusted_session_begin") {
    r["bound"] = true;
    r["connection_bound"] = true;
  } else if (method == "trusted_session_end" || name == "close") {
    r["closed"] = true;
  } else if (name == "open") {
    r["tab_id"] = "tab-1";
  } else if (name == "capture") {
    int64_t size = fakes::member(script, "capture_bytes").is_number_integer()
                       ? fakes::member(script, "capture_bytes").get<int64_t>()
                       : 1024;
    size = std::clamp<int64_t>(size, 4, 4 << 20);
    std::string jpeg(static_cast<size_t>(size), '\x5a');
    jpeg[0] = '\xff', jpeg[1] = '\xd8', jpeg[jpeg.size() - 2] = '\xff', jpeg.back() = '\xd9';
    r["available"] = true;
    r["mime"] = "image/jpeg";
    r["data"] = base::Base64Encode(jpeg);
  } else if (name == "capability") {
    r["tabs"] = true;
  }
  return r;
}

std::string answerFor(const std::string& line, const Value& script) {
  auto req = base::json::Parse(line, 1 << 20);
  Value a = Value::object();
  if (!req || !req->is_object()) {
    a["ok"] = false;
    a["error"] = "bad request";
  } else {
    a["ok"] = true;
    a["result"] = result(*req, script);
  }
  std::string text = base::json::Encode(a).value_or("{}");
  const Value& pad = fakes::member(script, "answer_bytes");
  if (pad.is_number_integer() && static_cast<size_t>(pad.get<int64_t>()) > text.size() + 10) {
    // ,"pad":"ppp…" spliced in before the closing brace: no second encoding
    // of megabytes.
    text.pop_back();
    text += ",\"pad\":\"" + std::string(static_cast<size_t>(pad.get<int64_t>()) - text.size() - 10, 'p') + "\"}";
  }
  return text + "\n";
}

// Serves one connection; false when the script closes it unanswered.
void serve(int c, const Value& script) {
  const std::string mode = fakes::str(script, "answer");
  std::string buf;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(c, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      recordLine({{"event", "eof"}});
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      recordLine({{"event", "request"}, {"line", line}});
      if (mode == "close") return;
      std::string answer;
      if (mode == "ok_number") {
        answer = "{\"ok\":1}\n";
      } else if (mode == "oversize") {
        std::string head = "{\"ok\":true,\"data\":\"";
        answer = head + std::string((8 << 20) + 1 - head.size() - 2, 'x') + "\"}\n";
      } else if (mode == "cut") {
        answer = "{\"ok\":tr";
        (void)writeAll(c, answer);
        return;
      } else {
        answer = answerFor(line, script);
      }
      if (!writeAll(c, answer)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, pidFile;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0) socketPath = argv[i + 1];
    if (std::strcmp(argv[i], "--pid-file") == 0) pidFile = argv[i + 1];
  }
  Value script = Value::object();
  if (const char* p = std::getenv("CUA_DRIVER_SCRIPT")) {
    auto v = base::json::Parse(fakes::readAll(p), 1 << 20);
    if (v && v->is_object()) script = *v;
  }
  if (const char* p = std::getenv("CUA_DRIVER_RECORD")) {
    fakes::recordFd = ::open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ignoreTerm = fakes::member(script, "ignore_term").is_boolean() && fakes::member(script, "ignore_term").get<bool>();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  recordLine({{"event", "started"}, {"pid", ::getpid()}, {"ppid", ::getppid()}, {"pgid", ::getpgrp()},
              {"stdin", stdinKind()}});
  if (!pidFile.empty()) {
    std::string pid = std::to_string(::getpid()) + "\n";
    int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)writeAll(fd, pid);
      ::close(fd);
    }
  }
  if (std::string out = fakes::str(script, "stdout"); !out.empty()) (void)writeAll(1, out);
  if (const Value& code = fakes::member(script, "exit"); code.is_number_integer()) return code.get<int>();
  if (socketPath.empty()) {
    for (;;) ::pause();
  }
  if (std::string when = fakes::str(script, "socket_when"); !when.empty()) {
    struct stat st {};
    while (::stat(when.c_str(), &st) != 0) fakes::sleepMs(10);
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  ::unlink(socketPath.c_str());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) {
    std::perror("cua_driver");
    return 1;
  }
  recordLine({{"event", "listening"}});
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve(c, script);
    ::close(c);
  }
}
