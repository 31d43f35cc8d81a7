#include "internal/obs/daily.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/obs/readers.h"
#include "testsupport/temp_dir.h"

namespace ostrel::obs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-03-05 12:00:00 UTC.
const base::TimePoint noon = base::TimePoint(std::chrono::seconds(1709640000));

class DailyTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path(); }
  std::string path(const std::string& name) const { return tmp.Join(name); }
  void makeFile(const std::string& name, int64_t size, base::TimePoint mtime) {
    {
      std::ofstream out(path(name), std::ios::binary);
      out << std::string(static_cast<size_t>(size), 'x');
    }
    setMtime(name, mtime);
  }
  void setMtime(const std::string& name, base::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename().string());
    return out;
  }
  int64_t sizeOf(const std::string& name) const { return static_cast<int64_t>(fs::file_size(path(name))); }

  testsupport::TempDir tmp;
  base::FakeClock clock{noon};
};

TEST_F(DailyTest, CreatesTodaysFileAtOnce) {
  auto f = OpenDaily(dir(), {.Clock = &clock});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(names(), std::set<std::string>{"ostrel-20240305.log"});
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path("ostrel-20240305.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE((*f)->Write("{\"a\":1}\n").has_value());
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 8);
}

TEST_F(DailyTest, ContinuesWithTheHighestSequenceUnlessFull) {
  struct Case {
    int64_t secondSize;
    const char* want;
  } cases[] = {{1500, "ostrel-20240305-3.log"}, {1000, "ostrel-20240305-3.log"}, {999, "ostrel-20240305-2.log"}};
  for (const auto& c : cases) {
    testsupport::TempDir d;
    for (auto [name, size] : {std::pair{"ostrel-20240305.log", int64_t{1000}}, {"ostrel-20240305-2.log", c.secondSize}}) {
      std::ofstream(d.Join(name)) << std::string(static_cast<size_t>(size), 'x');
    }
    auto f = OpenDaily(d.path(), {.RollSize = 1000, .Clock = &clock});
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->CurrentName(), c.want) << c.secondSize;
  }
}

TEST_F(DailyTest, RollsBySizeBeforeWriting) {
  auto f = OpenDaily(dir(), {.RollSize = 100, .Clock = &clock});
  ASSERT_TRUE(f.has_value());
  const std::string line = std::string(59, 'a') + "\n";  // 60 bytes
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*f)->Write(line).has_value());
  // 60, 120 | 60, 120 | 60: a file ends above the roll size by at most one line.
  EXPECT_EQ(names(), (std::set<std::string>{"ostrel-20240305.log", "ostrel-20240305-2.log", "ostrel-20240305-3.log"}));
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 120);
  EXPECT_EQ(sizeOf("ostrel-20240305-2.log"), 120);
  EXPECT_EQ(sizeOf("ostrel-20240305-3.log"), 60);
}

TEST_F(DailyTest, NewDayAtUTCMidnight) {
  base::FakeClock late{base::TimePoint(std::chrono::seconds(1709683199)) + 900ms};  // 23:59:59.9 UTC
  auto f = OpenDaily(dir(), {.Clock = &late});
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Write("old\n").has_value());
  late.Advance(200ms);
  ASSERT_TRUE((*f)->Write("new\n").has_value());
  EXPECT_EQ(sizeOf("ostrel-20240305.log"), 4);
  EXPECT_EQ(sizeOf("ostrel-20240306.log"), 4);
  EXPECT_EQ((*f)->CurrentName(), "ostrel-20240306.log");
}

TEST_F(DailyTest, RetentionByAgeThenTotal) {
  // Thirty files of 10 units within the week: the oldest ten go.
  auto tenth = [](int i) { return "ostrel-2024030" + std::to_string(i % 5 + 1) + "-" + std::to_string(i + 2) + ".log"; };
  for (int i = 0; i < 30; ++i) makeFile(tenth(i), 10, noon - std::chrono::hours(100) + std::chrono::minutes(i));
  makeFile("ostrel-20240220.log", 1, noon - std::chrono::hours(7 * 24) - 1s);  // too old
  makeFile("ostrel-20240221.log", 1, noon - std::chrono::hours(6 * 24));       // young, small
  // Not log files: never deleted.
  makeFile("ostrel-20240101-0.log", 1, noon - std::chrono::hours(900));
  makeFile("ostrel-2024010.log", 1, noon - std::chrono::hours(900));
  makeFile("notes.txt", 1, noon - std::chrono::hours(900));
  fs::create_directory(path("ostrel-20240102.log"));
  setMtime("ostrel-20240102.log", noon - std::chrono::hours(900));

  auto f = OpenDaily(dir(), {.RetentionTotal = 201, .Clock = &clock});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto n = names();
  EXPECT_FALSE(n.contains("ostrel-20240220.log"));
  for (const char* keep : {"ostrel-20240101-0.log", "ostrel-2024010.log", "notes.txt", "ostrel-20240102.log"})
    EXPECT_TRUE(n.contains(keep)) << keep;
  // 30 × 10 + 1 (the young small one, oldest of all) must fit in 201: it and
  // the ten oldest of the thirty go.
  EXPECT_FALSE(n.contains("ostrel-20240221.log"));
  int tens = 0;
  for (const auto& name : n)
    if (name != "ostrel-20240305.log" && fs::is_regular_file(path(name)) && sizeOf(name) == 10) ++tens;
  EXPECT_EQ(tens, 20);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(n.contains(tenth(i))) << i;
}

TEST_F(DailyTest, FolderChecks) {
  fs::create_directory(tmp.Join("real"));
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  EXPECT_EQ(OpenDaily(tmp.Join("link")).error().message(), "log directory is a symlink");
  std::ofstream(tmp.Join("file")) << "x";
  EXPECT_EQ(OpenDaily(tmp.Join("file")).error().message(), "log directory is not a directory");
  EXPECT_EQ(OpenDaily(tmp.Join("missing")).error().message(), "open log dir: not_exist");
}

TEST_F(DailyTest, ALinkNamedAsTodaysFileIsNotFollowed) {
  std::ofstream(tmp.Join("victim")) << "";
  fs::create_directory(tmp.Join("logs"));
  fs::create_symlink(tmp.Join("victim"), tmp.Join("logs/ostrel-20240305.log"));
  auto f = OpenDaily(tmp.Join("logs"), {.Clock = &clock});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().message().starts_with("open log file: ")) << f.error().message();
  EXPECT_EQ(fs::file_size(tmp.Join("victim")), 0u);
}

TEST_F(DailyTest, CloseThenWrite) {
  auto f = OpenDaily(dir(), {.Clock = &clock});
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE((*f)->Close());
  auto w = (*f)->Write("x\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrLogClosed));
  EXPECT_EQ(w.error().message(), "log file is closed");
  EXPECT_FALSE((*f)->Close());
}

TEST_F(DailyTest, ConcurrentLoggersAcrossRollsKeepWholeLines) {
  auto f = OpenDaily(dir(), {.RollSize = 64 << 10, .Clock = &clock});
  ASSERT_TRUE(f.has_value());
  Logger log = New(*f, Level::Info, &clock);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) log.Info("tick", {{"t", t}, {"i", i}, {"pad", std::string(100, 'p')}});
      });
  }
  int lines = 0;
  for (const auto& name : names()) {
    std::ifstream in(path(name));
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(nlohmann::json::accept(l)) << name << ": " << l;
  }
  EXPECT_EQ(lines, 2000);
  EXPECT_GT(names().size(), 3u);
}

// The default roll size over 120 MiB: "-2" and "-3" appear, and the newest
// lines are read back across the boundary while the writer goes on.
TEST_F(DailyTest, OneHundredTwentyMiBWithTheDefaultRollSize) {
  auto f = OpenDaily(dir(), {.Clock = &clock});
  ASSERT_TRUE(f.has_value());
  // One buffer, its number rewritten in place: the test measures the files,
  // not the allocator.
  std::string buf = fmt::format("{{\"n\":{:9},\"pad\":\"{}\"}}\n", 0, std::string(64 << 10, 'x'));
  auto line = [&](int n) -> const std::string& {
    const std::string digits = fmt::format("{:9}", n);  // spaces before a JSON number are allowed
    buf.replace(5, 9, digits);
    return buf;
  };
  int64_t written = 0;
  int n = 0;
  std::map<std::string, int> lastOf;  // file name -> its last record
  while (written < (120LL << 20)) {
    auto w = (*f)->Write(line(n));
    ASSERT_TRUE(w.has_value());
    written += static_cast<int64_t>(*w);
    lastOf[(*f)->CurrentName()] = n++;
  }
  const std::string f1 = "ostrel-20240305.log", f2 = "ostrel-20240305-2.log", f3 = "ostrel-20240305-3.log";
  EXPECT_EQ(names(), (std::set<std::string>{f1, f2, f3}));
  for (const auto& name : {f1, f2}) {
    EXPECT_GE(sizeOf(name), DefaultRollSize) << name;
    EXPECT_LT(sizeOf(name), DefaultRollSize + static_cast<int64_t>(line(0).size())) << name;
  }

  // Each file gives the complete lines of its last 4 MiB: the newest file's
  // window holds fewer than the limit, so the tail reaches back into "-2".
  auto tail = TailLines(dir(), 100);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->Lines.size(), 100u);
  std::vector<int> got;
  for (const auto& l : tail->Lines) got.push_back(nlohmann::json::parse(l)["n"].get<int>());
  EXPECT_EQ(got.back(), lastOf[f3]);
  const auto boundary = std::find(got.begin(), got.end(), lastOf[f2]);
  ASSERT_NE(boundary, got.end()) << "lines of -2 come before those of -3";
  for (auto it = got.begin(); it + 1 != got.end(); ++it)
    if (it != boundary) {
      EXPECT_EQ(*(it + 1), *it + 1) << "each file's run is contiguous";
    }
  EXPECT_EQ(tail->Cursor, f3 + ":" + std::to_string(sizeOf(f3)));

  // The writer goes on; the cursor yields exactly the new lines.
  ASSERT_TRUE((*f)->Write(line(n)).has_value());
  auto after = LinesAfter(dir(), tail->Cursor, 10);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->Lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(after->Lines[0])["n"], n);
}

}  // namespace
}  // namespace ostrel::obs
