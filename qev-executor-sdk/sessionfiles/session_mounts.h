// Session folder mounting: what the session files manager and a mounter
// share when a host hands a session's uploads and memory stores to a mounter
// instead of having them copied into the session folders. The manager calls
// Mount when a session is prepared or synced, keeps the platform's anchor of
// a mounted session alive, and calls Unmount when the session is let go.
//
//   class MyMounter final : public qevexecutor::SessionMounter { ... };
//   MyMounter mounter;
//   auto files = TRY(qevexecutor::NewSessionFiles({.Root = root, .Mounter = &mounter}));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "qev-executor-sdk/channel/keepalive.h"

namespace qevexecutor {

struct SessionMemoryReport;

// The user and group the mounted files belong to.
struct MountOwner {
  uint32_t UID = 0;
  uint32_t GID = 0;
  friend bool operator==(const MountOwner&, const MountOwner&) = default;
};

// One file handed to a mounter: an upload or a memory file.
struct MountFile {
  std::string Path;    // relative to the uploads folder or to the store's folder
  std::string Key;     // an upload's resource id; a memory file's path in its store ("/...")
  std::string Digest;  // "sha256:" + 64 lower-case hex digits
  int64_t Size = 0;
  friend bool operator==(const MountFile&, const MountFile&) = default;
};

// One materialized memory store handed to a mounter.
struct MountedStore {
  std::string Slug;     // the store's folder under the memory folder
  std::string StoreID;  // memory_store_id
  bool ReadOnly = true;  // false only for access "read_write"
  std::vector<MountFile> Files;
};

// The platform's answer to a memory write or deletion.
struct MemoryWrite {
  std::string Status;  // "written", "unchanged", "conflict" or another word
  std::string Digest;  // 64 hex digits of the store's version, no prefix
  std::optional<std::string> Content;  // the store's version on a conflict; none when deleted
};

// Where a mounter reads and writes contents: the session's current client
// and anchor.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual base::Result<MemoryWrite> DeleteMemory(const base::Context& ctx, const std::string& storeID,
                                                 const std::string& path, const std::string& base) = 0;
  // A memory file's content, its digest and its size.
  struct Content {
    std::unique_ptr<base::http::Reader> Body;
    std::string Digest;
    int64_t Size = 0;
  };
  virtual base::Result<Content> Memory(const base::Context& ctx, const std::string& storeID,
                                       const std::string& path) = 0;
  virtual void Report(const SessionMemoryReport& report) = 0;
  // length bytes of an upload from offset.
  virtual base::Result<std::unique_ptr<base::http::Reader>> Upload(const base::Context& ctx,
                                                                   const std::string& resourceID, int64_t offset,
                                                                   int64_t length) = 0;
  virtual base::Result<MemoryWrite> WriteMemory(const base::Context& ctx, const std::string& storeID,
                                                const std::string& path, const std::string& base,
                                                const std::string& content) = 0;
};

// Everything a mounter needs of one session.
struct SessionMount {
  std::string SessionID;
  std::string Uploads;  // the session's uploads folder
  std::string Memory;   // <root>/<id>/memory
  MountOwner Owner;
  std::vector<MountFile> Files;      // the uploads
  std::vector<MountedStore> Stores;  // the materialized memory stores
  std::shared_ptr<SessionSource> Source;
};

class SessionMounter {
 public:
  virtual ~SessionMounter() = default;
  virtual base::Error Mount(const base::Context& ctx, const SessionMount& mount) = 0;
  virtual SessionFilesStats Stats() = 0;
  virtual base::Error Unmount(const std::string& sessionID) = 0;
};

// A mounted session's anchor is renewed once it is this old.
inline constexpr base::Duration sessionAnchorRenewAge = std::chrono::minutes(10);
inline constexpr base::Duration sessionAnchorRenewTimeout = std::chrono::seconds(10);
// Waits after failed renewals: 15 s doubled per earlier failure, at most 120 s.
inline constexpr base::Duration sessionAnchorRetryBase = std::chrono::seconds(15);
inline constexpr base::Duration sessionAnchorRetryMax = std::chrono::seconds(120);
// The wait after `failures` failed renewals in a row (1 or more).
base::Duration anchorRetryDelay(int failures);
// That rule as a back-off (doubled at most 4 times).
inline base::BackoffOptions anchorRetryBackoff() {
  return {.Base = sessionAnchorRetryBase, .Max = sessionAnchorRetryMax, .MaxDoublings = 4};
}

}  // namespace qevexecutor
