#include "base/net/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "testsupport/temp_dir.h"
#include "testsupport/threads.h"

namespace base::unixsock {
namespace {

using namespace std::chrono_literals;

class UnixSocket : public testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::Listen(dir_.Join("s.sock"));
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }
  // A connected pair: (dialed, accepted).
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> pair() {
    auto d = Conn::Dial(Context::Background(), listener_->Path());
    EXPECT_TRUE(d) << d.error().message();
    auto a = listener_->Accept(Context::Background());
    EXPECT_TRUE(a) << a.error().message();
    return {std::move(*d), std::move(*a)};
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Listener> listener_;
};

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(UnixSocket, PathLongerThanTheKernelTakesIsRefusedClearly) {
  std::string longPath = dir_.Join(std::string(MaxPathLength(), 'p'));
  auto l = Listener::Listen(longPath);
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), ErrPathTooLong));
  EXPECT_THAT(l.error().message(), testing::HasSubstr("too long"));
  auto d = Conn::Dial(Context::Background(), longPath);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrPathTooLong));

  // Exactly the limit is fine.
  std::string base = dir_.path() + "/";
  std::string exact = base + std::string(MaxPathLength() - base.size(), 'q');
  auto ok = Listener::Listen(exact);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST_F(UnixSocket, PeerCredentialsNameTheChildThatDialled) {
  const std::string path = listener_->Path();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain system calls only: this is a fork of a threaded process.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) ::_exit(2);
    char c;
    (void)::read(fd, &c, 1);  // stay alive until the parent has looked
    ::_exit(0);
  }
  auto a = listener_->Accept(Context::Background());
  ASSERT_TRUE(a) << a.error().message();
  const PeerCred& p = (*a)->Peer();
  EXPECT_EQ(p.PID, child);
  EXPECT_EQ(p.UID, ::getuid());
  EXPECT_EQ(p.GID, ::getgid());
  ASSERT_GE(p.PidFD, 0);
  EXPECT_TRUE(cloexec(p.PidFD));
  // The pidfd names the child.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(p.PidFD));
  std::string line, pidLine;
  while (std::getline(info, line)) {
    if (line.starts_with("Pid:")) pidLine = line;
  }
  EXPECT_THAT(pidLine, testing::EndsWith(std::to_string(child)));
  // The child runs the test binary (a fork of it).
  struct stat self {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  EXPECT_TRUE(p.HaveExe);
  EXPECT_EQ(p.ExeDev, self.st_dev);
  EXPECT_EQ(p.ExeIno, self.st_ino);

  (*a)->Close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UnixSocket, DialerSeesTheServerAndEveryDescriptorIsCloseOnExec) {
  auto [d, a] = pair();
  EXPECT_EQ(d->Peer().PID, ::getpid());
  EXPECT_EQ(d->Peer().UID, ::getuid());
  EXPECT_TRUE(cloexec(listener_->FD()));
  EXPECT_TRUE(cloexec(d->FD()));
  EXPECT_TRUE(cloexec(a->FD()));
}

TEST_F(UnixSocket, CloseDescriptorReportsTheFailureOfClosing) {
  auto [d, a] = pair();
  EXPECT_FALSE(d->CloseDescriptor());
  EXPECT_FALSE(d->CloseDescriptor()) << "nothing left to close";
  EXPECT_TRUE(Is(d->Write(Context::Background(), "x"), ErrClosed));
  // A descriptor that is no longer there (closed behind the connection's
  // back, here) cannot be closed.
  ASSERT_EQ(::close(a->FD()), 0);
  Error err = a->CloseDescriptor();
  EXPECT_TRUE(Is(err, Errno(EBADF))) << err.message();
}

TEST_F(UnixSocket, LineReaderHonoursItsLimit) {
  constexpr size_t max = 16;
  struct Case {
    std::string name;
    std::string sent;
    std::vector<std::string> lines;
    bool tooLong;
  };
  for (const Case& tc : {
           Case{"exactly the limit", std::string(max, 'a') + "\n", {std::string(max, 'a')}, false},
           Case{"several in one write", "one\ntwo\n\nthree\n", {"one", "two", "", "three"}, false},
           Case{"last line without end", "x\ny", {"x", "y"}, false},
           Case{"one byte over", std::string(max + 1, 'b') + "\n", {}, true},
           Case{"over after a good line", "ok\n" + std::string(max + 5, 'c') + "\n", {"ok"}, true},
       }) {
    SCOPED_TRACE(tc.name);
    auto [d, a] = pair();
    ASSERT_FALSE(d->Write(Context::Background(), tc.sent));
    ASSERT_FALSE(d->CloseWrite());
    for (const auto& want : tc.lines) {
      auto got = a->ReadLine(Context::Background(), max);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    auto last = a->ReadLine(Context::Background(), max);
    ASSERT_FALSE(last);
    EXPECT_TRUE(Is(last.error(), tc.tooLong ? ErrLineTooLong : ErrEOF)) << last.error().message();
  }
}

TEST_F(UnixSocket, TerminatedLineReaderRefusesALastLineWithoutEnd) {
  auto [d, a] = pair();
  ASSERT_FALSE(d->Write(Context::Background(), "x\ny"));
  ASSERT_FALSE(d->CloseWrite());
  auto first = a->ReadTerminatedLine(Context::Background(), 16);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "x");
  auto last = a->ReadTerminatedLine(Context::Background(), 16);
  ASSERT_FALSE(last);
  EXPECT_TRUE(Is(last.error(), ErrEOF)) << last.error().message();
}

TEST_F(UnixSocket, OverlongLineIsRefusedWithoutWaitingForItsEnd) {
  auto [d, a] = pair();
  // One byte past the limit and no line end: the sender keeps the stream open.
  ASSERT_FALSE(d->Write(Context::Background(), std::string(1025, 'z')));
  a->SetReadDeadline(std::chrono::system_clock::now() + 2s);
  auto start = std::chrono::steady_clock::now();
  auto got = a->ReadLine(Context::Background(), 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrLineTooLong)) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(Is(a->ReadLine(Context::Background(), 1024).error(), ErrLineTooLong));
}

TEST_F(UnixSocket, ReadDeadlineTimesOutAndLeavesTheConnectionUsable) {
  auto [d, a] = pair();
  a->SetReadDeadline(std::chrono::system_clock::now() + 50ms);
  char buf[8];
  auto n = a->Read(Context::Background(), buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrDeadline));
  EXPECT_TRUE(IsTimeout(n.error()));
  a->SetReadDeadline(std::nullopt);
  ASSERT_FALSE(d->Write(Context::Background(), "hi\n"));
  auto line = a->ReadLine(Context::Background(), 10);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "hi");
}

TEST_F(UnixSocket, WriteDeadlineWhenThePeerDoesNotRead) {
  auto [d, a] = pair();
  d->SetWriteDeadline(std::chrono::system_clock::now() + 50ms);
  Error err = d->Write(Context::Background(), std::string(8 << 20, 'w'));
  EXPECT_TRUE(Is(err, ErrDeadline)) << err.message();
}

TEST_F(UnixSocket, EndedContextStopsAcceptAndRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto a = listener_->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  auto l2 = Listener::Listen(dir_.Join("t.sock"));
  ASSERT_TRUE(l2);
  auto d = Conn::Dial(Context::Background(), (*l2)->Path());
  ASSERT_TRUE(d);
  auto [rctx, rcancel] = WithTimeout(Context::Background(), 50ms);
  char buf[4];
  auto n = (*d)->Read(rctx, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), DeadlineExceeded)) << n.error().message();
}

// An ending context wakes a blocked accept or read from the cancelling
// thread. Its wake-up can come after the operation has already returned for
// another reason and its owner is gone; it must then touch nothing.
TEST_F(UnixSocket, WakeUpAfterTheOwnerIsGoneTouchesNothing) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "read");
    auto l = Listener::Listen(dir_.Join(accept ? "a.sock" : "r.sock"));
    ASSERT_TRUE(l);
    std::unique_ptr<Listener> listener = std::move(*l);
    std::unique_ptr<Conn> dialled, conn;
    if (!accept) {
      auto d = Conn::Dial(Context::Background(), listener->Path());
      ASSERT_TRUE(d);
      dialled = std::move(*d);
      auto a = listener->Accept(Context::Background());
      ASSERT_TRUE(a);
      conn = std::move(*a);
    }
    Listener* rawListener = listener.get();
    Conn* rawConn = conn.get();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Registered before the operation's own wake-up, so it runs first: it
    // ends the operation by closing, then holds the cancelling thread until
    // the owner is gone.
    auto gone = std::make_shared<std::promise<void>>();
    auto goneSeen = gone->get_future().share();
    auto first = ctx.OnDone([rawListener, rawConn, goneSeen] {
      if (rawConn) {
        rawConn->Close();
      } else {
        rawListener->Close();
      }
      goneSeen.wait();
    });
    std::atomic<pid_t> tid{0};
    std::thread op([&tid, &ctx, gone, listener = std::move(listener), conn = std::move(conn)]() mutable {
      tid = ::gettid();
      if (conn) {
        char b[4];
        auto n = conn->Read(ctx, b);
        EXPECT_TRUE(!n && Is(n.error(), ErrClosed));
      } else {
        auto a = listener->Accept(ctx);
        EXPECT_TRUE(!a && Is(a.error(), ErrClosed));
      }
      conn.reset();
      listener.reset();
      gone->set_value();
    });
    const bool blocked = testsupport::WaitBlockedIn(tid, {SYS_accept4, SYS_recvfrom});
    cancel();
    op.join();
    ASSERT_TRUE(blocked) << "the operation never blocked";
  }
}

TEST_F(UnixSocket, ListenerRemovesItsSocketFileOnClose) {
  EXPECT_FALSE(Listener::Listen(listener_->Path())) << "the path is taken";
  listener_->Close();
  EXPECT_NE(::access(listener_->Path().c_str(), F_OK), 0);
  auto d = Conn::Dial(Context::Background(), listener_->Path());
  ASSERT_FALSE(d);
  EXPECT_EQ(ErrnoOf(d.error()), ENOENT);
}

}  // namespace
}  // namespace base::unixsock
