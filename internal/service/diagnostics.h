// Diagnostics bundles for support: one zip file with the service's status,
// the doctor's report, the configuration summary, the permission state and
// the end of the log files, every entry scrubbed of paths, addresses beyond
// their host, tokens, keys and other secret-looking text.
//
//   auto err = service::WriteBundle(service::FileWriter(file), {.Version = v, .Status = st, .LogDir = logs,
//                                                              .Dirs = {home, data, logs}});
//   std::string clean = service::Scrub(line, {home, data});
//   TRY(service::CopyBundle(bundlePath, "./support.zip"));   // never replaces a file
//
// The service writes bundles into its diagnostics folder (the method
// "diagnostics.bundle" of the method table) and keeps the newest five.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace ostrel::service {

inline const base::Error ErrDiagEncode = base::New("diagnostics: encode failed");
inline const base::Error ErrDiagWrite = base::New("diagnostics: write failed");
inline const base::Error ErrDiagLogs = base::New("diagnostics: logs unreadable");
inline const base::Error ErrBundleUnreadable = base::New("diagnostics: bundle unreadable");
inline const base::Error ErrBundleOutput = base::New("diagnostics: cannot create the output file");

// The third fixed token prefix the scrubber knows besides the model key and
// platform key prefixes of obs: the placeholder model tokens.
inline constexpr std::string_view ModelTokenPrefix = "qev-";

// The name every bundle begins with, and its ending.
inline constexpr std::string_view BundlePrefix = "ostrel-diagnostics-";
inline constexpr std::string_view BundleSuffix = ".zip";
// How many bundles the diagnostics folder keeps.
inline constexpr int BundlesKept = 5;
// The part of the log files a bundle carries.
inline constexpr int64_t BundleLogBudget = 2097152;

// Everything a bundle holds; an absent value leaves its entry out.
struct BundleInput {
  std::string Version;
  std::optional<base::json::Value> Status;
  std::optional<base::json::Value> Doctor;
  std::optional<base::json::Value> Config;
  std::optional<base::json::Value> Permissions;
  std::string LogDir;
  std::vector<std::string> Dirs;  // folders hidden first, whatever lies below them
  base::TimePoint Now = base::ZeroTime;  // ZeroTime: the current time
};

// Where a bundle's bytes go: every call carries the next piece.
using BundleWriter = std::function<base::Error(std::string_view)>;
// Writes every piece fully to f, which must outlive the writer.
BundleWriter FileWriter(base::fs::File& f);

// The zip file: manifest.json, status.json, doctor.json, config.json,
// permissions.json, then logs/<file> oldest first; deflate, mode 0600, the
// bundle time on every entry.
base::Error WriteBundle(const BundleWriter& out, const BundleInput& in);

// The nine replacements in order: own folders, web addresses, bearer values,
// web tokens, secret-looking keys, known token prefixes, Unix and Windows
// paths, long runs.
std::string Scrub(std::string_view text, const std::vector<std::string>& folders);

// "ostrel-diagnostics-YYYYMMDDTHHMMSS.nnnnnnnnnZ.zip" in UTC.
std::string bundleName(base::TimePoint t);
// The default name of a copy: the same without the fraction.
std::string DefaultBundleName(base::TimePoint t);

// Removes the oldest bundles (by name) of folder until keep remain; only
// regular files named like a bundle count. Failures are ignored.
void pruneBundles(const std::string& folder, int keep);

// Copies a bundle to a new file (mode 0600), never replacing one: an
// existing destination is "diagnostics: file already exists" (it matches
// base::Errno(EEXIST)). A failure half-way removes the destination.
base::Error CopyBundle(const std::string& source, const std::string& destination);

}  // namespace ostrel::service
