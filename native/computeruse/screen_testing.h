// In-process fakes of the screen role's platform (a media room with its
// server side, the capture, the session events) and a harness that runs
// the role on pipes with a fake clock and plays the host.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "native/computeruse/media.h"
#include "native/computeruse/roles.h"
#include "native/computeruse/roles_testing.h"
#include "native/computeruse/screen_role.h"

namespace cuhelper::fakes {

using namespace std::chrono_literals;

inline const base::Error ErrScripted = base::New("fake room: scripted failure");

// Steps that can be made to fail or stall.
enum class Step { Connect, Permission, Capture, TrackStart, Publish, SendData };

class FakeTrack;

// The server side of every room the factory makes; tests script and read it.
class RoomWorld : public std::enable_shared_from_this<RoomWorld> {
 public:
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(mu_);
    return f();
  }
  struct Sent {
    std::string Payload;
    std::vector<std::string> To;
    std::string Topic;
    bool Reliable = false;
  };
  struct PermissionCall {
    bool All = false;
    std::vector<media::TrackPermission> List;
  };

  // Script.
  void Fail(Step s, bool on = true) {
    std::lock_guard lk(mu_);
    if (on) fail_.insert(s); else fail_.erase(s);
  }
  // Permission applications numbered from 1 fail from this one on.
  void FailPermissionFrom(int n) {
    std::lock_guard lk(mu_);
    failPermissionFrom_ = n;
  }
  void Stall(Step s, bool on = true) {
    {
      std::lock_guard lk(mu_);
      if (on) stall_.insert(s); else stall_.erase(s);
    }
    cv_.Broadcast();
  }
  void SetRoom(std::string name, std::string identity) {
    std::lock_guard lk(mu_);
    roomName_ = std::move(name);
    identity_ = std::move(identity);
  }

  // Participants: join with or without a server id; the id may come later.
  void Join(const std::string& identity, std::optional<std::string> sid) {
    {
      std::lock_guard lk(mu_);
      participants_.push_back({identity, std::move(sid)});
    }
    if (auto r = receiver()) r->ParticipantJoined(participant(identity));
  }
  void GiveSID(const std::string& identity, const std::string& sid) {
    std::lock_guard lk(mu_);
    for (auto& p : participants_) {
      if (p.Identity == identity) p.SID = sid;
    }
  }
  void Leave(const std::string& identity) {
    media::Participant p = participant(identity);
    {
      std::lock_guard lk(mu_);
      std::erase_if(participants_, [&](const media::Participant& q) { return q.Identity == identity; });
    }
    if (auto r = receiver()) r->ParticipantLeft(p);
  }
  // True when the latest permissions let identity subscribe; then the
  // role hears of the subscription.
  bool Subscribe(const std::string& identity) {
    bool ok = false;
    {
      std::lock_guard lk(mu_);
      ok = mayLocked(identity);
    }
    if (ok) {
      if (auto r = receiver()) r->TrackSubscribed(participant(identity));
    }
    return ok;
  }
  // Waits until the latest permissions let identity subscribe.
  bool WaitMaySubscribe(const std::string& identity) {
    return WaitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return mayLocked(identity); });
  }
  void Data(const std::optional<std::string>& from, const std::string& payload, std::optional<std::string> topic) {
    auto r = receiver();
    if (!r) return;
    if (!from) return r->DataReceived(nullptr, payload, topic);
    media::Participant p = participant(*from);
    r->DataReceived(&p, payload, topic);
  }
  void State(media::ConnectionState old, media::ConnectionState now) {
    if (auto r = receiver()) r->ConnectionStateChanged(old, now);
  }

  // Readings.
  std::vector<media::RoomOptions> Options() {
    std::lock_guard lk(mu_);
    return options_;
  }
  std::vector<media::ConnectSettings> Connects() {
    std::lock_guard lk(mu_);
    return connects_;
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() {
    std::lock_guard lk(mu_);
    return endpoints_;
  }
  std::vector<media::PublishSettings> Publishes() {
    std::lock_guard lk(mu_);
    return publishes_;
  }
  std::vector<media::CaptureSettings> Captures() {
    std::lock_guard lk(mu_);
    return captures_;
  }
  std::vector<PermissionCall> Permissions() {
    std::lock_guard lk(mu_);
    return permissions_;
  }
  std::vector<Sent> SentData() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // What each identity received.
  std::vector<Sent> Inbox(const std::string& identity) {
    std::lock_guard lk(mu_);
    {
      std::vector<Sent> out;
      for (const auto& s : sent_) {
        if (std::find(s.To.begin(), s.To.end(), identity) != s.To.end()) out.push_back(s);
      }
      return out;
    }
  }
  bool Connected() {
    std::lock_guard lk(mu_);
    return connected_;
  }
  int Connecting() {
    std::lock_guard lk(mu_);
    return connecting_;
  }
  std::vector<std::shared_ptr<FakeTrack>> Tracks() {
    std::lock_guard lk(mu_);
    return tracks_;
  }

  // Waits (30 s at most, for a loaded machine) until pred holds under the lock.
  template <class F>
  bool WaitFor(F pred) {
    std::lock_guard lk(mu_);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
      if (!cv_.WaitUntil(mu_, until) && !pred()) return false;
    }
    return true;
  }
  bool WaitSent(size_t n) {
    return WaitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return sent_.size() >= n; });
  }
  // Waits until the latest permissions allow nobody.
  bool WaitNobodyAllowed() {
    return WaitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return !permissions_.empty() && permissions_.back().List.empty(); });
  }
  bool WaitConnecting(int n) {
    return WaitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return connecting_ == n; });
  }
  bool WaitSendAttempts(size_t n) {
    return WaitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return sendAttempts_ >= n; });
  }
  bool WaitPermissions(size_t n) {
    return WaitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return permissions_.size() >= n; });
  }

  media::RoomFactory Factory();

 private:
  friend class FakeRoom;
  friend class FakeTrack;
  media::Participant participant(const std::string& identity) {
    std::lock_guard lk(mu_);
    for (const auto& p : participants_) {
      if (p.Identity == identity) return p;
    }
    return {identity, std::nullopt};
  }
  std::shared_ptr<media::RoomReceiver> receiver() {
    std::lock_guard lk(mu_);
    return receiver_.lock();
  }
  bool mayLocked(const std::string& identity) REQUIRES(mu_) {
    if (permissions_.empty() || !connected_) return false;
    const auto& last = permissions_.back();
    for (const auto& p : participants_) {
      if (p.Identity != identity || !p.SID) continue;
      return last.All || std::any_of(last.List.begin(), last.List.end(),
                                     [&](const media::TrackPermission& t) { return t.ParticipantSID == *p.SID; });
    }
    return false;
  }
  bool failing(Step s) REQUIRES(mu_) { return fail_.count(s) != 0; }
  // Waits while s stalls; false when ctx ended or the room was disconnected.
  // The caller holds a wake() registration on ctx.
  bool waitStall(Step s, const base::Context& ctx, const uint64_t& epoch, uint64_t mine) REQUIRES(mu_) {
    while (stall_.count(s) != 0 && !ctx.Done() && epoch == mine) cv_.Wait(mu_);
    return !ctx.Done() && epoch == mine;
  }
  base::Registration wake(const base::Context& ctx) {
    return ctx.OnDone([w = weak_from_this()] {
      if (auto world = w.lock()) {
        std::lock_guard lk(world->mu_);
        world->cv_.Broadcast();
      }
    });
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::set<Step> fail_ GUARDED_BY(mu_), stall_ GUARDED_BY(mu_);
  int failPermissionFrom_ GUARDED_BY(mu_) = 0;
  std::string roomName_ GUARDED_BY(mu_) = "room_1", identity_ GUARDED_BY(mu_) = "mac_1";
  std::vector<media::Participant> participants_ GUARDED_BY(mu_);
  std::weak_ptr<media::RoomReceiver> receiver_ GUARDED_BY(mu_);
  std::vector<media::RoomOptions> options_ GUARDED_BY(mu_);
  std::vector<media::ConnectSettings> connects_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> endpoints_ GUARDED_BY(mu_);
  std::vector<media::PublishSettings> publishes_ GUARDED_BY(mu_);
  std::vector<media::CaptureSettings> captures_ GUARDED_BY(mu_);
  std::vector<PermissionCall> permissions_ GUARDED_BY(mu_);
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeTrack>> tracks_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  size_t sendAttempts_ GUARDED_BY(mu_) = 0;
  int connecting_ GUARDED_BY(mu_) = 0;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;  // grows at every disconnect
};

class FakeTrack final : public media::ScreenTrack {
 public:
  // Holds the world weakly: the world keeps its tracks.
  explicit FakeTrack(std::weak_ptr<RoomWorld> w) : world_(std::move(w)) {}
  base::Error Start() override {
    if (auto w = world_.lock(); w && w->locked([&]() NO_THREAD_SAFETY_ANALYSIS { return w->failing(Step::TrackStart); })) {
      return ErrScripted;
    }
    std::lock_guard lk(mu_);
    running_ = true;
    return {};
  }
  void Stop() override {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  void AddRenderer(std::shared_ptr<media::FrameRenderer> r) override {
    std::lock_guard lk(mu_);
    renderers_.push_back(std::move(r));
  }
  void RemoveRenderer(const std::shared_ptr<media::FrameRenderer>& r) override {
    std::lock_guard lk(mu_);
    std::erase(renderers_, r);
    cv_.Broadcast();
  }
  std::optional<std::pair<int32_t, int32_t>> Dimensions() override {
    std::lock_guard lk(mu_);
    return size_;
  }
  // A captured frame of this size.
  void Frame(int32_t w, int32_t h) {
    std::vector<std::shared_ptr<media::FrameRenderer>> rs;
    {
      std::lock_guard lk(mu_);
      size_ = std::pair{w, h};
      rs = renderers_;
    }
    for (const auto& r : rs) r->RenderFrame();
  }
  bool Running() {
    std::lock_guard lk(mu_);
    return running_;
  }
  // Waits (30 s at most) until no renderer is attached.
  bool WaitNoRenderers() {
    std::lock_guard lk(mu_);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!renderers_.empty()) {
      if (!cv_.WaitUntil(mu_, until)) return renderers_.empty();
    }
    return true;
  }

 private:
  std::weak_ptr<RoomWorld> world_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool running_ GUARDED_BY(mu_) = false;
  std::optional<std::pair<int32_t, int32_t>> size_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<media::FrameRenderer>> renderers_ GUARDED_BY(mu_);
};

class FakeRoom final : public media::MediaRoom {
 public:
  explicit FakeRoom(std::shared_ptr<RoomWorld> w) : w_(std::move(w)) {}
  void SetReceiver(std::weak_ptr<media::RoomReceiver> r) override {
    std::lock_guard lk(w_->mu_);
    w_->receiver_ = std::move(r);
  }
  base::Error Connect(const base::Context& ctx, const std::string& url, const std::string& token,
                      const media::ConnectSettings& s) override {
    auto reg = w_->wake(ctx);
    std::lock_guard lk(w_->mu_);
    w_->connects_.push_back(s);
    w_->endpoints_.emplace_back(url, token);
    ++w_->connecting_;
    w_->cv_.Broadcast();
    bool through = w_->waitStall(Step::Connect, ctx, w_->epoch_, epoch_ = w_->epoch_);
    --w_->connecting_;
    if (!through) return base::New("fake room: connect abandoned");
    if (w_->failing(Step::Connect)) return ErrScripted;
    w_->connected_ = true;
    w_->cv_.Broadcast();
    return {};
  }
  std::string Name() override {
    std::lock_guard lk(w_->mu_);
    return w_->roomName_;
  }
  std::string LocalIdentity() override {
    std::lock_guard lk(w_->mu_);
    return w_->identity_;
  }
  std::vector<media::Participant> RemoteParticipants() override {
    std::lock_guard lk(w_->mu_);
    return w_->participants_;
  }
  base::Error SetTrackSubscriptionPermissions(bool all, std::vector<media::TrackPermission> list) override {
    std::lock_guard lk(w_->mu_);
    bool fail = w_->failing(Step::Permission) ||
                (w_->failPermissionFrom_ > 0 && int(w_->permissions_.size()) + 1 >= w_->failPermissionFrom_);
    w_->permissions_.push_back({all, std::move(list)});
    w_->cv_.Broadcast();
    return fail ? ErrScripted : base::Error();
  }
  base::Result<std::shared_ptr<media::ScreenTrack>> CreateScreenShareTrack(const base::Context& ctx,
                                                                          const media::CaptureSource&,
                                                                          const media::CaptureSettings& s,
                                                                          bool) override {
    auto reg = w_->wake(ctx);
    std::lock_guard lk(w_->mu_);
    w_->captures_.push_back(s);
    if (!w_->waitStall(Step::Capture, ctx, w_->epoch_, w_->epoch_)) return std::unexpected(base::New("fake: capture cancelled"));
    if (w_->failing(Step::Capture)) return std::unexpected(ErrScripted);
    auto t = std::make_shared<FakeTrack>(w_);
    w_->tracks_.push_back(t);
    w_->cv_.Broadcast();
    return t;
  }
  base::Error Publish(const std::shared_ptr<media::ScreenTrack>&, const media::PublishSettings& s) override {
    std::lock_guard lk(w_->mu_);
    w_->publishes_.push_back(s);
    w_->cv_.Broadcast();
    return w_->failing(Step::Publish) ? ErrScripted : base::Error();
  }
  base::Error SendData(const std::string& payload, const std::vector<std::string>& to, const std::string& topic,
                       bool reliable) override {
    std::lock_guard lk(w_->mu_);
    ++w_->sendAttempts_;
    w_->cv_.Broadcast();
    if (w_->failing(Step::SendData)) return ErrScripted;
    w_->sent_.push_back({payload, to, topic, reliable});
    w_->cv_.Broadcast();
    return {};
  }
  void Disconnect() override {
    std::lock_guard lk(w_->mu_);
    w_->connected_ = false;
    ++w_->epoch_;
    w_->cv_.Broadcast();
  }

 private:
  std::shared_ptr<RoomWorld> w_;
  uint64_t epoch_ = 0;
};

inline media::RoomFactory RoomWorld::Factory() {
  return [w = weak_from_this()](const media::RoomOptions& o) -> std::shared_ptr<media::MediaRoom> {
    auto world = w.lock();
    {
      std::lock_guard lk(world->mu_);
      world->options_.push_back(o);
    }
    return std::make_shared<FakeRoom>(world);
  };
}

class FakeCapture final : public media::ScreenCapture {
 public:
  std::optional<media::CaptureSource> MainDisplay() override { return media::CaptureSource{"main"}; }
};

class FakeSession final : public media::SessionEvents {
 public:
  void SetObserver(std::function<void(media::SessionEvent)> fn) override {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }
  bool ScreenIsLocked() override { return locked_; }
  void Fire(media::SessionEvent e) {
    std::function<void(media::SessionEvent)> fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    if (fn) fn(e);
  }
  std::atomic<bool> locked_{false};

 private:
  base::Mutex mu_;
  std::function<void(media::SessionEvent)> fn_ GUARDED_BY(mu_);
};

// Collects the lines one pipe end gives, on a task of its own.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {
    (void)tasks_.Go([this](const base::Context&) { run(); });
  }
  ~LineSink() { tasks_.Wait(); }
  // Waits (30 s at most) for a line after index `from` containing every part;
  // its index, or -1.
  int Wait(const std::vector<std::string>& parts, size_t from = 0) {
    std::lock_guard lk(mu_);
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      for (size_t i = from; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
          return int(i);
        }
      }
      // A line that came with the end was looked at above.
      if (ended_ || !cv_.WaitUntil(mu_, until)) return -1;
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits (30 s at most) until n lines contain part.
  bool WaitCount(const std::string& part, size_t n) {
    std::lock_guard lk(mu_);
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      size_t c = size_t(std::count_if(lines_.begin(), lines_.end(),
                                      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
      if (c >= n) return true;
      if (ended_ || !cv_.WaitUntil(mu_, until)) return false;
    }
  }
  size_t Count(const std::string& part) {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  void run() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.Broadcast();
      }
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.Broadcast();
  }
  int fd_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  base::TaskGroup tasks_;
};

}  // namespace cuhelper::fakes
