// The entry of ipc_test. The tests need real processes on the other end of
// the socket: the same executable (class terminal, tasks, the client's
// server check) and another one (a copy at another path). So this binary,
// started with OSTREL_IPC_TEST_ROLE=<role>, plays that role and exits
// instead of running the tests:
//
//   hello <socket> <out>   connect without checks, send rpc.hello, write the
//                          answer line (or {"closed":true}) to <out>
//   dial <socket> <out>    Client::Dial, write {"class"} or {"error","kind"}
//   spawn <socket> <out>   start a child of its own in role hello under a new
//                          session with a pseudo-terminal, and wait for it
//   serve <socket> <ready> serve the socket (method "ping"), create <ready>
//                          once listening; ends after 30 s
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/pty.h"
#include "base/net/unix_socket.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/ipc/peer.h"
#include "internal/ipc/server.h"

namespace ostrel::ipc::testing {
namespace {

namespace json = base::json;

int writeOut(const std::string& path, const std::string& text) {
  if (base::fs::WriteFileAtomic(path, text, {.Sync = false})) return 3;
  return 0;
}

int roleHello(const std::string& sock, const std::string& out) {
  auto c = base::unixsock::Conn::Dial(base::Context::Background(), sock);
  if (!c) return writeOut(out, R"({"dial_error":true})");
  std::string hello = R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1"}})"
                      "\n";
  (*c)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if ((*c)->Write(base::Context::Background(), hello)) return writeOut(out, R"({"closed":true})");
  auto line = (*c)->ReadLine(base::Context::Background(), MaxLineBytes);
  if (!line) return writeOut(out, R"({"closed":true})");
  return writeOut(out, *line);
}

int roleDial(const std::string& sock, const std::string& out) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto c = Client::Dial(ctx, sock, ClientCLI);
  cancel();
  json::Value v = json::Value::object();
  if (c) {
    v["class"] = (*c)->Class();
    (void)(*c)->Close();
  } else {
    v["error"] = c.error().message();
    if (const auto* e = base::As<Error>(c.error())) v["kind"] = e->Data.Code;
  }
  return writeOut(out, v.dump());
}

int roleSpawn(const std::string& sock, const std::string& out) {
  auto pty = base::OpenPty();
  if (!pty) return 4;
  auto p = SpawnRole("hello", {sock, out}, {.Terminal = pty->TerminalPath});
  if (!p) return 4;
  return WaitChild(*p);
}

int roleServe(const std::string& sock, const std::string& ready) {
  auto checker = NewPeerChecker({});
  if (!checker) return 5;
  auto srv = NewServer({.SocketPath = sock, .Identify = [c = *checker](auto& conn) { return c->Identify(conn); }});
  if (!srv) {
    std::fprintf(stderr, "serve: %s\n", srv.error().message().c_str());
    return 5;
  }
  (*srv)->Handle("ping", GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> { return "pong"; });
  if (writeOut(ready, "ready")) return 5;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Error err = (*srv)->Serve(ctx);
  cancel();
  return err ? 6 : 0;
}

int runRole(const std::string& role, int argc, char** argv) {
  if (argc < 3) return 2;
  std::string a = argv[1], b = argv[2];
  if (role == "hello") return roleHello(a, b);
  if (role == "dial") return roleDial(a, b);
  if (role == "spawn") return roleSpawn(a, b);
  if (role == "serve") return roleServe(a, b);
  return 2;
}

}  // namespace
}  // namespace ostrel::ipc::testing

int main(int argc, char** argv) {
  if (const char* role = std::getenv(ostrel::ipc::testing::RoleEnv)) {
    return ostrel::ipc::testing::runRole(role, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
