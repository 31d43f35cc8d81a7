// The atomic owner-only write of the service's small state files: a new
// temporary file beside the target, mode 0600, written, synced and renamed
// over it, so a reader sees the old content or the new one, never a part.
//
//   TRY(service::writePrivateFile(dataDir, "model.json", text));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace ostrel::service {

// Writes data to directory/name through "." + name + "-" + a random suffix
// in the same folder; on failure the temporary file is gone and the error
// reads "service: write <name>: <cause>". The folder is not created.
base::Error writePrivateFile(const std::string& directory, const std::string& name, std::string_view data);

// Reads a small state file leniently into out: false when it is missing,
// unreadable, larger than max, not JSON or not of out's shape.
template <class T>
bool readStateFile(const std::string& path, size_t max, T& out) {
  auto text = base::fs::ReadFile(path, max);
  if (!text) return false;
  auto v = base::json::Parse(*text, max);
  return v && v->is_object() && !DecodeJSON(*v, out);
}

}  // namespace ostrel::service
