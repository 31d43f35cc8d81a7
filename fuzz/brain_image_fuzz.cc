// A turn's input images are outside input: the signature sniff and the
// header read that bound an image before it goes to the agent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "qev-executor-sdk/brain/brain_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qevexecutor;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string type = sniffImageType(bytes);
  // Also as each other declared type: the header readers must refuse, not
  // misread, bytes of another format.
  for (std::string_view declared : {std::string_view(type), std::string_view("image/png"),
                                    std::string_view("image/jpeg"), std::string_view("image/gif")}) {
    if (declared.empty()) continue;
    base::Error err = checkImage(bytes, declared);
    if (!err) {
      auto got = imageSize(bytes, declared);
      FUZZ_CHECK(got.has_value());
      FUZZ_CHECK(got->first >= 1 && got->first <= kMaxImageSide && got->second >= 1 && got->second <= kMaxImageSide);
    } else {
      FUZZ_CHECK(!err.message().empty());
    }
  }
  return 0;
}
