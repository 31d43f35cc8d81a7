// The skill installer: the cloud's skill.install downloads a skill revision's
// archive from the platform daemon API, checks its SHA-256 digest, unpacks
// its one top-level folder (zip, or tar inside gzip) strictly into a staging
// folder and moves that into place in one rename, with a digest marker
// beside it so a repeated request answers at once.
//
//   auto installer = std::make_shared<SkillInstaller>(baseURL, tokenFn, http, dataDir);
//   TRY(core->Register(installer->Capability()));
//   // <dataDir>/installations/executor/machines/<m>/skills/<s>/revisions/<r>   (and <r>.digest)
//
// Archives come from outside: no entry may leave the staging folder, links
// and special entries are refused, the sizes are bounded, and a failed
// install leaves no staging folder and the installed revision untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/mutex.h"
#include "qev-executor-sdk/core/core.h"

namespace ostrel::executor {

// Limits of one archive.
inline constexpr int64_t SkillArchiveMaxBytes = 67108864;   // downloaded
inline constexpr int SkillArchiveMaxEntries = 10000;        // counted entries
inline constexpr int64_t SkillUnpackMaxBytes = 268435456;   // file bytes written

struct SkillInstallParams {
  std::string MachineID;         // machine_id
  std::string SkillID;           // skill_id
  std::string RevisionID;        // revision_id
  std::string Digest;            // digest: "sha256:" + 64 lower-case hex digits
  std::string DownloadToken;     // download_token
  int64_t DownloadExpiresAt = 0;  // download_expires_at
};

struct SkillInstallResult {
  std::string State;  // "ready" or "failed"
  std::string ErrorCode;
  std::string Error;
};
base::json::Value ToJSON(const SkillInstallResult& r);

class SkillInstaller : public std::enable_shared_from_this<SkillInstaller> {
 public:
  // base: the executor service's address; token: the machine token now
  // (empty when missing or locked); http: a client that follows no
  // redirect; home: the data folder.
  SkillInstaller(std::string base, std::function<std::string()> token, std::shared_ptr<base::http::Transport> http,
                 std::string home)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)), home_(std::move(home)) {}

  // The core capability: advertises skills {install: true} and serves
  // skill.install, one install at a time.
  qevexecutor::Capability Capability();
  // One install, in its steps; a failure is a "failed" result.
  SkillInstallResult Install(const base::Context& ctx, const SkillInstallParams& p) EXCLUDES(mu_);

  // The revision folder of p.
  base::Result<std::string> dir(const SkillInstallParams& p) const;
  // The archive's bytes (at most SkillArchiveMaxBytes).
  base::Result<std::string> download(const base::Context& ctx, const SkillInstallParams& p) const;

 private:
  SkillInstallResult install(const base::Context& ctx, const SkillInstallParams& p) REQUIRES(mu_);

  std::string base_;
  std::function<std::string()> token_;
  std::shared_ptr<base::http::Transport> http_;
  std::string home_;
  base::Mutex mu_;
};

// Unpacks the archive's one top-level folder into staging (created 0755
// below its existing parent). Folders 0755, files 0644 or 0755 by the
// owner-execute bit.
base::Error extractSkill(std::string_view archive, const std::string& staging);
// Makes the folders of dir below base, each 0755 whatever the umask; an
// existing one is left as it is. dir must lie below base.
base::Error mkdirReadable(const std::string& base, const std::string& dir);

}  // namespace ostrel::executor
