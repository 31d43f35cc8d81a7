// The environment key the runner benchmarks give the fake executor service,
// and the secrets store that hands it to the runner.
#pragma once

#include <string>
#include <string_view>

#include "internal/executor/options.h"

namespace benchsupport {

inline constexpr std::string_view Token = "bench-token";

class FixedSecrets final : public ostrel::executor::Secrets {
 public:
  base::Result<base::crypto::SecretBytes> Get(const base::Context&, std::string_view) override {
    return base::crypto::SecretBytes(std::string(Token));
  }
};

}  // namespace benchsupport
