// An Info.plist as an update's zip carries it: the user supplies the zip, so
// the property list is outside input, in its XML or its binary form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "native/bundle/plist.h"

namespace {

// The reader's bounds hold for whatever it accepts.
size_t countNodes(const bundle::PlistValue& v, int depth) {
  FUZZ_CHECK(depth <= bundle::MaxDepth + 1);
  size_t n = 1;
  for (const auto& item : v.Items) n += countNodes(item, depth + 1);
  for (const auto& m : v.Members) n += countNodes(m.Value, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = bundle::ParsePlist(in)) {
    FUZZ_CHECK(countNodes(*v, 0) <= bundle::MaxNodes);
    if (v->Type == bundle::PlistValue::Kind::Dict) {
      for (const auto& [key, value] : bundle::TopLevelStrings(*v)) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(v->StringAt(key).has_value());
      }
    }
  } else {
    FUZZ_CHECK(base::Is(v.error(), bundle::ErrPlistMalformed));
  }
  if (auto m = bundle::PlistStrings(in)) {
    for (const auto& [key, value] : *m) FUZZ_CHECK(!key.empty());
  } else {
    FUZZ_CHECK(base::Is(m.error(), bundle::ErrXMLSyntax) || base::Is(m.error(), bundle::ErrPlistNotDict));
  }
  return 0;
}
