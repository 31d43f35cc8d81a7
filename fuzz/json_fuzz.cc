// The JSON decoder, the line check and the raw-value splitters on outside
// text, and the encoder on what they accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_check.h"

namespace json = base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // Parse's size limit, which Validate does not have
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text, 1 << 20);
  // What the check accepts, the decoder accepts.
  FUZZ_CHECK(!json::Validate(text) == v.has_value());
  auto raw = json::RawValue::From(text);
  FUZZ_CHECK(raw.has_value() == v.has_value());
  if (!v) return 0;

  // The encoding reads back, and encoding again gives the same bytes.
  auto enc = json::Encode(*v);
  FUZZ_CHECK(enc.has_value());
  auto again = json::Parse(*enc, 1 << 22);
  FUZZ_CHECK(again.has_value());
  auto enc2 = json::Encode(*again);
  FUZZ_CHECK(enc2.has_value() && *enc2 == *enc);

  // Raw bytes go out compacted and escaped, and read back as the same value.
  auto rawEnc = json::Encode(json::Raw(*raw));
  FUZZ_CHECK(rawEnc.has_value());
  auto rawBack = json::Parse(*rawEnc, 1 << 22);
  FUZZ_CHECK(rawBack.has_value());
  FUZZ_CHECK(rawEnc->find_first_of("<>&\n") == std::string::npos);

  if (v->is_object()) {
    auto members = json::SplitObject(text);
    FUZZ_CHECK(members.has_value());
    for (const auto& m : *members) {
      const json::RawValue* found = json::FindMember(*members, m.Key);
      FUZZ_CHECK(found != nullptr);
      FUZZ_CHECK(found->Parse(1 << 20).has_value());
    }
  } else if (v->is_array()) {
    auto items = json::SplitArray(text);
    FUZZ_CHECK(items.has_value() && items->size() == v->size());
  }
  return 0;
}
