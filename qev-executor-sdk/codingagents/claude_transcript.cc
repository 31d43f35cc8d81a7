#include "qev-executor-sdk/codingagents/claude_transcript.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/confined_dir.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "qev-executor-sdk/codingagents/claude_proc.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr size_t projectNameMax = 200;

// One message of the rebuilt conversation.
struct TranscriptMessage {
  bool assistant = false;
  bool results = false;  // a user message of tool results
  json::Value blocks = json::Value::array();
};

std::string withoutDashes(std::string s) {
  std::erase(s, '-');
  return s;
}

}  // namespace

std::string utcMillis(base::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

base::Result<base::fs::ConfinedDir> ownedDir(const base::fs::ConfinedDir& dir, const std::string& name,
                                             const std::optional<RunAs>& runAs) {
  base::Error err = dir.Mkdir(name, 0700);
  const bool made = !err;
  if (err && !base::Is(err, base::Errno(EEXIST))) return std::unexpected(err);
  auto sub = dir.OpenDir(name);
  if (!sub) return std::unexpected(sub.error());
  if (made) {
    if (base::Error e = dir.Chmod(name, 0700)) return std::unexpected(e);
    if (runAs) {
      if (base::Error e = dir.Chown(name, runAs->UID, runAs->GID)) return std::unexpected(e);
    }
  }
  return sub;
}

std::string claudeSessionUUID(std::string_view text) {
  auto u = base::NewUUIDv5(base::NamespaceURL, "qev-claude-session:" + std::string(text));
  return u ? u->String() : std::string();
}

std::optional<std::string> claudeConversationUUID(std::string_view sessionID, std::string_view ref) {
  if (ref == claudeSessionUUID(sessionID)) return std::string(ref);
  if (ref.size() > sessionID.size() && ref.starts_with(sessionID) && ref[sessionID.size()] == '@') {
    return claudeSessionUUID(ref);
  }
  return std::nullopt;
}

std::string claudeProject(std::string_view path) {
  std::string out;
  // The hash runs over UTF-16 code units, in unsigned arithmetic (wrapping
  // is defined there) and is read back as signed.
  uint32_t h = 0;
  for (size_t pos = 0; pos < path.size();) {
    base::DecodedRune r = base::DecodeRune(path, pos);
    pos += std::max<size_t>(1, r.Size);
    char32_t c = r.Rune;
    if (c < 0x80 && base::IsAlnumASCII(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += c >= 0x10000 ? "--" : "-";
    }
    if (c >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      h = h * 31u + (0xD800u + (v >> 10));
      h = h * 31u + (0xDC00u + (v & 0x3FFu));
    } else {
      h = h * 31u + static_cast<uint32_t>(c);
    }
  }
  if (out.size() <= projectNameMax) return out;
  const int32_t signedHash = static_cast<int32_t>(h);
  uint64_t a = signedHash < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(signedHash))
                              : static_cast<uint64_t>(signedHash);
  std::string b36;
  do {
    b36.insert(b36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[a % 36]);
    a /= 36;
  } while (a);
  return out.substr(0, projectNameMax) + "-" + b36;
}

std::string claudeConfigDir(const std::vector<std::string>& env) {
  std::string config, home;
  for (const auto& e : env) {
    if (e.starts_with("CLAUDE_CONFIG_DIR=")) config = e.substr(18);
    if (e.starts_with("HOME=")) home = e.substr(5);
  }
  if (!config.empty()) return config;
  return home + "/.claude";
}

bool claudeHolds(const std::string& configDir, const std::string& id) {
  // The id is made here (hex digits and "-"), never a pattern.
  glob_t g{};
  const std::string pattern = configDir + "/projects/*/" + id + ".jsonl";
  const bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

base::Result<std::string> claudeTranscriptLines(const ClaudeTranscript& t) {
  // Kept whole: two passes over one message list, gathering then writing.
  std::vector<TranscriptMessage> msgs;
  auto blockFor = [&](bool assistant, bool results) -> json::Value& {
    if (msgs.empty() || msgs.back().assistant != assistant || (!assistant && msgs.back().results != results)) {
      msgs.push_back({.assistant = assistant, .results = results});
    }
    return msgs.back().blocks;
  };
  for (const HistoryItem& item : historyItems(t.history)) {
    if (item.Kind == "call") {
      blockFor(true, false).push_back({{"type", "tool_use"},
                                       {"id", item.CallID},
                                       {"name", std::string(claudeMCPPrefix) + item.Name},
                                       {"input", item.Input.is_object() ? item.Input : json::Value::object()}});
    } else if (item.Kind == "assistant") {
      blockFor(true, false).push_back({{"type", "text"}, {"text", item.Text}});
    } else if (item.Kind == "user") {
      blockFor(false, false).push_back({{"type", "text"}, {"text", item.Text}});
    } else if (item.Kind == "result") {
      blockFor(false, true).push_back(
          {{"type", "tool_result"},
           {"tool_use_id", item.CallID},
           {"content", json::Value::array({{{"type", "text"}, {"text", item.Text}}})},
           {"is_error", item.IsError}});
    }
  }
  const base::TimePoint start = (t.clock ? *t.clock : base::RealClock()).Now();
  std::string out, parent;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto uuid = t.newUUID ? t.newUUID() : newUUIDv7();
    if (!uuid) return std::unexpected(uuid.error());
    const TranscriptMessage& m = msgs[i];
    json::Value message;
    if (m.assistant) {
      bool toolUse = false;
      for (const auto& b : m.blocks) toolUse = toolUse || b["type"] == "tool_use";
      message = {{"id", "msg_" + withoutDashes(*uuid)},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", "<synthetic>"},
                 {"content", m.blocks},
                 {"stop_reason", toolUse ? "tool_use" : "end_turn"},
                 {"stop_sequence", nullptr},
                 {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}};
    } else {
      message = {{"role", "user"}, {"content", m.blocks}};
    }
    json::Value rec = {{"parentUuid", parent.empty() ? json::Value() : json::Value(parent)},
                       {"isSidechain", false},
                       {"userType", "external"},
                       {"cwd", t.cwd},
                       {"sessionId", t.id},
                       {"version", t.version},
                       {"type", m.assistant ? "assistant" : "user"},
                       {"uuid", *uuid},
                       {"timestamp", utcMillis(start + std::chrono::milliseconds(i))},
                       {"message", std::move(message)}};
    auto line = json::Encode(rec);
    if (!line) return std::unexpected(line.error());
    out += *line;
    out += '\n';
    parent = *uuid;
  }
  return out;
}

base::Error writeClaudeTranscript(const ClaudeTranscript& t) {
  ClaudeTranscript resolved = t;
  if (char* real = ::realpath(t.cwd.c_str(), nullptr)) {
    resolved.cwd = real;
    std::free(real);
  }
  auto lines = claudeTranscriptLines(resolved);
  if (!lines) return lines.error();
  // The configuration folder is the account's own choice of place; beneath
  // it nothing is followed, since that account may have placed links there.
  auto existed = base::fs::Lstat(t.configDir);
  if (base::Error err = base::fs::MkdirAll(t.configDir, 0700)) return err;
  auto config = base::fs::ConfinedDir::Open(t.configDir);
  if (!config) return config.error();
  if (!existed && t.runAs) {
    if (base::Error err = config->Chown(".", t.runAs->UID, t.runAs->GID)) return err;
  }
  auto projects = ownedDir(*config, "projects", t.runAs);
  if (!projects) return projects.error();
  auto project = ownedDir(*projects, claudeProject(resolved.cwd), t.runAs);
  if (!project) return project.error();
  const std::string name = t.id + ".jsonl";
  auto hex = base::crypto::RandomHex(8);
  if (!hex) return hex.error();
  const std::string temp = "." + name + ".tmp-" + *hex;
  auto file = project->OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return file.error();
  base::Error err = file->Chmod(0600);
  if (!err && t.runAs && ::fchown(file->fd(), t.runAs->UID, t.runAs->GID) != 0) {
    err = base::PathError("chown", project->path() + "/" + temp, base::LastErrno());
  }
  if (!err) err = file->WriteAll(*lines);
  if (!err) err = file->Close();
  if (!err) err = project->Rename(temp, name);
  if (err) (void)project->Remove(temp);
  return err;
}

}  // namespace qevexecutor
