// A session's history as the platform recorded it: read page by page while a
// turn opens, and turned into plain conversation items for handlers that
// rebuild an agent's transcript.
#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/client.h"

namespace qevexecutor {

namespace json = base::json;

namespace {
constexpr int64_t HistoryPage = 500;
// A platform that keeps answering "more" must not hold the turn's start for
// ever: the read ends with an error past these bounds or its time limit. With
// no page larger than asked, at most 100000 events are kept.
constexpr int MaxHistoryPages = 200;
constexpr base::Duration HistoryReadLimit = std::chrono::minutes(2);
constexpr std::string_view NoResultText = "[no result was recorded for this call]";

// The member when it is a text, else empty.
std::string textMember(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const json::Value* m = json::Member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}
const json::Value* member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? json::Member(obj, key) : nullptr;
}
}  // namespace

base::Result<std::vector<SessionHistoryEvent>> ReadSessionHistory(const base::Context& ctx,
                                                                  const std::string& sessionID,
                                                                  const std::string& turnID) {
  Client* c = AgentClientFrom(ctx);
  if (!c) return base::New("qevexecutor: ReadSessionHistory outside AgentHandler.OpenTurn");
  std::vector<SessionHistoryEvent> events;
  int64_t after = 0;
  auto [rctx, cancel] = base::WithTimeout(ctx, HistoryReadLimit);
  base::Cleanup stop([&cancel = cancel] { cancel(); });
  for (int pages = 0;; pages++) {
    if (pages == MaxHistoryPages) return base::Errorf("qevexecutor: session.history: more than {} pages", MaxHistoryPages);
    SessionHistoryParams p{.SessionID = sessionID, .TurnID = turnID, .After = after, .Limit = HistoryPage};
    SessionHistoryResult page;
    if (base::Error err = c->CallInto(rctx, Calls.SessionHistory.Name, ToJSON(p), &page)) {
      if (const auto* rpc = base::As<RPCError>(err); rpc && rpc->Code == base::rpc::MethodNotFound)
        return std::vector<SessionHistoryEvent>();
      return err;
    }
    if (page.Events.size() > static_cast<size_t>(HistoryPage))
      return base::Errorf("qevexecutor: session.history: a page of {} events, more than the {} asked",
                          page.Events.size(), HistoryPage);
    bool more = page.HasMore && !page.Events.empty();
    int64_t last = page.Events.empty() ? after : page.Events.back().QevSequence;
    for (auto& e : page.Events) events.push_back(std::move(e));
    if (!more) return events;
    // A page that does not move past `after` would be asked again for ever.
    if (last <= after) return base::Errorf("qevexecutor: session.history did not advance past sequence {}", after);
    after = last;
  }
}

std::string historyText(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& block : content) {
    if (!first) out += '\n';
    first = false;
    const json::Value* type = member(block, "type");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "text") {
      out += textMember(block, "text");
      continue;
    }
    // A type that is not a text is shown as its JSON; an absent one as null.
    std::string name = !type ? "null" : type->is_string() ? type->get<std::string>() : type->dump();
    out += fmt::format("[{} block from an earlier turn, not carried over]", name);
  }
  return out;
}

std::vector<HistoryItem> historyItems(const std::vector<SessionHistoryEvent>& events) {
  std::vector<HistoryItem> items;
  std::vector<std::string> open;
  auto closeOpen = [&] {
    for (auto& id : open)
      items.push_back(HistoryItem{.Kind = "result", .Text = std::string(NoResultText), .CallID = id, .IsError = true});
    open.clear();
  };
  for (const auto& e : events) {
    const json::Value& payload = e.Payload;
    if (e.Type == "user.message" || e.Type == "agent.message") {
      closeOpen();
      const json::Value* content = member(payload, "content");
      items.push_back(HistoryItem{.Kind = e.Type == "user.message" ? "user" : "assistant",
                                  .Text = content ? historyText(*content) : std::string()});
    } else if (e.Type == "agent.tool_use" || e.Type == "agent.mcp_tool_use" || e.Type == "agent.custom_tool_use") {
      const json::Value* input = member(payload, "input");
      items.push_back(HistoryItem{.Kind = "call",
                                  .CallID = e.ID,
                                  .Name = textMember(payload, "name"),
                                  .Input = input && input->is_object() ? *input : json::Value::object()});
      open.push_back(e.ID);
    } else if (e.Type == "agent.tool_result" || e.Type == "agent.mcp_tool_result" ||
               e.Type == "user.custom_tool_result") {
      std::string id;
      for (const char* key : {"tool_use_id", "custom_tool_use_id", "mcp_tool_use_id"}) {
        id = textMember(payload, key);
        if (!id.empty()) break;
      }
      auto it = std::find(open.begin(), open.end(), id);
      if (id.empty() || it == open.end()) continue;
      open.erase(it);
      const json::Value* content = member(payload, "content");
      const json::Value* isError = member(payload, "is_error");
      items.push_back(HistoryItem{.Kind = "result",
                                  .Text = content ? historyText(*content) : std::string(),
                                  .CallID = id,
                                  .IsError = isError && isError->is_boolean() && isError->get<bool>()});
    }
  }
  closeOpen();
  return items;
}

base::Result<std::string> newUUIDv7() {
  auto u = base::NewUUIDv7();
  if (!u) return std::unexpected(u.error());
  return u->String();
}

}  // namespace qevexecutor
