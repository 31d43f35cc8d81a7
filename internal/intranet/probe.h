// Reading an intranet model service's model list: the cheapest way to learn
// whether the service is reachable from this computer and accepts its key.
// Every reading goes through a guarded client, so only intranet addresses
// are contacted. Every failure is a code, never an error.
//
//   auto r = intranet::Probe(ctx, "http://10.1.2.3:8000/v1", key);
//   if (!r.OK) report(r.Code);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/http.h"

namespace ostrel::intranet {

inline constexpr std::string_view CodeAuthFailed = "auth_failed";
inline constexpr std::string_view CodeRequestRejected = "request_rejected";

inline constexpr size_t maxModelIDs = 500;
inline constexpr size_t maxModelsBody = 4 << 20;
inline constexpr base::Duration probeTimeout = std::chrono::seconds(5);

struct ProbeResult {
  bool OK = false;
  std::string Code;  // "" when OK
};

// One reading of the list.
struct Listing {
  std::vector<std::string> ids;  // distinct, sorted, at most maxModelIDs
  bool more = false;             // more than maxModelIDs distinct ids were listed
  std::string code;              // "" on success
  int status = 0;                // the answer's HTTP status, 0 when none came
};

// One reading with the program's shared guarded client.
ProbeResult Probe(const base::Context& ctx, std::string_view baseURL, std::string_view key,
                  base::Duration timeout = probeTimeout);

// One reading of baseURL + "/models" with the given guarded client, limited
// to timeout.
Listing fetchModels(const base::Context& ctx, base::http::Transport& hc, std::string_view baseURL,
                    std::string_view key, base::Duration timeout = probeTimeout);

// The ids of a model list answer and whether more than maxModelIDs were listed.
std::pair<std::vector<std::string>, bool> parseModelIDs(std::string_view body);

// "" for 2xx; "auth_failed" for 401 and 403; "request_rejected" for any
// other status below 500; "unreachable" from 500.
std::string statusCode(int status);

}  // namespace ostrel::intranet
