// Keeping secrets and private paths out of logs and error texts.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/obs/log.h"

namespace ostrel::obs {

// Texts that begin with these are secret keys: the common model-provider
// secret-key prefix and this platform's own API-key prefix.
inline constexpr std::string_view ModelKeyPrefix = "sk-";
inline constexpr std::string_view PlatformKeyPrefix = "osk_";

inline constexpr std::string_view PathReplacement = "[path]";
inline constexpr std::string_view SecretReplacement = "[redacted]";

// The kind words, in the order they are tested.
inline constexpr std::string_view KindOther = "other";
inline constexpr std::string_view KindNotExist = "not_exist";
inline constexpr std::string_view KindPermission = "permission";
inline constexpr std::string_view KindTimeout = "timeout";
inline constexpr std::string_view KindBusy = "busy";
inline constexpr std::string_view KindLocked = "locked";
inline constexpr std::string_view KindInvalid = "invalid";
// The disk is full or the user's quota on it is used up (ENOSPC, EDQUOT).
inline constexpr std::string_view KindNoSpace = "no_space";

// Reduces any error to one kind word ("other" for success). Modules use it
// for `err_kind` and inside their own error texts ("read config: permission").
std::string_view ErrKind(const base::Error& err);

// "op: " + ErrKind(err) as a fresh error: the path and system text are not
// kept. A full disk keeps its system error (without its text), so callers
// can still name the disk (DiskFull).
base::Error KindError(std::string_view op, const base::Error& err);
// Whether err comes from a full disk or a used-up quota, anywhere in its chain.
bool DiskFull(const base::Error& err);
// "the disk is full" or "the disk quota is used up" for such an error, else "".
std::string_view DiskFullText(const base::Error& err);

// The text rule of the filter: a folder reference passes; a text holding "/"
// or "\" becomes "[path]"; a secret shape becomes "[redacted]".
std::string RedactString(std::string_view s);
// The same rule without a copy: s itself, or one of the replacement texts.
std::string_view RedactedText(std::string_view s);
// True for an attribute name whose value never reaches a log.
bool DroppedKey(std::string_view key);

// Draws the reference key now; the program calls it at start. Without
// entropy the process stops with "obs: entropy unavailable".
void Init();

// 16 hex digits: the first 8 bytes of HMAC-SHA-256 of text under a key drawn
// once per process. Comparable within one run only.
std::string Ref(std::string_view text);
// 16 hex digits: the first 8 bytes of SHA-256 of text; stable across runs.
std::string JTIHash(std::string_view text);

// The redacting filter in front of next. Enabled answers what next answers.
std::shared_ptr<Handler> NewRedactHandler(std::shared_ptr<Handler> next);

// The attribute rule applied to a record's attributes: dropped names removed,
// texts redacted, groups filtered (empty ones removed), errors as kind words.
std::vector<Attr> RedactAttrs(std::span<const Attr> attrs);

}  // namespace ostrel::obs
