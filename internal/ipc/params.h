// Strict decoding of a method's parameters, as the service's handlers take
// them: empty, blank or null params mean "no parameters"; otherwise only the
// first JSON value counts, decoded with unknown fields refused. Every failure
// is -32602 "the parameters are not valid".
//
//   Params p;
//   TRY(ipc::DecodeParams(params, p));
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ostrel::ipc {

// -32602 "the parameters are not valid", kind invalid_params.
base::Error InvalidParams();

// The first JSON value of the params' text, or nullopt for "no
// parameters"; a syntax error is InvalidParams.
base::Result<std::optional<base::json::Value>> ParamsValue(std::string_view text);

// Leaves out at its defaults for no parameters; else decodes the first value
// into out.
template <class T>
base::Error DecodeParams(const base::json::RawValue& params, T& out) {
  auto v = ParamsValue(params.bytes());
  if (!v) return v.error();
  if (!*v) return {};
  if (base::json::Decode(**v, out)) return InvalidParams();
  return {};
}

}  // namespace ostrel::ipc
