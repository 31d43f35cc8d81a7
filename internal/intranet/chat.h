// One streamed chat exchange of a model-service check: sends a small
// chat-completions request through the check's guarded client, reads the
// event stream far enough to tell whether the service streamed, produced
// text or called a tool, and turns every failure into a check code with a
// short readable message (the key masked). A model that is still loading
// is waited for; the first request of a check may go on in the background
// after the check has run out of time.
//
//   auto r = intranet::chat(ctx, {.hc = hc, .tasks = &group}, url, key, body, {.warm = true});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/task_group.h"

namespace ostrel::intranet {

inline constexpr std::string_view CodeModelNotFound = "model_not_found";
inline constexpr std::string_view CodeToolCallingUnsupported = "tool_calling_unsupported";

inline constexpr size_t maxErrorBody = 8192;
inline constexpr size_t maxStreamLine = 1 << 20;
inline constexpr size_t maxServiceMessage = 200;
inline constexpr size_t abandonDrain = 64 << 10;

struct ChatOpts {
  bool warm = false;        // may outlive the check, up to the warm-up limit
  bool stopAtText = false;  // stop reading at the first sign of an answer
};

struct ChatResult {
  std::string code;    // "" for a 2xx answer
  std::string detail;  // readable message from an error answer
  int status = 0;      // status of an error answer
  int events = 0;
  bool tool = false;
  bool streamError = false;
  bool timeout = false;  // the check's time ran out before anything was settled
};

struct StreamScan {
  int events = 0;
  bool tool = false;
  bool text = false;
  bool failed = false;
};

// What an exchange needs of its check. Requests hold shared ownership of
// the client; abandoned and warm requests finish as tasks of `tasks`, whose
// owner cancels and joins them at shutdown.
struct ChatEnv {
  std::shared_ptr<base::http::Transport> hc;
  base::TaskGroup* tasks = nullptr;
  base::Duration loadWait = std::chrono::seconds(2);  // between tries while a model loads
  base::Duration warmup = std::chrono::seconds(180);  // life of a warm request
};

// One exchange, repeated while the service answers 503 "loading". ctx is
// the check's context.
ChatResult chat(const base::Context& ctx, const ChatEnv& env, const std::string& reqURL, std::string_view key,
                const base::json::Value& body, ChatOpts o);
// One request.
ChatResult chatOnce(const base::Context& ctx, const ChatEnv& env, const std::string& reqURL, std::string_view key,
                    const base::json::Value& body, ChatOpts o);

StreamScan scanStream(base::http::Reader& r, bool stopAtText);
// The code of an error answer; text is the answer, lower-cased.
std::string chatFailure(int status, const std::string& code, std::string_view text, const base::json::Value& body);
// A one-line message of at most 200 characters from an error answer, with
// the key (as given and as sent) masked.
std::string serviceMessage(std::string_view body, std::string_view key);
bool containsAny(std::string_view s, const std::vector<std::string_view>& words);

}  // namespace ostrel::intranet
