// The computer's identity towards the product: the pairing record of a data
// directory, the address rule every configured server passes, and the
// per-account profile of desktop mode.
//
//   identity::Local local = identity::NewLocal(cfg.DataDir);
//   auto ids = local.Paired();            // reads pairing.json every time
//   if (ids.Found) use(ids.OwnerUserID, ids.MachineID);
//
// Nothing is cached: every operation goes to the file, so many tasks may call
// Paired at once and always see a whole record (writes replace it in one
// rename). Errors that could carry a path wrap only the bare system error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace ostrel::identity {

inline const base::Error ErrEncodeRecord = base::New("identity: encode pairing record");
inline const base::Error ErrURLNotUsable = base::New("identity: url is not usable");
inline const base::Error ErrURLNotHTTPS = base::New("identity: url must be https");
inline const base::Error ErrInvalidAccount = base::New("identity: invalid account");
inline const base::Error ErrNotOrigin = base::New("identity: product server must be an origin");

// The context texts of file failures; the bare system error follows them.
inline constexpr std::string_view WriteRecordText = "identity: write pairing record";
inline constexpr std::string_view RemoveRecordText = "identity: remove pairing record";
inline constexpr std::string_view ArchiveRecordText = "identity: archive pairing record";

inline constexpr std::string_view PairingFile = "pairing.json";
inline constexpr std::string_view PairingTempPrefix = ".pairing-";

// The content of pairing.json.
struct PairingRecord {
  std::string DeviceID;
  std::string MachineID;
  std::string OwnerUserID;
  std::string Server;
  base::TimePoint PairedAt{};
  std::string ClaimPairingID;  // left out of the file when empty

  bool operator==(const PairingRecord&) const = default;
};

// The compact file form: keys in declared order, no line feed.
base::Result<std::string> EncodePairingRecord(const PairingRecord& r);
// The record of a file's bytes, or nothing when it is not a usable record.
std::optional<PairingRecord> DecodePairingRecord(std::string_view text);

// What admission needs of the record.
struct PairedIDs {
  std::string OwnerUserID;
  std::string MachineID;
  bool Found = false;
};

// The pairing record of one data directory.
class Local {
 public:
  // clock gives the archive names their time; nullptr is the real clock.
  explicit Local(std::string dataDir, base::Clock* clock = nullptr)
      : dataDir_(std::move(dataDir)), clock_(clock ? clock : &base::RealClock()) {}

  const std::string& DataDir() const { return dataDir_; }
  // <data dir>/pairing.json
  std::string Path() const;

  // The record when the file holds one with both ids; never fails. The file
  // counts only as a regular file (not a link) in a folder of this user's
  // that only its owner can reach.
  std::optional<PairingRecord> Record() const;
  PairedIDs Paired() const;
  // Replaces the file in one rename (temporary ".pairing-*", 0600, synced).
  base::Error Write(const PairingRecord& r) const;
  // Removes the file; a missing file is success.
  base::Error Clear() const;
  // Moves the file into dir (made 0700 when missing) as
  // "pairing-YYYYMMDDTHHMMSS.nnnnnnnnnZ.json"; returns the new path.
  base::Result<std::string> Archive(const std::string& dir) const;

 private:
  std::string dataDir_;
  base::Clock* clock_;
};

inline Local NewLocal(std::string dataDir) { return Local(std::move(dataDir)); }

// Success when raw is an https address, or plain http to 127.0.0.1, ::1 or
// localhost; else ErrURLNotUsable or ErrURLNotHTTPS.
base::Error CheckBaseURL(std::string_view raw);

// One account of desktop mode.
struct Profile {
  std::string ID;      // 64 hex digits: SHA-256 of origin, a zero byte, user id
  std::string Server;  // the normalised origin
  std::string UserID;

  // <root>/accounts/<id>
  std::string Directory(std::string_view root) const;
  bool operator==(const Profile&) const = default;
};

base::Result<Profile> NewProfile(std::string_view server, std::string_view userID);

// {"id":…,"server":…,"user_id":…}
base::json::Value ProfileJSON(const Profile& p);
base::Error DecodeJSON(const base::json::Value& v, Profile& p);

}  // namespace ostrel::identity
