// Checking an image handed in as a turn's input: checkImage of a 5 MiB PNG
// (its size, signature and header dimensions) against a raw header read of
// the same bytes with the same decoder. The counter us_per_check is the time
// of one check in microseconds.
#include <chrono>
#include <cstdint>
#include <string>

#include <png.h>
#include <spng.h>

#include "bench/compare.h"
#include "qev-executor-sdk/brain/brain_input.h"


namespace {

constexpr int W = 1280;
constexpr int H = 1360;

// Noise does not compress, so the file stays just under 5 MiB.
const std::string& BigPNG() {
  static const std::string png = [] {
    std::string px(static_cast<size_t>(W) * H * 3, '\0');
    uint32_t s = 2463534242u;
    for (auto& c : px) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      c = static_cast<char>(s);
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = W;
    img.height = H;
    img.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return std::string();
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return std::string();
    out.resize(size);
    return out;
  }();
  return png;
}

void perCheck(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  state.counters["us_per_check"] =
      std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(BigPNG().size());
}

void System(benchmark::State& state) {
  const std::string& png = BigPNG();
  if (base::Error err = qevexecutor::checkImage(png, "image/png")) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    base::Error err = qevexecutor::checkImage(png, "image/png");
    benchmark::DoNotOptimize(err);
  }
  perCheck(state, std::chrono::steady_clock::now() - start);
}

void Reference(benchmark::State& state) {
  const std::string& png = BigPNG();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr{};
    int rc = spng_set_png_buffer(ctx, png.data(), png.size());
    if (rc == 0) rc = spng_get_ihdr(ctx, &ihdr);
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(ihdr.width);
  }
  perCheck(state, std::chrono::steady_clock::now() - start);
}

BENCHMARK(System)->Name("system/check_image_5mib_png")->UseRealTime();
BENCHMARK(Reference)->Name("reference/check_image_5mib_png")->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
