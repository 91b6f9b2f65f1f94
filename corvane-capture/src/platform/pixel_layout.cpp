// Pixel layout conversion: a straight copy for the common 32-bit layout, per channel
// otherwise.
#include "pixel_layout.hpp"

#include <bit>
#include <cstring>

namespace corvane_capture::platform {
namespace {

// Extracts one colour field from a packed pixel and scales it to 0..255; it expects a nonzero,
// contiguous mask, which is what is_supported checks.
class Channel {
public:
  // For the 5-bit red of a 16-bit layout, mask 0xF800 gives shift 11, max 31 and bits 5.
  explicit Channel(std::uint32_t mask)
      : mask_(mask), shift_(std::countr_zero(mask)), max_(mask >> std::countr_zero(mask)),
        bits_(std::popcount(mask)) {}

  std::uint32_t to_byte(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & mask_) >> shift_;
    if (bits_ == 8) return value;
    // Fields wider than 8 bits keep only their top 8 bits: a 10-bit 1023 shifted right by 2 gives
    // 255.
    if (bits_ > 8) return value >> (bits_ - 8);
    // Narrow fields are scaled with rounding, so the field's maximum maps to 255: a 5-bit 31 gives
    // (7905 + 15) / 31 = 255, and 16 gives 4095 / 31 = 132.
    return (value * 255 + max_ / 2) / max_;
  }

private:
  std::uint32_t mask_;
  int shift_;
  std::uint32_t max_;
  int bits_;
};

// Builds the pixel value from its bytes: with msb_first, at[0] is the most significant byte;
// otherwise the last byte is, so {0x12, 0x34} in 2 bytes reads 0x3412.
std::uint32_t read_pixel(const std::uint8_t* at, int bytes, bool msb_first) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    const int byte = msb_first ? i : bytes - 1 - i;
    value = (value << 8) | at[byte];
  }
  return value;
}

// Copies `width` 32-bit pixels with their fourth byte set to 0xFF.
void copy_opaque(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
  using Quad = std::uint32_t __attribute__((vector_size(16)));
  // Only reached through is_native_bgrx, which requires a little-endian host, so this bit lands in
  // the fourth byte in memory.
  constexpr Quad kOpaque = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  std::size_t col = 0;
  // Each step handles 16 bytes (four pixels), and the loop below copies the 0 to 3 pixels left
  // over. memcpy puts no alignment demand on either buffer.
  for (; col + 4 <= width; col += 4) {
    Quad pixels;
    std::memcpy(&pixels, in + col * 4, sizeof pixels);
    pixels |= kOpaque;
    std::memcpy(out + col * 4, &pixels, sizeof pixels);
  }
  for (; col < width; ++col) {
    std::uint32_t pixel;
    std::memcpy(&pixel, in + col * 4, 4);
    pixel |= 0xFF000000u;
    std::memcpy(out + col * 4, &pixel, 4);
  }
}

}  // namespace

bool is_native_bgrx(const PixelLayout& layout) {
  return std::endian::native == std::endian::little && layout.bits_per_pixel == 32 &&
         !layout.msb_first && layout.red_mask == 0xFF0000 && layout.green_mask == 0x00FF00 &&
         layout.blue_mask == 0x0000FF;
}

bool is_supported(const PixelLayout& layout) {
  const bool known_size = layout.bits_per_pixel == 8 || layout.bits_per_pixel == 16 ||
                          layout.bits_per_pixel == 24 || layout.bits_per_pixel == 32;
  auto contiguous = [](std::uint32_t mask) {
    // Shifting out the trailing zeros leaves a run of ones only if the mask is contiguous, and
    // that run plus one is a power of two: 0xFF00 gives 0x100, but 0b1010 gives 0b110.
    return mask != 0 && std::has_single_bit((mask >> std::countr_zero(mask)) + 1);
  };
  return known_size && contiguous(layout.red_mask) && contiguous(layout.green_mask) &&
         contiguous(layout.blue_mask);
}

void convert_to_bgra(const std::uint8_t* source, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, const PixelLayout& layout, std::uint8_t* out) {
  const std::size_t out_stride = std::size_t{width} * 4;
  if (is_native_bgrx(layout)) {
    // The padding byte is undefined on the wire; the image is opaque. The copy sets it on
    // the way, four pixels per step.
    for (std::uint32_t row = 0; row < height; ++row) {
      copy_opaque(source + row * stride, out + row * out_stride, width);
    }
    return;
  }
  const Channel red(layout.red_mask), green(layout.green_mask), blue(layout.blue_mask);
  // For the sizes is_supported allows, this is 1 to 4 bytes per pixel.
  const int bytes = layout.bits_per_pixel / 8;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* in = source + row * stride;
    std::uint8_t* dest = out + row * out_stride;
    for (std::uint32_t col = 0; col < width; ++col, in += bytes, dest += 4) {
      const std::uint32_t pixel = read_pixel(in, bytes, layout.msb_first);
      dest[0] = static_cast<std::uint8_t>(blue.to_byte(pixel));
      dest[1] = static_cast<std::uint8_t>(green.to_byte(pixel));
      dest[2] = static_cast<std::uint8_t>(red.to_byte(pixel));
      dest[3] = 0xFF;
    }
  }
}

}  // namespace corvane_capture::platform
