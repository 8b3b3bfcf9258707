// Re-encoding only the changed rows must give, byte for byte, the JPEG a whole
// encode of the same picture gives, whatever changed and wherever.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "platform/jpeg_util.hpp"
#include "platform/process.hpp"
#include "platform/row_encoder.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace pontis::platform::detail {
namespace {

using testing::decodeJpeg;

// A B,G,R,x picture with smooth areas and noise, so every MCU row has real content.
struct Picture {
  int w, h, stride;
  std::vector<uint8_t> px;
  Picture(int w, int h, uint32_t seed) : w(w), h(h), stride(w * 4 + 12), px(size_t(stride) * h) {
    std::mt19937 rng(seed);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        uint8_t* p = at(x, y);
        const bool noisy = ((x / 40) + (y / 24)) % 3 == 0;
        p[0] = uint8_t(noisy ? rng() : x * 3 + y);
        p[1] = uint8_t(noisy ? rng() : y * 2);
        p[2] = uint8_t(noisy ? rng() : x ^ y);
        p[3] = uint8_t(rng());  // the unused byte must not matter
      }
    }
  }
  uint8_t* at(int x, int y) { return px.data() + size_t(y) * stride + size_t(x) * 4; }
  // Repaints a rectangle with a colour and answers its rows.
  OsRows paint(std::mt19937& rng, int x0, int y0, int x1, int y1) {
    const uint32_t c = rng();
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) std::memcpy(at(x, y), &c, 4);
    }
    return {y0, y1};
  }
};

struct Setup {
  const char* name;
  int w, h, maxWidth;
  bool fast;
};

const Setup kSetups[] = {
    {"1080p to 1280 Catmull-Rom", 1920, 1080, 1280, false},
    {"1080p to 1280 bilinear", 1920, 1080, 1280, true},
    {"full size, height not a multiple of 16", 640, 357, 0, false},
    {"odd sizes to 201", 333, 250, 201, false},
    {"tiny", 7, 5, 0, false},
};

std::string wholeEncode(const Picture& p, int maxWidth, bool fast, int quality) {
  RowEncoder fresh;
  RowEncoder::Times t;
  std::string out;
  EXPECT_TRUE(fresh.encodeAll(p.px.data(), p.w, p.h, p.stride, maxWidth, fast, quality, out, t));
  return out;
}

// Each step changes the picture and reports only the rows it touched.
using Step = std::function<std::vector<OsRows>(Picture&, std::mt19937&)>;

std::vector<std::pair<std::string, Step>> steps(const Setup& s) {
  std::vector<std::pair<std::string, Step>> out;
  auto band = [](int top, int bottom, int left, int right) {
    return [=](Picture& p, std::mt19937& rng) {
      const int t = std::clamp(top, 0, p.h - 1), b = std::clamp(bottom, t + 1, p.h);
      return std::vector<OsRows>{p.paint(rng, std::clamp(left, 0, p.w - 1), t, std::clamp(right, 1, p.w), b)};
    };
  };
  out.emplace_back("top row", band(0, 1, 0, 5));
  out.emplace_back("bottom row", band(s.h - 1, s.h, s.w - 3, s.w));
  out.emplace_back("right column", band(0, s.h, s.w - 1, s.w));
  // Single rows around MCU-row and tap-window boundaries, in source rows.
  for (int y : {15, 16, 17, 31, 32, 47, 48, 49, 50, 51, 95, 96}) {
    out.emplace_back("row " + std::to_string(y), band(y, y + 1, 3, 60));
  }
  out.emplace_back("stripe across two MCU rows", band(14, 18, 0, s.w));
  out.emplace_back("stripe of exactly one MCU row", band(32, 48, 0, s.w));
  for (int i = 0; i < 25; i++) {
    out.emplace_back("random " + std::to_string(i), [](Picture& p, std::mt19937& rng) {
      std::vector<OsRows> rows;
      const int n = int(rng() % 4) + 1;
      for (int k = 0; k < n; k++) {
        const int x0 = int(rng() % p.w), y0 = int(rng() % p.h);
        const int x1 = std::min(p.w, x0 + 1 + int(rng() % 200)), y1 = std::min(p.h, y0 + 1 + int(rng() % 90));
        rows.push_back(p.paint(rng, x0, y0, x1, y1));
      }
      return rows;
    });
  }
  out.emplace_back("nothing", [](Picture&, std::mt19937&) { return std::vector<OsRows>{}; });
  out.emplace_back("everything", band(0, s.h, 0, s.w));
  return out;
}

TEST(RowEncoder, ChangedRowsGiveTheWholeEncodeByteForByte) {
  for (const auto& s : kSetups) {
    SCOPED_TRACE(s.name);
    Picture pic(s.w, s.h, 7);
    std::mt19937 rng(11);
    RowEncoder enc;
    RowEncoder::Times t;
    std::string out;
    ASSERT_TRUE(enc.encodeAll(pic.px.data(), pic.w, pic.h, pic.stride, s.maxWidth, s.fast, 75, out, t));
    ASSERT_EQ(out, wholeEncode(pic, s.maxWidth, s.fast, 75));
    bool someFewer = false;
    for (auto& [what, step] : steps(s)) {
      SCOPED_TRACE(what);
      const auto rows = step(pic, rng);
      ASSERT_TRUE(enc.encodeChanged(pic.px.data(), pic.w, pic.h, pic.stride, s.maxWidth, s.fast, 75, rows, out, t));
      const std::string want = wholeEncode(pic, s.maxWidth, s.fast, 75);
      ASSERT_EQ(out.size(), want.size());
      ASSERT_TRUE(out == want);
      someFewer = someFewer || enc.lastEncodedRows() < enc.mcuRowCount();
    }
    if (enc.mcuRowCount() > 2) {
      EXPECT_TRUE(someFewer) << "every step encoded the whole frame";
    }
    // And it is a JPEG a standard decoder reads, of the scaled size.
    const auto d = decodeJpeg(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, s.maxWidth > 0 ? s.maxWidth : s.w);
  }
}

// The comparison above has teeth: a change left out of the list is not in the frame.
TEST(RowEncoder, UnreportedChangeStaysOutOfTheFrame) {
  Picture pic(640, 360, 3);
  std::mt19937 rng(5);
  RowEncoder enc;
  RowEncoder::Times t;
  std::string out;
  ASSERT_TRUE(enc.encodeAll(pic.px.data(), pic.w, pic.h, pic.stride, 320, false, 70, out, t));
  const std::string before = out;
  pic.paint(rng, 100, 200, 300, 240);
  const std::vector<OsRows> elsewhere{{0, 10}};
  ASSERT_TRUE(enc.encodeChanged(pic.px.data(), pic.w, pic.h, pic.stride, 320, false, 70, elsewhere, out, t));
  EXPECT_EQ(out, before);
  EXPECT_NE(out, wholeEncode(pic, 320, false, 70));
}

// Other settings or another size than the previous frame's: a whole encode.
TEST(RowEncoder, NewSettingsEncodeTheWholeFrame) {
  Picture pic(800, 600, 9);
  RowEncoder enc;
  RowEncoder::Times t;
  std::string out;
  ASSERT_TRUE(enc.encodeAll(pic.px.data(), pic.w, pic.h, pic.stride, 400, false, 70, out, t));
  struct Case {
    const char* what;
    int w, h, maxWidth;
    bool fast;
    int quality;
  } cases[] = {
      {"quality", 800, 600, 400, false, 50},    {"width", 800, 600, 500, false, 50},
      {"kernel", 800, 600, 500, true, 50},      {"unscaled", 800, 600, 0, true, 50},
      {"smaller frame", 800, 584, 0, true, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<OsRows> none;
    ASSERT_TRUE(enc.encodeChanged(pic.px.data(), c.w, c.h, pic.stride, c.maxWidth, c.fast, c.quality, none, out, t));
    Picture same = pic;
    same.h = c.h;
    EXPECT_TRUE(out == wholeEncode(same, c.maxWidth, c.fast, c.quality));
    EXPECT_EQ(enc.lastEncodedRows(), enc.mcuRowCount());
  }
}

// A frame built from kept and new rows is a baseline JPEG that a decoder other
// than libjpeg's (ffmpeg's own) reads to exactly the picture of a plain JPEG
// of the same frame without restart markers: the markers change no coefficient.
TEST(RowEncoder, AnotherDecoderReadsTheBuiltFrame) {
  PONTIS_REQUIRE(!findProgram("ffmpeg").empty(), "ffmpeg is not installed");
  Picture pic(333, 250, 4);
  std::mt19937 rng(8);
  RowEncoder enc;
  RowEncoder::Times t;
  std::string built, plain;
  ASSERT_TRUE(enc.encodeAll(pic.px.data(), pic.w, pic.h, pic.stride, 200, false, 80, built, t));
  const std::vector<OsRows> rows{pic.paint(rng, 10, 40, 300, 70), pic.paint(rng, 0, 200, 50, 250)};
  ASSERT_TRUE(enc.encodeChanged(pic.px.data(), pic.w, pic.h, pic.stride, 200, false, 80, rows, built, t));
  ASSERT_LT(enc.lastEncodedRows(), enc.mcuRowCount());
  Encoder whole;
  std::chrono::nanoseconds r{}, j{};
  ASSERT_TRUE(whole.encodeFrame(pic.px.data(), pic.w, pic.h, pic.stride, 200, false, 80, plain, r, j));
  ASSERT_NE(built, plain);
  pontis::testing::TempDir dir;
  auto ffmpegDecode = [&](const std::string& jpeg) {
    std::ofstream(dir.file("f.jpg"), std::ios::binary | std::ios::trunc) << jpeg;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir.file("f.jpg") +
                            " -f rawvideo -pix_fmt rgb24 " + dir.file("f.rgb");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir.file("f.rgb"), std::ios::binary);
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}};
  };
  const auto theirs = ffmpegDecode(built);
  EXPECT_EQ(theirs.size(), size_t(200) * scaledHeight(333, 250, 200) * 3);
  EXPECT_TRUE(theirs == ffmpegDecode(plain));
  EXPECT_TRUE(decodeJpeg(built).rgb == decodeJpeg(plain).rgb);
}

// An empty frame or one libjpeg refuses (wider than JPEG allows) is an error,
// and the encoder goes on working afterwards.
TEST(RowEncoder, BadFramesAreErrorsAndTheEncoderGoesOn) {
  RowEncoder enc;
  RowEncoder::Times t;
  std::string out;
  EXPECT_FALSE(enc.encodeAll(nullptr, 10, 10, 40, 0, false, 70, out, t));
  std::vector<uint8_t> wide(size_t(70000) * 4, 200);
  EXPECT_FALSE(enc.encodeAll(wide.data(), 0, 1, 4, 0, false, 70, out, t));
  auto st = enc.encodeAll(wide.data(), 70000, 1, 70000 * 4, 0, false, 70, out, t);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("jpeg: "), std::string::npos) << st.error().message();
  Picture pic(64, 40, 2);
  ASSERT_TRUE(enc.encodeAll(pic.px.data(), pic.w, pic.h, pic.stride, 0, false, 70, out, t));
  EXPECT_TRUE(out == wholeEncode(pic, 0, false, 70));
}

}  // namespace
}  // namespace pontis::platform::detail
