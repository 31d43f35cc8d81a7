// Test helpers for the coding-agent adapters: a fake program pinned under
// an adapter's releases, its script and record, counting the fake's
// live children, a sink that answers permission questions as told, and a
// prompt that records what the line router hands it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/codingagents/claude_pins.h"
#include "qev-executor-sdk/codingagents/claude_proc.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor::claudetest {

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pins with the fake's digest under this platform for the first
// release ("2.1.318" unless named); the second ("2.1.322") has another
// digest.
inline std::vector<Pin> fakePins(const std::string& program, const std::string& first = "2.1.318",
                                 const std::string& second = "2.1.322") {
  auto digest = fileSHA256(program);
  std::string platform(claudePlatformKey());
  return {
      Pin{.Version = first, .SHA256 = {{platform, digest ? *digest : ""}, {"darwin/arm64", "aa"}}},
      Pin{.Version = second, .SHA256 = {{platform, std::string(64, '0')}}},
  };
}

// Every JSON line of the fake's record file.
inline std::vector<base::json::Value> records(const std::string& path) {
  std::vector<base::json::Value> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::Parse(line, size_t{1} << 28);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

// The records that carry key ("start", "version", "in", "mcp").
inline std::vector<base::json::Value> recordsOf(const std::string& path, const std::string& key) {
  std::vector<base::json::Value> out;
  for (auto& r : records(path)) {
    if (r.contains(key)) out.push_back(r);
  }
  return out;
}

// Children of this test program whose argv[0] names the program and that
// still run (a program started from a descriptor has no name of its own).
inline int liveChildren(const std::string& name) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = readText(e.path().string() + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0 != name && !argv0.ends_with("/" + name)) continue;
    std::string stat = readText(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') ++count;
  }
  return count;
}
inline int liveClaudes() { return liveChildren("claude"); }

// Sockets this program holds open.
inline int openSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// A sink whose permission and call answers a test decides; it records the
// questions, the calls it ran and everything reported to it.
class TestSink final : public BrainSink {
 public:
  std::function<BrainDecision(const base::Context&, const BrainCall&)> decide;
  std::function<RouteResult(const base::Context&, const BrainCall&)> run;
  std::atomic<bool> dropDeltaText{false};  // keeps a flood's deltas small

  struct Output {
    std::string what, kind, id, text;  // what: "delta", "message", "result", "use"
    bool isError = false;
    friend bool operator==(const Output&, const Output&) = default;
  };

  BrainDecision Permission(const base::Context& ctx, const BrainCall& call) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      cv_.Broadcast();
    }
    return decide ? decide(ctx, call) : BrainDecision{.Outcome = "allow"};
  }
  RouteResult Call(const base::Context& ctx, const BrainCall& call) override {
    {
      std::lock_guard lk(mu_);
      runs_.push_back(call);
      cv_.Broadcast();
    }
    return run ? run(ctx, call) : RouteResult{.Outcome = "executed", .Text = "ran " + call.Name};
  }
  void Delta(const std::string& kind, const std::string& id, const std::string& text) override {
    add({.what = "delta", .kind = kind, .id = id, .text = dropDeltaText ? std::string() : text});
  }
  void Message(const std::string& kind, const std::string& id, const std::string& text) override {
    add({.what = "message", .kind = kind, .id = id, .text = text});
  }
  void ToolResult(const std::string& callID, const std::vector<ContentBlock>& blocks, bool isError) override {
    std::string text;
    for (const auto& b : blocks) text += b.Text;
    add({.what = "result", .id = callID, .text = text, .isError = isError});
  }
  void ToolUse(const BrainCall& call, const std::string&) override { add({.what = "use", .id = call.ID, .text = call.Name}); }

  // Waits until n questions arrived (false after a minute).
  bool waitCalls(size_t n) {
    return waitFor([&]() REQUIRES(mu_) { return calls_.size() >= n; });
  }
  // Waits until the sink ran n calls.
  bool waitRuns(size_t n) {
    return waitFor([&]() REQUIRES(mu_) { return runs_.size() >= n; });
  }
  // Waits until n outputs were reported.
  bool waitOutputs(size_t n) {
    return waitFor([&]() REQUIRES(mu_) { return outputs_.size() >= n; });
  }
  std::vector<BrainCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<BrainCall> runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  std::vector<Output> outputs() {
    std::lock_guard lk(mu_);
    return outputs_;
  }
  // The outputs of one kind ("result", "message", ...).
  std::vector<Output> outputs(const std::string& what) {
    std::lock_guard lk(mu_);
    std::vector<Output> out;
    for (const auto& o : outputs_) {
      if (o.what == what) out.push_back(o);
    }
    return out;
  }

 private:
  template <class F>
  bool waitFor(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::lock_guard lk(mu_);
    while (!done()) {
      if (!cv_.WaitUntil(mu_, until)) return done();
    }
    return true;
  }
  void add(Output o) {
    std::lock_guard lk(mu_);
    outputs_.push_back(std::move(o));
    cv_.Broadcast();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<BrainCall> calls_ GUARDED_BY(mu_);
  std::vector<BrainCall> runs_ GUARDED_BY(mu_);
  std::vector<Output> outputs_ GUARDED_BY(mu_);
};

// A prompt that records the lines the router hands it.
class TestPrompt final : public CliPrompt {
 public:
  explicit TestPrompt(BrainSink& sink) : sink_(sink) {}

  const base::Context& context() const override { return ctx; }
  BrainSink& sink() override { return sink_; }
  bool failed() override { return failure.load(); }
  void onUser(const CliMessage& m) override { add("user", m.uuid); }
  void checkInit(const CliMessage& m) override {
    std::string tools;
    for (const auto& t : m.tools) tools += (tools.empty() ? "" : ",") + t;
    add("init", m.permissionMode + " " + tools);
  }
  void onRetry(std::string_view line) override { add("retry", std::string(line)); }
  void onAssistant(const CliMessage& m) override { add("assistant", m.message.bytes()); }
  void onStream(const CliMessage& m) override { add("stream", m.event.bytes()); }

  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  base::Context ctx = base::Context::Background();
  std::atomic<bool> failure{false};

 private:
  void add(std::string kind, std::string text) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(std::move(kind), std::move(text));
  }
  BrainSink& sink_;
  base::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_ GUARDED_BY(mu_);
};

}  // namespace qevexecutor::claudetest
