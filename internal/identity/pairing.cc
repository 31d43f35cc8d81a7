#include "internal/identity/pairing.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "internal/identity/bare_error.h"

namespace ostrel::identity {

namespace {

// A pairing file is a few hundred bytes; anything far larger is not one.
constexpr size_t MaxPairingFile = 1 << 20;

// "20060102T150405.000000000Z" in UTC.
std::string archiveStamp(base::TimePoint tp) {
  auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

}  // namespace

base::Result<std::string> EncodePairingRecord(const PairingRecord& r) {
  base::json::Value v = base::json::Value::object();
  v["device_id"] = r.DeviceID;
  v["machine_id"] = r.MachineID;
  v["owner_user_id"] = r.OwnerUserID;
  v["server"] = r.Server;
  v["paired_at"] = base::FormatRFC3339Nano(r.PairedAt);
  if (!r.ClaimPairingID.empty()) v["claim_pairing_id"] = r.ClaimPairingID;
  auto out = base::json::Encode(v);
  if (!out) return ErrEncodeRecord;
  return out;
}

std::optional<PairingRecord> DecodePairingRecord(std::string_view text) {
  auto v = base::json::Parse(text, MaxPairingFile);
  if (!v) return std::nullopt;
  PairingRecord r;
  std::optional<std::string> pairedAt;
  base::json::Fields f(*v);
  f.Get("device_id", r.DeviceID)
      .Get("machine_id", r.MachineID)
      .Get("owner_user_id", r.OwnerUserID)
      .Get("server", r.Server)
      .Get("paired_at", pairedAt)
      .Get("claim_pairing_id", r.ClaimPairingID);
  if (f.Err()) return std::nullopt;
  if (pairedAt) {
    auto tp = base::ParseRFC3339(*pairedAt);
    if (!tp) return std::nullopt;
    r.PairedAt = *tp;
  }
  if (r.DeviceID.empty() || r.MachineID.empty()) return std::nullopt;
  return r;
}

namespace {

// Temporary copies a killed writer left behind go the first time a folder's
// record is read in this process; the record is read often, the folder
// listed once.
void sweepOnce(const std::string& dataDir) {
  static base::Mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lk(mu);
    if (!swept.insert(dataDir).second) return;
  }
  base::fs::RemoveStaleAtomicTemps(dataDir, PairingTempPrefix);
}

}  // namespace

std::string Local::Path() const { return dataDir_ + "/" + std::string(PairingFile); }

std::optional<PairingRecord> Local::Record() const {
  // As the other stores: only from this user's private folder, never through
  // a link, never waiting on a FIFO put in the file's place.
  auto dir = base::fs::CheckOwnedDir(dataDir_);
  if (!dir || (dir->Perm() & 077) != 0) return std::nullopt;
  sweepOnce(dataDir_);
  auto data = base::fs::ReadFileNoFollow(Path(), MaxPairingFile);
  if (!data) return std::nullopt;
  return DecodePairingRecord(*data);
}

PairedIDs Local::Paired() const {
  auto r = Record();
  if (!r) return {};
  return {.OwnerUserID = std::move(r->OwnerUserID), .MachineID = std::move(r->MachineID), .Found = true};
}

base::Error Local::Write(const PairingRecord& r) const {
  auto data = TRY(EncodePairingRecord(r));
  base::Error err = base::fs::WriteFileAtomic(
      Path(), data, {.TempPrefix = std::string(PairingTempPrefix), .Mode = 0600, .Sync = true});
  if (err) return WrapBare(err, WriteRecordText);
  return {};
}

base::Error Local::Clear() const {
  if (::unlink(Path().c_str()) != 0 && errno != ENOENT) {
    return WrapBare(base::LastErrno(), RemoveRecordText);
  }
  return {};
}

base::Result<std::string> Local::Archive(const std::string& dir) const {
  if (base::Error err = base::fs::MkdirAll(dir, 0700)) return WrapBare(err, ArchiveRecordText);
  std::string target = dir + "/pairing-" + archiveStamp(clock_->Now()) + ".json";
  if (::rename(Path().c_str(), target.c_str()) != 0) return WrapBare(base::LastErrno(), ArchiveRecordText);
  return target;
}

base::Error CheckBaseURL(std::string_view raw) {
  // The host as libcurl will connect to it, so a plain address cannot pass
  // for loopback ("http://127.0.0.1.example").
  auto u = base::urlcheck::ReadURL(raw);
  if (!u || u->HasUserInfo) return ErrURLNotUsable;
  if (u->Scheme == "https") return {};
  if (u->Scheme == "http" && base::urlcheck::IsLoopbackHost(u->Host)) return {};
  return ErrURLNotHTTPS;
}

base::Result<Profile> NewProfile(std::string_view server, std::string_view userID) {
  if (userID.empty() || userID.size() > 256 || userID.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return ErrInvalidAccount;
  }
  if (CheckBaseURL(server)) return ErrInvalidAccount;
  auto u = boost::urls::parse_uri(server);
  if (!u) return ErrInvalidAccount;
  if (u->has_query() || u->has_fragment()) return ErrNotOrigin;
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return ErrNotOrigin;

  // Scheme, host and port as requests will read them.
  auto parts = base::urlcheck::ReadURL(server);
  if (!parts) return ErrInvalidAccount;
  std::string scheme = parts->Scheme;
  std::string host = base::ToLowerASCII(parts->Host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = parts->Port;
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // A port written as "host:" is no port at all.
  std::string origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);

  base::crypto::Sha256Hasher h;
  h.Update(origin);
  h.Update(std::string_view("\0", 1));
  h.Update(userID);
  auto digest = h.Final();
  return Profile{.ID = base::HexEncode(digest), .Server = origin, .UserID = std::string(userID)};
}

std::string Profile::Directory(std::string_view root) const { return std::string(root) + "/accounts/" + ID; }

base::json::Value ProfileJSON(const Profile& p) {
  base::json::Value v = base::json::Value::object();
  v["id"] = p.ID;
  v["server"] = p.Server;
  v["user_id"] = p.UserID;
  return v;
}

base::Error DecodeJSON(const base::json::Value& v, Profile& p) {
  base::json::Fields f(v);
  f.Get("id", p.ID).Get("server", p.Server).Get("user_id", p.UserID);
  return f.Err();
}

}  // namespace ostrel::identity
