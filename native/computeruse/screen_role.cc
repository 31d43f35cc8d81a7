#include "native/computeruse/screen_role.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "native/computeruse/ComputerUseCore/host_line.h"
#include "native/computeruse/ComputerUseCore/input.h"

namespace cuhelper {

namespace {

void refused(int fd, std::string_view type, std::string_view code) {
  WriteAll(fd, std::string(ProgramName) + ": screen command " + std::string(type) + " refused: " + std::string(code) +
                   "\n");
}

std::string_view reasonOf(media::SessionEvent e) {
  switch (e) {
    case media::SessionEvent::WillSleep:
      return "sleep";
    case media::SessionEvent::SessionResigned:
      return "session_inactive";
    case media::SessionEvent::ScreenLocked:
      return "screen_locked";
  }
  return "stopped";
}

// The same stream: a renew moves the active command's expiry, so whole
// commands differ once a share has been renewed.
bool sameStream(const std::optional<cucore::ScreenCommand>& a, const cucore::ScreenCommand& b) {
  return a && a->SessionID == b.SessionID && a->Generation == b.Generation && a->RequestID == b.RequestID &&
         a->Room == b.Room;
}

}  // namespace

std::shared_ptr<Publisher> Publisher::Create(Deps deps) {
  return std::shared_ptr<Publisher>(new Publisher(std::move(deps)));
}

void Publisher::post(std::function<void(Publisher&)> op) {
  deps_.Strand->Post([weak = weak_from_this(), op = std::move(op)] {
    if (auto self = weak.lock()) op(*self);
  });
}

std::shared_ptr<Promise<bool>> Publisher::Accept(cucore::ScreenCommand c) {
  auto result = std::make_shared<Promise<bool>>();
  post([c = std::move(c), result](Publisher& p) { p.accept(c, result); });
  return result;
}

void Publisher::Admit(cucore::ViewerGrant grant, std::string name) {
  post([grant = std::move(grant), name = std::move(name)](Publisher& p) {
    const bool same = p.grant_ && p.grant_->Identity == grant.Identity;
    p.grant_ = grant;
    const auto& active = p.lease_.Active();
    if (!active || !cucore::Applies(grant, *active)) return;
    if (p.current_ && sameStream(active, p.current_->Command())) {
      p.current_->SetAllowed(grant.Identity);
      p.current_->RequestPermission();
    }
    if (!same) p.deps_.Viewer->Clear();
    if (!name.empty()) p.deps_.Viewer->SetName(name);
  });
}

void Publisher::End(cucore::ScreenCommand c, std::string reason) {
  post([c = std::move(c), reason = std::move(reason)](Publisher& p) {
    // A late loss report of an earlier share changes nothing.
    if (!sameStream(p.lease_.Active(), c)) return;
    p.lease_.End();
    p.teardown(nullptr, reason);
  });
}

void Publisher::EndAll(std::string reason, std::function<void()> done) {
  post([reason = std::move(reason), done = std::move(done)](Publisher& p) {
    p.lease_.End();
    p.teardown(nullptr, reason, done);
  });
}

void Publisher::Tick() {
  post([](Publisher& p) {
    if (!p.lease_.Expired(UptimeOf(*p.deps_.Clock))) return;
    p.lease_.End();
    p.teardown(nullptr, "lease_expired");
  });
}

void Publisher::accept(const cucore::ScreenCommand& c, const std::shared_ptr<Promise<bool>>& result) {
  const int errFd = deps_.Pub.ErrFd;
  const int64_t nowMS = WallMS(*deps_.Clock);
  const double uptime = UptimeOf(*deps_.Clock);
  if (c.Type == cucore::LiveStartType) {
    if (deps_.Session && deps_.Session->ScreenIsLocked()) {
      refused(errFd, c.Type, ScreenErrorWord(ScreenError::Locked));
      return result->Set(false);
    }
    auto step = lease_.Start(c, std::nullopt, nowMS, uptime);
    if (!step) {
      refused(errFd, c.Type, cucore::LeaseErrorWord(step.error()));
      return result->Set(false);
    }
    if (step->Kind == cucore::LeaseActionKind::Publish) {
      starting_ = publish(step->Command.value_or(c));
      starting_->Then([result](bool ok) { result->Set(ok); });
    } else if (step->Kind == cucore::LeaseActionKind::Same && starting_) {
      starting_->Then([result](bool ok) { result->Set(ok); });
    } else {
      result->Set(step->Kind == cucore::LeaseActionKind::Same && current_ != nullptr);
    }
    return;
  }
  if (c.Type == cucore::LiveRenewType) {
    auto step = lease_.Renew(c, nowMS, uptime);
    if (!step) refused(errFd, c.Type, cucore::LeaseErrorWord(step.error()));
    return result->Set(bool(step));
  }
  if (c.Type == cucore::LiveStopType) {
    auto step = lease_.Revoke(c);
    if (!step) {
      refused(errFd, c.Type, cucore::LeaseErrorWord(step.error()));
      return result->Set(false);
    }
    if (step->Kind == cucore::LeaseActionKind::Stop) {
      return teardown(nullptr, "stopped", [result] { result->Set(true); });
    }
    return result->Set(true);
  }
  result->Set(false);
}

std::shared_ptr<Promise<bool>> Publisher::publish(const cucore::ScreenCommand& c) {
  auto done = std::make_shared<Promise<bool>>();
  auto pub = Publication::Create(c, deps_.Pub);
  if (grant_ && cucore::Applies(*grant_, c)) {
    pub->SetAllowed(grant_->Identity);
    pub->RequestPermission();
  }
  pub->SetOnLost([weak = weak_from_this(), c] {
    if (auto self = weak.lock()) self->End(c, "media_connection_lost");
  });
  current_ = pub;
  auto err = deps_.Pub.Tasks->Go([weak = weak_from_this(), strand = deps_.Strand, pub, done](const base::Context&) {
    auto failure = pub->Start();
    strand->Post([weak, pub, done, failure] {
      if (auto self = weak.lock()) self->started(pub, failure, done);
    });
  });
  if (err) started(pub, StartFailure{.Media = err}, done);
  return done;
}

void Publisher::started(const std::shared_ptr<Publication>& pub, const std::optional<StartFailure>& failure,
                        const std::shared_ptr<Promise<bool>>& done) {
  const auto& c = pub->Command();
  if (!failure) {
    if (sameStream(lease_.Active(), c) && current_ == pub) {
      if (deps_.OnChange) deps_.OnChange(true);
      return done->Set(true);
    }
    // The lease ended or moved on while the start ran.
    return teardown(pub, "stopped", [done] { done->Set(false); });
  }
  WriteAll(deps_.Pub.ErrFd, std::string(ProgramName) + ": publish failed: " + std::string(failure->Word()) + "\n");
  if (sameStream(lease_.Active(), c)) lease_.End();
  teardown(pub, "publish_failed", [done] { done->Set(false); });
}

void Publisher::teardown(std::shared_ptr<Publication> pub, const std::string& reason, std::function<void()> then) {
  auto target = pub ? std::move(pub) : current_;
  if (!target) {
    if (then) then();
    return;
  }
  if (target == current_) {
    current_.reset();
    starting_.reset();
  }
  const auto& c = target->Command();
  deps_.Pub.Output->JSON(cucore::ToJSON(cucore::StateLine{c.SessionID, c.Generation, reason}));
  deps_.Viewer->Clear();
  auto close = [target, onChange = deps_.OnChange, then] {
    target->Close();
    if (onChange) onChange(false);
    if (then) then();
  };
  // The close waits on the room; the strand goes on meanwhile.
  if (deps_.Pub.Tasks->Go([close](const base::Context&) { close(); })) close();
}

namespace {

// Reads the host's lines until the end of input or until wake is signalled.
void readHost(int in, int wake, const std::shared_ptr<Out>& out, const std::shared_ptr<InputLane>& lane,
              const std::shared_ptr<Publisher>& publisher) {
  cucore::LineCutter cutter(cucore::MaxPipeLine);
  std::string buf(64 << 10, '\0');
  for (bool open = true; open;) {
    pollfd fds[2] = {{.fd = in, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      cutter.Feed(std::string_view(buf.data(), size_t(n)));
    } else {
      cutter.Close();
      open = false;
    }
    while (auto line = cutter.Next()) {
      if (line->TooLong) continue;
      try {
        auto action = cucore::TreatHostLine(line->Text);
        if (auto* a = std::get_if<cucore::hostline::Answer>(&action)) {
          out->JSON(cucore::ToJSON(a->Result));
        } else if (auto* r = std::get_if<cucore::hostline::RunCommand>(&action)) {
          publisher->Accept(r->Command)->Then([out, id = r->ID](bool ok) {
            out->JSON(cucore::ToJSON(cucore::PipeResult{id, ok}));
          });
        } else if (auto* ir = std::get_if<cucore::hostline::InputResult>(&action)) {
          lane->Answer(*ir);
        } else if (auto* g = std::get_if<cucore::hostline::Grant>(&action)) {
          auto pl = cucore::ReadPipeLine(line->Text);
          publisher->Admit(g->Value, cucore::ClipName(pl && pl->ViewerName ? *pl->ViewerName : ""));
        }
      } catch (const std::exception&) {
        // a line that cannot be handled is skipped like an unreadable one
      }
    }
  }
}

// The status item's buttons and the media session's end stop the
// publications through the publisher, held weakly.
void connectStoppers(Env& env, StatusItem& status, const std::weak_ptr<Publisher>& weakPublisher,
                     const std::shared_ptr<Out>& out) {
  status.SetActions({.Stop =
                         [weakPublisher] {
                           if (auto p = weakPublisher.lock()) p->EndAll("stopped_on_mac");
                         },
                     .TurnOff =
                         [weakPublisher, out] {
                           out->JSON(cucore::ToJSON(cucore::OffLine{}));
                           if (auto p = weakPublisher.lock()) p->EndAll("remote_screen_off");
                         }});
  if (env.P.Session) {
    env.P.Session->SetObserver([weakPublisher](media::SessionEvent e) {
      if (auto p = weakPublisher.lock()) p->EndAll(std::string(reasonOf(e)));
    });
  }
}

// Runs the strand and the host's reader as tasks; the end of input takes the
// stop path. False when a task could not start.
bool startScreenTasks(Env& env, base::TaskGroup& tasks, int wake, const std::shared_ptr<MainQueue>& strand,
                      const std::shared_ptr<Out>& out, const std::shared_ptr<InputLane>& lane,
                      const std::shared_ptr<Publisher>& publisher, const std::function<void()>& stopPath,
                      const std::function<void()>& cancelWatch) {
  bool started = wake >= 0 && !tasks.Go([strand](const base::Context&) { strand->RunUntilStopped(); });
  if (started) {
    started = !tasks.Go([&env, wake, out, lane, publisher, stopPath, cancelWatch](const base::Context&) {
      readHost(env.Stdin, wake, out, lane, publisher);
      if (cancelWatch) cancelWatch();
      stopPath();
    });
  }
  return started;
}

// After the main queue: no session events, the reader woken, the strand
// stopped and waiting inputs failed, then the tasks joined (one stuck past
// 5 s is left behind).
void stopScreenTasks(Env& env, int wake, MainQueue& strand, InputLane& lane, base::TaskGroup& tasks) {
  if (env.P.Session) env.P.Session->SetObserver(nullptr);
  if (wake >= 0) {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  strand.Stop();
  lane.FailAll();
  tasks.WaitFor(std::chrono::seconds(5));
  if (wake >= 0) ::close(wake);
}

// The publisher on the role's platform; a change of publishing shows or
// hides the status item, on the main queue.
std::shared_ptr<Publisher> newScreenPublisher(Env& env, const std::shared_ptr<Out>& out,
                                              const std::shared_ptr<InputLane>& lane,
                                              const std::shared_ptr<ViewerState>& viewer,
                                              const std::shared_ptr<MainQueue>& main,
                                              const std::shared_ptr<MainQueue>& strand, base::TaskGroup& tasks,
                                              const std::weak_ptr<StatusItem>& weakStatus) {
  return Publisher::Create({
      .Pub = {.Rooms = env.P.Rooms,
              .Capture = env.P.Capture,
              .Probe = env.P.Probe,
              .Lane = lane,
              .Output = out,
              .ErrFd = env.Stderr,
              .Main = main,
              .Tasks = &tasks},
      .Viewer = viewer,
      .Session = env.P.Session,
      .Clock = env.Clock,
      .Strand = strand,
      .OnChange =
          [main, weakStatus](bool on) {
            main->Post([weakStatus, on] {
              if (auto s = weakStatus.lock()) s->Show(on);
            });
          },
  });
}

}  // namespace

int32_t RunScreen(Env& env) {
  if (!env.P.Rooms) env.P.Rooms = UnavailableRooms();
  auto out = std::make_shared<Out>(env.Stdout);
  auto viewer = std::make_shared<ViewerState>();
  auto lane = InputLane::Create(out, env.Stderr, viewer, *env.Clock);
  auto main = std::make_shared<MainQueue>();
  auto strand = std::make_shared<MainQueue>();
  base::TaskGroup tasks;
  auto bar = env.P.Bar ? env.P.Bar : std::make_shared<media::StatusBar>();
  auto status = std::make_shared<StatusItem>(bar, viewer, env.P.Languages, [clock = env.Clock] {
    return UptimeOf(*clock);
  });
  std::weak_ptr<StatusItem> weakStatus = status;
  auto publisher = newScreenPublisher(env, out, lane, viewer, main, strand, tasks, weakStatus);
  std::weak_ptr<Publisher> weakPublisher = publisher;
  connectStoppers(env, *status, weakPublisher, out);
  auto timer = RepeatingTimer::Start(*env.Clock, main, ScreenTick, [weakPublisher, weakStatus] {
    if (auto p = weakPublisher.lock()) p->Tick();
    if (auto s = weakStatus.lock()) s->Refresh();
  });

  // Harmless when it runs more than once: the second finds nothing to end.
  std::function<void()> stopPath = [lane, weakPublisher, main] {
    lane->FailAll();
    if (auto p = weakPublisher.lock()) {
      p->EndAll("stopped", [main] { main->Stop(); });
    } else {
      main->Stop();
    }
  };
  std::function<void()> cancelWatch;
  if (env.WatchParent) cancelWatch = env.WatchParent(stopPath);

  int wake = ::eventfd(0, EFD_CLOEXEC);
  bool started = startScreenTasks(env, tasks, wake, strand, out, lane, publisher, stopPath, cancelWatch);
  if (!started) {
    WriteAll(env.Stderr, std::string(ProgramName) + ": the screen role could not start its tasks\n");
    main->Stop();
  }
  main->RunUntilStopped();

  timer->Invalidate();
  if (cancelWatch) cancelWatch();
  stopScreenTasks(env, wake, *strand, *lane, tasks);
  return started ? cucore::ExitOK : cucore::ExitFailed;
}

}  // namespace cuhelper
