// The brand records built into the program and the one current brand this
// build was stamped with. Every product name, folder name and identifier the
// program uses outside itself derives from the current brand.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::brand {

// The stamped id of the current brand.
extern const std::string_view ID;

struct TrustedDesktop {
  std::string Identifier;
  std::string Team;
  bool operator==(const TrustedDesktop&) const = default;
};

struct Brand {
  std::string ID;
  std::string ProductName;
  std::string DirName;
  std::string IDPrefix;
  std::vector<TrustedDesktop> TrustedDesktops;

  std::string BundleID() const { return IDPrefix + ".local"; }
  std::string KeychainService() const { return IDPrefix + ".local"; }
  std::string LaunchdLabel() const { return IDPrefix + ".local"; }
  std::string CLIIdentifier() const { return IDPrefix + ".local.cli"; }
  std::string ComputerUseBundleID() const { return IDPrefix + ".computer-use"; }
  std::string ComputerUseApp() const { return DirName + " Computer Use.app"; }
  std::string ComputerUseName() const { return ProductName + " Computer Use"; }
  std::string LocalName() const { return ProductName + " Local"; }

  bool operator==(const Brand&) const = default;
};

// File name ("<id>.json") to its bytes.
using FileSet = std::map<std::string, std::string, std::less<>>;

// The brand files embedded in this program.
const FileSet& Embedded();

// Reads, decodes strictly and checks <id>.json of the embedded set.
base::Result<Brand> Load(std::string_view id);
// The same over another set (tests).
base::Result<Brand> LoadFrom(const FileSet& files, std::string_view id);

// Loads the current brand. A failure prints its text to standard error and
// ends the process with status 1. The program calls it first; the accessors
// below call it on first use.
void Init();

// The current brand's names; other modules read the brand only through these.
std::string ProductName();
std::string DirName();
std::vector<TrustedDesktop> TrustedDesktops();  // a copy the caller may change
std::string BundleID();
std::string KeychainService();
std::string LaunchdLabel();
std::string CLIIdentifier();
std::string ComputerUseBundleID();
std::string ComputerUseApp();
std::string ComputerUseName();
std::string LocalName();

}  // namespace ostrel::brand
