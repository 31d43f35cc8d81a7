// The input role in-process on pipes, with a recording poster and a fake
// clock.
#include "native/computeruse/input_lane.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "native/computeruse/input_testing.h"
#include "native/computeruse/roles_testing.h"

namespace cuhelper {
namespace {

using namespace std::chrono_literals;

// A post in a short form: "key <code> down|up <flags hex>", "mouse <type>
// <button> <x>,<y> <flags hex>", "wheel <lines>", "text <units>".
std::string shortForm(const cucore::Post& p) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cucore::post::Key>) {
          return fmt::format("key {} {} {:x}", x.Code, x.Down ? "down" : "up", x.Flags);
        } else if constexpr (std::is_same_v<T, cucore::post::Mouse>) {
          return fmt::format("mouse {} {} {},{} {:x}", x.Type, x.Button, x.X, x.Y, x.Flags);
        } else if constexpr (std::is_same_v<T, cucore::post::Wheel>) {
          return fmt::format("wheel {}", x.Lines);
        } else {
          return fmt::format("text {}", x.Units.size());
        }
      },
      p);
}

class RecordingPoster final : public InputPoster {
 public:
  std::set<int> Failing;  // posts (from 1) that cannot be created; set before the role runs

  cucore::Rect MainDisplayBounds() override { return {0, 0, 1440, 900}; }
  bool Post(const cucore::Post& p) override {
    std::lock_guard lk(mu_);
    if (Failing.contains(++count_)) return false;
    posts_.push_back(shortForm(p));
    cv_.Broadcast();
    return true;
  }
  // Waits until n posts were recorded in all; false after 30 s.
  bool WaitFor(size_t n) {
    auto until = std::chrono::steady_clock::now() + 30s;
    std::lock_guard lk(mu_);
    while (posts_.size() < n) {
      if (!cv_.WaitUntil(mu_, until)) return posts_.size() >= n;
    }
    return true;
  }
  std::vector<std::string> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> posts_ GUARDED_BY(mu_);
};

// The role on a thread of its own, its standard input and output on pipes.
class Lane {
 public:
  explicit Lane(bool trusted = true, std::set<int> failing = {}) {
    poster_->Failing = std::move(failing);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_ = in[1];
    out_ = out[0];
    answers_ = FdLines(out_);
    FakeWorld w;
    w.Grants->Set(trusted, false);
    Env env = w.MakeEnv(in[0], out[1], -1);
    env.P.Poster = poster_;
    env.Clock = &clock_;
    role_ = std::thread([this, env, in0 = in[0], out1 = out[1]]() mutable {
      code_ = RunInput(env);
      ::close(in0);
      ::close(out1);
    });
  }
  ~Lane() {
    CloseInput();
    if (role_.joinable()) role_.join();
    ::close(out_);
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(size_t(n));
    }
  }
  // The next answer line without its line feed; "" at the end.
  std::string Answer() { return answers_.Next(); }
  std::vector<std::string> Exchange(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      Send(l + "\n");
      out.push_back(Answer());
    }
    return out;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }
  // Ends the input and waits for the role; its exit code.
  int Finish() {
    CloseInput();
    role_.join();
    return code_;
  }
  // Waits until the idle timer is armed again after the last one seen, and
  // moves the clock to it (the tick then runs on the role's ticker).
  void Tick() {
    auto w = clock_.WaitTimer([last = lastTimer_](const base::FakeClock::Waiting& t) {
      return t.Delay == 1s && t.ID > last;
    });
    ASSERT_TRUE(w);
    lastTimer_ = w->ID;
    clock_.AdvanceTo(w->Due);
  }
  // Waits until the tick that Tick() ran has finished (it arms the next).
  void TickDone() {
    ASSERT_TRUE(clock_.WaitTimer([last = lastTimer_](const base::FakeClock::Waiting& t) {
      return t.Delay == 1s && t.ID > last;
    }));
  }
  RecordingPoster& Poster() { return *poster_; }

 private:
  std::shared_ptr<RecordingPoster> poster_ = std::make_shared<RecordingPoster>();
  base::FakeClock clock_;
  int in_ = -1, out_ = -1;
  FdLines answers_{-1};
  std::thread role_;
  int code_ = -1;
  uint64_t lastTimer_ = 0;
};


std::string pointer(std::string members) { return R"({"type":"pointer","w":1000,"h":500)" + members + "}"; }

TEST(InputLane, WithoutTheGrantTheOnlyAnswerIsFalse) {
  Lane lane(false);
  lane.Send(R"({"type":"key","keysym":97,"down":true})" "\n");
  EXPECT_EQ(lane.Answer(), NO);
  EXPECT_EQ(lane.Finish(), 1);
  EXPECT_EQ(lane.Answer(), "");
  EXPECT_TRUE(lane.Poster().Posts().empty());
}

TEST(InputLane, AnswersEachLineInOrder) {
  std::string exact = R"({"type":"heartbeat","pad":")";
  exact += std::string(cucore::MaxInputLine - exact.size() - 2, 'p') + "\"}";
  std::string over = R"({"type":"heartbeat","pad":")";
  over += std::string(cucore::MaxInputLine + 1 - over.size() - 2, 'p') + "\"}";
  struct Case {
    std::string name;
    std::vector<std::string> lines, answers, posts;
  } cases[] = {
      {"bad lines: nothing held or posted, the lane goes on",
       {"", "{}", "not json", over, pointer(R"(,"buttons":300)"), pointer(R"(,"x":1000)"),
        R"({"type":"pointer","w":0,"h":500})", R"({"type":"pointer","w":16385,"h":500})", pointer(R"(,"dy":9)"),
        R"({"type":"key","keysym":0,"down":true})", R"({"type":"key","keysym":17891328,"down":true})",
        R"({"type":"key","keysym":16777281,"down":true})", R"({"type":"text","text":"a\u0007"})",
        R"({"type":"text","text":"a\u0085"})", R"({"type":"text","text":")" + std::string(1025, 't') + "\"}",
        R"({"type":"jump"})", R"({"type":"key","keysym":97,"down":1})", exact, R"({"type":"heartbeat"})"},
       {NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, NO, OK, OK},
       {}},
      {"no position is the display's origin; a carriage return before the line feed",
       {pointer("") + "\r"},
       {OK},
       {"mouse 5 0 0,0 0"}},
      {"a drag and its end",
       {pointer(R"(,"x":500,"y":250)"), pointer(R"(,"x":500,"y":250,"buttons":1)"), pointer(R"(,"x":750,"y":250,"buttons":1)"),
        pointer(R"(,"x":750,"y":250)")},
       {OK, OK, OK, OK},
       {"mouse 5 0 720,450 0", "mouse 1 0 720,450 0", "mouse 6 0 720,450 0", "mouse 6 0 1080,450 0",
        "mouse 2 0 1080,450 0", "mouse 5 0 1080,450 0"}},
      {"buttons 5 from nothing",
       {pointer(R"(,"buttons":5)")},
       {OK},
       {"mouse 1 0 0,0 0", "mouse 3 1 0,0 0", "mouse 6 0 0,0 0"}},
      {"Shift flags and the release order of Shift, a and Return",
       {R"({"type":"key","keysym":65505,"down":true})", R"({"type":"key","keysym":97,"down":true})",
        R"({"type":"key","keysym":65293,"down":true})", R"({"type":"release_all","keysym":0,"dy":99})",
        R"({"type":"release_all"})"},
       {OK, OK, OK, OK, OK},
       {"key 56 down 20000", "key 0 down 20000", "key 36 down 20000", "key 0 up 20000", "key 36 up 20000",
        "key 56 up 0"}},
      {"text in runs, wheel lines",
       {R"({"type":"text","text":")" + std::string(45, 'x') + "\"}", R"({"type":"wheel","w":10,"h":10,"dy":-3})",
        R"({"type":"text","text":"tab\there\nnext"})"},
       {OK, OK, OK},
       {"text 20", "text 20", "text 5", "wheel 3", "text 13"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    ASSERT_EQ(lane.Answer(), OK);  // ready
    EXPECT_EQ(lane.Exchange(c.lines), c.answers);
    EXPECT_EQ(lane.Poster().Posts(), c.posts);
    EXPECT_EQ(lane.Finish(), 0);
  }
}

TEST(InputLane, APostThatCannotBeCreatedEndsThatEvent) {
  // The 2nd post (the right press of buttons 5) and the 4th (the left
  // release) cannot be created.
  Lane lane(true, {2, 4});
  ASSERT_EQ(lane.Answer(), OK);
  EXPECT_EQ(lane.Exchange({pointer(R"(,"buttons":5)"), R"({"type":"heartbeat"})", pointer(R"(,"x":10,"buttons":5)"),
                           R"({"type":"release_all"})"}),
            (std::vector<std::string>{NO, OK, OK, OK}));
  // The failed event's move is dropped; the state still counts the right
  // button as held, so the release lets go of it; a release that cannot be
  // created is skipped and the rest still go.
  EXPECT_EQ(lane.Poster().Posts(), (std::vector<std::string>{"mouse 1 0 0,0 0", "mouse 6 0 14.4,0 0",
                                                             "mouse 4 1 14.4,0 0"}));
  EXPECT_EQ(lane.Finish(), 0);
}

TEST(InputLane, EndOfInputReleasesAtTheLastPosition) {
  Lane lane;
  ASSERT_EQ(lane.Answer(), OK);
  EXPECT_EQ(lane.Exchange({pointer(R"(,"x":100,"y":100,"buttons":1)"), pointer(R"(,"x":200,"y":300,"buttons":1)")}),
            (std::vector<std::string>{OK, OK}));
  lane.Send(R"({"type":"key","keysym":97,"down":true})");  // a last line without a line feed counts
  EXPECT_EQ(lane.Finish(), 0);
  EXPECT_EQ(lane.Answer(), OK);
  EXPECT_EQ(lane.Answer(), "");
  auto posts = lane.Poster().Posts();
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(posts.end() - 2, posts.end()),
            (std::vector<std::string>{"key 0 up 0", "mouse 2 0 288,540 0"}));
}

TEST(InputLane, SilenceReleasesOnceAndHeartbeatsKeepKeysHeld) {
  {
    SCOPED_TRACE("silence");
    Lane lane;
    ASSERT_EQ(lane.Answer(), OK);
    ASSERT_EQ(lane.Exchange({R"({"type":"key","keysym":97,"down":true})"}), std::vector<std::string>{OK});
    for (int s = 1; s <= 4; ++s) lane.Tick();
    lane.TickDone();
    EXPECT_EQ(lane.Poster().Posts().size(), 1u);  // still held after 4 s
    lane.Tick();                                    // 5 s of silence
    ASSERT_TRUE(lane.Poster().WaitFor(2));
    for (int s = 6; s <= 8; ++s) lane.Tick();
    lane.TickDone();
    EXPECT_EQ(lane.Poster().Posts(), (std::vector<std::string>{"key 0 down 0", "key 0 up 0"}));
    EXPECT_EQ(lane.Finish(), 0);
    EXPECT_EQ(lane.Poster().Posts().size(), 2u);  // nothing left to release
  }
  {
    SCOPED_TRACE("heartbeats every 2 s");
    Lane lane;
    ASSERT_EQ(lane.Answer(), OK);
    ASSERT_EQ(lane.Exchange({R"({"type":"key","keysym":65507,"down":true})"}), std::vector<std::string>{OK});
    for (int s = 1; s <= 10; ++s) {
      lane.Tick();
      if (s % 2 == 0 && s <= 6) {
        lane.TickDone();
        ASSERT_EQ(lane.Exchange({R"({"type":"heartbeat"})"}), std::vector<std::string>{OK});
      }
    }
    lane.TickDone();
    EXPECT_EQ(lane.Poster().Posts().size(), 1u);  // held through 10 s
    lane.Tick();                                    // 5 s after the last heartbeat
    ASSERT_TRUE(lane.Poster().WaitFor(2));
    EXPECT_EQ(lane.Poster().Posts(), (std::vector<std::string>{"key 59 down 40000", "key 59 up 0"}));
  }
}

}  // namespace
}  // namespace cuhelper
