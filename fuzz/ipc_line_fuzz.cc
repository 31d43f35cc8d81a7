// One line from a local peer of the IPC socket: the request check, and the
// answer the server would write for it; and a line from the service as the
// client decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_check.h"
#include "internal/ipc/protocol.h"

namespace json = base::json;
namespace ipc = ostrel::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!ipc::IsBlank(line)) {
    ipc::ParsedLine p = ipc::ParseLine(line);
    // Whatever is answered, the project's own decoder reads it back.
    const json::RawValue id = ipc::UsableID(p.Req.ID) ? p.Req.ID : json::RawValue();
    if (p.Err) {
      const auto* e = base::As<ipc::Error>(p.Err);
      FUZZ_CHECK(e != nullptr);
      FUZZ_CHECK(json::Parse(ipc::EncodeError(id, *e), 1 << 22).has_value());
    } else {
      auto ok = ipc::EncodeResult(id, json::Value(nullptr));
      FUZZ_CHECK(ok.has_value());
      FUZZ_CHECK(json::Parse(*ok, 1 << 22).has_value());
      FUZZ_CHECK(p.Req.Params.empty() || p.Req.Params.Parse(1 << 22).has_value());
    }
  }
  (void)ipc::DecodeIncoming(line);
  return 0;
}
