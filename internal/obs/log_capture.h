// The one log capture of the tests: hand it to a module as its logger and
// read back what was logged, as records or as the encoded lines.
//
//   auto cap = std::make_shared<obs::testing::LogCapture>();
//   obs::Logger log = cap->Logger();             // records as handed over
//   obs::Logger lines = obs::New(cap, obs::Level::Info);  // redacted JSON lines
//   EXPECT_EQ(cap->Ops("open").size(), 1u);
//
// Header-only, for test programs and benchmarks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/obs/log.h"

namespace ostrel::obs::testing {

class LogCapture final : public Writer, public Handler, public std::enable_shared_from_this<LogCapture> {
 public:
  // One record. Through Logger() it has the message and the attributes as
  // handed over; through the Writer side (obs::New) only the encoded line
  // and the message read back from it.
  struct Entry {
    Level Lvl = Level::Info;
    std::string Message;
    std::vector<Attr> Attrs;
    std::string Line;

    const Value* Get(std::string_view key) const {
      for (const auto& a : Attrs)
        if (a.Key == key) return &a.Val;
      return nullptr;
    }
    std::string Str(std::string_view key) const {
      const auto* v = Get(key);
      return v && v->kind() == Value::Kind::String ? v->str() : "";
    }
  };

  // A logger that hands every record to this capture, unfiltered.
  obs::Logger Logger(base::Clock* clock = nullptr) { return obs::Logger(shared_from_this(), clock); }

  // Writer: one encoded line per call.
  base::Result<size_t> Write(std::string_view b) override {
    Entry e{.Line = std::string(b)};
    auto j = nlohmann::json::parse(b, nullptr, false);
    if (j.is_object() && j.contains("msg") && j["msg"].is_string()) e.Message = j["msg"].get<std::string>();
    add(std::move(e));
    return b.size();
  }
  // Handler: the record itself.
  bool Enabled(Level) const override { return true; }
  base::Error Handle(const Record& r) override {
    add(Entry{r.Lvl, std::string(r.Message), {r.Attrs.begin(), r.Attrs.end()}, JSONHandler::Encode(r)});
    return {};
  }

  std::vector<Entry> All() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // The encoded lines, line breaks included.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& e : All()) out.push_back(e.Line);
    return out;
  }
  // Every line parsed as JSON.
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    for (auto& e : All()) out.push_back(nlohmann::json::parse(e.Line));
    return out;
  }
  // The records whose "op" is op (the store's operation lines).
  std::vector<nlohmann::json> Ops(std::string_view op) {
    std::vector<nlohmann::json> out;
    for (auto& r : Records())
      if (r.value("op", "") == op) out.push_back(r);
    return out;
  }
  std::vector<Entry> With(std::string_view message) {
    std::vector<Entry> out;
    for (auto& e : All())
      if (e.Message == message) out.push_back(e);
    return out;
  }
  // Waits until n records with this message have come; returns them.
  std::vector<Entry> WaitCount(std::string_view message, size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) EXCLUDES(mu_) {
    {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      std::lock_guard lk(mu_);
      while (countLocked(message) < n && cv_.WaitUntil(mu_, deadline)) {
      }
    }
    return With(message);
  }
  // Waits until a record with this message has come.
  std::optional<Entry> WaitFor(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto got = WaitCount(message, 1, limit);
    if (got.empty()) return std::nullopt;
    return got.front();
  }
  void Clear() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  void add(Entry e) EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(e));
    cv_.Broadcast();
  }
  size_t countLocked(std::string_view message) const REQUIRES(mu_) {
    size_t k = 0;
    for (const auto& e : entries_) k += e.Message == message;
    return k;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace ostrel::obs::testing
