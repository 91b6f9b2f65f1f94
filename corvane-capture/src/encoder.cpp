// Frame encoding entry point: checks the format code, runs the format's encoder and
// stamps the frame.
#include "corvane_capture/encoder.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "corvane_platform/wall_clock.hpp"
#include "format_encoders.hpp"

namespace corvane_capture::encoder {
namespace detail {

// Multiplies in 64 bits, so a size above 2³² does not wrap. For example, 40000 × 30000 × 4 =
// 4,800,000,000.
std::uint64_t bgra_size(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 4;
}

// The encoders' message for input shorter than the frame, for example "Insufficient frame data:
// expected 8294400, got 100".
corvane_core::CoreError too_short(std::string_view label, std::uint64_t expected,
                                  std::size_t actual) {
  return corvane_core::CoreError::capture(fmt::format("{}: expected {}, got {}", label, expected, actual));
}

}  // namespace detail

namespace {

std::uint64_t unix_millis_now() {
  const auto since_epoch = corvane_platform::wall_clock_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before 1970 gives a negative count, which is stamped as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

corvane_core::Result<detail::Bytes> encode_bytes(std::uint8_t format, std::uint8_t quality,
                                                 std::span<const std::uint8_t> pixels,
                                                 std::uint32_t width, std::uint32_t height) {
  // The underlying type is fixed, so an unlisted code such as 1 or 6 is a valid enum value. It
  // matches no case, leaves the switch and falls through to the raw copy below.
  switch (static_cast<FrameFormat>(format)) {
    case FrameFormat::Jpeg:
      return detail::encode_jpeg(quality, pixels, width, height);
    case FrameFormat::WebP:
      // WebP and WebPClamped share one encoder. They differ only in the clamp to 1..100 and in the
      // label of the too-short failure.
      return detail::encode_webp(quality, pixels, width, height, "Insufficient frame data");
    case FrameFormat::WebPClamped:
      return detail::encode_webp(std::clamp<std::uint8_t>(quality, 1, 100), pixels, width, height,
                                 "Insufficient BGRA data");
    case FrameFormat::H264:
      return detail::encode_h264(quality, pixels, width, height);
    case FrameFormat::Raw:
      break;
  }
  // A raw frame is every byte of `pixels`, even past width × height × 4.
  return detail::Bytes(pixels.begin(), pixels.end());
}

EncodedFrame stamped(detail::Bytes bytes, std::uint8_t format, std::uint32_t width, std::uint32_t height) {
  EncodedFrame frame;
  frame.data = std::make_shared<const detail::Bytes>(std::move(bytes));
  // The stamp is taken after encoding, so it includes the encoding time.
  frame.timestamp_ms = unix_millis_now();
  frame.width = width;
  frame.height = height;
  frame.format = format;
  // Every format here yields a frame that decodes on its own, H.264 included, since that is a
  // single key frame.
  frame.keyframe = true;
  return frame;
}

}  // namespace

corvane_core::Result<EncodedFrame> encode_frame(std::uint8_t format, std::uint8_t quality,
                                                std::span<const std::uint8_t> pixels,
                                                std::uint32_t width, std::uint32_t height) {
  CORVANE_TRY_ASSIGN(auto bytes, encode_bytes(format, quality, pixels, width, height));
  // The format code is stored as passed, so a raw frame asked for with code 1 keeps 1.
  return stamped(std::move(bytes), format, width, height);
}

corvane_core::Result<EncodedFrame> encode_jpeg_rows(std::uint8_t quality, const std::uint8_t* rows,
                                                    std::size_t stride, std::uint32_t width,
                                                    std::uint32_t height) {
  CORVANE_TRY_ASSIGN(auto bytes, detail::encode_jpeg_rows(quality, rows, stride, width, height));
  // Rows encoded without the packed copy get the same JPEG stamp as encode_frame would give them.
  return stamped(std::move(bytes), format_code(FrameFormat::Jpeg), width, height);
}

}  // namespace corvane_capture::encoder
