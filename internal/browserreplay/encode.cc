#include "internal/browserreplay/encode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>
#include <spng.h>
#include <turbojpeg.h>

// Frames come from a browser the agent drives: outside input. They are
// decoded only by well-kept, fuzzed decoders (libjpeg-turbo, libspng,
// giflib), each after its header has been read and the pixel limit checked.

namespace ostrel::browserreplay {

namespace {

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};
struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// Decoded pixels, RGB row by row.
struct Pixels {
  std::vector<unsigned char> RGB;
  int Width = 0;
  int Height = 0;
};

base::Error checkSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w * h > MaxSourcePixels) return ErrImageTooLarge;
  return {};
}

bool isPNG(std::string_view b) { return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }
bool isJPEG(std::string_view b) { return b.size() >= 3 && b.starts_with("\xFF\xD8\xFF"); }
bool isGIF(std::string_view b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); }

// The stored frame: the nearest source pixel for every target pixel, filled
// row by row as source rows arrive (in order), so that a decoder can hand
// over each row as it finishes it and no whole source image is kept.
class Sampler {
 public:
  Sampler(int sw, int sh, Size t) : sh_(sh), t_(t), xoff_(static_cast<size_t>(t.Width)) {
    for (int x = 0; x < t.Width; ++x) xoff_[static_cast<size_t>(x)] = static_cast<size_t>(int64_t{sw} * x / t.Width) * 3;
    dst_.resize(static_cast<size_t>(t.Width) * t.Height * 3);
  }
  // True when target rows still sample source row sy.
  bool Wants(int64_t sy) const { return next_ < t_.Height && sourceRow(next_) == sy; }
  // Source row sy, 3 bytes per pixel.
  void Row(int64_t sy, const unsigned char* row) {
    for (; Wants(sy); ++next_) {
      unsigned char* out = dst_.data() + static_cast<size_t>(next_) * t_.Width * 3;
      for (size_t off : xoff_) {
        const unsigned char* p = row + off;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        out += 3;
      }
    }
  }
  bool Done() const { return next_ == t_.Height; }
  std::vector<unsigned char>& Out() { return dst_; }

 private:
  int64_t sourceRow(int y) const { return int64_t{sh_} * y / t_.Height; }
  int sh_;
  Size t_;
  std::vector<size_t> xoff_;  // byte offset of the source pixel for every target column
  std::vector<unsigned char> dst_;
  int next_ = 0;  // the first target row not yet filled
};

using PngCtx = std::unique_ptr<spng_ctx, SpngFree>;

// A decoder on the PNG's bytes, its header read and the pixel limit checked.
base::Result<PngCtx> openPNG(std::string_view b, spng_ihdr& ihdr) {
  PngCtx ctx(spng_ctx_new(0));
  if (!ctx) return base::New("image: png decoder unavailable");
  // No side beyond the pixel limit is even read; ancillary chunks are
  // bounded so that metadata cannot take much memory either.
  spng_set_image_limits(ctx.get(), MaxSourcePixels, MaxSourcePixels);
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  if (spng_set_png_buffer(ctx.get(), b.data(), b.size()) != 0) return ErrNotImage;
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return ErrNotImage;
  TRY(checkSize(ihdr.width, ihdr.height));
  size_t len = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &len) != 0) return ErrNotImage;
  if (len != static_cast<size_t>(ihdr.width) * ihdr.height * 3) return ErrNotImage;
  return ctx;
}

// A whole PNG (an interlaced one arrives in passes, not in row order).
base::Result<Pixels> decodePNG(spng_ctx* ctx, const spng_ihdr& ihdr) {
  Pixels p{.RGB = {}, .Width = static_cast<int>(ihdr.width), .Height = static_cast<int>(ihdr.height)};
  p.RGB.resize(static_cast<size_t>(p.Width) * p.Height * 3);
  if (spng_decode_image(ctx, p.RGB.data(), p.RGB.size(), SPNG_FMT_RGB8, 0) != 0) return ErrNotImage;
  return p;
}

// A non-interlaced PNG straight into the stored size: decoded one row at a
// time into one row buffer, each row sampled as it comes.
base::Error fitPNG(spng_ctx* ctx, const spng_ihdr& ihdr, Sampler& s) {
  std::vector<unsigned char> row(static_cast<size_t>(ihdr.width) * 3);
  if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE) != 0) return ErrNotImage;
  for (int64_t y = 0; y < ihdr.height; ++y) {
    const int rc = spng_decode_row(ctx, row.data(), row.size());
    // The last row is answered with "end of image".
    if (rc != 0 && !(rc == SPNG_EOI && y == ihdr.height - 1)) return ErrNotImage;
    if (s.Wants(y)) s.Row(y, row.data());
  }
  return {};
}

base::Result<Pixels> decodeJPEG(std::string_view b) {
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return base::New("image: jpeg decoder unavailable");
  const auto* data = reinterpret_cast<const unsigned char*>(b.data());
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj.get(), data, b.size(), &w, &h, &sub, &cs) != 0) return ErrNotImage;
  TRY(checkSize(w, h));
  Pixels p{.RGB = std::vector<unsigned char>(static_cast<size_t>(w) * h * 3), .Width = w, .Height = h};
  // A warning (a truncated scan, say) still leaves a whole image; an error
  // does not. A progressive image with an absurd number of scans is refused.
  if (tjDecompress2(tj.get(), data, b.size(), p.RGB.data(), w, w * 3, h, TJPF_RGB, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return ErrNotImage;
  }
  return p;
}

struct GifInput {
  std::string_view data;
  size_t pos = 0;
};

int gifRead(GifFileType* g, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(g->UserData);
  if (n <= 0) return 0;
  const size_t k = std::min(static_cast<size_t>(n), in->data.size() - in->pos);
  std::memcpy(out, in->data.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

// The first image of a GIF on its logical screen; what the image leaves
// uncovered is the background colour.
// Kept whole: the record loop carries the transparency of the graphics extension to the image that follows.
base::Result<Pixels> decodeGIF(std::string_view b) {
  GifInput in{.data = b};
  int err = 0;
  std::unique_ptr<GifFileType, GifClose> g(DGifOpen(&in, gifRead, &err));
  if (!g) return ErrNotImage;
  TRY(checkSize(g->SWidth, g->SHeight));
  Pixels p{.RGB = {}, .Width = g->SWidth, .Height = g->SHeight};
  p.RGB.assign(static_cast<size_t>(p.Width) * p.Height * 3, 0);
  const ColorMapObject* screenMap = g->SColorMap;
  if (screenMap && g->SBackGroundColor < screenMap->ColorCount) {
    const GifColorType bg = screenMap->Colors[g->SBackGroundColor];
    for (size_t i = 0; i < p.RGB.size(); i += 3) {
      p.RGB[i] = bg.Red;
      p.RGB[i + 1] = bg.Green;
      p.RGB[i + 2] = bg.Blue;
    }
  }
  int transparent = -1;
  for (;;) {
    GifRecordType rec{};
    if (DGifGetRecordType(g.get(), &rec) != GIF_OK) return ErrNotImage;
    if (rec == TERMINATE_RECORD_TYPE) return ErrNotImage;  // no image at all
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) != GIF_OK) return ErrNotImage;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) != GIF_OK) return ErrNotImage;
      }
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) != GIF_OK) return ErrNotImage;
    const GifImageDesc& d = g->Image;
    if (d.Width <= 0 || d.Height <= 0 || static_cast<int64_t>(d.Width) * d.Height > MaxSourcePixels) {
      return ErrNotImage;
    }
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : screenMap;
    if (!map) return ErrNotImage;
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Interlaced rows arrive in four passes.
    static constexpr int passStart[] = {0, 4, 2, 1}, passStep[] = {8, 8, 4, 2};
    std::vector<int> rows;
    rows.reserve(static_cast<size_t>(d.Height));
    if (d.Interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (int y = passStart[pass]; y < d.Height; y += passStep[pass]) rows.push_back(y);
    } else {
      for (int y = 0; y < d.Height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      if (DGifGetLine(g.get(), line.data(), d.Width) != GIF_OK) return ErrNotImage;
      const int64_t sy = static_cast<int64_t>(d.Top) + y;
      if (sy < 0 || sy >= p.Height) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int64_t sx = static_cast<int64_t>(d.Left) + x;
        const int idx = line[static_cast<size_t>(x)];
        if (sx < 0 || sx >= p.Width || idx == transparent || idx >= map->ColorCount) continue;
        unsigned char* o = &p.RGB[(static_cast<size_t>(sy) * p.Width + sx) * 3];
        o[0] = map->Colors[idx].Red;
        o[1] = map->Colors[idx].Green;
        o[2] = map->Colors[idx].Blue;
      }
    }
    return p;
  }
}

// Every row of a whole decoded image into the sampler.
void sampleAll(const Pixels& p, Sampler& s) {
  const size_t pitch = static_cast<size_t>(p.Width) * 3;
  for (int64_t y = 0; y < p.Height && !s.Done(); ++y) {
    if (s.Wants(y)) s.Row(y, p.RGB.data() + static_cast<size_t>(y) * pitch);
  }
}

struct Fitted {
  std::vector<unsigned char> RGB;
  Size At;
};

// Decodes the image and samples it into its stored size.
base::Result<Fitted> decodeFitted(std::string_view b) {
  if (isPNG(b)) {
    spng_ihdr ihdr{};
    PngCtx ctx = TRY(openPNG(b, ihdr));
    const int sw = static_cast<int>(ihdr.width), sh = static_cast<int>(ihdr.height);
    const Size t = FitSize(sw, sh);
    Sampler s(sw, sh, t);
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
      TRY(fitPNG(ctx.get(), ihdr, s));
    } else {
      sampleAll(TRY(decodePNG(ctx.get(), ihdr)), s);
    }
    if (!s.Done()) return ErrNotImage;
    return Fitted{.RGB = std::move(s.Out()), .At = t};
  }
  Pixels p;
  if (isJPEG(b)) {
    p = TRY(decodeJPEG(b));
  } else if (isGIF(b)) {
    p = TRY(decodeGIF(b));
  } else {
    return ErrNotImage;
  }
  const Size t = FitSize(p.Width, p.Height);
  Sampler s(p.Width, p.Height, t);
  sampleAll(p, s);
  return Fitted{.RGB = std::move(s.Out()), .At = t};
}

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
  Fitted f = TRY(decodeFitted(image));
  const Size t = f.At;
  std::vector<unsigned char>& dst = f.RGB;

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
