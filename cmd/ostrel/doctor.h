// `ostrel doctor`, and the doctor run the service puts into a diagnostics
// bundle.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/json.h"
#include "internal/config/config.h"

namespace ostrel::cmd {

// The doctor for the service of cfg: the checks' environment built at each run,
// without a login-service proxy decision (the service does not ask itself),
// run on the caller's context each time.
std::function<base::json::Value(const base::Context&)> ServiceDoctor(const config::Config& cfg);

}  // namespace ostrel::cmd
