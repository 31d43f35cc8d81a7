// The service's start-up tables: identifier patterns and small lookups,
// fixed when the program starts and read-only afterwards. Every pattern is
// compiled once, on the first use or by InitTables at start; one that does
// not compile stops the program.
#pragma once

#include <optional>
#include <string_view>

namespace ostrel::service {

enum class Pattern {
  ProjectID,   // "^prj_[A-Za-z0-9_-]{1,150}$"
  EmployeeID,  // "^emp_[A-Za-z0-9_-]{1,150}$"
  SpaceID,     // "^[A-Za-z0-9_-]{1,100}$"
  IntranetID,  // "^[A-Za-z0-9_-]{1,100}$"
  ConfirmID,   // "^cfm_[0-9a-f]{16}$"
  NetSession,  // "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$"
  FolderRef,   // "^lfd_[a-z2-7]{26}$"
};

// Whether the whole text matches the pattern.
bool Matches(Pattern p, std::string_view text);

// Compiles every pattern now.
void InitTables();

// The operating-system word sent when pairing: "macos" for the platform
// value "darwin", else the platform value ("linux").
std::string_view thisOSFor(std::string_view platform);
std::string_view thisOS();

// The helper's permission kind of a permission method's word.
std::optional<std::string_view> helperKind(std::string_view word);

// The screen publisher's timing steps.
bool publisherStep(std::string_view step);

}  // namespace ostrel::service
