// The memory folder's marker, ".qev-memory.json": which store each store
// folder holds and with which access. The file tools ask memoryWritable
// before writing into the memory mount; the memory mirror reads the same
// marker to decide which folders to keep.
//
//   auto stores = qevexecutor::readMemoryMarkerStores(memoryDir);   // [] on any failure
//   if (qevexecutor::memoryWritable(memoryDir, "notes/todo.md")) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.h"
#include "base/json_fwd.h"

namespace qevexecutor {

inline constexpr std::string_view memoryMarkerName = ".qev-memory.json";
// A marker larger than this is not read.
inline constexpr size_t memoryMarkerMaxBytes = 1 << 20;

// One entry of the marker's "stores".
struct MemoryMarkerStore {
  std::string slug;
  std::string memoryStoreID;  // "memory_store_id"
  std::string access;         // "read_write" is writable
};

// The marker's stores. The marker is read only when it is a regular file
// (not followed through a link) of at most 1 MiB that decodes; any failure
// yields no stores, so nothing is vouched for.
std::vector<MemoryMarkerStore> readMemoryMarkerStores(const base::fs::ConfinedDir& memoryDir);

// Whether rel (relative to the memory folder) may be written: it must lie
// below a store folder ("<slug>/<something>") whose marker entry has access
// "read_write".
bool memoryWritable(const base::fs::ConfinedDir& memoryDir, std::string_view rel);

}  // namespace qevexecutor
