// Device MCP servers: MCP servers the person runs on this computer, either a
// local program speaking MCP on its standard streams ("stdio") or a server on
// this computer's loopback address ("http"). The registry holds, in memory
// only, one configuration per key and the employees granted to use it; each
// grant is a context cancelled when the grant ends.
//
//   auto reg = devicemcp::New();
//   auto st = TRY(reg->Change(key, "rev-1", "emp-1", cfg));
//   for (auto& c : reg->Allowed(key.Scope, "emp-1")) ... c.Server, *c.Config, c.Grant
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/mutex.h"

namespace ostrel::devicemcp {

inline const base::Error ErrConfig = base::New("invalid device MCP configuration");
inline const base::Error ErrDenied = base::New("device MCP access is unavailable");
inline const base::Error ErrConnect = base::New("device MCP connection failed");
inline const base::Error ErrCall =
    base::New("device MCP tool result unavailable; the call may have already executed");
// Never returned on this platform; the service's check tests for it.
inline const base::Error ErrWindowsProgram = base::New(
    "this Windows MCP requires a native .exe or a standard npm or npx installation; set the command to node.exe and "
    "the server script as an argument");

inline constexpr size_t MaxEntries = 100;

// Whole-string matches of the identifier rules.
bool ValidIdentifier(std::string_view s);  // user, device, space, service ids, revisions, employees
bool ValidEnvKey(std::string_view s);
bool ValidHeaderKey(std::string_view s);
bool ValidToolName(std::string_view s);       // a tool name a server reports
bool ValidModelToolName(std::string_view s);  // a tool name shown to the model

// The host name of an http configuration is exactly "localhost", "127.0.0.1"
// or "::1" (without port and brackets).
bool Loopback(std::string_view host);

struct Scope {
  std::string User;    // "user_id"
  std::string Device;  // "device_id"
  std::string Space;   // "space_id"
  bool Valid() const;
  friend bool operator==(const Scope&, const Scope&) = default;
  friend auto operator<=>(const Scope&, const Scope&) = default;
};

struct Key {
  devicemcp::Scope Scope;  // its three members stand at the top level of the JSON
  std::string Service;     // "service_id"
  bool Valid() const;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// A server configuration. Lists and maps keep "absent" apart from "empty":
// one revision names one configuration, compared exactly.
struct Config {
  std::string Transport;  // "stdio" or "http"
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Env;
  std::string URL;
  std::optional<std::map<std::string, std::string>> Headers;

  // Nothing when the configuration may be stored or used, else ErrConfig.
  base::Error Validate() const;
  friend bool operator==(const Config&, const Config&) = default;
};

struct Status {
  std::string Revision;                // "" when the key has no entry
  std::vector<std::string> Employees;  // "employee_ids", ascending, never null
};

struct Connection {
  std::string Server;                    // "local-" + 16 hexadecimal digits
  std::shared_ptr<const devicemcp::Config> Config;  // shared with the entry, never changed
  base::Context Grant;                   // cancelled when the grant ends
};

// JSON forms ("transport" always; the other keys only when not empty).
base::json::Value ToJSON(const Config& c);
base::Error FromJSON(const base::json::Value& v, Config& out);
base::json::Value ToJSON(const Key& k);
base::Error FromJSON(const base::json::Value& v, Key& out);
base::json::Value ToJSON(const Status& s);

// "local-" + the first 8 bytes of SHA-256 of the compact JSON array
// [user, space, device, service, revision], in hexadecimal.
std::string ServerName(const Key& k, std::string_view revision);

class Registry {
 public:
  Registry() = default;
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Result<Status> Change(const Key& key, const std::string& revision, const std::string& employee,
                              const Config& config) EXCLUDES(mu_);
  // An empty employee revokes every grant of the key.
  Status Revoke(const Key& key, const std::string& employee) EXCLUDES(mu_);
  Status StatusOf(const Key& key) const EXCLUDES(mu_);
  // Sorted by server name.
  std::vector<Connection> Allowed(const Scope& scope, const std::string& employee) const EXCLUDES(mu_);

 private:
  struct Grant {
    base::Context Ctx;
    base::CancelFunc Cancel;
  };
  struct Entry {
    std::shared_ptr<const Config> Cfg;
    std::string Revision;
    std::map<std::string, Grant> Grants;
  };
  static Status statusOf(const Entry& e);

  mutable base::Mutex mu_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
};

std::shared_ptr<Registry> New();

}  // namespace ostrel::devicemcp

// A configuration prints without its environment and header values.
template <>
struct fmt::formatter<ostrel::devicemcp::Config> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const ostrel::devicemcp::Config& c, fmt::format_context& ctx) const;
};
