// The browser relay lane's filter: which request lines the helper forwards
// to the driver daemon, and which answer lines it passes back.
//
//   if (auto fwd = cucore::BrowserRelay::Request(line)) send(*fwd + "\n");
//   else refuse(cucore::BrowserRelay::RefusalUnsupported);
//   if (!cucore::BrowserRelay::IsResponse(answer)) refuse(...InvalidResponse) and end;
//
// Pure functions: nothing here reads or writes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cucore::BrowserRelay {

// A request line's bytes before its line feed, at most.
inline constexpr size_t RequestLimit = 262144;
// An answer line's bytes before its line feed, at most.
inline constexpr size_t ResponseLimit = 8388608;

// The tab actions of "ostrel_task_tab".
inline constexpr std::string_view TabMethods[] = {"capability", "open", "navigate", "observe",
                                                   "click",      "capture", "close"};

// A refusal written in place of the driver's answer.
struct Refusal {
  int ExitCode;
  std::string_view Error;
};
inline constexpr Refusal RefusalUnsigned{77, "Browser relay requires a signed Local"};
inline constexpr Refusal RefusalUnsupported{65, "Browser relay request is unsupported"};
inline constexpr Refusal RefusalUnavailable{69, "Browser driver relay is unavailable"};
inline constexpr Refusal RefusalInvalidResponse{70, "Browser driver relay returned an invalid response"};

// {"error":…,"exit_code":…,"ok":false}, without a line feed.
std::string RefusalLine(const Refusal& r);

// The compact JSON to forward for an accepted request line; nullopt when
// the filter refuses it.
std::optional<std::string> Request(std::string_view data);

// Whether an answer line may be relayed: at most ResponseLimit bytes, a JSON
// object whose "ok" is a JSON Boolean.
bool IsResponse(std::string_view data);

}  // namespace cucore::BrowserRelay
