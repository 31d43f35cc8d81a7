// Conversation identity and transcripts of the Claude Code adapter. Every
// conversation is known to claude by an id derived from the brain host's
// reference; claude keeps it as a file of JSON lines in its configuration
// folder, and a conversation the platform remembers but claude lost is
// written there in claude's own format, so that claude resumes it as its own.
//
//   auto id = qevexecutor::claudeConversationUUID(sessionID, ref);  // none: another session's
//   bool kept = qevexecutor::claudeHolds(configDir, *id);
//   TRY(qevexecutor::writeClaudeTranscript({.configDir = dir, .cwd = cwd, .id = *id,
//                                           .version = "2.1.318", .history = events}));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/confined_dir.h"
#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

// "2006-01-02T15:04:05.000Z": the time in UTC with milliseconds.
std::string utcMillis(base::TimePoint t);
// Makes name in dir as a folder (0700, given to runAs when set) unless it is
// one already, and opens it without following a link. The agent programs'
// own folders are made this way.
base::Result<base::fs::ConfinedDir> ownedDir(const base::fs::ConfinedDir& dir, const std::string& name,
                                             const std::optional<RunAs>& runAs);

// The version 5 UUID (URL name space) of "qev-claude-session:" + text.
std::string claudeSessionUUID(std::string_view text);
// The conversation id of a reference of the session: the reference itself
// when it is the bare session's id, the id of the whole reference when it is
// the session id, "@" and anything; none for another session's reference.
std::optional<std::string> claudeConversationUUID(std::string_view sessionID, std::string_view ref);
// The name of the project folder of a working folder.
std::string claudeProject(std::string_view path);
// claude's configuration folder for a process environment: the last
// CLAUDE_CONFIG_DIR entry when not empty, else HOME + "/.claude".
std::string claudeConfigDir(const std::vector<std::string>& env);
// Whether any project folder of the configuration folder holds the
// conversation's transcript.
bool claudeHolds(const std::string& configDir, const std::string& id);

// A conversation rebuilt from the session's history.
struct ClaudeTranscript {
  std::string configDir;
  std::string cwd;      // the working folder, links resolved here
  std::string id;       // the conversation id
  std::string version;  // the pinned claude version
  std::vector<SessionHistoryEvent> history;
  // The account claude runs as: the folders and the file are made for it.
  std::optional<RunAs> runAs;
  base::Clock* clock = nullptr;  // the real clock when none
  // Makes each record's UUID; newUUIDv7 when empty.
  std::function<base::Result<std::string>()> newUUID;
};

// The records of a rebuilt conversation, one JSON line each; an error when a
// UUID cannot be made. cwd is used as given.
base::Result<std::string> claudeTranscriptLines(const ClaudeTranscript& t);
// Writes <configDir>/projects/<project>/<id>.jsonl (folders 0700, file 0600,
// replacing an earlier one). Beneath the configuration folder no link is
// followed, and with runAs every entry made is handed to that account.
base::Error writeClaudeTranscript(const ClaudeTranscript& t);

}  // namespace qevexecutor
