// The frame encoder against independent decoders (TurboJPEG, ffprobe, ffmpeg), its exact
// failure texts, and the arithmetic behind H.264 bitrates and colour conversion.
#include "corvane_capture/encoder.hpp"

#include <turbojpeg.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "capture_test_support.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_capture::encoder {
namespace {

using corvane_capture::testing::Bytes;
using corvane_capture::testing::decode_bgra;
using corvane_capture::testing::mean_colour_error;
using corvane_capture::testing::probe;
using corvane_capture::testing::test_pattern;
using corvane_capture::testing::write_file;

// Format codes as encode_frame takes them. The raw test shows that 0 and codes not listed here,
// such as 1, 6 or 255, return the input bytes unchanged.
constexpr std::uint8_t kRaw = 0, kJpeg = 2, kWebP = 3, kH264 = 4, kWebPClamped = 5;

// Records a failed encode as a non-fatal expectation and hands back a frame with an empty shared
// buffer. Callers can then dereference .data and fail on their own comparisons instead of
// crashing.
EncodedFrame encode_ok(std::uint8_t format, std::uint8_t quality, const Bytes& pixels,
                       std::uint32_t width, std::uint32_t height) {
  auto frame = encode_frame(format, quality, pixels, width, height);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().to_string());
  return frame.ok() ? std::move(frame).value() : EncodedFrame{std::make_shared<const Bytes>()};
}

// A missing key compares as "" so the check fails with a readable diff rather than at() throwing.
void expect_picture(const std::map<std::string, std::string>& stream, const std::string& codec,
                    int width, int height) {
  EXPECT_EQ(stream.count("codec_name") ? stream.at("codec_name") : "", codec);
  EXPECT_EQ(stream.count("width") ? stream.at("width") : "", std::to_string(width));
  EXPECT_EQ(stream.count("height") ? stream.at("height") : "", std::to_string(height));
}

// Decodes with TurboJPEG, independently of ffmpeg, into tightly packed BGRA. The pitch is width *
// 4, and the output buffer is sized from the caller's dimensions, not from the JPEG header.
Bytes tj_decompress(const Bytes& jpeg, int width, int height) {
  tjhandle handle = tjInitDecompress();
  Bytes out(static_cast<std::size_t>(width) * height * 4);
  const int rc = tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, width * 4,
                               height, TJPF_BGRA, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(handle);
  tjDestroy(handle);
  return out;
}

TEST(FrameEncoder, JpegIsABaselineImageCloseToTheSource) {
  const Bytes pixels = test_pattern(1920, 1080);
  const auto before = std::chrono::system_clock::now();
  const EncodedFrame frame = encode_ok(kJpeg, 85, pixels, 1920, 1080);
  const auto after = std::chrono::system_clock::now();
  const Bytes& jpeg = *frame.data;

  EXPECT_EQ(frame.width, 1920u);
  EXPECT_EQ(frame.height, 1080u);
  EXPECT_EQ(frame.format, kJpeg);
  EXPECT_TRUE(frame.keyframe);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // timestamp_ms counts milliseconds since the system clock's epoch, taken between the two
  // readings around the encode.
  EXPECT_GE(frame.timestamp_ms, duration_cast<milliseconds>(before.time_since_epoch()).count());
  EXPECT_LE(frame.timestamp_ms, duration_cast<milliseconds>(after.time_since_epoch()).count());

  // SOI, then a JFIF 1.02 APP0 segment and no further application segment.
  ASSERT_GT(jpeg.size(), 22u);
  // Bytes FF D8 are SOI and FF E0 is APP0, with length 0x0010 = 16. Then come "JFIF", a NUL and
  // version 1.02. APP0 therefore spans bytes 2 to 19, so byte 20 starts the next marker, and byte
  // 21 must not be another APPn (E0 to EF).
  const Bytes header(jpeg.begin(), jpeg.begin() + 13);
  EXPECT_EQ(header, (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2}));
  EXPECT_EQ(jpeg[20], 0xFF);
  EXPECT_FALSE(jpeg[21] >= 0xE0 && jpeg[21] <= 0xEF) << "marker " << int{jpeg[21]};
  // Baseline (SOF0), never progressive.
  const Bytes sof0 = {0xFF, 0xC0};
  // A raw FF C0 cannot occur inside entropy-coded data, where every FF is followed by a stuffed
  // 00, so finding it anywhere means a baseline frame header.
  EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), sof0.begin(), sof0.end()), jpeg.end());

  corvane_test::TempDir dir;
  write_file(dir / "frame.jpg", jpeg);
  expect_picture(probe(dir / "frame.jpg"), "mjpeg", 1920, 1080);

  EXPECT_LT(mean_colour_error(tj_decompress(jpeg, 1920, 1080), pixels), 2.0);
  // ffmpeg's decoder is allowed a slightly larger error than TurboJPEG's.
  EXPECT_LT(mean_colour_error(decode_bgra(dir / "frame.jpg"), pixels), 2.5);
}

// Quality 90 is the switch point: up to 89, ffprobe sees 4:2:0 (yuvj420p); from 90 on, 4:4:4
// (yuvj444p). The j variants are ffmpeg's full-range JPEG formats.
TEST(FrameEncoder, JpegChromaIsSubsampledBelowQuality90) {
  const Bytes pixels = test_pattern(64, 48);
  corvane_test::TempDir dir;
  for (const auto& [quality, pix_fmt] :
       {std::pair{1, "yuvj420p"}, {85, "yuvj420p"}, {89, "yuvj420p"}, {90, "yuvj444p"}, {100, "yuvj444p"}}) {
    write_file(dir / "q.jpg", *encode_ok(kJpeg, static_cast<std::uint8_t>(quality), pixels, 64, 48).data);
    EXPECT_EQ(probe(dir / "q.jpg").at("pix_fmt"), pix_fmt) << "quality " << quality;
  }
}

// Calls encode_jpeg_strips with a tightly packed stride of width * 4, and returns an empty buffer
// on failure after recording it.
Bytes strips_ok(std::uint8_t quality, JpegSubsampling subsampling, const Bytes& pixels, std::uint32_t width,
                std::uint32_t height, unsigned strips) {
  auto jpeg = encode_jpeg_strips(quality, subsampling, pixels.data(), std::size_t{width} * 4, width, height, strips);
  EXPECT_TRUE(jpeg.ok()) << (jpeg.ok() ? "" : jpeg.error().to_string());
  return jpeg.ok() ? std::move(jpeg).value() : Bytes{};
}

// What the markers of a JPEG say: the frame's height, the restart interval (0 without a
// DRI segment) and the restart markers in the entropy-coded data, in order.
struct JpegMarkers {
  // From the SOF0 segment; it stays 0 if the frame is not baseline.
  std::uint32_t height = 0;
  // Counted in MCUs, as in the DRI segment.
  std::uint32_t restart_interval = 0;
  std::vector<int> restarts;  // 0 for RST0 …
  // True only when an EOI marker occupies the last two bytes.
  bool ends_with_eoi = false;
};

// Walks the header segments from offset 2, past SOI. Each segment's big-endian length counts
// itself but not the two marker bytes, hence 2 + length. In SOF0, byte at + 4 is the precision, so
// the height is at + 5 and at + 6; in DRI, the interval follows the length directly. After the SOS
// header it scans the entropy data for FF D0 to D7 and FF D9; stuffed FF 00 matches neither.
JpegMarkers read_markers(const Bytes& jpeg) {
  JpegMarkers markers;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const int marker = jpeg[at + 1];
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xC0) markers.height = (std::uint32_t{jpeg[at + 5]} << 8) | jpeg[at + 6];
    if (marker == 0xDD) markers.restart_interval = (std::uint32_t{jpeg[at + 4]} << 8) | jpeg[at + 5];
    at += 2 + length;
    if (marker == 0xDA) break;
  }
  for (; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] != 0xFF) continue;
    const int next = jpeg[at + 1];
    if (next >= 0xD0 && next <= 0xD7) markers.restarts.push_back(next - 0xD0);
    if (next == 0xD9) markers.ends_with_eoi = at + 2 == jpeg.size();
  }
  return markers;
}

// Accepted by libjpeg's own command-line decoder, without a warning.
void expect_djpeg_reads(const std::filesystem::path& path) {
  // djpeg must both succeed and print nothing to stderr, so a decoder warning such as corrupt data
  // also fails.
  const auto run = corvane_test::run_program({"djpeg", "-outfile", "/dev/null", path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  EXPECT_TRUE(run.error_output.empty()) << run.error_output;
}

struct StripCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  JpegSubsampling subsampling;
  std::uint8_t quality;
  unsigned strips;
  unsigned expected_strips;
  // Examples: 1080p 4:2:0 uses 16x16 MCUs, giving 1920 / 16 = 120 per row and 68 MCU rows (1080 /
  // 16 rounded up). Four strips take ceil(68 / 4) = 17 rows each, so 120 * 17 = 2040. For 100x50
  // there are only 4 MCU rows, so 16 requested strips become 4 of 1 row each (7 * 1). A single
  // effective strip writes no DRI, giving 0.
  std::uint32_t expected_interval;  // MCUs
};

TEST(JpegStrips, DecodeToThePixelsOfTheFrameInOnePiece) {
  using S = JpegSubsampling;
  const StripCase cases[] = {
      {"1080p 4:2:0 in four", 1920, 1080, S::Yuv420, 85, 4, 4, 120 * 17},
      {"height not a multiple of 16", 64, 40, S::Yuv420, 85, 2, 2, 4 * 2},
      {"4:2:2", 1366, 768, S::Yuv422, 85, 3, 3, 86 * 32},
      {"4:4:4, last strip shorter", 1001, 333, S::Yuv444, 95, 4, 4, 126 * 11},
      {"past RST7", 640, 480, S::Yuv444, 92, 10, 10, 80 * 6},
      {"one strip", 1920, 1080, S::Yuv420, 85, 1, 1, 0},
      {"more strips than MCU rows", 100, 50, S::Yuv420, 80, 16, 4, 7},
      {"one MCU row", 20, 9, S::Yuv420, 85, 4, 1, 0},
      {"one pixel", 1, 1, S::Yuv444, 95, 4, 1, 0},
  };
  corvane_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pixels = test_pattern(c.width, c.height);
    const Bytes whole = strips_ok(c.quality, c.subsampling, pixels, c.width, c.height, 1);
    const Bytes joined = strips_ok(c.quality, c.subsampling, pixels, c.width, c.height, c.strips);

    const JpegMarkers markers = read_markers(joined);
    EXPECT_EQ(markers.height, c.height);
    EXPECT_EQ(markers.restart_interval, c.expected_interval);
    std::vector<int> in_turn;
    // One restart marker separates each pair of strips, numbered modulo 8: ten strips give RST0 to
    // RST7, then RST0, RST1.
    for (unsigned i = 1; i < c.expected_strips; ++i) in_turn.push_back(static_cast<int>((i - 1) % 8));
    EXPECT_EQ(markers.restarts, in_turn);
    EXPECT_TRUE(markers.ends_with_eoi);
    if (c.expected_strips == 1) {
      // With one effective strip there are no DRI or RST markers, so the bytes must match a
      // single-strip encode exactly.
      EXPECT_EQ(joined, whole);
    }

    const auto w = static_cast<int>(c.width), h = static_cast<int>(c.height);
    // The joined stream's bytes differ from the whole one by its DRI and RST markers, so equality
    // is checked on the decoded pixels.
    EXPECT_EQ(tj_decompress(joined, w, h), tj_decompress(whole, w, h));
    write_file(dir / "joined.jpg", joined);
    write_file(dir / "whole.jpg", whole);
    expect_djpeg_reads(dir / "joined.jpg");
    expect_picture(probe(dir / "joined.jpg"), "mjpeg", w, h);
    EXPECT_EQ(decode_bgra(dir / "joined.jpg"), decode_bgra(dir / "whole.jpg"));
  }
}

TEST(JpegStrips, RandomFrameSizesRoundTrip) {
  // A fixed seed makes any failing size reproducible from the trace.
  std::mt19937 random(7151);
  const JpegSubsampling kinds[] = {JpegSubsampling::Yuv420, JpegSubsampling::Yuv422, JpegSubsampling::Yuv444};
  for (int round = 0; round < 40; ++round) {
    // Sizes range over 1..400 by 1..300, quality over 60..100 and strips over 2..8. Noise pixels
    // make every block expensive to entropy-code.
    const std::uint32_t width = 1 + random() % 400;
    const std::uint32_t height = 1 + random() % 300;
    const JpegSubsampling subsampling = kinds[random() % 3];
    const auto quality = static_cast<std::uint8_t>(60 + random() % 41);
    const unsigned strips = 2 + random() % 7;
    SCOPED_TRACE(::testing::Message() << width << "x" << height << " subsampling " << int(subsampling) << " quality "
                                    << int{quality} << " strips " << strips);
    Bytes pixels(std::size_t{width} * height * 4);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    const auto w = static_cast<int>(width), h = static_cast<int>(height);
    EXPECT_EQ(tj_decompress(strips_ok(quality, subsampling, pixels, width, height, strips), w, h),
              tj_decompress(strips_ok(quality, subsampling, pixels, width, height, 1), w, h));
  }
}

TEST(JpegStrips, FramesUseTheDefaultStripsAndReadAsBefore) {
  const Bytes pixels = test_pattern(1920, 1080);
  const Bytes frame = *encode_ok(kJpeg, 85, pixels, 1920, 1080).data;
  // encode_frame's JPEG output at quality 85 equals a 4:2:0 strip encode with
  // default_jpeg_strips(), tying the frame path to the strip encoder.
  EXPECT_EQ(frame, strips_ok(85, JpegSubsampling::Yuv420, pixels, 1920, 1080, default_jpeg_strips()));
  // 1080p has 68 MCU rows, more than any default strip count up to 4, so no strips are merged and
  // the markers number strips - 1.
  EXPECT_EQ(read_markers(frame).restarts.size(), default_jpeg_strips() - 1);
  EXPECT_GE(default_jpeg_strips(), 1u);
  EXPECT_LE(default_jpeg_strips(), 4u);
  EXPECT_EQ(jpeg_subsampling(89), JpegSubsampling::Yuv420);
  EXPECT_EQ(jpeg_subsampling(90), JpegSubsampling::Yuv444);
}

TEST(FrameEncoder, WebPIsALossyImageCloseToTheSource) {
  const Bytes pixels = test_pattern(640, 360);
  const EncodedFrame frame = encode_ok(kWebP, 80, pixels, 640, 360);
  const Bytes& webp = *frame.data;
  ASSERT_GT(webp.size(), 16u);
  // Byte 0 starts "RIFF" and bytes 4 to 7 hold the size. Bytes 8 to 15 must be "WEBP" followed
  // directly by the simple lossy "VP8 " chunk, with no extended (VP8X) or alpha chunk in front.
  EXPECT_EQ(std::string(webp.begin(), webp.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(webp.begin() + 8, webp.begin() + 16), "WEBPVP8 ");  // lossy, opaque

  corvane_test::TempDir dir;
  write_file(dir / "frame.webp", webp);
  expect_picture(probe(dir / "frame.webp"), "webp", 640, 360);
  EXPECT_LT(mean_colour_error(decode_bgra(dir / "frame.webp"), pixels), 4.0);
}

// Code 5 clamps quality into 1..100, so 0 encodes as 1 and 200 as 100. The inequality check
// confirms quality changes the output, so the equalities are not vacuous, and the frame keeps code
// 5 rather than 3.
TEST(FrameEncoder, ClampedWebPUsesTheNearestValidQuality) {
  const Bytes pixels = test_pattern(96, 64);
  EXPECT_EQ(*encode_ok(kWebPClamped, 0, pixels, 96, 64).data, *encode_ok(kWebP, 1, pixels, 96, 64).data);
  EXPECT_EQ(*encode_ok(kWebPClamped, 200, pixels, 96, 64).data, *encode_ok(kWebP, 100, pixels, 96, 64).data);
  EXPECT_NE(*encode_ok(kWebP, 1, pixels, 96, 64).data, *encode_ok(kWebP, 100, pixels, 96, 64).data);
  EXPECT_EQ(encode_ok(kWebPClamped, 0, pixels, 96, 64).format, kWebPClamped);
}

TEST(FrameEncoder, ImageFormatsIgnoreBytesPastTheImage) {
  const Bytes pixels = test_pattern(80, 60);
  Bytes longer = pixels;
  longer.insert(longer.end(), 1000, 0x55);
  for (std::uint8_t format : {kJpeg, kWebP, kWebPClamped, kH264}) {
    // 1000 bytes of 0x55 past the image must not change any format's output.
    EXPECT_EQ(*encode_ok(format, 85, longer, 80, 60).data, *encode_ok(format, 85, pixels, 80, 60).data)
        << "format " << int{format};
  }
}

TEST(FrameEncoder, RawKeepsEveryByteAndTheCodeAsGiven) {
  // Nine bytes for a 1x1 image: raw frames do not check the size, and a 0x0 frame with no data is
  // also accepted.
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{6}, std::uint8_t{255}}) {
    const EncodedFrame frame = encode_ok(code, 50, pixels, 1, 1);
    EXPECT_EQ(*frame.data, pixels);
    EXPECT_EQ(frame.format, code);
    EXPECT_TRUE(frame.keyframe);
  }
  EXPECT_TRUE(encode_ok(kRaw, 50, {}, 0, 0).data->empty());
}

// The frame reports the requested 1921x1081, while the stream, as ffprobe sees it, is cropped to
// the even size 1920x1080.
TEST(FrameEncoder, H264IsOneKeyFrameOfTheEvenSize) {
  corvane_test::TempDir dir;
  const Bytes pixels = test_pattern(1921, 1081);
  const EncodedFrame frame = encode_ok(kH264, 85, pixels, 1921, 1081);
  EXPECT_EQ(frame.width, 1921u);
  EXPECT_EQ(frame.height, 1081u);
  EXPECT_EQ(frame.format, kH264);
  const Bytes& stream = *frame.data;
  ASSERT_GT(stream.size(), 4u);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0, 0, 0, 1}));  // Annex B

  write_file(dir / "frame.h264", stream);
  // A bare Annex B stream has no container, so ffprobe and ffmpeg must be told to use the h264
  // demuxer.
  const auto info = probe(dir / "frame.h264", "h264");
  expect_picture(info, "h264", 1920, 1080);
  EXPECT_EQ(info.at("nb_read_frames"), "1");
  EXPECT_EQ(decode_bgra(dir / "frame.h264", "h264").size(), 1920u * 1080 * 4);
}

TEST(FrameEncoder, H264DecodesCloseToTheSource) {
  corvane_test::TempDir dir;
  const Bytes pixels = test_pattern(320, 240);
  write_file(dir / "small.h264", *encode_ok(kH264, 100, pixels, 320, 240).data);
  EXPECT_LT(mean_colour_error(decode_bgra(dir / "small.h264", "h264"), pixels), 12.0);
}

struct FailureCase {
  const char* name;
  std::uint8_t format;
  std::uint8_t quality;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t length;
  std::string text;  // exact, or a prefix when it ends with ": "
};

TEST(FrameEncoder, FailuresAreCaptureErrorsWithTheirTexts) {
  // 1920 * 1080 * 4 = 8,294,400 bytes.
  constexpr std::size_t k1080 = 1920 * 1080 * 4;
  // Two wordings exist: "frame data" for JPEG and plain WebP, "BGRA data" for clamped WebP and
  // H.264. For H.264 at 3x2, the even width is 2, so the need is one full 12-byte row plus 2 * 4
  // bytes of the last row, which is 20. Width 1 rounds down to an even 0 and fails inside the
  // encoder.
  const FailureCase cases[] = {
      {"jpeg one byte short", kJpeg, 85, 1920, 1080, k1080 - 1,
       "Insufficient frame data: expected 8294400, got 8294399"},
      {"webp one byte short", kWebP, 85, 1920, 1080, k1080 - 1,
       "Insufficient frame data: expected 8294400, got 8294399"},
      {"clamped webp one byte short", kWebPClamped, 85, 1920, 1080, k1080 - 1,
       "Insufficient BGRA data: expected 8294400, got 8294399"},
      {"h264 one byte short", kH264, 85, 1920, 1080, k1080 - 1,
       "Insufficient BGRA data: expected 8294400, got 8294399"},
      {"h264 odd width misses the last row's stride", kH264, 85, 3, 2, 16,
       "Insufficient BGRA data: expected 20, got 16"},
      {"h264 width 0", kH264, 85, 0, 1080, 0, "Invalid frame dimensions for H.264"},
      {"h264 height 0", kH264, 85, 16, 0, 0, "Invalid frame dimensions for H.264"},
      {"h264 width 1 is even 0", kH264, 85, 1, 2, 8, "H.264 encode failed: "},
      {"h264 beyond 3840x2160", kH264, 85, 3842, 2160, 3842u * 2160 * 4,
       "H.264 encode failed: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"},
      {"h264 beyond 2160x3840", kH264, 85, 2162, 3840, 2162u * 3840 * 4,
       "H.264 encode failed: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"},
      {"jpeg width 0", kJpeg, 85, 0, 10, 0, "JPEG encoding failed: "},
      {"jpeg beyond its 16-bit sides", kJpeg, 85, 70000, 1, 280000, "JPEG encoding failed: "},
      {"webp beyond its sides", kWebP, 85, 20000, 1, 80000,
       "WebP encoding failed: invalid picture dimensions"},
      {"webp quality above 100", kWebP, 101, 8, 8, 256, "WebP encoding failed: invalid configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pixels(c.length, 0x80);
    auto result = encode_frame(c.format, c.quality, pixels, c.width, c.height);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), corvane_core::CoreError::Kind::Capture);
    const std::string text(result.error().text());
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // to_string() is the text with "Capture error: " in front.
    EXPECT_EQ(result.error().to_string(), "Capture error: " + text);
  }
}

TEST(FrameEncoder, H264BitrateFollowsQualityAndAreaWithinItsBounds) {
  struct Case {
    std::uint8_t quality;
    std::uint32_t width, height, bitrate;
  };
  // At 1080p every quality falls to the 250,000 floor. Quality 0 gives the same as 1 and 200 the
  // same as 100, and 3841x2161 rates like 3840x2160, so the size is taken at its even value.
  // 20,000,000 is the ceiling.
  const Case cases[] = {
      {1, 1920, 1080, 250'000},   {85, 1920, 1080, 250'000},  {100, 1920, 1080, 250'000},
      {100, 3840, 2160, 995'328}, {85, 3840, 2160, 792'780},  {1, 3840, 2160, 250'000},
      {0, 3840, 2160, 250'000},   {200, 3840, 2160, 995'328}, {100, 3841, 2161, 995'328},
      // The area saturates at 2^32 - 1 and the rate at its ceiling.
      {100, 65535, 65535, 20'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h264_target_bitrate(c.quality, c.width, c.height), c.bitrate)
        << int{c.quality} << " " << c.width << "x" << c.height;
  }
  // An encoder built for odd sides works on the even size, and its rate matches
  // h264_target_bitrate for that size.
  auto encoder = new_h264_encoder(85, 3841, 2161);
  ASSERT_TRUE(encoder.ok());
  EXPECT_EQ(encoder->even_width(), 3840u);
  EXPECT_EQ(encoder->even_height(), 2160u);
  EXPECT_EQ(encoder->target_bitrate(), 792'780u);
}

TEST(FrameEncoder, I420UsesTheLimitedRangeBt601Matrix) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Limited-range BT.601: luma spans 16 to 235 and neutral chroma is 128, as black, white and grey
  // show.
  const Case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},     {"white", 255, 255, 255, 235, 128, 128},
      {"red", 0, 0, 255, 81, 90, 239},      {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 255, 0, 0, 40, 239, 110},    {"grey", 128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    const Bytes block = {c.b, c.g, c.r, 255, c.b, c.g, c.r, 255, c.b, c.g, c.r, 255, c.b, c.g, c.r, 255};
    // A 2x2 block at stride 8 (two pixels per row) gives four luma bytes, then one U and one V.
    EXPECT_EQ(bgra_to_i420(block, 8, 2, 2), (Bytes{c.y, c.y, c.y, c.y, c.u, c.v})) << c.name;
  }

  // Chroma comes from the block's mean; rows are read at the given stride (the odd
  // third column and the filler after it are left out).
  const Bytes image = {
      255, 0, 0, 255, 0, 0, 255, 255, 9, 9, 9, 9,  //
      0, 0, 0, 255, 255, 255, 255, 255, 9, 9, 9, 9,
  };
  // Stride 12 holds three pixels per row, but only the first two are read. Their luma is blue 40,
  // red 81, black 16 and white 235.
  const Bytes i420 = bgra_to_i420(image, 12, 2, 2);
  ASSERT_EQ(i420.size(), 6u);
  EXPECT_EQ((Bytes(i420.begin(), i420.begin() + 4)), (Bytes{40, 81, 16, 235}));
  // Mean colour (127.5, 63.75, 127.5) in RGB order.
  EXPECT_EQ(i420[4], 146);
  EXPECT_EQ(i420[5], 151);
}

}  // namespace
}  // namespace corvane_capture::encoder
