// Network allowances: for one agent session, or for a folder and so for
// every session whose grant is bound to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

// A folder whose sessions may use the network.
struct NetworkAllowance {
  std::string FolderRef;
  std::string FolderName;  // shown when listing; the ref when none was usable
  base::TimePoint CreatedAt;

  friend bool operator==(const NetworkAllowance&, const NetworkAllowance&) = default;
};

// ---- Operations (network_allowances.cc) ----

// The session's own allowance, or one of the folder its grant is bound to.
base::Result<bool> NetworkOpen(DB& db, const base::Context& ctx, std::string_view sessionID);
base::Error AllowTask(DB& db, const base::Context& ctx, std::string_view sessionID);
base::Error AllowProject(DB& db, const base::Context& ctx, std::string_view folderRef, std::string_view folderName);
base::Result<std::vector<NetworkAllowance>> ListNetworkAllowances(DB& db, const base::Context& ctx);
base::Error RevokeNetworkAllowance(DB& db, const base::Context& ctx, std::string_view folderRef);
// The folder of the session's grant.
base::Result<std::string> SessionFolderRef(DB& db, const base::Context& ctx, std::string_view sessionID);

}  // namespace ostrel::store
