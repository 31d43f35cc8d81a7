// Session contexts: the platform's record of an agent session (its id,
// environment and metadata), fetched from the daemon API by the id of a
// process launched for the session or by the session id, and kept for the
// life of the client so that the many admission checks of a session cost
// one request.
//
//   qevexecutor::SessionContexts contexts(api);
//   auto sc = TRY(contexts.SessionContext(ctx, processID));
//   use(sc.Metadata["grant_token"]);
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "qev-executor-sdk/channel/daemon.h"

namespace qevexecutor {

inline const base::Error ErrSessionContextNotFound = base::New("qevexecutor: session context not found");

inline constexpr size_t maxCachedSessionContexts = 1024;
inline constexpr size_t maxSessionContextBytes = 65536;

struct SessionContext {
  std::string ID;
  std::string EnvironmentID;
  std::map<std::string, std::string> Metadata;
  base::TimePoint CreatedAt{};

  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};
// Unknown members are ignored; a missing or null metadata gives an empty table.
base::Error DecodeJSON(const base::json::Value& v, SessionContext& out);

// A table that forgets its oldest inserted key once it holds bound keys.
template <class V>
class BoundedMap {
 public:
  explicit BoundedMap(size_t bound) : bound_(bound) {}
  const V* get(const std::string& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  // A present key keeps its place in the order.
  void put(const std::string& key, V value) {
    if (auto it = m_.find(key); it != m_.end()) {
      it->second = std::move(value);
      return;
    }
    if (m_.size() >= bound_ && !order_.empty()) {
      m_.erase(order_.front());
      order_.pop_front();
    }
    m_.emplace(key, std::move(value));
    order_.push_back(key);
  }
  size_t size() const { return m_.size(); }

 private:
  size_t bound_;
  std::unordered_map<std::string, V> m_;
  std::deque<std::string> order_;
};

// The session-context operations of one client; the caches start empty and
// live as long as it. Records handed out are copies the caller may change.
class SessionContexts {
 public:
  explicit SessionContexts(DaemonAPI& api) : api_(api) {}

  // By the id of a process launched for the session; reads and fills both tables.
  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx, std::string_view processID)
      EXCLUDES(mu_);
  // By session id; reads and fills the session table.
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx, std::string_view sessionID)
      EXCLUDES(mu_);
  // By session id, always asking the platform; the answer must carry that id.
  base::Result<qevexecutor::SessionContext> SessionContextFreshByID(const base::Context& ctx,
                                                                    std::string_view sessionID) EXCLUDES(mu_);

 private:
  base::Result<qevexecutor::SessionContext> fetch(const base::Context& ctx, const std::string& path) EXCLUDES(mu_);

  DaemonAPI& api_;
  base::Mutex mu_;  // never held during a request
  BoundedMap<qevexecutor::SessionContext> sessions_ GUARDED_BY(mu_){maxCachedSessionContexts};
  BoundedMap<std::string> processes_ GUARDED_BY(mu_){maxCachedSessionContexts};
};

}  // namespace qevexecutor
