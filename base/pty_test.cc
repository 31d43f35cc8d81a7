#include "base/pty.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

Pty openPty() { return MUST(OpenPty({.Rows = 24, .Cols = 80})); }
std::shared_ptr<PtyReader> newReader() { return MUST(PtyReader::New()); }

// A terminal pair with a reader on its controller side, running on a thread
// of the test; the test holds the terminal side.
struct Reading {
  Pty pty = openPty();
  int term = ::open(pty.TerminalPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::shared_ptr<PtyReader> reader = newReader();
  std::mutex mu;
  std::string got;
  std::thread task;

  Reading() {
    task = std::thread([this] {
      reader->Run(
          pty.Master.fd(), 4,
          [this](std::string_view data) {
            std::lock_guard lk(mu);
            got.append(data);
          },
          [this] {
            std::lock_guard lk(mu);
            got.append(ended() ? "|ended" : "|done");  // runs before the reading counts as ended
          });
    });
  }
  ~Reading() {
    reader->Stop();
    if (task.joinable()) task.join();
    if (term >= 0) ::close(term);
  }
  bool ended() {
    std::optional<std::monostate> slot;
    return WaitAny(Context::Background(), 0s, {reader->Ended(slot)}).has_value();
  }
};

TEST(PtyReader, ReadsUntilTheTerminalSideCloses) {
  Reading r;
  ASSERT_GE(r.term, 0);
  // Raw: the terminal hands the bytes on as they are.
  ASSERT_EQ(::write(r.term, "hello, terminal", 15), 15);
  ::close(std::exchange(r.term, -1));
  r.task.join();
  EXPECT_EQ(r.got, "hello, terminal|done");  // in chunks of 4, in order
  EXPECT_TRUE(r.ended());
}

TEST(PtyReader, StopEndsTheReadingWithTheTerminalStillOpen) {
  Reading r;
  ASSERT_GE(r.term, 0);
  EXPECT_FALSE(r.ended());
  r.reader->Stop();
  r.task.join();
  EXPECT_TRUE(r.ended());
  // The descriptor stays usable for others: the terminal side still reads
  // what is typed into the controller side.
  ASSERT_EQ(::write(r.pty.Master.fd(), "x\n", 2), 2);
  char c = 0;
  EXPECT_EQ(::read(r.term, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(PtyReader, DrainWaitsOnTheClockThenStops) {
  Reading r;
  ASSERT_GE(r.term, 0);
  FakeClock clock;
  std::thread drain([&] { r.reader->Drain(Context::Background(), 2s, clock); });
  ASSERT_TRUE(clock.WaitTimer(2s));  // the drain's limit
  EXPECT_FALSE(r.ended());
  clock.Advance(2s);
  drain.join();
  r.task.join();
  EXPECT_TRUE(r.ended());

  // A reading that ends by itself ends the drain at once.
  Reading quick;
  ::close(std::exchange(quick.term, -1));
  quick.reader->Drain(Context::Background(), 1h, clock);
  quick.task.join();
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace base
