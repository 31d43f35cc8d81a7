#include "internal/intranet/probe.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "internal/intranet/address.h"

namespace ostrel::intranet {

std::string statusCode(int status) {
  if (status >= 200 && status < 300) return "";
  if (status == 401 || status == 403) return std::string(CodeAuthFailed);
  if (status < 500) return std::string(CodeRequestRejected);
  return std::string(CodeUnreachable);
}

std::pair<std::vector<std::string>, bool> parseModelIDs(std::string_view body) {
  auto v = base::json::Parse(body, maxModelsBody + 1);
  if (!v || !v->is_object()) return {{}, false};
  auto data = v->find("data");
  if (data == v->end() || !data->is_array()) return {{}, false};
  std::set<std::string> seen;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const std::string& s = id->get_ref<const std::string&>();
    if (!s.empty()) seen.insert(s);
  }
  std::vector<std::string> ids(seen.begin(), seen.end());  // a set keeps byte order
  bool more = ids.size() > maxModelIDs;
  if (more) ids.resize(maxModelIDs);
  return {std::move(ids), more};
}

Listing fetchModels(const base::Context& ctx, base::http::Transport& hc, std::string_view baseURL,
                    std::string_view key, base::Duration timeout) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  Listing out;
  if (std::string code = checkURL(rctx, baseURL); !code.empty()) {
    cancel();
    out.code = std::move(code);
    return out;
  }
  base::http::Request req;
  req.Method = "GET";
  req.URL = std::string(baseURL) + "/models";
  req.Header.Set("Accept", "application/json");
  setBearer(req, key);
  auto resp = hc.Do(rctx, std::move(req));
  if (!resp) {
    cancel();
    out.code = codeOf(resp.error());
    return out;
  }
  out.status = resp->Status;
  if (std::string code = statusCode(resp->Status); !code.empty()) {
    resp->Body.reset();
    cancel();
    out.code = std::move(code);
    return out;
  }
  // A body that cannot be read to its end is used as far as it was read.
  std::string body;
  char buf[16384];
  while (body.size() < maxModelsBody) {
    size_t want = std::min(sizeof buf, maxModelsBody - body.size());
    auto n = resp->Body->Read(std::span<char>(buf, want));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  resp->Body.reset();
  cancel();
  std::tie(out.ids, out.more) = parseModelIDs(body);
  return out;
}

ProbeResult Probe(const base::Context& ctx, std::string_view baseURL, std::string_view key,
                  base::Duration timeout) {
  auto hc = Shared();
  if (!hc) return {.OK = false, .Code = std::string(CodeUnreachable)};
  Listing l = fetchModels(ctx, **hc, baseURL, key, timeout);
  return {.OK = l.code.empty(), .Code = l.code};
}

}  // namespace ostrel::intranet
