// Turning the display server's pixel layout into the BGRA the encoders take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane_capture::platform {

// How one pixel of a true-colour image is stored.
struct PixelLayout {
  int bits_per_pixel = 32;  // 8, 16, 24 or 32
  bool msb_first = false;   // byte order within a pixel
  std::uint32_t red_mask = 0xFF0000;
  std::uint32_t green_mask = 0x00FF00;
  std::uint32_t blue_mask = 0x0000FF;
};

bool is_supported(const PixelLayout& layout);

// Whether pixels in this layout already lie in memory as B, G, R and a fourth byte.
bool is_native_bgrx(const PixelLayout& layout);

// Writes width × height BGRA pixels (alpha 0xFF, rows packed) to `out` from rows that lie
// `stride` bytes apart in `source`. Channels narrower than 8 bits are scaled to 0..255.
void convert_to_bgra(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, const PixelLayout& layout, std::uint8_t* out);

}  // namespace corvane_capture::platform
