#include "native/computeruse/ComputerUseCore/screen_lease.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace cucore {

std::string_view LeaseErrorWord(LeaseError e) {
  switch (e) {
    case LeaseError::InvalidCommand: return "invalid_media_command";
    case LeaseError::InvalidEndpoint: return "invalid_media_endpoint";
    case LeaseError::StaleGeneration: return "stale_generation";
    case LeaseError::Busy: return "publisher_busy";
    case LeaseError::StaleLease: return "stale_lease";
  }
  return "";
}

bool ValidID(std::string_view v) {
  if (v.empty() || v.size() > MaxIDBytes) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    return base::IsAlnumASCII(ch) || ch == '_' || ch == '-';
  });
}

bool ValidID(const std::optional<std::string>& v) { return v && ValidID(std::string_view(*v)); }

namespace {

// Later than nowMS and at most MaxLeaseMS after it, without overflow at the
// ends of the range.
bool expiryInWindow(const std::optional<int64_t>& expiresAtMS, int64_t nowMS) {
  if (!expiresAtMS || *expiresAtMS <= nowMS) return false;
  return uint64_t(*expiresAtMS) - uint64_t(nowMS) <= uint64_t(MaxLeaseMS);
}

// "wss", a non-empty host, no user information, query or fragment (a bare
// "?" or "#" counts); a port and a path are fine.
bool validMediaURL(const std::optional<std::string>& url) {
  if (!url) return false;
  auto u = boost::urls::parse_uri(*url);
  if (!u) return false;
  return u->scheme() == "wss" && u->has_authority() && !u->encoded_host().empty() && !u->has_userinfo() &&
         !u->has_query() && !u->has_fragment();
}

double deadlineFor(int64_t expiresAtMS, int64_t nowMS, double monotonic) {
  return monotonic + double(expiresAtMS - nowMS) / 1000.0;
}

}  // namespace

std::expected<void, LeaseError> ValidateStart(const ScreenCommand& c, int64_t nowMS) {
  const auto bad = std::unexpected(LeaseError::InvalidCommand);
  if (c.Type != LiveStartType) return bad;
  if (!ValidID(std::string_view(c.SessionID)) || !ValidID(c.MachineID) || !ValidID(c.Room) || !ValidID(c.RequestID) ||
      !ValidID(c.PublisherIdentity)) {
    return bad;
  }
  if (c.Generation < 1) return bad;
  if (!expiryInWindow(c.ExpiresAtMS, nowMS)) return bad;
  if (!c.Token || c.Token->size() < MinTokenBytes || c.Token->size() > MaxTokenBytes) return bad;
  if (!validMediaURL(c.URL)) return std::unexpected(LeaseError::InvalidEndpoint);
  return {};
}

void Lease::retire(const std::string& session, int64_t generation) {
  auto [it, inserted] = retired_.try_emplace(session, generation);
  if (!inserted) it->second = std::max(it->second, generation);
}

LeaseStep Lease::Start(const ScreenCommand& c, const std::optional<std::string>& machineID, int64_t nowMS,
                       double monotonic) {
  if (auto valid = ValidateStart(c, nowMS); !valid) return std::unexpected(valid.error());
  if (machineID && c.MachineID != *machineID) return std::unexpected(LeaseError::InvalidCommand);
  if (auto it = retired_.find(c.SessionID); it != retired_.end() && it->second >= c.Generation) {
    return std::unexpected(LeaseError::StaleGeneration);
  }
  if (!active_) {
    active_ = c;
    deadline_ = deadlineFor(*c.ExpiresAtMS, nowMS, monotonic);
    return LeaseAction{LeaseActionKind::Publish, c};
  }
  if (active_->SessionID == c.SessionID && active_->Generation == c.Generation && active_->Room == c.Room &&
      active_->RequestID == c.RequestID) {
    return LeaseAction{LeaseActionKind::Same};
  }
  return std::unexpected(LeaseError::Busy);
}

LeaseStep Lease::Renew(const ScreenCommand& c, int64_t nowMS, double monotonic) {
  const auto stale = std::unexpected(LeaseError::StaleLease);
  if (!active_ || c.SessionID != active_->SessionID || c.Generation != active_->Generation || !c.Room ||
      c.Room != active_->Room) {
    return stale;
  }
  if (!expiryInWindow(c.ExpiresAtMS, nowMS)) return stale;
  if (!(monotonic < deadline_)) return stale;
  if (*c.ExpiresAtMS > *active_->ExpiresAtMS) {
    active_->ExpiresAtMS = c.ExpiresAtMS;
    deadline_ = deadlineFor(*c.ExpiresAtMS, nowMS, monotonic);
  }
  return LeaseAction{LeaseActionKind::None};
}

LeaseStep Lease::Revoke(const ScreenCommand& c) {
  if (c.Generation < 1) return std::unexpected(LeaseError::InvalidCommand);
  retire(c.SessionID, c.Generation);
  if (!active_ || active_->SessionID != c.SessionID || c.Generation < active_->Generation) {
    return LeaseAction{LeaseActionKind::None};
  }
  End();
  return LeaseAction{LeaseActionKind::Stop};
}

void Lease::End() {
  if (!active_) return;
  retire(active_->SessionID, active_->Generation);
  active_.reset();
  deadline_ = 0;
}

bool Lease::Expired(double monotonic) const { return active_ && monotonic >= deadline_; }

bool LiveResultOK(std::string_view commandType, std::optional<LeaseActionKind> action, bool startOK) {
  if (!action) return false;
  if (commandType == LiveStartType) {
    return (*action == LeaseActionKind::Publish || *action == LeaseActionKind::Same) && startOK;
  }
  if (commandType == LiveRenewType) return *action == LeaseActionKind::None;
  if (commandType == LiveStopType) return *action == LeaseActionKind::Stop || *action == LeaseActionKind::None;
  return false;
}

}  // namespace cucore
