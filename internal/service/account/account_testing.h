// Shared parts of the account tests: the test machine token, a file's text
// and a secrets store that always fails.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "internal/keychain/keychain.h"

namespace ostrel::service::testing {

inline constexpr std::string_view TestToken = "mt-0123456789abcdef";

inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A secrets store that answers one fixed error.
class FailingSecrets final : public keychain::Secrets {
 public:
  explicit FailingSecrets(base::Error err) : err_(std::move(err)) {}
  base::Error Delete(const base::Context&, std::string_view) override { return err_; }
  base::Result<keychain::SecretBytes> Get(const base::Context&, std::string_view) override { return err_; }
  base::Error Put(const base::Context&, std::string_view, keychain::ByteView) override { return err_; }
  base::Error Add(const base::Context&, std::string_view, keychain::ByteView) override { return err_; }

 private:
  base::Error err_;
};

}  // namespace ostrel::service::testing
