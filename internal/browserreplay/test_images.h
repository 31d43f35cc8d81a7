// Images for the tests and the benchmark: PNG written with libpng, JPEG with
// libturbojpeg, and the size a JPEG's header gives.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

namespace ostrel::browserreplay::testimages {

// RGB pixels, row by row.
using PixelFn = std::function<void(int x, int y, uint8_t rgb[3])>;

inline std::vector<uint8_t> Pixels(int w, int h, const PixelFn& fn) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) fn(x, y, &px[(static_cast<size_t>(y) * w + x) * 3]);
  }
  return px;
}

inline std::string PNG(int w, int h, const std::vector<uint8_t>& px) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), w * 3, nullptr)) {
    throw std::runtime_error(img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), w * 3, nullptr)) {
    throw std::runtime_error(img.message);
  }
  out.resize(size);
  return out;
}

inline std::string PNG(int w, int h, const PixelFn& fn) { return PNG(w, h, Pixels(w, h, fn)); }

// The same pixels as an Adam7-interlaced PNG (libpng's full writing API).
inline std::string InterlacedPNG(int w, int h, const std::vector<uint8_t>& px) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("interlaced png");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(&px[static_cast<size_t>(y) * w * 3]);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A flat grey PNG (compresses to almost nothing).
inline std::string FlatPNG(int w, int h) {
  return PNG(w, h, [](int, int, uint8_t p[3]) { p[0] = p[1] = p[2] = 128; });
}

// Pseudo-random noise: the worst case for JPEG.
inline std::string NoisePNG(int w, int h) {
  uint32_t s = 2463534242u;
  return PNG(w, h, [&](int, int, uint8_t p[3]) {
    for (int i = 0; i < 3; ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      p[i] = static_cast<uint8_t>(s);
    }
  });
}

inline std::string JPEG(int w, int h, const std::vector<uint8_t>& px, int quality = 90) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, px.data(), w, w * 3, h, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("jpeg encode failed");
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  return out;
}

struct JPEGInfo {
  bool ok = false;
  int width = 0;
  int height = 0;
};

inline JPEGInfo ReadJPEGHeader(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                               static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return {rc == 0, w, h};
}

// One RGB pixel of a decoded JPEG.
inline std::vector<uint8_t> DecodeJPEG(const std::string& jpeg, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  tjhandle tj = tjInitDecompress();
  int rc = tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                         static_cast<unsigned long>(jpeg.size()), px.data(), w, w * 3, h, TJPF_RGB, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("jpeg decode failed");
  return px;
}

// A 1x1 GIF.
inline std::string TinyGIF() {
  static const unsigned char gif[] = {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                      0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, ',',  0x00, 0x00, 0x00, 0x00,
                                      0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 'D',  0x01, 0x00, ';'};
  return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

// Only a PNG signature and an IHDR chunk claiming w x h: what the header
// check sees, with no pixels behind it.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  be32(13);
  s += "IHDR";
  be32(w);
  be32(h);
  s += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17)));
  return s;
}

// A 64x64 GIF: a red background with an interlaced 32x32 image at (16, 16)
// whose upper half is blue and lower half green.
inline std::string InterlacedGIF() {
  std::string out;
  auto write = [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return n;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&out, write, &err);
  if (!g) throw std::runtime_error("gif open failed");
  GifColorType colors[4] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(g, true);
  bool ok = EGifPutScreenDesc(g, 64, 64, 2, 0, map) == GIF_OK && EGifPutImageDesc(g, 16, 16, 32, 32, true, nullptr) == GIF_OK;
  GifPixelType row[32];
  for (int pass = 0; ok && pass < 4; ++pass) {
    static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int y = start[pass]; ok && y < 32; y += step[pass]) {
      for (auto& px : row) px = y < 16 ? 1 : 2;
      ok = EGifPutLine(g, row, 32) == GIF_OK;
    }
  }
  GifFreeMapObject(map);
  if (EGifCloseFile(g, &err) != GIF_OK || !ok) throw std::runtime_error("gif write failed");
  return out;
}

// A JPEG whose first Huffman table claims more than 256 codes (sixteen
// counts of 17), with all 272 symbols present: a decoder that trusts the
// counts writes past its tables.
inline std::string OvercountedHuffmanJPEG() {
  std::vector<uint8_t> px(8 * 8 * 3, 100);
  std::string j = JPEG(8, 8, px);
  const size_t at = j.find("\xFF\xC4");
  if (at == std::string::npos) throw std::runtime_error("no Huffman table");
  const size_t len = (static_cast<uint8_t>(j[at + 2]) << 8) | static_cast<uint8_t>(j[at + 3]);
  std::string dht = "\xFF\xC4";
  const size_t n = 2 + 1 + 16 + 272;
  dht += static_cast<char>(n >> 8);
  dht += static_cast<char>(n & 0xff);
  dht += '\0';  // DC table 0
  dht += std::string(16, '\x11');
  for (int i = 0; i < 272; ++i) dht += static_cast<char>(i % 12);
  return j.substr(0, at) + dht + j.substr(at + 2 + len);
}

// A GIF screen descriptor claiming w x h, with no image behind it.
inline std::string GIFHeaderOnly(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  s += static_cast<char>(w & 0xff);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(h & 0xff);
  s += static_cast<char>(h >> 8);
  s += std::string("\x00\x00\x00", 3);
  return s;
}

}  // namespace ostrel::browserreplay::testimages
