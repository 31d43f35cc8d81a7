#include "internal/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/obs/redact.h"
#include "testsupport/temp_dir.h"

namespace ostrel::ipc {
namespace {

namespace json = base::json;
namespace rpc = base::rpc;
using namespace std::chrono_literals;
using testing::LogSink;
using testing::RawConn;

std::string req(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string s = R"({"jsonrpc":"2.0")";
  if (!id.empty()) s += R"(,"id":)" + std::string(id);
  s += R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) s += R"(,"params":)" + std::string(params);
  return s + "}\n";
}

// The error object of an answer, or null.
json::Value errOf(const json::Value& v) { return v.is_object() && v.contains("error") ? v["error"] : json::Value(); }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeRunDir(tmp_.path()); }

  void TearDown() override { stop(); }

  void Start(ServerOptions o = {}) {
    path_ = dir_ + "/service.sock";
    o.SocketPath = path_;
    if (!o.Identify) {
      o.Identify = [this](base::unixsock::Conn&) -> base::Result<Peer> {
        std::lock_guard lk(peerMu_);
        return peer_;
      };
    }
    o.Log = &logger_;
    o.Version = "9.9.9";
    auto s = NewServer(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    registerAll();
    serving_ = std::thread([this] { serveErr_ = srv_->Serve(ctx_); });
  }

  void stop() {
    if (srv_) srv_->Close();
    if (serving_.joinable()) serving_.join();
  }

  void SetPeer(Peer p) {
    std::lock_guard lk(peerMu_);
    peer_ = std::move(p);
  }

  std::unique_ptr<RawConn> Open() {
    auto c = RawConn::Dial(path_);
    EXPECT_TRUE(c);
    if (c) c->Hello();
    return c;
  }

  void registerAll() {
    auto value = [](json::Value v) {
      return [v](const base::Context&, const Peer&, const json::RawValue&) -> base::Result<json::Value> { return v; };
    };
    srv_->Handle("echo", GroupRead, [](const base::Context&, const Peer&, const json::RawValue& p) {
      return p.empty() ? base::Result<json::Value>(nullptr) : p.Parse();
    });
    srv_->Handle("ctl", GroupControl, value("ok"));
    srv_->Handle("grant.nohandler", GroupGrant, nullptr);
    srv_->Handle("stop.nohandler", GroupStop, nullptr);
    srv_->Handle("fail", GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> { return base::New("x"); });
    srv_->Handle("ipcfail", GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> {
      Error e;
      e.Code = rpc::ipc::Conflict;
      e.Message = "exists";
      e.Data.Code = "folder_exists";
      e.Data.Ref = "lfd_a";
      return base::Wrap(MakeError(e), "add");
    });
    srv_->Handle("throw", GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> {
      throw std::runtime_error("boom");
    });
    srv_->Handle("nan", GroupRead, value(json::Value(std::nan(""))));
    srv_->Handle("slowfail", GroupRead, [](const base::Context& ctx, auto&, auto&) -> base::Result<json::Value> {
      (void)base::Notify().Wait(ctx);
      return base::New("gave up");
    });
    srv_->Handle("late", GroupRead, [this](auto&, auto&, auto&) -> base::Result<json::Value> {
      std::this_thread::sleep_for(handlerTimeout_ * 3);
      return "late";
    });
    srv_->Handle("block", GroupRead, [this](const base::Context& ctx, auto&, auto&) -> base::Result<json::Value> {
      int now = ++running_;
      for (int m = maxRunning_; now > m && !maxRunning_.compare_exchange_weak(m, now);) {
      }
      base::Error err = gate_.Acquire(ctx);
      --running_;
      if (err) return err;
      return "done";
    });
    srv_->Handle("big", GroupRead, [this](auto&, auto&, auto&) -> base::Result<json::Value> {
      return std::string(bigSize_, 'b');
    });
    srv_->DeclareEvent("a", GroupRead);
    srv_->DeclareEvent("b", GroupRead);
    srv_->DeclareEvent("secret", GroupGrant);
  }

  bool waitRunning(int n) {
    for (int i = 0; i < 500; ++i) {
      if (running_ == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string path_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  obs::Logger logger_ = log_->Logger();
  base::Mutex peerMu_;
  Peer peer_ GUARDED_BY(peerMu_){.UID = 1000, .PID = 4242, .Class = Class::Terminal};
  std::unique_ptr<Server> srv_;
  base::Context ctx_;
  std::thread serving_;
  base::Error serveErr_;
  base::Duration handlerTimeout_ = 150ms;
  base::Semaphore gate_{0};
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  size_t bigSize_ = 4 << 20;
};

// ---- Opening the socket ----

TEST_F(ServerTest, OpeningChecksTheFolderAndThePath) {
  auto identify = [](base::unixsock::Conn&) -> base::Result<Peer> { return Peer{}; };
  std::string file = tmp_.Join("file");
  ASSERT_FALSE(base::fs::WriteFileAtomic(file, "x"));
  std::string open = testing::MakeRunDir(tmp_.path(), "open");
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir_.c_str(), tmp_.Join("link").c_str()), 0);
  std::string withFile = testing::MakeRunDir(tmp_.path(), "withfile");
  ASSERT_FALSE(base::fs::WriteFileAtomic(withFile + "/service.sock", "x"));

  struct Case {
    std::string name;
    ServerOptions opts;
    base::Error want;
    std::string text;
  };
  std::vector<Case> cases = {
      {"long path", {.SocketPath = dir_ + "/" + std::string(120, 's'), .Identify = identify}, ErrSocketPathTooLong,
       "ipc: socket path is longer than 103 bytes"},
      {"no identify", {.SocketPath = dir_ + "/s.sock"}, ErrIdentifyRequired, "ipc: Identify is required"},
      {"missing folder", {.SocketPath = tmp_.Join("none/s.sock"), .Identify = identify}, base::Errno(ENOENT),
       "ipc: socket directory: No such file or directory"},
      {"symlink folder", {.SocketPath = tmp_.Join("link/s.sock"), .Identify = identify}, ErrSocketDirSymlink,
       "ipc: socket directory is a symbolic link"},
      {"file as folder", {.SocketPath = file + "/s.sock", .Identify = identify}, ErrSocketDirNotDir,
       "ipc: socket directory is not a directory"},
      {"mode 0755", {.SocketPath = open + "/s.sock", .Identify = identify}, ErrSocketDirMode,
       "ipc: socket directory permission must be 0700"},
      {"other owner",
       {.SocketPath = dir_ + "/s.sock", .Identify = identify, .EffectiveUID = [] { return ::geteuid() + 1; }},
       ErrSocketDirOwner, "ipc: socket directory is not owned by this user"},
      {"regular file", {.SocketPath = withFile + "/service.sock", .Identify = identify}, ErrSocketNotSocket,
       "ipc: socket path exists and is not a socket"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServer(c.opts);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), c.want)) << s.error().message();
    EXPECT_EQ(s.error().message(), c.text);
  }
}

TEST_F(ServerTest, StaleSocketIsReplacedLiveOneIsKept) {
  std::string p = dir_ + "/service.sock";
  {
    // A socket file that nobody listens on, as a dead service leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ::close(fd);
  }
  Start();
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = NewServer({.SocketPath = p, .Identify = [](auto&) -> base::Result<Peer> { return Peer{}; }});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "ipc: another service is already listening");
  // It names the socket and the process that serves it.
  const auto* held = base::As<SocketServedError>(second.error());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Path, p);
  EXPECT_EQ(held->PID, ::getpid());
  // The first server still serves its socket.
  auto c = Open();
  c->Send(req("1", "echo", "3"));
  EXPECT_EQ(c->JSON()["result"], 3);
}

// ---- The hello ----

TEST_F(ServerTest, HelloRules) {
  Start();
  const std::string hello = R"({"protocol":"ostrel.ipc.v1","client":"t"})";
  struct Case {
    std::string name;
    std::string send;
    int code;  // 0: a result is expected; 1: no answer at all
    std::string message;
    std::string id;  // the answer's id as JSON
    bool closed;
  };
  const Case cases[] = {
      {"blank lines first", "\n  \r\n" + req("1", "rpc.hello", hello), 0, "", "1", false},
      {"another method first", req("5", "echo"), rpc::InvalidRequest, "rpc.hello must be the first message", "5", true},
      {"garbage first", "garbage\n", rpc::InvalidRequest, "rpc.hello must be the first message", "null", true},
      {"null id first", req("null", "rpc.hello", hello), rpc::InvalidRequest, "rpc.hello must be the first message",
       "null", true},
      {"params not a record", req("\"h\"", "rpc.hello", "\"x\""), rpc::InvalidRequest, "bad hello params", "\"h\"",
       true},
      {"protocol not a text", req("2", "rpc.hello", R"({"protocol":5})"), rpc::InvalidRequest, "bad hello params", "2",
       true},
      {"other protocol", req("3", "rpc.hello", R"({"PROTOCOL":"ostrel.ipc.v2"})"), rpc::ipc::ProtocolUnsupported,
       "unsupported protocol", "3", true},
      {"no params", req("4", "rpc.hello"), rpc::ipc::ProtocolUnsupported, "unsupported protocol", "4", true},
      {"hello without id", req("", "rpc.hello", hello) + req("6", "echo", "[6]"), 0, "", "6", false},
      {"failed hello without id", req("", "rpc.hello", "{}"), 1, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(path_);
    ASSERT_TRUE(conn);
    conn->Send(c.send);
    if (c.code == 1) {
      EXPECT_TRUE(conn->Closed());
      continue;
    }
    auto v = conn->JSON();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["id"].dump(), c.id);
    if (c.code == 0) {
      EXPECT_TRUE(v.contains("result")) << v.dump();
    } else {
      EXPECT_EQ(errOf(v)["code"], c.code) << v.dump();
      EXPECT_EQ(errOf(v)["message"], c.message);
      EXPECT_EQ(errOf(v)["data"]["retryable"], false);
    }
    if (c.closed) {
      EXPECT_TRUE(conn->Closed());
    } else {
      conn->Send(req("9", "echo"));
      EXPECT_EQ(conn->JSON()["id"], 9);
    }
  }
}

TEST_F(ServerTest, HelloAnswerListsWhatTheClassMayUse) {
  Start();
  struct Case {
    Peer peer;
    std::string cls;
    std::vector<std::string> methods;
    std::vector<std::string> events;
  };
  const std::vector<std::string> reads = {"big", "block", "echo", "fail", "ipcfail", "late", "nan", "slowfail", "throw"};
  auto with = [&](std::vector<std::string> extra) {
    auto m = reads;
    m.insert(m.end(), extra.begin(), extra.end());
    std::sort(m.begin(), m.end());
    return m;
  };
  const Case cases[] = {
      {{.Class = Class::Terminal}, "terminal", with({"ctl", "grant.nohandler", "stop.nohandler"}), {"a", "b", "secret"}},
      {{.Class = Class::Local}, "local", with({"stop.nohandler"}), {"a", "b"}},
      {{.Class = Class::Desktop}, "desktop", with({"ctl", "stop.nohandler"}), {"a", "b"}},
      {{.Class = Class::Desktop, .Task = true}, "desktop", reads, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    SetPeer(c.peer);
    auto conn = RawConn::Dial(path_);
    conn->Send(req("1", "rpc.hello", R"({"protocol":"ostrel.ipc.v1","client":"ostrel-cli","version":""})"));
    auto r = conn->JSON()["result"];
    EXPECT_EQ(r["protocol"], "ostrel.ipc.v1");
    EXPECT_EQ(r["version"], "9.9.9");
    EXPECT_EQ(r["class"], c.cls);
    EXPECT_EQ(r["methods"].get<std::vector<std::string>>(), c.methods);
    EXPECT_EQ(r["events"].get<std::vector<std::string>>(), c.events);
    EXPECT_EQ(r["limits"].dump(), R"({"max_line_bytes":1048576,"max_inflight":8})");
  }
}

TEST_F(ServerTest, HelloTimeoutIsNotExtendedByBlankLines) {
  Start({.HelloTimeout = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  auto conn = RawConn::Dial(path_);
  std::this_thread::sleep_for(150ms);
  (void)conn->TrySend("\n");
  EXPECT_TRUE(conn->Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
  auto rec = log_->WaitFor("ipc hello timeout");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Str("ipc.reject_reason"), "hello_timeout");
  // After a hello the connection may stay idle.
  auto idle = Open();
  std::this_thread::sleep_for(400ms);
  idle->Send(req("1", "echo"));
  EXPECT_EQ(idle->JSON()["id"], 1);
}

// ---- Lines after the hello ----

TEST_F(ServerTest, BadLinesAreAnsweredAndTheConnectionGoesOn) {
  SetPeer({.Class = Class::Local});
  Start();
  auto c = Open();
  struct Case {
    std::string send;
    int code;  // 0: result
    std::string message;
    std::string id;
  };
  const Case cases[] = {
      {"[" R"({"jsonrpc":"2.0","id":1,"method":"echo"})" "]\n", rpc::InvalidRequest, "batch requests are not supported",
       "null"},
      {" [1]\n", rpc::ParseError, "invalid JSON", "null"},
      {"5\n", rpc::ParseError, "invalid JSON", "null"},
      {"\"s\"\n", rpc::ParseError, "invalid JSON", "null"},
      {"{\"jsonrpc\":\n", rpc::ParseError, "invalid JSON", "null"},
      {"null\n", rpc::InvalidRequest, "not a JSON-RPC 2.0 request", "null"},
      {R"({"jsonrpc":"2.1","id":1,"method":"echo"})"
       "\n",
       rpc::InvalidRequest, "not a JSON-RPC 2.0 request", "null"},
      {req("null", "echo"), rpc::InvalidRequest, "id must be a string or a number", "null"},
      {req("[1]", "echo"), rpc::InvalidRequest, "id must be a string or a number", "null"},
      {req("\"7\"", "echo", "1"), 0, "", "\"7\""},
      {req("7", "echo"), 0, "", "7"},
      {req("8", "nope"), rpc::MethodNotFound, "method not found", "8"},
      {req("9", "rpc.event", "{}"), rpc::MethodNotFound, "method not found", "9"},
      {req("10", "ctl"), rpc::ipc::Forbidden, "this client may not call the method", "10"},
      {req("11", "grant.nohandler"), rpc::ipc::Forbidden, "this client may not call the method", "11"},
      {req("12", "stop.nohandler"), rpc::ipc::Unavailable, "not available yet", "12"},
      {req("13", "rpc.hello", R"({"protocol":"x"})"), rpc::ipc::ProtocolUnsupported, "unsupported protocol", "13"},
      {req("14", "rpc.hello", "7"), rpc::InvalidRequest, "bad hello params", "14"},
      {req("15", "rpc.hello", R"({"protocol":"ostrel.ipc.v1"})"), 0, "", "15"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.send);
    c->Send(cs.send);
    auto v = c->JSON();
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["jsonrpc"], "2.0");
    EXPECT_EQ(v["id"].dump(), cs.id);
    if (cs.code == 0) {
      EXPECT_TRUE(v.contains("result")) << v.dump();
      EXPECT_FALSE(v.contains("error"));
    } else {
      EXPECT_EQ(errOf(v)["code"], cs.code) << v.dump();
      EXPECT_EQ(errOf(v)["message"], cs.message);
      EXPECT_EQ(errOf(v)["data"]["retryable"], false);
      EXPECT_FALSE(errOf(v)["data"].contains("ref"));
    }
  }
  // Unknown methods are logged under one name, not the caller's text.
  bool unknown = false;
  for (const auto& e : log_->With("ipc request")) unknown |= e.Str("ipc.method") == "unknown";
  EXPECT_TRUE(unknown);
}

TEST_F(ServerTest, LineLimit) {
  Start();
  auto c = Open();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":")";
  auto line = [&](size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
  c->Send(line(MaxLineBytes) + "\n");
  auto ok = c->JSON();
  EXPECT_EQ(ok["result"].get<std::string>().size(), MaxLineBytes - head.size() - 2);

  // One byte more is refused before its line feed arrives.
  c->Send(line(MaxLineBytes + 1));
  auto v = c->JSON();
  EXPECT_EQ(v["id"], nullptr);
  EXPECT_EQ(errOf(v)["code"], rpc::InvalidRequest);
  EXPECT_EQ(errOf(v)["message"], "line too long");
  EXPECT_EQ(errOf(v)["data"]["code"], "line_too_long");
  EXPECT_TRUE(c->Closed());

  // Also before the hello.
  auto fresh = RawConn::Dial(path_);
  fresh->Send(std::string(MaxLineBytes + 10, ' '));
  EXPECT_EQ(errOf(fresh->JSON())["message"], "line too long");
  EXPECT_TRUE(fresh->Closed());
}

// ---- Handlers ----

TEST_F(ServerTest, HandlerOutcomes) {
  Start({.HandlerTimeout = handlerTimeout_});
  auto c = Open();
  struct Case {
    std::string method;
    int code;  // 0: result
    std::string message;
    bool retryable;
    std::string kind;
  };
  const Case cases[] = {
      {"fail", rpc::InternalError, "internal error", false, "internal"},
      {"ipcfail", rpc::ipc::Conflict, "exists", false, "folder_exists"},
      {"throw", rpc::InternalError, "internal error", false, "internal"},
      {"nan", rpc::InternalError, "internal error", false, "internal"},
      {"slowfail", rpc::InternalError, "request timed out", true, "internal"},
      {"late", 0, "", false, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method);
    c->Send(req("1", cs.method));
    auto v = c->JSON();
    if (cs.code == 0) {
      EXPECT_EQ(v["result"], "late");
      continue;
    }
    EXPECT_EQ(errOf(v)["code"], cs.code) << v.dump();
    EXPECT_EQ(errOf(v)["message"], cs.message);
    EXPECT_EQ(errOf(v)["data"]["retryable"], cs.retryable);
    EXPECT_EQ(errOf(v)["data"]["code"], cs.kind);
  }
  // A handler's own ref travels with its error.
  c->Send(req("2", "ipcfail"));
  EXPECT_EQ(errOf(c->JSON())["data"]["ref"], "lfd_a");
  // A notification runs but is never answered.
  c->Send(req("", "echo", "1") + req("3", "echo", "3"));
  EXPECT_EQ(c->JSON()["id"], 3);

  auto failed = log_->With("ipc request");
  bool sawCode = false;
  for (const auto& e : failed) {
    if (e.Str("ipc.method") == "ipcfail") {
      EXPECT_EQ(e.Str("ipc.code"), "folder_exists");
      EXPECT_EQ(e.Str("ipc.class"), "terminal");
      EXPECT_EQ(e.Get("ipc.task"), nullptr);
      sawCode = true;
    }
  }
  EXPECT_TRUE(sawCode);
}

TEST_F(ServerTest, EightHandlersRunAndTheReaderWaitsForASlot) {
  Start();
  auto c = Open();
  std::string burst;
  for (int i = 1; i <= 9; ++i) burst += req(std::to_string(i), "block");
  burst += req("100", "echo", "100");
  c->Send(burst);
  ASSERT_TRUE(waitRunning(8));
  // The ninth waits for a slot, and the echo behind it is not even read.
  EXPECT_TRUE(c->Quiet(150ms));
  EXPECT_EQ(running_, 8);

  gate_.Release();
  auto first = c->JSON();
  EXPECT_EQ(first["result"], "done");
  ASSERT_TRUE(waitRunning(8));  // the ninth took the free slot
  EXPECT_TRUE(c->Quiet(100ms));

  for (int i = 0; i < 8; ++i) gate_.Release();
  std::set<int> ids{first["id"].get<int>()};
  for (int i = 0; i < 9; ++i) ids.insert(c->JSON()["id"].get<int>());
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_TRUE(ids.contains(100));
  EXPECT_EQ(maxRunning_, 8);
}

// The task that read a call runs it and hands the reading on: calls behind
// blocked ones are still read and answered, one after another, by the
// connection's reused tasks.
TEST_F(ServerTest, ReadingPassesOnWhileCallsRun) {
  Start();
  auto c = Open();
  c->Send(req("1", "block"));
  ASSERT_TRUE(waitRunning(1));
  for (int i = 2; i <= 40; ++i) {
    SCOPED_TRACE(i);
    if (i == 20) {
      c->Send(req("20", "block"));
      ASSERT_TRUE(waitRunning(2));
      continue;
    }
    c->Send(req(std::to_string(i), "echo", std::to_string(i)));
    auto a = c->JSON();
    EXPECT_EQ(a["id"].get<int>(), i);
    EXPECT_EQ(a["result"].get<int>(), i);
  }
  gate_.Release();
  gate_.Release();
  std::set<int> ids{c->JSON()["id"].get<int>(), c->JSON()["id"].get<int>()};
  EXPECT_EQ(ids, (std::set<int>{1, 20}));
  EXPECT_EQ(maxRunning_, 2);
}

// ---- Events ----

TEST_F(ServerTest, Subscriptions) {
  SetPeer({.Class = Class::Local});
  Start();
  auto c = Open();
  struct Case {
    std::string params;  // empty: none
    int code;
    std::string message;
    std::string kind;
  };
  const Case bad[] = {
      {"", rpc::InvalidParams, "params must be {events:[...]}", "invalid_request"},
      {R"({"events":"a"})", rpc::InvalidParams, "params must be {events:[...]}", "invalid_request"},
      {"[1]", rpc::InvalidParams, "params must be {events:[...]}", "invalid_request"},
      {R"({"events":["a","nope"]})", rpc::InvalidParams, "unknown event", "unknown_event"},
      {R"({"events":["secret"]})", rpc::InvalidParams, "unknown event", "unknown_event"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.params);
    c->Send(req("1", "rpc.subscribe", b.params));
    auto e = errOf(c->JSON());
    EXPECT_EQ(e["code"], b.code);
    EXPECT_EQ(e["message"], b.message);
    EXPECT_EQ(e["data"]["code"], b.kind);
  }
  // Nothing was subscribed by the refused calls.
  srv_->Publish("a", 1);
  EXPECT_TRUE(c->Quiet(100ms));

  c->Send(req("2", "rpc.subscribe", "{}"));
  EXPECT_EQ(c->JSON()["result"].dump(), R"({"events":null})");
  c->Send(req("3", "rpc.subscribe", R"({"Events":["b","a"]})"));
  EXPECT_EQ(c->JSON()["result"].dump(), R"({"events":["b","a"]})");

  srv_->Publish("undeclared", 0);  // takes a number nobody sees
  srv_->Publish("a", json::Value{{"n", 1}});
  auto ev = c->JSON();
  EXPECT_EQ(ev["method"], "rpc.event");
  EXPECT_FALSE(ev.contains("id"));
  EXPECT_EQ(ev["params"]["event"], "a");
  EXPECT_EQ(ev["params"]["params"]["n"], 1);
  uint64_t seqA = ev["params"]["seq"].get<uint64_t>();
  EXPECT_GE(seqA, 3u);
  srv_->Publish("b", "x");
  EXPECT_EQ(c->JSON()["params"]["seq"].get<uint64_t>(), seqA + 1);

  c->Send(req("4", "rpc.unsubscribe", R"({"events":["a"]})"));
  EXPECT_EQ(c->JSON()["result"].dump(), R"({"events":["a"]})");
  srv_->Publish("a", 2);
  EXPECT_TRUE(c->Quiet(100ms));

  // An event that fails to encode is logged and sent to nobody.
  srv_->Publish("b", json::Value(std::nan("")));
  EXPECT_TRUE(c->Quiet(100ms));
  auto rec = log_->WaitFor("ipc publish marshal failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Str("ipc.event"), "b");
}

TEST_F(ServerTest, EventsCoalesceWhileTheWriterIsBusy) {
  Start();
  auto c = Open();
  c->Send(req("1", "rpc.subscribe", R"({"events":["a","b"]})"));
  EXPECT_TRUE(c->JSON().contains("result"));

  // An answer far larger than the socket buffer keeps the writer busy until
  // we read it.
  c->Send(req("2", "big"));
  for (int i = 0;; ++i) {
    int n = 0;
    ASSERT_EQ(::ioctl(c->c->FD(), FIONREAD, &n), 0);
    if (n > 0) break;
    ASSERT_LT(i, 500);
    std::this_thread::sleep_for(10ms);
  }
  srv_->Publish("a", 1);
  srv_->Publish("a", 2);
  srv_->Publish("b", 3);
  srv_->Publish("a", 4);

  auto big = c->Line();
  ASSERT_TRUE(big);
  EXPECT_GT(big->size(), bigSize_);
  auto f1 = c->JSON();
  auto f2 = c->JSON();
  EXPECT_EQ(f1["params"]["event"], "b");
  EXPECT_EQ(f1["params"]["params"], 3);
  EXPECT_EQ(f2["params"]["event"], "a");
  EXPECT_EQ(f2["params"]["params"], 4);
  EXPECT_EQ(f2["params"]["seq"].get<uint64_t>(), f1["params"]["seq"].get<uint64_t>() + 1);
  EXPECT_TRUE(c->Quiet(100ms));
}

// ---- Connections ----

TEST_F(ServerTest, ThirtyTwoConnectionsAtATime) {
  Start();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < MaxConns; ++i) conns.push_back(Open());
  auto extra = RawConn::Dial(path_);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->Closed());
  auto rec = log_->WaitFor("ipc connection refused");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Str("ipc.reject_reason"), "too_many_connections");

  conns.pop_back();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto next = RawConn::Dial(path_);
    served = next->TrySend(req("1", "rpc.hello", R"({"protocol":"ostrel.ipc.v1"})")) &&
             next->JSON(1s).contains("result");
    if (served) conns.push_back(std::move(next));
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// Connections whose peer already hung up do not keep a client out: at the
// cap they make room before anyone is refused.
TEST_F(ServerTest, DepartedPeersGiveTheirSlotsUp) {
  struct Gate {
    std::atomic<int> entered{0};
    base::Notify full;  // MaxConns connections wait in Identify
    std::pair<base::Context, base::CancelFunc> held = base::WithCancel(base::Context::Background());
  };
  auto gate = std::make_shared<Gate>();
  Start({.Identify = [this, gate](base::unixsock::Conn&) -> base::Result<Peer> {
    int n = ++gate->entered;
    if (n <= MaxConns) {
      if (n == MaxConns) gate->full.Signal();
      (void)gate->held.first.Sleep(10s);
    }
    std::lock_guard lk(peerMu_);
    return peer_;
  }});
  struct Release {
    Gate& g;
    ~Release() { g.held.second(); }
  } release{*gate};
  {
    // Every slot held by a connection whose task has not yet looked at it,
    // and whose peer is gone.
    std::vector<std::unique_ptr<RawConn>> departed;
    for (int i = 0; i < MaxConns; ++i) departed.push_back(RawConn::Dial(path_));
    ASSERT_EQ(base::WaitAny(base::Context::Background(), 10s, {gate->full}).value_or(-1), 0);
  }
  auto good = RawConn::Dial(path_);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->TrySend(req("1", "rpc.hello", R"({"protocol":"ostrel.ipc.v1"})")));
  EXPECT_TRUE(good->JSON().contains("result"));
  EXPECT_TRUE(log_->With("ipc connection refused").empty());
  gate->held.second();

  // A burst of connections that hang up at once, then one that stays: it is
  // answered, never refused.
  for (int i = 0; i < 250; ++i) (void)RawConn::Dial(path_);
  auto after = RawConn::Dial(path_);
  ASSERT_TRUE(after);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(after->TrySend(req("1", "rpc.hello", R"({"protocol":"ostrel.ipc.v1"})")));
  EXPECT_TRUE(after->JSON().contains("result"));
  std::cout << "answered after the burst in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
  EXPECT_TRUE(log_->With("ipc connection refused").empty());
}

// Forty peers that never say hello, each reopened as soon as the server
// closes it, hold every slot; so do peers that hang up right after their
// hello. A client that says hello is still served, at once, each time.
TEST_F(ServerTest, SilentPeersGiveWayToAClientThatSaysHello) {
  Start();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  const std::string hello = R"({"jsonrpc":"2.0","id":0,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1"}})"
                            "\n";
  struct Case {
    const char* name;
    bool helloThenHangUp;
  };
  const Case cases[] = {{"silent peers", false}, {"peers that hang up after their hello", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The attack runs until the clients below are done.
    auto [attackCtx, stopAttack] = base::WithCancel(base::Context::Background());
    base::TaskGroup attack;
    ASSERT_FALSE(attack.Go([&addr, &hello, tc, actx = attackCtx](const base::Context&) {
      constexpr int peers = 40;
      std::vector<pollfd> fds(peers, pollfd{.fd = -1, .events = POLLIN, .revents = 0});
      auto reopen = [&](pollfd& p) {
        if (p.fd >= 0) ::close(p.fd);
        p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (p.fd < 0) return;
        if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return;
        if (tc.helloThenHangUp) {
          (void)!::write(p.fd, hello.data(), hello.size());
          ::close(std::exchange(p.fd, -1));
        }
      };
      while (!actx.Done()) {
        for (auto& p : fds) {
          if (p.fd < 0) reopen(p);
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (auto& p : fds) {
          if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) reopen(p);
        }
      }
      for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
      }
    }));
    struct Stop {
      base::CancelFunc& stop;
      base::TaskGroup& tasks;
      ~Stop() {
        stop();
        tasks.Wait();
      }
    } stopAtEnd{stopAttack, attack};
    // The slots are full once the server first makes room for a newcomer.
    if (!tc.helloThenHangUp) {
      EXPECT_TRUE(log_->WaitFor("ipc connection evicted", 10s));
    }
    std::vector<std::chrono::steady_clock::duration> times;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      auto t0 = std::chrono::steady_clock::now();
      auto client = RawConn::Dial(path_);
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->TrySend(hello));
      auto answer = client->JSON(5s);
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(answer.contains("result")) << answer.dump();
      std::cout << tc.name << ": served in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
      EXPECT_LT(took, 1s);
      times.push_back(took);
    }
    // A client is promised an answer within 100 ms (5 to 33 ms measured on an
    // idle machine); the median is held to 500 ms so that a sanitizer build
    // on a loaded machine does not count, far below the 20 s of a lock-out.
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[times.size() / 2], 500ms);
  }
  EXPECT_TRUE(log_->With("ipc connection refused").empty());
}

TEST_F(ServerTest, PeerThatNeverReadsIsDisconnected) {
  Start({.WriteTimeout = 200ms});
  auto slow = Open();
  auto other = Open();
  slow->Send(req("1", "big"));
  auto rec = log_->WaitFor("ipc write failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Str("ipc.reject_reason"), "write_failed");
  other->Send(req("2", "echo", "2"));
  EXPECT_EQ(other->JSON()["result"], 2);
  EXPECT_TRUE(slow->Closed());
}

TEST_F(ServerTest, RejectedPeersAreClosedWithoutAMessage) {
  int calls = 0;
  Start({.Identify = [&](base::unixsock::Conn&) -> base::Result<Peer> {
    return ++calls == 1 ? Reject(ReasonUIDMismatch) : base::New("strange");
  }});
  for (std::string reason : {"uid_mismatch", "identify_failed"}) {
    SCOPED_TRACE(reason);
    auto c = RawConn::Dial(path_);
    // The write itself may already find the connection closed.
    (void)c->TrySend(req("1", "rpc.hello", R"({"protocol":"ostrel.ipc.v1"})"));
    auto l = c->Line();
    ASSERT_FALSE(l);
    EXPECT_TRUE(base::Is(l.error(), base::unixsock::ErrEOF) || !base::IsTimeout(l.error()));
  }
  auto recs = log_->WaitCount("ipc connection rejected", 2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Str("ipc.reject_reason"), "uid_mismatch");
  EXPECT_EQ(recs[1].Str("ipc.reject_reason"), "identify_failed");
  EXPECT_TRUE(log_->With("ipc connection opened").empty());
}

TEST_F(ServerTest, ConnectionRecordsInTheLog) {
  SetPeer({.PID = 77, .Class = Class::Desktop, .SameExe = true, .Task = true});
  Start();
  {
    auto c = Open();
    c->Send(req("1", "echo"));
    c->JSON();
  }
  auto closed = log_->WaitFor("ipc connection closed");
  ASSERT_TRUE(closed);
  auto opened = log_->With("ipc connection opened");
  ASSERT_EQ(opened.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& a : opened[0].Attrs) keys.push_back(a.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ipc.conn", "ipc.class", "ipc.peer_pid", "peer_same_exe"}));
  EXPECT_EQ(opened[0].Str("ipc.class"), "desktop");
  EXPECT_EQ(opened[0].Get("ipc.peer_pid")->i64(), 77);
  EXPECT_TRUE(opened[0].Get("peer_same_exe")->boolean());
  bool task = false;
  for (const auto& e : log_->With("ipc request")) {
    if (e.Str("ipc.method") == "echo") task = e.Get("ipc.task") && e.Get("ipc.task")->boolean();
  }
  EXPECT_TRUE(task);
}

TEST_F(ServerTest, RunningOutOfDescriptorsDoesNotStopServing) {
  Start();
  {
    // The sanitizer's type checks need a descriptor the first time they meet
    // a type; meet the types of the server's failure path while there are
    // descriptors to spare.
    base::Error e = base::SyscallError("accept", base::Errno(EMFILE));
    logger_.Warn("warm-up", {{"err_kind", std::string(obs::ErrKind(e))}});
    ASSERT_TRUE(log_->WaitFor("warm-up"));
    ASSERT_TRUE(Open()) << "and the path of an accepted connection";
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    (void)c.Sleep(std::chrono::milliseconds(1));
    cancel();
  }
  // That connection's descriptor is freed only once the server has closed
  // it; freed later, it would let the accept below succeed.
  ASSERT_TRUE(log_->WaitFor("ipc connection closed"));
  // The client's socket is made before the descriptors run out.
  int cfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cfd, 0);
  int highest = 0;
  for (const auto& name : testsupport::ListDir("/proc/self/fd")) highest = std::max(highest, std::atoi(name.c_str()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path_.c_str());
  const int connected = ::connect(cfd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  auto failed = log_->WaitFor("ipc accept failed");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fill) ::close(fd);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  ASSERT_TRUE(failed) << "the server never met the shortage";
  EXPECT_EQ(failed->Str("err_kind"), "other");

  // The server goes on: the waiting connection is served.
  const std::string hello = req("1", "rpc.hello", R"({"protocol":"ostrel.ipc.v1"})");
  ASSERT_EQ(::write(cfd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  pollfd p{cfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[4096];
  const ssize_t n = ::read(cfd, buf, sizeof buf);
  ::close(cfd);
  ASSERT_GT(n, 0);
  auto answer = json::Parse(std::string_view(buf, static_cast<size_t>(n)), 1 << 20);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("result")) << std::string_view(buf, static_cast<size_t>(n));
  EXPECT_TRUE(Open()) << "and new ones too";
}

TEST_F(ServerTest, CloseEndsEverything) {
  Start();
  auto a = Open();
  auto b = Open();
  a->Send(req("1", "slowfail"));
  srv_->Close();
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(b->Closed());
  serving_.join();
  EXPECT_FALSE(serveErr_) << serveErr_.message();
  struct stat st {};
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
  srv_->Close();  // a second call does nothing
  srv_->Publish("a", 1);
}

TEST_F(ServerTest, ServeEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  Start();
  auto a = Open();
  cancel();
  EXPECT_TRUE(a->Closed());
  serving_.join();
  EXPECT_FALSE(serveErr_);
  struct stat st {};
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

using ServerDeathTest = ServerTest;

TEST_F(ServerDeathTest, ReservedAndDuplicateNamesStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto make = [&] {
    return NewServer({.SocketPath = dir_ + "/d.sock", .Identify = [](auto&) -> base::Result<Peer> { return Peer{}; }})
        .value();
  };
  EXPECT_DEATH(make()->Handle("rpc.mine", GroupRead, nullptr), "ipc: method name uses the reserved rpc. prefix: rpc.mine");
  EXPECT_DEATH(
      {
        auto s = make();
        s->Handle("x", GroupRead, nullptr);
        s->Handle("x", GroupRead, nullptr);
      },
      "ipc: duplicate method: x");
  EXPECT_DEATH(
      {
        auto s = make();
        s->DeclareEvent("e", GroupRead);
        s->DeclareEvent("e", GroupRead);
      },
      "ipc: duplicate event: e");
}

}  // namespace
}  // namespace ostrel::ipc
