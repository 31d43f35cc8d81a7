#include "internal/browserreplay/encode.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <turbojpeg.h>

// The one place that compiles the decoder; static keeps its symbols private
// to this file, and only the three screenshot formats are built in.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
// The decoder's own side limit must not cut below ours: any side that can be
// part of an accepted image is read.
#define STBI_MAX_DIMENSIONS 40000000
#include <stb/stb_image.h>

namespace ostrel::browserreplay {

static_assert(STBI_MAX_DIMENSIONS == MaxSourcePixels);

namespace {

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};
struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

}  // namespace

Size FitSize(int width, int height) {
  int64_t w = width, h = height;
  if (w > MaxSide) {
    h = h * MaxSide / w;
    w = MaxSide;
  }
  if (h > MaxSide) {
    w = w * MaxSide / h;
    h = MaxSide;
  }
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  return {static_cast<int>(w), static_cast<int>(h)};
}

base::Result<EncodedImage> Encode(std::string_view image) {
  if (image.empty() || image.size() > static_cast<size_t>(INT_MAX)) return ErrNotImage;
  auto* data = reinterpret_cast<const stbi_uc*>(image.data());
  int len = static_cast<int>(image.size());

  int sw = 0, sh = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &sw, &sh, &comp)) return ErrNotImage;
  if (sw <= 0 || sh <= 0 || static_cast<int64_t>(sw) * sh > MaxSourcePixels) return ErrImageTooLarge;

  int dw = 0, dh = 0;
  std::unique_ptr<stbi_uc, StbFree> src(stbi_load_from_memory(data, len, &dw, &dh, &comp, 3));
  if (!src) return ErrNotImage;
  // The header was checked above; a body that claims another size is refused
  // rather than trusted.
  if (dw != sw || dh != sh) return ErrNotImage;

  Size t = FitSize(sw, sh);
  std::vector<unsigned char> dst(static_cast<size_t>(t.Width) * t.Height * 3);
  const size_t srcPitch = static_cast<size_t>(sw) * 3;
  for (int y = 0; y < t.Height; ++y) {
    const int64_t sy = static_cast<int64_t>(sh) * y / t.Height;
    const stbi_uc* row = src.get() + sy * srcPitch;
    unsigned char* out = dst.data() + static_cast<size_t>(y) * t.Width * 3;
    for (int x = 0; x < t.Width; ++x) {
      const int64_t sx = static_cast<int64_t>(sw) * x / t.Width;
      const stbi_uc* p = row + sx * 3;
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out += 3;
    }
  }
  src.reset();

  std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
  if (!tj) return base::New("image: jpeg encoder unavailable");
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), dst.data(), t.Width, t.Width * 3, t.Height, TJPF_RGB, &raw, &size,
                       TJSAMP_420, JPEGQuality, 0);
  std::unique_ptr<unsigned char, TjFree> jpeg(raw);
  if (rc != 0) return base::Errorf("image: jpeg encode failed: {}", tjGetErrorStr2(tj.get()));
  if (size > MaxEncodedBytes) return ErrEncodedTooLarge;
  return EncodedImage{.JPEG = std::string(reinterpret_cast<const char*>(raw), size),
                      .Width = t.Width,
                      .Height = t.Height};
}

}  // namespace ostrel::browserreplay
