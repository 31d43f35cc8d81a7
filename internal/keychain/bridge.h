// The platform bridge of the secrets store: the only code that touches the
// keychain. Texts are NUL-terminated UTF-8; results are 32-bit keychain
// statuses (the constants below).
//
// On Linux the keychain is emulated by bridge_linux.cc: one owner-only file
// per service and account in a private folder of its own, kept outside the
// service's data folder so that the items outlive it. The emulation answers
// with the statuses a keychain gives (found, not found, duplicate, locked,
// interaction not allowed), so that the store above runs its real status
// mapping, its retry without an access object and its update after a
// duplicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::keychain {

// Keychain statuses the store and the emulation use.
namespace status {
inline constexpr int32_t Success = 0;
inline constexpr int32_t IO = -36;
inline constexpr int32_t Param = -50;
inline constexpr int32_t Allocate = -108;
inline constexpr int32_t UserCanceled = -128;
inline constexpr int32_t NotAvailable = -25291;
inline constexpr int32_t AuthFailed = -25293;
inline constexpr int32_t NoSuchKeychain = -25294;
inline constexpr int32_t InvalidKeychain = -25295;
inline constexpr int32_t DuplicateItem = -25299;
inline constexpr int32_t ItemNotFound = -25300;
inline constexpr int32_t NoDefaultKeychain = -25307;
inline constexpr int32_t InteractionNotAllowed = -25308;
inline constexpr int32_t InteractionRequired = -25315;
inline constexpr int32_t DataNotAvailable = -25316;
inline constexpr int32_t Decode = -26275;
}  // namespace status

extern "C" {

// Adds the item, or replaces the data of an existing one. When requirement is
// not empty the new item carries an access object trusting only programs
// that satisfy it, described by label; *bound is 1 only then.
int32_t ov_put(const char* service, const char* account, const uint8_t* data, size_t length,
               const char* requirement, const char* label, int* bound);
// As ov_put, but never replaces an existing item (status::DuplicateItem).
int32_t ov_add(const char* service, const char* account, const uint8_t* data, size_t length,
               const char* requirement, const char* label, int* bound);
// On success *out is a new buffer (at least one byte, also for an empty
// value) of *length bytes; the caller wipes and frees it with ov_free.
int32_t ov_get(const char* service, const char* account, uint8_t** out, size_t* length);
int32_t ov_delete(const char* service, const char* account);
// The running program's team and signing identifier, NUL-terminated and
// truncated to the capacities; each empty when the platform gives none.
void ov_identity(char* team, size_t teamCap, char* identifier, size_t identifierCap);
// Allows or forbids user-interaction prompts for every later keychain call of
// the process.
int32_t ov_set_interaction(int allowed);
void ov_free(void* buffer);

}  // extern "C"

// ---- the Linux emulation ----

struct KeychainEmulation {
  // The folder of item files. Empty: DefaultKeychainDir().
  std::string Dir;
  // Emulates a keychain that refuses access objects (it answers an add that
  // carries one with status::Param).
  bool RefuseAccessObjects = false;
};

// $XDG_DATA_HOME/<brand dir>/keychain, or ~/.local/share/<brand dir>/keychain
// when XDG_DATA_HOME is unset or not absolute.
std::string DefaultKeychainDir();

// Sets the emulated keychain of this process (like choosing the user's
// keychain): every later bridge call uses it.
void ConfigureKeychainEmulation(KeychainEmulation e);

// The name of the marker file that locks the emulated keychain: while it
// exists in the folder every item call answers as a locked keychain does
// (status::InteractionNotAllowed once prompts are off, else
// status::AuthFailed, since the emulation has nobody to unlock it).
inline constexpr const char* LockMarker = ".locked";

}  // namespace ostrel::keychain
