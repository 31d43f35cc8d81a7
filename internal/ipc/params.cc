#include "internal/ipc/params.h"

#include <string>
#include <utility>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "internal/ipc/protocol.h"

namespace ostrel::ipc {

base::Error InvalidParams() {
  return NewError(base::rpc::InvalidParams, "invalid_params", "the parameters are not valid", false);
}

base::Result<std::optional<base::json::Value>> ParamsValue(std::string_view raw) {
  // JSON's own white space only.
  std::string_view text = base::TrimBytes(raw, " \t\n\r");
  if (text.empty() || text == "null") return std::optional<base::json::Value>();
  // Only the first value counts; what follows it is not read.
  auto end = base::json::ScanValue(text);
  if (!end) return InvalidParams();
  auto v = base::json::Parse(text.substr(0, *end), text.size());
  if (!v) return InvalidParams();
  return std::optional<base::json::Value>(std::move(*v));
}

}  // namespace ostrel::ipc
