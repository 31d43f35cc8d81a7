// Screenshot fitting and JPEG encoding for replay frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::browserreplay {

// Sources beyond this many pixels are refused from their header alone, so a
// hostile image never gets decoded into a huge buffer.
inline constexpr int64_t MaxSourcePixels = 40'000'000;
// Stored frames fit in a square of this side.
inline constexpr int MaxSide = 1400;
inline constexpr int JPEGQuality = 80;
inline constexpr size_t MaxEncodedBytes = 650'000;

inline const base::Error ErrImageTooLarge = base::New("image too large");
inline const base::Error ErrEncodedTooLarge = base::New("encoded image too large");
// The bytes are not a PNG, JPEG or GIF image, or cannot be decoded.
inline const base::Error ErrNotImage = base::New("image cannot be decoded");

struct Size {
  int Width = 0;
  int Height = 0;
  bool operator==(const Size&) const = default;
};

// The size a width x height source is stored at: the width is brought to
// MaxSide first, then the height, each with whole-number division and each
// side kept at least 1.
Size FitSize(int width, int height);

struct EncodedImage {
  std::string JPEG;
  int Width = 0;
  int Height = 0;
};

// Reads the size from the header (PNG, JPEG or GIF), refuses sources over
// MaxSourcePixels before decoding, decodes, samples the nearest neighbour into
// the FitSize target and encodes it as JPEG at JPEGQuality. Every image is
// re-encoded, also one that needs no scaling.
base::Result<EncodedImage> Encode(std::string_view image);

}  // namespace ostrel::browserreplay
