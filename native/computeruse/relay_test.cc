// The relay's pieces in-process: the line reader and writer on pipes, the
// connection check on real Unix sockets, the parent watch on a fake clock,
// the parent check's path and identifier rules.
#include "native/computeruse/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "native/computeruse/driver.h"
#include "native/computeruse/parent_check.h"
#include "testsupport/temp_dir.h"

namespace cuhelper {
namespace {

using namespace std::chrono_literals;

struct RelayPipe {
  int r = -1, w = -1;
  RelayPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~RelayPipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(RelayLineReader, LinesLimitsAndEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each written whole, then the pipe closed
    size_t limit;
    std::vector<std::string> lines;   // read in order before the last result
    enum { End, Invalid, Closed } last;
  };
  const std::string big(40000, 'b');  // spans several 16 KiB reads
  const Case cases[] = {
      {"two lines in one write", {"a\nbc\n"}, 10, {"a", "bc"}, Case::End},
      {"a line in pieces", {"ab", "c", "d\n"}, 10, {"abcd"}, Case::End},
      {"empty lines", {"\n\n"}, 10, {"", ""}, Case::End},
      {"a long line over several chunks", {big + "\n"}, big.size(), {big}, Case::End},
      {"exactly the limit", {"12345\n"}, 5, {"12345"}, Case::End},
      {"one byte over the limit with its line feed", {"ok\n123456\n"}, 5, {"ok"}, Case::Invalid},
      {"over the limit before any line feed", {"1234567"}, 5, {}, Case::Invalid},
      {"the end inside a line", {"a\nhalf"}, 10, {"a"}, Case::Closed},
      {"nothing at all", {}, 10, {}, Case::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPipe p;
    std::thread writer([&] {
      for (const auto& w : c.writes) EXPECT_EQ(::write(p.w, w.data(), w.size()), ssize_t(w.size()));
      p.closeWrite();
    });
    RelayLineReader reader(p.r);
    for (const auto& want : c.lines) {
      auto got = reader.Next(c.limit);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, want);
    }
    auto last = reader.Next(c.limit);
    if (c.last == Case::End) {
      ASSERT_TRUE(last);
      EXPECT_FALSE(*last);
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error(), c.last == Case::Invalid ? RelayError::InvalidFrame : RelayError::PipeClosed);
    }
    writer.join();
  }
}

TEST(RelayLineReader, InterruptionEndsAWaitWithoutInput) {
  RelayPipe p;
  RelayLineReader reader(p.r);
  std::atomic<int> asked{0};
  // The test turns true on its third question: the reader asked again
  // while nothing came (its poll has a time-out) and then gave up.
  auto got = reader.Next(10, [&] { return ++asked >= 3; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_GE(asked.load(), 3);
  // A test that is true from the start reads nothing, even what is there.
  ASSERT_EQ(::write(p.w, "x\n", 2), 2);
  got = reader.Next(10, [] { return true; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  got = reader.Next(10, [] { return false; });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "x");
}

TEST(RelayWriteLine, WritesThroughPartialWritesAndFailsOnAClosedReader) {
  RelayPipe p;
  const std::string big(1 << 20, 'w');  // more than a pipe holds: partial writes
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p.r, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_TRUE(WriteLine(big, p.w));
  EXPECT_TRUE(WriteLine("", p.w));
  p.closeWrite();
  reader.join();
  EXPECT_EQ(got, big + "\n\n");

  RelayPipe closed;
  ::close(closed.r);
  closed.r = -1;
  EXPECT_FALSE(WriteLine("x", closed.w));  // EPIPE: SIGPIPE is ignored in the test program
}

int listenAt(const std::string& path) {
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) {
    ::close(l);
    return -1;
  }
  return l;
}

TEST(ConnectToDriver, NeedsThePeerProcessAndAShortEnoughPath) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("s.sock");
  int l = listenAt(path);
  ASSERT_GE(l, 0);
  // This process serves it: the driver's pid must be ours.
  EXPECT_EQ(ConnectToDriver(path, ::getpid() + 1, 5s), -1);
  EXPECT_EQ(ConnectToDriver(dir.Join("missing.sock"), ::getpid(), 5s), -1);
  int fd = ConnectToDriver(path, ::getpid(), 2500ms);
  ASSERT_GE(fd, 0);
  struct timeval tv {};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  ::close(fd);
  ::close(l);

  // 103 bytes connect; 104 do not, though this system's addresses hold them.
  for (size_t size : {size_t(103), size_t(104)}) {
    SCOPED_TRACE(size);
    std::string p = dir.Join("");
    p += std::string(size - p.size() - 5, 'x') + ".sock";
    ASSERT_EQ(p.size(), size);
    int ls = listenAt(p);
    ASSERT_GE(ls, 0);
    int c = ConnectToDriver(p, ::getpid(), 5s);
    EXPECT_EQ(c >= 0, size == 103);
    if (c >= 0) ::close(c);
    ::close(ls);
  }
}

TEST(ParentWatch, FiresOnEveryTickWhileTheParentIsGone) {
  struct Case {
    std::string name;
    std::vector<pid_t> parents;  // the start, then one per tick
    bool stdinHangUp;
    bool closeStdin;
    std::vector<int> firedAfterTick;  // the count of calls after each tick
  };
  const Case cases[] = {
      {"the same parent", {100, 100, 100}, true, false, {0, 0}},
      {"started by init", {1, 1, 1}, false, false, {1, 2}},
      {"the parent changed, again and again", {100, 100, 7, 7}, false, false, {0, 1, 2}},
      {"standard input hung up, relay", {100, 100, 100}, true, true, {1, 2}},
      {"standard input hung up, driver role", {100, 100}, false, true, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    RelayPipe in;
    if (c.closeStdin) in.closeWrite();
    auto parents = std::make_shared<std::vector<pid_t>>(c.parents);
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto watch = ParentWatch::Start({.StdinHangUp = c.stdinHangUp,
                                     .Stdin = in.r,
                                     .Tick = 1s,
                                     .Clock = &clock,
                                     .ParentPID = [parents, next] {
                                       size_t i = next->fetch_add(1);
                                       return (*parents)[std::min(i, parents->size() - 1)];
                                     }},
                                    [calls] { ++*calls; });
    for (int want : c.firedAfterTick) {
      ASSERT_TRUE(clock.WaitTimer(1s));
      clock.Advance(1s);
      EXPECT_EQ(calls->load(), want);
    }
    watch->Cancel();
    EXPECT_FALSE(clock.WaitTimer(1s, 0s));  // cancelled: no further tick waits
  }
}

TEST(ParentCheck, IdentifierAndBundleRules) {
  struct IdCase {
    std::string value;
    bool ok;
  };
  const IdCase ids[] = {{"ai.ostrel.local.cli", true}, {"A-b.9", true}, {"", false}, {"ai ostrel", false},
                        {"ai\"x", false},             {"ai_x", false},  {"ai.é", false}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LocalCLIIdentifier(c.value).has_value(), c.ok);
  }
  struct AppCase {
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const AppCase apps[] = {
      {"/x/Local.app/Contents/MacOS/ostrel", std::pair{"/x/Local.app", "Contents/MacOS/ostrel"}},
      // The nearest one: a helper app inside the app.
      {"/A.app/Contents/Helpers/B.app/Contents/MacOS/b", std::pair{"/A.app/Contents/Helpers/B.app", "Contents/MacOS/b"}},
      {"/x/Local.app/ostrel", std::pair{"/x/Local.app", "ostrel"}},
      {"/usr/bin/ostrel", std::nullopt},
      {"/x/.app/Contents/MacOS/ostrel", std::nullopt},
      {"/x/ostrel.app", std::nullopt},  // the program itself is no folder
      {"relative.app/ostrel", std::nullopt},
  };
  for (const auto& c : apps) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EnclosingApp(c.path), c.want);
  }
  EXPECT_EQ(AnchoredRequirement("ai.x", "TEAM012345"),
            "anchor apple generic and identifier \"ai.x\" and certificate leaf[subject.OU] = \"TEAM012345\"");
}

}  // namespace
}  // namespace cuhelper
