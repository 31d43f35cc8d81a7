// Browser frames are outside input: header check, decode, scale, encode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/browserreplay/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::browserreplay;
  auto enc = Encode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (enc) {
    FUZZ_CHECK(enc->Width >= 1 && enc->Width <= MaxSide && enc->Height >= 1 && enc->Height <= MaxSide);
    FUZZ_CHECK(!enc->JPEG.empty() && enc->JPEG.size() <= MaxEncodedBytes);
  } else {
    const auto& e = enc.error();
    FUZZ_CHECK(base::Is(e, ErrNotImage) || base::Is(e, ErrImageTooLarge) || base::Is(e, ErrEncodedTooLarge));
  }
  return 0;
}
