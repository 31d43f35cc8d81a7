// The raw references several benchmarks compare against: a plain
// posix_spawn-and-wait, and a bare Beast WebSocket dialed to the fake
// executor service the way the channel client dials it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "testsupport/fake_executor.h"

namespace bench {

// Starts argv (descriptors without close-on-exec are inherited) and waits;
// true when it exited with status 0.
inline bool RunWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

using RawSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A text-mode WebSocket to the fake's executor channel, with a fresh token
// and the channel's subprotocol.
inline std::unique_ptr<RawSocket> DialRawExecutor(boost::asio::io_context& ioc, testsupport::FakeExecutor& fx) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  std::string token = fx.IssueToken();
  std::string url = fx.ChannelURL();  // ws://127.0.0.1:<port>/v1/executor/ws
  std::string hostPort = url.substr(5, url.find('/', 5) - 5);
  std::string port = hostPort.substr(hostPort.find(':') + 1);
  auto ws = std::make_unique<RawSocket>(ioc);
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", port));
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set(beast::http::field::sec_websocket_protocol, "qev.executor.v1.1");
  }));
  ws->handshake(hostPort, "/v1/executor/ws");
  ws->text(true);
  return ws;
}

}  // namespace bench
