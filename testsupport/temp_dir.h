// A temporary folder for one test that removes itself.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The path of a fake program built from testsupport/fakes/<name>.cc.
std::string FakeProgram(const std::string& name);

}  // namespace testsupport
