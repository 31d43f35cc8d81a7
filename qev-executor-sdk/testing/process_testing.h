// Test fixture of the process capability: a core with the capability
// registered, attached to a client of the loopback fake executor service,
// session "s1" assigned, and helpers that send process requests (also
// without waiting) and read back answers and process.status notifications.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/signals.h"
#include "qev-executor-sdk/process/process_capability.h"
#include "qev-executor-sdk/testing/tool_call_testing.h"

namespace qevexecutor::testing {

class ProcessTest : public CoreChannelTest {
 protected:
  // A core with the process capability, connected, with session s1.
  void startProcesses(const std::function<void(ProcessOptions&)>& editProcesses = nullptr,
                      const std::function<void(CoreOptions&)>& editCore = nullptr) {
    makeCore(editCore);
    if (!core) return;
    ProcessOptions o;
    if (editProcesses) editProcesses(o);
    ASSERT_FALSE(core->Register(NewProcessCapability(*core, std::move(o))));
    connect();
    if (!ch) return;
    ASSERT_EQ(assign("s1")["result"]["accepted"], true);
  }

  // Sends a request under id without waiting for its answer.
  void send(const std::string& id, const std::string& method, base::json::Value params) {
    if (params.is_object() && !params.contains("session_id")) params["session_id"] = "s1";
    base::json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    ASSERT_FALSE(ch->Send(base::json::Encode(req).value()));
  }
  std::string nextID() { return "q" + std::to_string(++serial); }
  // The n-th answer to id (0 first), waiting for it.
  base::json::Value answer(const std::string& id, size_t n = 0, base::Duration timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lk(framesMu);
        if (auto it = answers.find(id); it != answers.end() && it->second.size() > n) return it->second[n];
        if (std::chrono::steady_clock::now() > until) break;
        scan(1ms);
      }
    }
    ADD_FAILURE() << "no answer to " << id;
    return base::json::Value::object();
  }
  // How many answers id has had so far.
  size_t answered(const std::string& id) {
    std::lock_guard lk(framesMu);
    scan(base::Duration::zero());
    auto it = answers.find(id);
    return it == answers.end() ? 0 : it->second.size();
  }
  base::json::Value rpc(const std::string& method, base::json::Value params) {
    auto id = nextID();
    send(id, method, std::move(params));
    return answer(id);
  }

  // The process.status notifications of a process so far.
  std::vector<base::json::Value> statuses(const std::string& processID) {
    std::lock_guard lk(framesMu);
    scan(base::Duration::zero());
    return statusesOf[processID];
  }
  // Waits for the first process.status of a process.
  base::json::Value status(const std::string& processID, base::Duration timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lk(framesMu);
        if (auto& s = statusesOf[processID]; !s.empty()) return s.front();
        if (std::chrono::steady_clock::now() > until) break;
        scan(1ms);
      }
    }
    ADD_FAILURE() << "no process.status for " << processID;
    return base::json::Value::object();
  }

  base::json::Value start(const std::string& processID, base::json::Value argv, base::json::Value extra = {}) {
    base::json::Value p = {{"process_id", processID}, {"argv", std::move(argv)}};
    if (extra.is_object()) {
      for (auto& [k, v] : extra.items()) p[k] = v;
    }
    return rpc("process.start", p);
  }
  // Reads a stream from cursor to its end; the bytes.
  std::string readAll(const std::string& processID, const std::string& stream = "stdout", int64_t cursor = 0) {
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      auto r = rpc("process.read",
                   {{"process_id", processID}, {"stream", stream}, {"cursor", cursor}, {"wait_ms", 10000}});
      if (!r.contains("result")) {
        ADD_FAILURE() << r.dump();
        break;
      }
      const auto& res = r["result"];
      out += base::Base64Decode(res.value("data", "")).value();
      cursor = res["next_cursor"].get<int64_t>();
      if (res["eof"] == true) break;
    }
    return out;
  }

  static base::json::Value errorOf(const base::json::Value& frame) {
    return frame.value("error", base::json::Value::object());
  }

 private:
  // Takes the frames the client sent since the last look (waiting up to
  // timeout for the first).
  void scan(base::Duration timeout) {
    for (auto f = ch->Next(timeout); f; f = ch->Next(base::Duration::zero())) {
      auto v = parse(*f);
      if (!v.contains("method")) answers[v.value("id", "")].push_back(std::move(v));
      else if (v["method"] == "process.status") statusesOf[v["params"].value("process_id", "")].push_back(v["params"]);
    }
  }
  base::Mutex framesMu;
  std::map<std::string, std::vector<base::json::Value>> answers;
  std::map<std::string, std::vector<base::json::Value>> statusesOf;
};

}  // namespace qevexecutor::testing
