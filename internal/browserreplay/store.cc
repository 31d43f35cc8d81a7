#include "internal/browserreplay/store.h"

#include <cerrno>
#include <unistd.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/browserreplay/encode.h"

namespace ostrel::browserreplay {

namespace {

constexpr std::string_view ManifestName = "manifest.json";
// 100 frames of a few hundred bytes each; anything far beyond is not ours.
constexpr size_t MaxManifestBytes = 4 << 20;

// 32 lower-case hex digits: the only form a frame id may have before it
// names a file.
bool validFrameID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What a missing image answers: the file layer's "does not exist".
base::Error errNoImage() { return base::Mask(base::Errno(ENOENT), "file does not exist"); }

base::json::Value consentJSON(const CaptureConsent& c) {
  base::json::Value v = base::json::Value::object();
  v["tab_id"] = c.TabID;
  v["enabled"] = c.Enabled;
  return v;
}

base::json::Value frameJSON(const Frame& f) {
  base::json::Value v = base::json::Value::object();
  v["id"] = f.ID;
  v["tool_call_id"] = f.ToolCallID;
  v["action"] = f.Action;
  if (!f.TabTitle.empty()) v["tab_title"] = f.TabTitle;
  v["captured_at"] = base::FormatRFC3339Nano(f.CapturedAt, 0);
  v["state"] = f.State;
  if (!f.Reason.empty()) v["reason"] = f.Reason;
  if (!f.ImageID.empty()) v["image_id"] = f.ImageID;
  if (f.Width != 0) v["width"] = f.Width;
  if (f.Height != 0) v["height"] = f.Height;
  return v;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

base::json::Value ToJSON(const Manifest& m) {
  base::json::Value v = base::json::Value::object();
  v["session_id"] = m.SessionID;
  if (m.Started) v["started"] = true;
  if (m.SignedIn) v["signed_in"] = true;
  v["enabled"] = m.Enabled;
  v["version"] = m.Version;
  base::json::Value frames = base::json::Value::array();
  for (const Frame& f : m.Frames) frames.push_back(frameJSON(f));
  v["frames"] = std::move(frames);
  if (m.SignedInCapture) v["signed_in_capture"] = consentJSON(*m.SignedInCapture);
  return v;
}

base::Error DecodeJSON(const base::json::Value& v, CaptureConsent& c) {
  base::json::Fields f(v);
  f.Get("tab_id", c.TabID).Get("enabled", c.Enabled);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, Frame& fr) {
  std::string capturedAt;
  base::json::Fields f(v);
  f.Get("id", fr.ID)
      .Get("tool_call_id", fr.ToolCallID)
      .Get("action", fr.Action)
      .Get("tab_title", fr.TabTitle)
      .Get("captured_at", capturedAt)
      .Get("state", fr.State)
      .Get("reason", fr.Reason)
      .Get("image_id", fr.ImageID)
      .Get("width", fr.Width)
      .Get("height", fr.Height);
  if (base::Error err = f.Err()) return err;
  if (!capturedAt.empty()) fr.CapturedAt = TRY(base::ParseRFC3339(capturedAt));
  return {};
}

base::Error DecodeJSON(const base::json::Value& v, Manifest& m) {
  std::optional<CaptureConsent> ignored;
  base::json::Fields f(v);
  f.Get("session_id", m.SessionID)
      .Get("started", m.Started)
      .Get("signed_in", m.SignedIn)
      .Get("enabled", m.Enabled)
      .Get("version", m.Version)
      .Get("frames", m.Frames)
      .Get("signed_in_capture", ignored);
  return f.Err();
}

// One step to record, ordinary or signed-in.
struct Store::Step {
  std::string_view SessionID;
  std::string_view ToolCallID;
  std::string_view Action;
  std::string_view Screenshot;
  std::string_view Reason;
  bool SignedIn = false;
  const Manifest* Seen = nullptr;  // ordinary steps
  std::string_view TabID;          // signed-in steps
  uint64_t Revision = 0;           // signed-in steps
};

Store::Store(std::string root, base::Clock* clock)
    : root_(std::move(root)), clock_(clock != nullptr ? clock : &base::RealClock()) {}

std::unique_ptr<Store> New(std::string root, base::Clock* clock) {
  return std::make_unique<Store>(std::move(root), clock);
}

std::string Store::sessionDir(std::string_view sessionID) const {
  return root_ + "/" + base::HexEncode(base::crypto::ToString(base::crypto::Sha256(sessionID)));
}

base::Result<Manifest> Store::read(std::string_view sessionID) {
  Manifest m;
  m.SessionID = std::string(sessionID);
  auto text = base::fs::ReadFileNoFollow(sessionDir(sessionID) + "/" + std::string(ManifestName), MaxManifestBytes);
  if (!text) {
    if (base::Is(text.error(), base::Errno(ENOENT))) return m;
    return base::Wrap(text.error(), "browserreplay: read manifest");
  }
  auto v = base::json::Parse(*text, MaxManifestBytes);
  if (!v) return base::Wrap(v.error(), "browserreplay: decode manifest");
  if (base::Error err = DecodeJSON(*v, m)) return base::Wrap(err, "browserreplay: decode manifest");
  m.SignedInCapture.reset();
  return m;
}

base::Error Store::write(std::string_view sessionID, const Manifest& m) {
  // The folder comes from the id the caller named, never from the file.
  std::string dir = sessionDir(sessionID);
  if (base::Error err = base::fs::EnsurePrivateDir(dir)) return base::Wrap(err, "browserreplay: session folder");
  Manifest stored = m;
  stored.SignedInCapture.reset();
  auto text = base::json::Encode(ToJSON(stored));
  if (!text) return base::Wrap(text.error(), "browserreplay: encode manifest");
  base::Error err = base::fs::WriteFileAtomic(dir + "/" + std::string(ManifestName), *text,
                                              {.TempPrefix = "manifest-", .Mode = 0600});
  return base::Wrap(err, "browserreplay: write manifest");
}

bool Store::consentActive(std::string_view sessionID) {
  auto it = capture_.find(sessionID);
  if (it == capture_.end()) return false;
  if (it->second.Conn.Done()) {
    // The connection is over for good: forget the consent.
    capture_.erase(it);
    return false;
  }
  return true;
}

bool Store::CaptureEnabled() {
  std::lock_guard lock(mu_);
  return captureEnabled_;
}

base::Error Store::SetCaptureEnabled(bool enabled, const std::function<base::Error()>& persist) {
  // The lock is held across persist so that the stored setting and the
  // switch in memory change in the same order.
  std::lock_guard lock(mu_);
  if (persist) {
    if (base::Error err = persist()) return err;
  }
  if (enabled == captureEnabled_) return {};
  captureEnabled_ = enabled;
  ++captureRevision_;
  for (auto& [id, c] : capture_) {
    ++c.Revision;
    if (!enabled) c.Enabled = false;
  }
  return {};
}

base::Result<Manifest> Store::List(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  Manifest m = TRY(read(sessionID));
  m.Enabled = m.Enabled && captureEnabled_;
  if (m.SignedIn && consentActive(sessionID)) {
    CaptureConsent c = capture_.find(sessionID)->second;
    c.Enabled = c.Enabled && captureEnabled_;
    m.SignedInCapture = std::move(c);
  }
  m.CaptureRevision = captureRevision_;
  return m;
}

base::Error Store::MarkStarted(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  Manifest m = TRY(read(sessionID));
  if (m.Started && !m.SignedIn) return {};
  if (m.Version == 0 && !m.Started) m.Enabled = true;
  m.Started = true;
  m.SignedIn = false;
  ++m.Version;
  TRY(write(sessionID, m));
  if (auto it = capture_.find(sessionID); it != capture_.end()) capture_.erase(it);
  return {};
}

base::Error Store::StartSignedIn(const base::Context& conn, std::string_view sessionID, std::string_view tabID,
                                 bool capturable, bool approved) {
  std::lock_guard lock(mu_);
  Manifest m = TRY(read(sessionID));
  m.Started = true;
  m.SignedIn = true;
  ++m.Version;
  TRY(write(sessionID, m));
  if (capturable) {
    capture_.insert_or_assign(std::string(sessionID), CaptureConsent{.TabID = std::string(tabID),
                                                                     .Enabled = approved && captureEnabled_,
                                                                     .Revision = 0,
                                                                     .Conn = conn});
  } else if (auto it = capture_.find(sessionID); it != capture_.end()) {
    capture_.erase(it);
  }
  return {};
}

void Store::EndSignedIn(std::string_view sessionID, std::string_view tabID) {
  std::lock_guard lock(mu_);
  if (auto it = capture_.find(sessionID); it != capture_.end() && it->second.TabID == tabID) capture_.erase(it);
}

base::Error Store::SetSignedIn(std::string_view sessionID, std::string_view tabID, bool enabled) {
  std::lock_guard lock(mu_);
  if (!consentActive(sessionID)) return ErrCaptureScopeChanged;
  CaptureConsent& c = capture_.find(sessionID)->second;
  if (c.TabID != tabID) return ErrCaptureScopeChanged;
  c.Enabled = enabled && captureEnabled_;
  ++c.Revision;
  return {};
}

base::Result<Manifest> Store::Set(std::string_view sessionID, bool enabled) {
  std::lock_guard lock(mu_);
  Manifest m = TRY(read(sessionID));
  m.Enabled = enabled;
  ++m.Version;
  TRY(write(sessionID, m));
  m.Enabled = enabled && captureEnabled_;
  m.CaptureRevision = captureRevision_;
  return m;
}

base::Error Store::Add(std::string_view sessionID, std::string_view toolCallID, std::string_view action,
                       const Manifest& seen, std::string_view screenshot, std::string_view reason) {
  std::lock_guard lock(mu_);
  return add(Step{.SessionID = sessionID,
                  .ToolCallID = toolCallID,
                  .Action = action,
                  .Screenshot = screenshot,
                  .Reason = reason,
                  .SignedIn = false,
                  .Seen = &seen});
}

base::Error Store::AddSignedInStep(std::string_view sessionID, std::string_view toolCallID, std::string_view action,
                                   std::string_view tabID, uint64_t revision, std::string_view screenshot) {
  std::lock_guard lock(mu_);
  return add(Step{.SessionID = sessionID,
                  .ToolCallID = toolCallID,
                  .Action = action,
                  .Screenshot = screenshot,
                  .Reason = ReasonStepsOnly,
                  .SignedIn = true,
                  .TabID = tabID,
                  .Revision = revision});
}

// Whether the step's screenshot may be kept: the capture it was taken under
// still stands.
bool Store::imageKept(const Step& step, const Manifest& m) {
  if (!step.SignedIn)
    return captureEnabled_ && m.Enabled && m.Version == step.Seen->Version &&
           captureRevision_ == step.Seen->CaptureRevision;
  if (!captureEnabled_ || !consentActive(step.SessionID)) return false;
  const CaptureConsent& c = capture_.find(step.SessionID)->second;
  return c.Enabled && c.TabID == step.TabID && c.Revision == step.Revision;
}

// The frame's image encoded and written to imagePath; false when it could
// not be kept, the frame then saying why.
base::Result<bool> Store::storeImage(const Step& step, std::string_view image, const std::string& imagePath,
                                     Frame& frame) {
  auto enc = Encode(image);
  if (!enc || (step.SignedIn && !consentActive(step.SessionID))) {
    frame.Reason = ReasonCaptureUnavailable;
    return false;
  }
  frame.ImageID = frame.ID;
  frame.Width = enc->Width;
  frame.Height = enc->Height;
  frame.State = StateReady;
  frame.Reason.clear();
  // The folder exists: the session was written before any step records.
  if (base::Error err = base::fs::WriteFileAtomic(imagePath, enc->JPEG, {.Mode = 0600})) {
    removeFile(imagePath);
    return base::Wrap(err, "browserreplay: write image");
  }
  return true;
}

base::Error Store::add(const Step& step) {
  Manifest m = TRY(read(step.SessionID));

  if (!step.SignedIn && (m.SignedIn || (!m.Started && m.Version == 0))) return {};
  if (step.SignedIn && !m.SignedIn) return {};
  std::string_view image = step.Screenshot;
  std::string reason(step.Reason);
  if (!imageKept(step, m)) {
    image = {};
    reason = ReasonStepsOnly;
  } else if (step.SignedIn) {
    reason = ReasonCaptureUnavailable;
  }

  if (m.Frames.size() >= MaxFrames) return {};
  if (!step.ToolCallID.empty()) {
    for (const Frame& f : m.Frames) {
      if (f.ToolCallID == step.ToolCallID) return {};
    }
  }

  Frame frame{.ID = TRY(base::crypto::RandomHex(16)),
              .ToolCallID = std::string(step.ToolCallID),
              .Action = std::string(step.Action),
              .CapturedAt = clock_->Now(),
              .State = std::string(StateMissing),
              .Reason = reason};
  const std::string dir = sessionDir(step.SessionID);
  const std::string imagePath = dir + "/" + frame.ID + ".jpg";
  const bool stored = !image.empty() && TRY(storeImage(step, image, imagePath, frame));

  m.Frames.push_back(frame);
  ++m.Version;
  if (base::Error err = write(step.SessionID, m)) {
    if (stored) removeFile(imagePath);
    return err;
  }

  // The connection may have ended while the image was stored: then the
  // image must not stay.
  if (step.SignedIn && stored && !consentActive(step.SessionID)) {
    removeFile(imagePath);
    Frame& last = m.Frames.back();
    last.State = StateMissing;
    last.Reason = ReasonCaptureUnavailable;
    last.ImageID.clear();
    last.Width = 0;
    last.Height = 0;
    return write(step.SessionID, m);
  }
  return {};
}

base::Result<std::string> Store::Image(std::string_view sessionID, std::string_view imageID) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    Manifest m = TRY(read(sessionID));
    for (const Frame& f : m.Frames) {
      if (f.State != StateReady || f.ImageID.empty() || f.ImageID != imageID) continue;
      if (!validFrameID(f.ID)) return errNoImage();
      path = sessionDir(sessionID) + "/" + f.ID + ".jpg";
      break;
    }
  }
  if (path.empty()) return errNoImage();
  // Read without the lock: an image is written whole (atomically) under a
  // random frame id and never rewritten, so this finds it whole, or gone
  // (ENOENT, as for an unknown id).
  auto jpeg = base::fs::ReadFileNoFollow(path, MaxEncodedBytes);
  if (!jpeg) return jpeg.error();
  return base::Base64Encode(*jpeg);
}

}  // namespace ostrel::browserreplay
