#include "native/computeruse/publication.h"

#include "native/computeruse/roles.h"

namespace cuhelper {

namespace {
const base::Error ErrClosed = base::New("the share was closed");
const base::Error ErrNoDisplay = base::New("no display to capture");
}  // namespace

std::string_view ScreenErrorWord(ScreenError e) {
  switch (e) {
    case ScreenError::Locked:
      return "screen_locked";
    case ScreenError::Permission:
      return "screen_permission_denied";
    case ScreenError::Mismatch:
      return "room_mismatch";
  }
  return "failed";
}

media::CaptureSettings ShareCaptureSettings() { return {}; }

media::RoomOptions ShareRoomOptions() { return {.DefaultScreenShareCapture = ShareCaptureSettings()}; }

media::ConnectSettings ShareConnectSettings() { return {}; }

media::PublishSettings SharePublishSettings() {
  return {.ScreenShareEncoding = media::VideoEncoding{.MaxBitrate = 3'000'000, .MaxFPS = 30},
          .Simulcast = false,
          .PreferredCodec = "h264"};
}

void FirstFrame::RenderFrame() {
  bool seen = false;
  {
    std::lock_guard lk(mu_);
    seen = seen_;
    seen_ = true;
  }
  if (!seen && onFirst_) onFirst_();
}

Publication::Publication(cucore::ScreenCommand command, PublicationDeps deps)
    : command_(std::move(command)), deps_(std::move(deps)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Publication::~Publication() { cancel_(); }

std::shared_ptr<Publication> Publication::Create(cucore::ScreenCommand command, PublicationDeps deps) {
  auto pub = std::shared_ptr<Publication>(new Publication(std::move(command), std::move(deps)));
  pub->room_ = pub->deps_.Rooms(ShareRoomOptions());
  pub->room_->SetReceiver(pub->weak_from_this());
  return pub;
}

void Publication::SetAllowed(std::string identity) {
  std::lock_guard lk(lock_);
  allowed_ = std::move(identity);
}

void Publication::RequestPermission() { permits_->Kick.Signal(); }

void Publication::SetOnLost(std::function<void()> fn) {
  std::lock_guard lk(stateMu_);
  onLost_ = std::move(fn);
}

bool Publication::closed() {
  std::lock_guard lk(stateMu_);
  return closed_;
}

void Publication::lost() {
  std::function<void()> fn;
  {
    std::lock_guard lk(stateMu_);
    fn = onLost_;
  }
  if (fn) fn();
}

void Publication::timing(cucore::TimingStep step) {
  deps_.Output->JSON(cucore::ToJSON(cucore::TimingLine{step, command_.SessionID, command_.Generation}));
}

base::Error Publication::applyPermission() {
  std::string allowed;
  {
    std::lock_guard lk(lock_);
    allowed = allowed_;
  }
  std::vector<media::TrackPermission> list;
  if (!allowed.empty()) {
    for (const auto& p : room_->RemoteParticipants()) {
      if (p.Identity == allowed && p.SID && !p.SID->empty()) {
        list.push_back({.ParticipantSID = *p.SID, .AllTracks = true});
        break;
      }
    }
  }
  return room_->SetTrackSubscriptionPermissions(false, std::move(list));
}

Publication::Track Publication::startCapture(const base::Context& ctx) {
  auto source = deps_.Capture ? deps_.Capture->MainDisplay() : std::nullopt;
  if (!source) return std::unexpected(ErrNoDisplay);
  auto track = room_->CreateScreenShareTrack(ctx, *source, ShareCaptureSettings(), false);
  if (!track) return track;
  auto t = *track;
  auto renderer = std::make_shared<FirstFrame>([weak = weak_from_this(), main = deps_.Main] {
    auto pub = weak.lock();
    if (!pub) return;
    pub->timing(cucore::TimingStep::FirstFrame);
    main->Post([weak] {
      auto p = weak.lock();
      if (!p) return;
      std::shared_ptr<media::ScreenTrack> track;
      std::shared_ptr<FirstFrame> ff;
      {
        std::lock_guard lk(p->stateMu_);
        track = p->track_;
        ff = std::move(p->firstFrame_);
      }
      if (track && ff) track->RemoveRenderer(ff);
    });
  });
  bool gone = false;
  {
    std::lock_guard lk(stateMu_);
    gone = closed_;
    if (!gone) {
      track_ = t;
      firstFrame_ = renderer;
    }
  }
  if (gone) {
    t->Stop();
    return std::unexpected(ErrClosed);
  }
  t->AddRenderer(renderer);
  if (auto err = t->Start()) return std::unexpected(err);
  // A close that ran meanwhile stopped the track before it started.
  if (closed()) {
    t->Stop();
    return std::unexpected(ErrClosed);
  }
  return t;
}

// One input at a time: a later input waits until the earlier is answered.
base::Error Publication::startInputTask(std::shared_ptr<Inputs> inputs) {
  return deps_.Tasks->Go([weak = weak_from_this(), inputs](const base::Context&) {
    while (auto entry = inputs->Pop()) {
      auto pub = weak.lock();
      if (!pub) return;
      try {
        pub->Forward(entry->first, entry->second);
      } catch (const std::exception&) {
        // one input that cannot be relayed is dropped, not the lane
      }
    }
  });
}

// Applies the subscription permission again at each request until it
// finishes; one that cannot be applied loses the share.
base::Error Publication::startPermissionTask() {
  return deps_.Tasks->Go([weak = weak_from_this(), permits = permits_, errFd = deps_.ErrFd](const base::Context&) {
    for (;;) {
      if (permits->Kick.Wait(base::Context::Background()) || permits->Finished) return;
      auto pub = weak.lock();
      if (!pub) return;
      if (pub->applyPermission()) {
        WriteAll(errFd, PermissionNotUpdatedMessage);
        pub->lost();
        return;
      }
    }
  });
}

// Connects to the command's room, checks that it is that room under the
// publisher's identity, and keeps the subscription permission applied.
std::optional<StartFailure> Publication::joinRoom() {
  if (auto err = applyPermission()) return StartFailure{.Media = err};
  if (closed()) return StartFailure{.Media = ErrClosed};
  if (auto err = room_->Connect(ctx_, command_.URL.value_or(""), command_.Token.value_or(""), ShareConnectSettings())) {
    return StartFailure{.Media = err};
  }
  if (closed()) return StartFailure{.Media = ErrClosed};
  if (room_->Name() != command_.Room.value_or("") ||
      room_->LocalIdentity() != command_.PublisherIdentity.value_or("")) {
    return StartFailure{.Code = ScreenError::Mismatch};
  }
  if (auto err = applyPermission()) return StartFailure{.Media = err};
  timing(cucore::TimingStep::RoomConnected);
  if (auto err = startPermissionTask()) return StartFailure{.Media = err};
  return std::nullopt;
}

std::optional<StartFailure> Publication::Start() {
  if (!deps_.Probe || !deps_.Probe->ScreenCapturePreflight()) return StartFailure{.Code = ScreenError::Permission};
  std::shared_ptr<Inputs> inputs;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return StartFailure{.Media = ErrClosed};
    inputs_ = inputs = std::make_shared<Inputs>(ViewerQueueDepth);
  }
  if (auto err = startInputTask(inputs)) return StartFailure{.Media = err};

  auto [capCtx, capCancel] = base::WithCancel(ctx_);
  auto capture = std::make_shared<Promise<Track>>();
  if (auto err = deps_.Tasks->Go([self = shared_from_this(), capCtx, capture](const base::Context&) {
        capture->Set(self->startCapture(capCtx));
      })) {
    capture->Set(std::unexpected(err));
  }
  // Steps before the track is needed cancel the capture and wait for it.
  if (auto failure = joinRoom()) {
    capCancel();
    (void)capture->Wait();
    return failure;
  }

  for (const auto& p : room_->RemoteParticipants()) {
    if (p.Identity) deps_.Output->JSON(cucore::ToJSON(cucore::PeerLine{*p.Identity, true}));
  }

  auto track = capture->Wait();
  if (!track) return StartFailure{.Media = track.error()};
  if (closed()) return StartFailure{.Media = ErrClosed};
  if (auto err = room_->Publish(*track, SharePublishSettings())) return StartFailure{.Media = err};
  timing(cucore::TimingStep::TrackPublished);
  return std::nullopt;
}

void Publication::Close() {
  std::shared_ptr<Inputs> inputs;
  std::shared_ptr<media::ScreenTrack> track;
  {
    std::lock_guard lk(stateMu_);
    if (closed_) return;
    closed_ = true;
    inputs = std::move(inputs_);
    track = track_;
  }
  if (inputs) inputs->Finish();
  permits_->Finished = true;
  permits_->Kick.Signal();
  // The receiver goes first, so our own disconnect is never taken for a loss.
  room_->SetReceiver({});
  cancel_();
  room_->Disconnect();
  if (track) track->Stop();
}

void Publication::Forward(const std::string& identity, const cucore::ViewerInput& input) {
  std::shared_ptr<media::ScreenTrack> track;
  {
    std::lock_guard lk(stateMu_);
    track = track_;
  }
  std::optional<int32_t> width, height;
  if (track) {
    if (auto d = track->Dimensions()) {
      width = d->first;
      height = d->second;
    }
  }
  cucore::InputAck ack;
  if (auto size = input.FrameDimensions(width, height)) {
    auto answer = deps_.Lane->Send(identity, input, *size);
    ack = cucore::InputAckFor(input.ID, answer.OK, answer.Code);
  } else {
    ack = {.ID = input.ID, .OK = false, .Code = std::string(cucore::GeometryPendingCode)};
  }
  auto payload = cucore::AckPayload(ack);
  if (!payload) return;
  (void)room_->SendData(*payload, {identity}, std::string(cucore::InputAckTopic), true);
}

void Publication::ParticipantJoined(const media::Participant& p) {
  if (!p.Identity) return;
  bool admitted = false;
  {
    std::lock_guard lk(lock_);
    admitted = !allowed_.empty() && allowed_ == *p.Identity;
  }
  if (admitted) RequestPermission();
  deps_.Output->JSON(cucore::ToJSON(cucore::PeerLine{*p.Identity, true}));
}

void Publication::ParticipantLeft(const media::Participant& p) {
  if (p.Identity) deps_.Output->JSON(cucore::ToJSON(cucore::PeerLine{*p.Identity, false}));
}

void Publication::TrackSubscribed(const media::Participant&) { timing(cucore::TimingStep::ViewerSubscribed); }

void Publication::DataReceived(const media::Participant* from, const std::string& payload,
                               const std::optional<std::string>& topic) {
  if (from == nullptr || !from->Identity) return;
  std::optional<cucore::ViewerInput> input;
  try {
    if (topic) {
      input = cucore::ParseViewerInput(*from->Identity, std::string_view(*topic), payload);
    } else {
      input = cucore::ParseViewerInput(*from->Identity, std::nullopt, payload);
    }
  } catch (const std::exception&) {
    return;  // nonsense from one participant ends only that message
  }
  if (!input) return;
  std::shared_ptr<Inputs> inputs;
  {
    std::lock_guard lk(stateMu_);
    inputs = inputs_;
  }
  if (inputs) inputs->Push({*from->Identity, std::move(*input)});
}

void Publication::ConnectionStateChanged(media::ConnectionState old, media::ConnectionState now) {
  if (now == media::ConnectionState::Reconnecting ||
      (now == media::ConnectionState::Disconnected && old == media::ConnectionState::Connected)) {
    lost();
  }
}

}  // namespace cuhelper
