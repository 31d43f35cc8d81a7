// The JSON names without the JSON library: for headers that only declare
// functions taking or returning a json::Value (nlohmann's full header is
// about 25,000 lines; this one pulls its few-line forward declarations).
// A .cc file that builds, reads or encodes values includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base::json {

using Value = nlohmann::ordered_json;
class RawValue;

}  // namespace base::json
