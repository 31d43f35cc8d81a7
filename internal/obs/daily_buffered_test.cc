// The daily file with lines held in memory and written by its own task.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/obs/daily.h"
#include "testsupport/temp_dir.h"

namespace ostrel::obs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-03-05 12:00:00 UTC.
const base::TimePoint bufferedNoon = base::TimePoint(std::chrono::seconds(1709640000));

class BufferedDailyTest : public ::testing::Test {
 protected:
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.insert(e.path().filename().string());
    return out;
  }
  int64_t sizeOf(const std::string& name) const { return static_cast<int64_t>(fs::file_size(tmp.Join(name))); }
  std::vector<std::string> linesOf(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(tmp.Join(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testsupport::TempDir tmp;
  base::FakeClock clock{bufferedNoon};
};

TEST_F(BufferedDailyTest, LinesWaitForTheIntervalThenTheTaskWritesThem) {
  auto f = OpenDaily(tmp.path(), {.Clock = &clock, .BufferBytes = 1 << 16, .FlushInterval = 200ms});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  for (const char* l : {"one\n", "two\n", "three\n"}) ASSERT_EQ((*f)->Write(l).value(), std::strlen(l));
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 0) << "nothing is written before the interval";
  // The writing task's interval: moved to once it is armed, so the lines are
  // written after exactly one interval, however late the task started.
  auto interval = clock.WaitTimer(200ms);
  ASSERT_TRUE(interval);
  clock.AdvanceTo(interval->Due);
  for (int i = 0; i < 4000 && sizeOf("ostrel-20240305.log") != 14; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(linesOf("ostrel-20240305.log"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE((*f)->Close());
}

TEST_F(BufferedDailyTest, AnErrorRecordWritesItselfAndEverythingBefore) {
  auto f = OpenDaily(tmp.path(), {.Clock = &clock, .BufferBytes = 1 << 16, .FlushInterval = 1h});
  ASSERT_TRUE(f.has_value());
  Logger log = New(*f, Level::Info, &clock);
  log.Info("first");
  log.Warn("second");
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 0);
  log.Error("third");
  auto lines = linesOf("ostrel-20240305.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "first");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "third");
  EXPECT_FALSE((*f)->Close());
}

TEST_F(BufferedDailyTest, AFullBufferIsWrittenByTheCallerInOrder) {
  auto f = OpenDaily(tmp.path(), {.Clock = &clock, .BufferBytes = 100, .FlushInterval = 1h});
  ASSERT_TRUE(f.has_value());
  // The first line stays below half the buffer, so the background task
  // (waiting out its hour on the fake clock) takes nothing meanwhile.
  const std::string a = std::string(44, 'a') + "\n", b = std::string(59, 'b') + "\n";
  ASSERT_TRUE((*f)->Write(a).has_value());
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 0);
  ASSERT_TRUE((*f)->Write(b).has_value());  // 105 bytes do not fit in 100
  EXPECT_EQ(linesOf("ostrel-20240305.log"), (std::vector<std::string>{a.substr(0, 44), b.substr(0, 59)}));
  // A line longer than the whole buffer goes out at once as well.
  ASSERT_TRUE((*f)->Write(std::string(200, 'c') + "\n").has_value());
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 306);
  EXPECT_FALSE((*f)->Close());
}

// Written in one go, the lines land in the files where writing them one by
// one would have put them: by size, and by the day each was logged on.
TEST_F(BufferedDailyTest, RollsAndDaysAsIfWrittenOneByOne) {
  auto f = OpenDaily(tmp.path(), {.RollSize = 100, .Clock = &clock, .BufferBytes = 1 << 16, .FlushInterval = 1h});
  ASSERT_TRUE(f.has_value());
  const std::string line = std::string(59, 'a') + "\n";  // 60 bytes
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*f)->Write(line).has_value());
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 0);
  EXPECT_FALSE((*f)->Flush());
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 120);
  EXPECT_EQ(sizeOf("ostrel-20240305-2.log"), 120);
  EXPECT_EQ(sizeOf("ostrel-20240305-3.log"), 60);

  base::FakeClock late{base::TimePoint(std::chrono::seconds(1709769599)) + 900ms};  // 2024-03-06 23:59:59.9
  testsupport::TempDir other;
  auto g = OpenDaily(other.path(), {.Clock = &late, .BufferBytes = 1 << 16, .FlushInterval = 1h});
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE((*g)->Write("old\n").has_value());
  late.Advance(200ms);
  ASSERT_TRUE((*g)->Write("new\n").has_value());
  EXPECT_FALSE((*g)->Close()) << "Close writes what waits";
  EXPECT_EQ(fs::file_size(other.Join("ostrel-20240306.log")), 4u);
  EXPECT_EQ(fs::file_size(other.Join("ostrel-20240307.log")), 4u);
  auto w = (*g)->Write("late\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrLogClosed));
}

// Loggers on four threads against a small buffer, so that the task, full
// buffers and rolls interleave: after Close every line is there, whole, once,
// and each thread's lines in the order it logged them.
TEST_F(BufferedDailyTest, ConcurrentLoggersLoseNothingAndKeepOrder) {
  auto f = OpenDaily(tmp.path(),
                     {.RollSize = 64 << 10, .Clock = &clock, .BufferBytes = 4 << 10, .FlushInterval = 1ms});
  ASSERT_TRUE(f.has_value());
  Logger log = New(*f, Level::Info, &clock);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) log.Info("tick", {{"t", t}, {"i", i}, {"pad", std::string(100, 'p')}});
      });
    // The task's interval is on the fake clock: let it run now and then.
    for (int k = 0; k < 50; ++k) {
      clock.Advance(1ms);
      std::this_thread::sleep_for(100us);
    }
  }
  EXPECT_FALSE((*f)->Close());
  std::map<int, int> next;  // thread -> the next i expected
  int lines = 0;
  std::vector<std::string> ordered;  // the files in the order they were written
  for (int seq = 1; fs::exists(tmp.Join(LogFileName("20240305", seq))); ++seq) {
    ordered.push_back(LogFileName("20240305", seq));
  }
  EXPECT_EQ(ordered.size(), names().size());
  for (const auto& name : ordered) {
    EXPECT_LT(sizeOf(name), (64 << 10) + 200) << name;
    for (const auto& l : linesOf(name)) {
      ASSERT_TRUE(nlohmann::json::accept(l)) << name << ": " << l;
      auto j = nlohmann::json::parse(l);
      EXPECT_EQ(j["i"].get<int>(), next[j["t"].get<int>()]++) << name;
      ++lines;
    }
  }
  EXPECT_EQ(lines, 2000);
  EXPECT_GT(ordered.size(), 3u);
}

}  // namespace
}  // namespace ostrel::obs
