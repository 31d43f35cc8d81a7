// Storing a replay frame: a 2880x1800 PNG screenshot fitted into 1400x1400
// and encoded as JPEG (system), against a plain libpng decode plus a
// libturbojpeg encode of the same image at full size (reference).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "bench/compare.h"
#include "internal/browserreplay/encode.h"
#include "internal/browserreplay/test_images.h"

namespace {

namespace br = ostrel::browserreplay;

constexpr int W = 2880;
constexpr int H = 1800;

// Something like a browser window: a toolbar, lines of dark "text" on white,
// and a photo-like gradient block.
const std::string& Screenshot() {
  static const std::string png = [] {
    uint32_t s = 12345;
    auto rnd = [&] {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      return s;
    };
    return br::testimages::PNG(W, H, [&](int x, int y, uint8_t p[3]) {
      if (y < 160) {
        p[0] = 235;
        p[1] = 238;
        p[2] = 242;
      } else if (x > 1700 && x < 2700 && y > 400 && y < 1200) {
        p[0] = static_cast<uint8_t>(x * 7 / 40);
        p[1] = static_cast<uint8_t>(y / 5);
        p[2] = static_cast<uint8_t>((x + y) / 20 + (rnd() & 15));
      } else if ((y / 24) % 2 == 0 && x > 200 && x < 1600 && (rnd() & 3) == 0) {
        p[0] = p[1] = p[2] = 30;
      } else {
        p[0] = p[1] = p[2] = 255;
      }
    });
  }();
  return png;
}

void SystemFitEncode(benchmark::State& state) {
  const std::string& png = Screenshot();
  for (auto _ : state) {
    auto enc = br::Encode(png);
    if (!enc) {
      state.SkipWithError(enc.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(enc->JPEG.data());
  }
}

void ReferenceDecodeEncode(benchmark::State& state) {
  const std::string& png = Screenshot();
  tjhandle tj = tjInitCompress();
  for (auto _ : state) {
    // A fresh buffer per image, as the system path has.
    std::vector<uint8_t> px(static_cast<size_t>(W) * H * 3);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
      state.SkipWithError("png header");
      break;
    }
    img.format = PNG_FORMAT_RGB;
    if (!png_image_finish_read(&img, nullptr, px.data(), W * 3, nullptr)) {
      state.SkipWithError("png decode");
      break;
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, px.data(), W, W * 3, H, TJPF_RGB, &jpeg, &size, TJSAMP_420, br::JPEGQuality, 0) != 0) {
      state.SkipWithError("jpeg encode");
      break;
    }
    benchmark::DoNotOptimize(jpeg);
    tjFree(jpeg);
  }
  tjDestroy(tj);
}

BENCHMARK(SystemFitEncode)->Name("system/fit_encode_2880x1800_png")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReferenceDecodeEncode)
    ->Name("reference/fit_encode_2880x1800_png")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
