// A scripted stdio MCP server: newline-delimited JSON-RPC with the
// handshake, paged "tools/list" and "tools/call". The script is JSON, given
// as the first argument ("@<file>" reads it from a file) or in
// $MCP_SERVER_SCRIPT:
//
//   {"pages": [[<tool>...], ...]}   tools/list pages, cursors "1", "2", ...
//                                   (default: one page with the tool "echo")
//    "result": {...}                the tools/call result (default: one text
//                                   block "<name> <arguments>")
//    "resultTextBytes": n           a result of one text block of n "x"
//    "isError": true                the default result flags a tool error
//    "hang": "<method>"             never answer that method (the process
//                                   stays until killed or 60 s)
//    "record": "<file>"             appends "pid <pid> pgid <pgid>" at start,
//                                   then every line read
//    "noise": true                  a notification and a server request
//                                   before every reply
//
// Every mode ends by itself within 60 s.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using base::json::Value;

void put(const std::string& s) {
  std::string line = s + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) std::exit(3);
    off += static_cast<size_t>(n);
  }
}

void record(const Value& script, const std::string& line) {
  if (!script.contains("record")) return;
  std::ofstream f(script["record"].get<std::string>(), std::ios::app);
  f << line << "\n";
}

void reply(const Value& id, const Value& result) {
  Value msg = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
  put(base::json::Encode(msg).value());
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(60);
  std::string text = argc > 1 ? argv[1] : (std::getenv("MCP_SERVER_SCRIPT") ? std::getenv("MCP_SERVER_SCRIPT") : "{}");
  if (text.starts_with("@")) {
    std::ifstream f(text.substr(1));
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  auto parsed = base::json::Parse(text, 1 << 24);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "mcp_server: bad script\n");
    return 2;
  }
  const Value script = *parsed;
  record(script, "pid " + std::to_string(::getpid()) + " pgid " + std::to_string(::getpgid(0)));
  const std::string hang = script.value("hang", std::string());
  Value pages = script.value("pages", Value::array({Value::array(
                                          {{{"name", "echo"},
                                            {"description", "Echoes"},
                                            {"inputSchema", {{"type", "object"}}}}})}));
  std::string line;
  while (std::getline(std::cin, line)) {
    record(script, line);
    auto msg = base::json::Parse(line, 1 << 24);
    if (!msg || !msg->is_object()) continue;
    const std::string method = msg->value("method", std::string());
    if (!msg->contains("id")) continue;  // notifications
    const Value id = (*msg)["id"];
    if (method.empty()) continue;  // an answer to our own request
    if (method == hang) {
      for (;;) ::pause();
    }
    if (script.value("noise", false)) {
      put(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})");
      put(R"({"jsonrpc":"2.0","id":"srv-1","method":"roots/list"})");
    }
    if (method == "initialize") {
      reply(id, {{"protocolVersion", "2025-06-18"},
                 {"capabilities", {{"tools", Value::object()}}},
                 {"serverInfo", {{"name", "fake-mcp-server"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      size_t page = 0;
      if (auto p = msg->find("params"); p != msg->end() && p->is_object() && p->contains("cursor"))
        page = std::stoul((*p)["cursor"].get<std::string>());
      Value result = {{"tools", page < pages.size() ? pages[page] : Value::array()}};
      if (page + 1 < pages.size()) result["nextCursor"] = std::to_string(page + 1);
      reply(id, result);
    } else if (method == "tools/call") {
      Value params = msg->value("params", Value::object());
      Value result;
      if (script.contains("result")) {
        result = script["result"];
      } else if (script.contains("resultTextBytes")) {
        result = {{"content", {{{"type", "text"}, {"text", std::string(script["resultTextBytes"].get<size_t>(), 'x')}}}}};
      } else {
        std::string args = base::json::Encode(params.value("arguments", Value::object())).value();
        result = {{"content", {{{"type", "text"}, {"text", params.value("name", std::string()) + " " + args}}}}};
        if (script.value("isError", false)) result["isError"] = true;
      }
      reply(id, result);
    } else {
      put(base::json::Encode(Value{{"jsonrpc", "2.0"},
                                   {"id", id},
                                   {"error", {{"code", -32601}, {"message", "method not found"}}}})
              .value());
    }
  }
  return 0;
}
