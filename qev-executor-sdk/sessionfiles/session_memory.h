// The session memory mirror and its write-back: the materialized memory
// stores of an agent session mirrored into <root>/<id>/memory (one folder
// per store, named by its slug, vouched for by the marker file), and the
// changes an agent makes in "read_write" stores written back to the
// platform one file at a time against the digest the change was made on.
// The session files manager runs both; this header holds their records and
// the helpers the mirror, the write-back and the mounting share.
//
//   auto plan = TRY(qevexecutor::memoryPlan(stores));   // validated, limits checked
//   for (auto& name : plan.skipped) warn(name);          // names the disk cannot hold
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json_fwd.h"
#include "qev-executor-sdk/core/run_as.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace qevexecutor {

// Files and declared bytes over all materialized stores of one manifest.
inline constexpr int maxMemoryFiles = 10000;
inline constexpr int64_t maxMemoryBytes = 67108864;
// Largest memory file the platform takes; a longer one is never sent.
inline constexpr int64_t maxMemoryFileBytes = 102400;
// Most of a memory write answer that is read.
inline constexpr size_t maxMemoryAnswerBytes = 208896;
// More deletions than this in one pass are refused.
inline constexpr size_t maxMemoryDeletions = 50;
// Largest parked bases file that is read.
inline constexpr int64_t maxParkedBasesBytes = 268435456;
// Reports kept per session until they are handed out.
inline constexpr size_t maxPendingMemoryReports = 256;
// A path element this long cannot be a file name here.
inline constexpr size_t memoryNameMaxBytes = 256;
inline constexpr std::string_view memoryBasesName = ".qev-memory-bases.json";
// Temporary files of downloads and of memory writes; the write-back skips them.
inline constexpr std::string_view memoryTempPrefix = ".qev-upload-";
inline constexpr std::string_view memoryBaseHeader = "X-QEV-Memory-Base-SHA256";
inline constexpr std::string_view memoryDigestHeader = "X-QEV-File-Digest";

// A file of a store as the manifest lists it.
struct SessionMemoryFile {
  std::string MemoryID;  // "memory_id", not used
  std::string Path;      // "path": "/" + the path in the store
  int64_t SizeBytes = 0;  // "size_bytes"
  std::string Digest;    // "digest"
};
base::Error DecodeJSON(const base::json::Value& v, SessionMemoryFile& out);

// A memory store as the manifest lists it.
struct SessionMemoryStore {
  std::string MemoryStoreID;  // "memory_store_id"
  std::string Slug;           // "slug"
  std::string Access;         // "access": "read_write" is written back
  std::string MountPath;      // "mount_path", not used
  bool Materialized = false;  // "materialized"
  std::vector<SessionMemoryFile> Files;  // "files"
};
base::Error DecodeJSON(const base::json::Value& v, SessionMemoryStore& out);
// The manifest's "memory_stores" (absent or null: none).
base::Result<std::vector<SessionMemoryStore>> memoryStoresOf(const SessionFilesManifest& m);

// The write state of one mirror, made on its first write-back.
struct MemoryWriteState {
  std::map<std::string, FileObservation> seen;  // a changed file at the last pass
  std::set<std::string> absent;                 // tracked files missing at the last pass
  std::map<std::string, std::string> rejected;  // contents the platform refused, by path
  // Deletions the platform refused; not sent again until the next mirroring.
  std::set<std::string> deleteRefused;
  bool refused = false;  // a mass deletion was refused and reported
  bool reset = false;    // the store folder could not be trusted and was reported
};

// One mirrored store of a session.
struct MemoryMirror {
  std::string slug;
  std::string access;
  // Memory path ("/...") -> what was last downloaded, verified or written back.
  std::map<std::string, MountedFile> files;
  std::optional<MemoryWriteState> write;
  std::optional<qevexecutor::RunAs> owner;  // "read_write" stores only
  bool writable() const { return access == "read_write"; }
};

// The stores planned from a manifest.
struct MemoryPlanned {
  // Store id -> relative path -> file.
  std::map<std::string, std::map<std::string, SessionMemoryFile>> wanted;
  // slug + path of the files skipped because the disk cannot hold their names.
  std::vector<std::string> skipped;
};
// Validates the stores in order and checks the limits over the materialized
// ones. Errors: "memory store %q has an invalid description",
// "memory path %q is not a clean absolute path",
// "memory %s has an invalid description",
// "memory stores exceed 10000 files or 67108864 bytes".
base::Result<MemoryPlanned> memoryPlan(const std::vector<SessionMemoryStore>& stores);
// The path below the store folder of a memory path ("/a/b" -> "a/b").
base::Result<std::string> memoryRel(std::string_view path);
// Whether some element of rel is 256 bytes or longer.
bool longSegment(std::string_view rel);
// 1 to 128 of a-z, 0-9 and "-", the first not "-".
bool validMemorySlug(std::string_view slug);

// The expected size and digest of a memory download: the answer's
// "X-QEV-File-Digest" and its length, at most 64 MiB.
base::Result<std::pair<int64_t, std::string>> memoryContentExpect(const base::http::Headers& h);

// Slug -> store id of the folders the marker vouches for.
std::map<std::string, std::string> readMemoryMarker(const base::fs::ConfinedDir& memoryDir);
// Writes the marker for the materialized stores, replacing it in one rename
// (nothing is written when it already holds the same bytes).
base::Error writeMemoryMarker(const base::fs::ConfinedDir& memoryDir, const std::vector<SessionMemoryStore>& stores);
// Removes name (a file, or a folder with everything in it) without following links.
base::Error removeTreeInRoot(const base::fs::ConfinedDir& dir, std::string_view name);
// Hands rel and its parents below dir to owner (not following links); nothing without one.
base::Error ownInRoot(const base::fs::ConfinedDir& dir, const std::string& rel,
                      const std::optional<qevexecutor::RunAs>& owner);

// A memory file as read for the write-back.
struct MemoryRead {
  std::string content;  // the whole file; empty when it is too long to send
  std::string digest;   // of the whole file
  int64_t size = 0;     // bytes read
  bool tooLong() const { return size > maxMemoryFileBytes; }
};
// Reads rel, which must still be a regular file with observation o
// ("memory file changed while read"). A file longer than 102400 bytes is
// only hashed.
base::Result<MemoryRead> readMemoryFile(const base::fs::ConfinedDir& dir, const std::string& rel,
                                        const FileObservation& o);
// The local changes of a mirrored store that the write-back has not settled
// (not sent, and neither refused nor lost to a conflict), as paths relative
// to dir: files changed or made here, and, unless a mass deletion was
// refused, tracked files deleted here whose deletion was not refused. The
// mirror keeps both as they are so that a later pass can send them.
struct MemoryUnsettled {
  std::set<std::string> changed;
  std::set<std::string> deleted;
};
MemoryUnsettled unsettledMemory(const base::fs::ConfinedDir& dir, const MemoryMirror& mirror);
// Writes content over rel through a temporary file (mode 0644) and a rename.
base::Error writeMemoryFile(const base::fs::ConfinedDir& dir, const std::string& rel, std::string_view content);

// PUT (with content) or DELETE of one memory through the daemon API, base
// being the 64 hex digits the change was made on (empty for a new file).
base::Result<MemoryWrite> sendMemoryWrite(const base::Context& ctx, Client& client, const std::string& anchor,
                                          const std::string& storeID, std::string_view method,
                                          const std::string& path, const std::string& base,
                                          const std::string* content);

}  // namespace qevexecutor
