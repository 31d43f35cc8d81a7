#include "qev-executor-sdk/core/memory_marker.h"

#include "base/json.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

base::Error decodeStore(const json::Value& v, MemoryMarkerStore& out) {
  json::Fields f(v);
  f.Get("slug", out.slug).Get("memory_store_id", out.memoryStoreID).Get("access", out.access);
  return f.Err();
}

}  // namespace

std::vector<MemoryMarkerStore> readMemoryMarkerStores(const base::fs::ConfinedDir& memoryDir) {
  // ReadFile refuses a final link and anything but a regular file.
  auto text = memoryDir.ReadFile(memoryMarkerName, memoryMarkerMaxBytes);
  if (!text) return {};
  auto v = json::Parse(*text, memoryMarkerMaxBytes);
  if (!v || !v->is_object()) return {};
  const json::Value* stores = json::Member(*v, "stores");
  if (!stores || !stores->is_array()) return {};
  std::vector<MemoryMarkerStore> out;
  for (const auto& s : *stores) {
    MemoryMarkerStore m;
    if (decodeStore(s, m)) return {};
    out.push_back(std::move(m));
  }
  return out;
}

bool memoryWritable(const base::fs::ConfinedDir& memoryDir, std::string_view rel) {
  const size_t slash = rel.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rel.size()) return false;
  const std::string_view slug = rel.substr(0, slash);
  for (const auto& s : readMemoryMarkerStores(memoryDir)) {
    if (s.slug == slug) return s.access == "read_write";
  }
  return false;
}

}  // namespace qevexecutor
