#include "internal/browserreplay/encode.h"

#include <gtest/gtest.h>

#include "internal/browserreplay/test_images.h"

namespace ostrel::browserreplay {
namespace {

namespace ti = testimages;

TEST(FitSize, Formula) {
  struct Case {
    int w, h;
    Size want;
  };
  const std::vector<Case> cases = {
      {3000, 1000, {1400, 466}},  // width first
      {1000, 3000, {466, 1400}},  // then height
      {2880, 1800, {1400, 875}},
      {1400, 1400, {1400, 1400}},
      {1401, 1401, {1400, 1400}},
      {100, 50, {100, 50}},       // small images keep their size
      {5000, 2, {1400, 1}},       // 2*1400/5000 = 0, kept at 1
      {2, 5000, {1, 1400}},
      {4000, 3000, {1400, 1050}},
      {3000, 4000, {1050, 1400}},  // 3000 is scaled by the height step only
      {2000, 3000, {933, 1400}},   // 2000 > 1400: 1400x2100, then 933x1400
  };
  for (const auto& c : cases) EXPECT_EQ(FitSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Encode, WidePNGIsFittedAndSampled) {
  // Left third red, the rest blue: the nearest source pixel decides.
  std::string png = ti::PNG(3000, 1000, [](int x, int, uint8_t p[3]) {
    p[0] = x < 1000 ? 255 : 0;
    p[1] = 0;
    p[2] = x < 1000 ? 0 : 255;
  });
  auto enc = Encode(png);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(enc->Width, 1400);
  EXPECT_EQ(enc->Height, 466);
  auto hdr = ti::ReadJPEGHeader(enc->JPEG);
  ASSERT_TRUE(hdr.ok);
  EXPECT_EQ(hdr.width, 1400);
  EXPECT_EQ(hdr.height, 466);
  auto px = ti::DecodeJPEG(enc->JPEG, 1400, 466);
  auto at = [&](int x, int y) { return &px[(static_cast<size_t>(y) * 1400 + x) * 3]; };
  EXPECT_GT(at(100, 200)[0], 200);
  EXPECT_LT(at(100, 200)[2], 60);
  EXPECT_GT(at(1200, 200)[2], 200);
  EXPECT_LT(at(1200, 200)[0], 60);
}

// A PNG in row order is sampled row by row as it is decoded, an interlaced
// one after decoding it whole: both choose the same source pixels.
TEST(Encode, RowByRowAndWholeDecodingSampleAlike) {
  const int w = 1500, h = 2900;  // fitted to 724x1400: both sides sampled
  const auto px = ti::Pixels(w, h, [](int x, int y, uint8_t p[3]) {
    p[0] = static_cast<uint8_t>(x * 7 + y);
    p[1] = static_cast<uint8_t>(y * 3);
    p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
  });
  auto rows = Encode(ti::PNG(w, h, px));
  auto whole = Encode(ti::InterlacedPNG(w, h, px));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(rows->Width, 724);
  EXPECT_EQ(rows->Height, 1400);
  EXPECT_EQ(rows->JPEG, whole->JPEG);
}

TEST(Encode, EveryFormatIsReencoded) {
  auto small = ti::Pixels(64, 48, [](int x, int y, uint8_t p[3]) {
    p[0] = static_cast<uint8_t>(x * 4);
    p[1] = static_cast<uint8_t>(y * 5);
    p[2] = 90;
  });
  struct Case {
    const char* name;
    std::string bytes;
    Size want;
  };
  const std::vector<Case> cases = {
      {"png", ti::PNG(64, 48, small), {64, 48}},
      {"jpeg", ti::JPEG(64, 48, small), {64, 48}},
      {"gif", ti::TinyGIF(), {1, 1}},
  };
  for (const auto& c : cases) {
    auto enc = Encode(c.bytes);
    ASSERT_TRUE(enc) << c.name << ": " << enc.error().message();
    EXPECT_EQ((Size{enc->Width, enc->Height}), c.want) << c.name;
    auto hdr = ti::ReadJPEGHeader(enc->JPEG);
    EXPECT_TRUE(hdr.ok) << c.name;
    EXPECT_NE(enc->JPEG, c.bytes) << c.name;
  }
}

// A small JPEG whose frame header is rewritten to claim w x h.
std::string jpegClaiming(uint16_t w, uint16_t h) {
  std::string j = ti::JPEG(8, 8, std::vector<uint8_t>(8 * 8 * 3, 50));
  const size_t sof = j.find("\xFF\xC0");
  j[sof + 5] = static_cast<char>(h >> 8);
  j[sof + 6] = static_cast<char>(h & 0xff);
  j[sof + 7] = static_cast<char>(w >> 8);
  j[sof + 8] = static_cast<char>(w & 0xff);
  return j;
}

TEST(Encode, GIFImageLandsOnItsScreenInRowOrder) {
  auto enc = Encode(ti::InterlacedGIF());
  ASSERT_TRUE(enc) << enc.error().message();
  ASSERT_EQ((Size{enc->Width, enc->Height}), (Size{64, 64}));
  auto px = ti::DecodeJPEG(enc->JPEG, 64, 64);
  struct Case {
    int x, y;
    int channel;  // the one that must be high
  } cases[] = {{4, 4, 0}, {60, 60, 0}, {8, 40, 0}, {24, 20, 2}, {40, 28, 2}, {24, 36, 1}, {40, 44, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    const uint8_t* p = &px[(static_cast<size_t>(c.y) * 64 + c.x) * 3];
    for (int ch = 0; ch < 3; ++ch) {
      if (ch == c.channel) {
        EXPECT_GT(p[ch], 180);
      } else {
        EXPECT_LT(p[ch], 80);
      }
    }
  }
}

TEST(Encode, RefusesBadInput) {
  std::string png = ti::FlatPNG(200, 100);
  std::string gif = ti::TinyGIF();
  struct Case {
    const char* name;
    std::string bytes;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ErrNotImage},
      {"text", "this is not an image at all", ErrNotImage},
      {"bmp", std::string("BM") + std::string(60, '\0'), ErrNotImage},
      {"truncated png", png.substr(0, png.size() / 2), ErrNotImage},
      {"header only", png.substr(0, 33), ErrNotImage},
      // Refused from the header: no pixels exist behind it.
      {"too many pixels", ti::PNGHeaderOnly(8001, 5000), ErrImageTooLarge},
      {"gif too many pixels", ti::GIFHeaderOnly(65535, 65535), ErrImageTooLarge},
      // A side beyond the pixel limit on its own is not even read.
      {"too wide", ti::PNGHeaderOnly(40'000'001, 1), ErrNotImage},
      // Exactly the limit passes the header check, then fails to decode.
      {"at the limit", ti::PNGHeaderOnly(8000, 5000), ErrNotImage},
      {"jpeg too many pixels", jpegClaiming(8001, 5000), ErrImageTooLarge},
      // Huffman code counts over 256: refused, nothing written out of bounds.
      {"overcounted huffman table", ti::OvercountedHuffmanJPEG(), ErrNotImage},
      {"truncated gif", gif.substr(0, gif.size() - 6), ErrNotImage},
      {"gif without image", ti::GIFHeaderOnly(1, 1) + ";", ErrNotImage},
  };
  for (const auto& c : cases) {
    auto enc = Encode(c.bytes);
    ASSERT_FALSE(enc) << c.name;
    EXPECT_TRUE(base::Is(enc.error(), c.want)) << c.name << ": " << enc.error().message();
  }
  EXPECT_EQ(ErrImageTooLarge.message(), "image too large");
}

TEST(Encode, RefusesOversizedResult) {
  auto enc = Encode(ti::NoisePNG(1400, 1400));
  ASSERT_FALSE(enc);
  EXPECT_TRUE(base::Is(enc.error(), ErrEncodedTooLarge));
  EXPECT_EQ(enc.error().message(), "encoded image too large");
}

}  // namespace
}  // namespace ostrel::browserreplay
