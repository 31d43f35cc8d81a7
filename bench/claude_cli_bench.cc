// The Claude Code adapter's two hot paths, each against a reference in the
// same run: the SHA-256 of a 150 MB program file (the pin check, and every
// launch after the file changed) against the sha256sum program, and 100,000
// stream-json lines through the line router (decode, route, hand to the
// prompt, with the debug copy built as the host's log asks for it) against a
// plain JSON parse of the same lines; a "tools/call" round trip through the
// tool server with a trivial sink against a raw loopback POST echo on the
// same HTTP server library; and 100,000 text deltas through the turn
// handlers to a counting sink against a raw parse of the same lines. Prints
// every ratio.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/net/http.h"
#include "base/net/httpserver.h"
#include "base/process.h"
#include "bench/compare.h"
#include "qev-executor-sdk/codingagents/claude_pins.h"
#include "qev-executor-sdk/codingagents/claude_cli.h"
#include "qev-executor-sdk/codingagents/claude_proc.h"
#include "qev-executor-sdk/codingagents/claude_prompt.h"
#include "testsupport/temp_dir.h"

namespace {

namespace json = base::json;
using namespace qevexecutor;

constexpr size_t FileBytes = size_t{150} << 20;
constexpr int Lines = 100000;

struct bigFile {
  testsupport::TempDir dir;
  std::string path = dir.Join("claude");
  bigFile() {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t done = 0; f && done < FileBytes; done += chunk.size()) {
      (void)base::crypto::RandomFill(chunk);
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    if (f) std::fclose(f);
  }
};

bigFile& file() {
  static bigFile f;
  return f;
}

void systemSha256(benchmark::State& state) {
  const std::string& path = file().path;
  for (auto _ : state) {
    auto d = fileSHA256(path);
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
}

void referenceSha256(benchmark::State& state) {
  const std::string& path = file().path;
  for (auto _ : state) {
    auto r = base::RunCapture(base::Context::Background(), {.Path = "/usr/bin/sha256sum", .Args = {"sha256sum", path}});
    if (!r || !r->Status.Success()) state.SkipWithError("sha256sum");
    benchmark::DoNotOptimize(r);
  }
}

// The lines of a streamed reply: message and block starts, many deltas,
// stops, the whole message and a result, as claude writes them.
std::vector<std::string> streamLines() {
  std::vector<std::string> lines;
  int block = 0;
  while (static_cast<int>(lines.size()) < Lines) {
    std::string id = "msg_" + std::to_string(block++);
    std::string env = R"(,"session_id":"8b5e1c2a-5d4e-5c3b-9a1f-0e2d3c4b5a69","parent_tool_use_id":null,"uuid":"1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"})";
    lines.push_back(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + id +
                    R"(","type":"message","role":"assistant","model":"opus","content":[]}})" + env);
    lines.push_back(R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" + env);
    for (int i = 0; i < 40; ++i) {
      lines.push_back(
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a few words of the reply, )" +
          std::to_string(i) + R"("}})" + env);
    }
    lines.push_back(R"({"type":"stream_event","event":{"type":"content_block_stop","index":0})" + env);
    lines.push_back(R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"}})" + env);
    lines.push_back(R"({"type":"stream_event","event":{"type":"message_stop"})" + env);
    lines.push_back(R"({"type":"assistant","message":{"id":")" + id +
                    R"(","type":"message","role":"assistant","content":[{"type":"text","text":"the whole reply"}]})" + env);
  }
  lines.resize(Lines);
  return lines;
}

class nullSink final : public BrainSink {
 public:
  RouteResult Call(const base::Context&, const BrainCall&) override { return {}; }
  void Delta(const std::string&, const std::string&, const std::string&) override {}
  void Message(const std::string&, const std::string&, const std::string&) override {}
  BrainDecision Permission(const base::Context&, const BrainCall&) override { return {}; }
  void ToolResult(const std::string&, const std::vector<ContentBlock>&, bool) override {}
  void ToolUse(const BrainCall&, const std::string&) override {}
};

class countingPrompt final : public CliPrompt {
 public:
  explicit countingPrompt(BrainSink& s) : sink_(s) {}
  const base::Context& context() const override { return ctx_; }
  BrainSink& sink() override { return sink_; }
  bool failed() override { return false; }
  void onUser(const CliMessage&) override { ++lines; }
  void checkInit(const CliMessage&) override { ++lines; }
  void onRetry(std::string_view) override { ++lines; }
  void onAssistant(const CliMessage& m) override { lines += m.message.bytes().empty() ? 0 : 1; }
  void onStream(const CliMessage& m) override { lines += m.event.bytes().empty() ? 0 : 1; }
  int64_t lines = 0;

 private:
  base::Context ctx_ = base::Context::Background();
  BrainSink& sink_;
};

void systemDispatch(benchmark::State& state) {
  auto lines = streamLines();
  nullSink sink;
  auto prompt = std::make_shared<countingPrompt>(sink);
  size_t logged = 0;
  auto proc = CliProc::detached(
      {.log = [&logged](std::string_view, const std::string& message, const base::Error&) { logged += message.size(); }});
  (void)proc->subscribe(prompt);
  for (auto _ : state) {
    for (const auto& l : lines) proc->dispatch(l);
  }
  if (prompt->lines != static_cast<int64_t>(state.iterations()) * Lines) state.SkipWithError("lines were lost");
  benchmark::DoNotOptimize(logged);
}

void referenceDispatch(benchmark::State& state) {
  auto lines = streamLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = json::Parse(l, size_t{64} << 20);
      if (!v) state.SkipWithError("parse");
      benchmark::DoNotOptimize(v);
    }
  }
}

// ---- The tool server ----

class trivialSink final : public BrainSink {
 public:
  RouteResult Call(const base::Context&, const BrainCall&) override { return {.Outcome = "executed", .Text = "ok"}; }
  void Delta(const std::string&, const std::string&, const std::string&) override { ++deltas; }
  void Message(const std::string&, const std::string&, const std::string&) override {}
  BrainDecision Permission(const base::Context&, const BrainCall&) override { return {.Outcome = "allow"}; }
  void ToolResult(const std::string&, const std::vector<ContentBlock>&, bool) override {}
  void ToolUse(const BrainCall&, const std::string&) override {}
  int64_t deltas = 0;
};

constexpr int Calls = 200;
const std::string callBody =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bash","arguments":{"command":"true"}}})";

// One POST per iteration on a kept connection; the answer read whole.
void postAll(benchmark::State& state, base::http::Transport& t, const std::string& url, const std::string& auth) {
  for (auto _ : state) {
    for (int i = 0; i < Calls; ++i) {
      base::http::Request req{.Method = "POST", .URL = url};
      req.Header.Set("Authorization", auth);
      req.SetBody(callBody);
      auto resp = t.Do(base::Context::Background(), std::move(req));
      if (!resp || resp->Status != 200) {
        state.SkipWithError("post");
        return;
      }
      auto body = base::http::ReadAll(*resp->Body, 1 << 20);
      benchmark::DoNotOptimize(body);
    }
  }
}

void systemToolsCall(benchmark::State& state) {
  auto conv = std::make_shared<CliConv>("qev-local-" + std::string(32, 'b'));
  auto server = CliToolServer::start({.Lookup = [conv](std::string_view) { return conv; }});
  if (!server) return state.SkipWithError(server.error().message().c_str());
  trivialSink sink;
  auto prompt = std::make_shared<CliPromptState>(base::Context::Background(), sink, std::weak_ptr<CliProc>());
  conv->setRunning(prompt);
  auto t = base::http::NewCurlTransport();
  if (!t) return state.SkipWithError("transport");
  postAll(state, **t, (*server)->url() + "/mcp", "Bearer " + conv->placeholder());
  prompt->close();
}

void referenceToolsCall(benchmark::State& state) {
  auto server = base::httpserver::NewServer({
      .Addr = "127.0.0.1:0",
      .Routes = {{.Path = "/mcp",
                  .Handle =
                      [](base::httpserver::Request& req, base::httpserver::ResponseWriter& w) {
                        auto body = req.ReadBody(size_t{32} << 20);
                        (void)base::httpserver::Reply(w, 200, body ? *body : "", "application/json");
                      }}},
  });
  if (!server) return state.SkipWithError(server.error().message().c_str());
  auto t = base::http::NewCurlTransport();
  if (!t) return state.SkipWithError("transport");
  postAll(state, **t, (*server)->URL() + "/mcp", "Bearer x");
}

// ---- The turn handlers ----

std::vector<std::string> deltaLines() {
  const std::string env = R"(,"session_id":"s","parent_tool_use_id":null})";
  std::vector<std::string> lines = {
      R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1"}})" + env,
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}})" + env};
  for (int i = 0; i < Lines; ++i) {
    lines.push_back(
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
        std::to_string(i) + R"( "}})" + env);
  }
  return lines;
}

void systemDeltas(benchmark::State& state) {
  auto lines = deltaLines();
  trivialSink sink;
  auto proc = CliProc::detached({});
  for (auto _ : state) {
    auto prompt = std::make_shared<CliPromptState>(base::Context::Background(), sink, proc);
    (void)proc->subscribe(prompt);
    for (const auto& l : lines) proc->dispatch(l);
    proc->unsubscribe();
    prompt->close();
  }
  if (sink.deltas != static_cast<int64_t>(state.iterations()) * Lines) state.SkipWithError("deltas were lost");
}

void referenceDeltas(benchmark::State& state) {
  auto lines = deltaLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = json::Parse(l, size_t{64} << 20);
      if (!v) state.SkipWithError("parse");
      benchmark::DoNotOptimize(v);
    }
  }
}

BENCHMARK(systemToolsCall)->Name("system/tools_call_200")->Iterations(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceToolsCall)->Name("reference/tools_call_200")->Iterations(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(systemDeltas)->Name("system/deltas_100k")->Iterations(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceDeltas)->Name("reference/deltas_100k")->Iterations(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(systemSha256)->Name("system/sha256_150MB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceSha256)->Name("reference/sha256_150MB")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(systemDispatch)->Name("system/dispatch_100k_lines")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceDispatch)->Name("reference/dispatch_100k_lines")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
