#include "qev-executor-sdk/channel/options.h"

#include <cctype>
#include <cstdlib>
#include <random>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

namespace json = base::json;

json::Value ToJSON(const ExecutorInfo& e) {
  json::Value v = json::Value::object();
  v["name"] = e.Name;
  v["os"] = e.OS;
  v["arch"] = e.Arch;
  v["version"] = e.Version;
  if (!e.Labels.empty()) v["labels"] = e.Labels;
  return v;
}

base::Error DecodeJSON(const json::Value& v, ExecutorInfo& out) {
  json::Fields f(v);
  f.Get("name", out.Name).Get("os", out.OS).Get("arch", out.Arch).Get("version", out.Version).Get("labels", out.Labels);
  return f.Err();
}

json::Value ToJSON(const ExecutorTokenRequest& r) {
  json::Value v = json::Value::object();
  v["environment_id"] = r.EnvironmentID;
  v["executor"] = ToJSON(r.Executor);
  if (!r.InstanceID.empty()) v["instance_id"] = r.InstanceID;
  return v;
}

namespace {

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > static_cast<size_t>(MaxLabelLength)) return false;
  for (char c : l) {
    if (!(base::IsLowerASCII(c) || base::IsDigitASCII(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// Bytes a single path segment keeps as they are.
bool segmentSafe(unsigned char c) {
  return base::IsAlnumASCII(static_cast<char>(c)) ||
         std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (segmentSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::string executorOrigin(std::string_view addr) {
  std::string_view s = addr;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/api/v1")) s.remove_suffix(7);
  auto parsed = boost::urls::parse_uri_reference(s);
  if (parsed && parsed->has_authority()) {
    std::string host = base::ToLowerASCII(parsed->host_type() == boost::urls::host_type::ipv6
                                              ? std::string_view(parsed->encoded_host())
                                              : std::string_view(parsed->host()));
    const auto& retired = StartupTables().RetiredExecutorHosts;
    if (auto it = retired.find(host); it != retired.end()) {
      boost::urls::url u(*parsed);
      u.set_encoded_host(it->second);
      return std::string(u.buffer());
    }
  }
  return std::string(s);
}

base::Result<std::vector<std::string>> mergeExecutorLabels(
    std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto* list : lists) {
    for (const std::string& l : *list) {
      if (!validLabel(l))
        return base::Errorf("qevexecutor: label {} must be 1-{} characters of a-z 0-9 . _ -", base::Quote(l),
                            MaxLabelLength);
      if (seen.insert(l).second) out.push_back(l);
    }
  }
  if (out.size() > static_cast<size_t>(MaxLabels))
    return base::Errorf("qevexecutor: at most {} labels, got {}", MaxLabels, out.size());
  return out;
}

std::string tokenPath(std::string_view environmentID, std::string_view machineID) {
  if (!environmentID.empty()) return "/v1/environments/" + escapeSegment(environmentID) + "/token";
  if (!machineID.empty()) return "/v1/machines/" + escapeSegment(machineID) + "/token";
  return "/api/v1/executors/token";
}

base::Result<Options> prepareOptions(Options o) {
  if (!o.TokenSource && base::TrimSpaceASCII(o.EnvironmentKey).empty())
    return base::New("qevexecutor: EnvironmentKey is required");
  if (o.Executor.Name.empty()) return base::New("qevexecutor: Executor.Name is required");
  if (!o.EnvironmentID.empty() && !o.MachineID.empty())
    return base::New("qevexecutor: EnvironmentID and MachineID are alternatives; set one");
  if (!o.LookupEnv) {
    o.LookupEnv = [](std::string_view name) -> std::optional<std::string> {
      if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
      return std::nullopt;
    };
  }
  if (o.EnvironmentID.empty() && o.MachineID.empty()) {
    if (auto v = o.LookupEnv("QEV_MACHINE_ID")) o.MachineID = std::string(base::TrimSpaceASCII(*v));
  }
  o.Executor.Labels = TRY(mergeExecutorLabels({&o.Executor.Labels, &o.Labels}));
  if (o.RemoteBrain) {
    o.Capabilities.RemoteBrain = json::Value{{"enabled", true}};
  }
  if (o.Protocol.empty()) o.Protocol = std::string(ProtocolV1_1);
  o.BaseURL = executorOrigin(o.BaseURL.empty() ? std::string(DefaultExecutorBaseURL()) : o.BaseURL);
  using namespace std::chrono_literals;
  if (o.RequestTimeout <= base::Duration::zero()) o.RequestTimeout = 30s;
  if (o.HeartbeatInterval <= base::Duration::zero()) o.HeartbeatInterval = 15s;
  if (o.MaxReconnectAttempts < 0) o.MaxReconnectAttempts = 0;
  if (o.ReconnectBaseDelay <= base::Duration::zero()) o.ReconnectBaseDelay = 1s;
  if (o.ReconnectMaxDelay <= base::Duration::zero()) o.ReconnectMaxDelay = 60s;
  if (!o.Random) {
    struct Source {
      base::Mutex mu;
      std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
    };
    auto src = std::make_shared<Source>();
    o.Random = [src] {
      std::lock_guard lock(src->mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(src->gen);
    };
  }
  if (o.ToolResultRetryAttempts <= 0) o.ToolResultRetryAttempts = 5;
  if (o.ToolResultRetryBaseDelay <= base::Duration::zero()) o.ToolResultRetryBaseDelay = 250ms;
  if (!o.HTTPClient) o.HTTPClient = TRY(base::http::NewCurlTransport());
  if (!o.Dial) o.Dial = WebSocketDialer({});
  return o;
}

std::string statusLine(int status) {
  static const std::map<int, std::string_view> texts = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = texts.find(status);
  return it == texts.end() ? fmt::format("{} ", status) : fmt::format("{} {}", status, it->second);
}

}  // namespace detail

std::pair<std::string, bool> MigrateExecutorURL(std::string_view addr) {
  std::string_view trimmed = addr;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string origin = detail::executorOrigin(addr);
  bool changed = origin != trimmed;
  return {std::move(origin), changed};
}

}  // namespace qevexecutor
