// One encoded screen image and the one-byte code that names its format.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane_capture {

// Codes 1 and every code not listed here mean the raw pixel bytes, like `Raw`.
enum class FrameFormat : std::uint8_t {
  Raw = 0,
  Jpeg = 2,
  WebP = 3,
  H264 = 4,
  // WebP with the quality clamped to 1..100 first.
  WebPClamped = 5,
};

constexpr std::uint8_t format_code(FrameFormat format) { return static_cast<std::uint8_t>(format); }

struct EncodedFrame {
  // The encoded bytes; for a raw frame the input bytes, however long.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // Wall-clock milliseconds since 1970, taken after encoding; 0 for a clock before 1970.
  std::uint64_t timestamp_ms = 0;
  // As passed in (for H.264 before the size is made even).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The code as passed in, so a raw frame keeps whatever code it was asked with.
  std::uint8_t format = 0;
  // Every frame decodes on its own.
  bool keyframe = true;
};

}  // namespace corvane_capture
