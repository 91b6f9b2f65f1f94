// Painting and reading the screen time stamp.
#include "screen_stamp.hpp"

#include <time.h>
#include <turbojpeg.h>

#include <memory>

namespace corvane_services::bench {
namespace {

// Each 32-pixel cell is 4 whole bytes, so a row of 1536 pixels takes 192 bytes.
constexpr int kRowBytes = kStampWidth / 8;
// Decoded at 1/8 scale every 8 × 8 block is one pixel, its mean: cheap, and exactly what
// a flat cell needs.
constexpr int kScale = 8;

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Decompressor = std::unique_ptr<void, TurboJpegDeleter>;

// Index 0 is the most significant of the 48 low bits; bits above 48 are dropped.
bool bit_of(std::uint64_t micros, int index) { return (micros >> (kStampBits - 1 - index)) & 1; }

// The value whose cells `white(cell, row)` reports, when every bottom cell is the
// complement of the one above it.
template <class WhiteCell>
std::optional<std::uint64_t> read_cells(const WhiteCell& white) {
  std::uint64_t micros = 0;
  for (int cell = 0; cell < kStampBits; ++cell) {
    const bool bit = white(cell, 0);
    // A cell whose two rows agree, both white or both black, fails the whole stamp.
    if (bit == white(cell, 1)) return std::nullopt;
    micros = (micros << 1) | (bit ? 1 : 0);
  }
  return micros;
}

}  // namespace

std::uint64_t monotonic_micros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds scaled up plus nanoseconds truncated to microseconds, e.g. 2 s 1 500 ns gives 2
  // 000 001.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::vector<std::uint8_t> stamp_bitmap(std::uint64_t micros) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(kRowBytes) * kStampHeight);
  for (int row = 0; row < kStampHeight; ++row) {
    // Rows 32 to 63 hold the complement row.
    const bool complement = row >= kStampCell;
    std::uint8_t* line = bits.data() + static_cast<std::size_t>(row) * kRowBytes;
    for (int cell = 0; cell < kStampBits; ++cell) {
      // A 1 bit is white above and black below; a 0 bit is the reverse.
      const std::uint8_t fill = bit_of(micros, cell) != complement ? 0xff : 0x00;
      for (int byte = 0; byte < kStampCell / 8; ++byte) line[cell * (kStampCell / 8) + byte] = fill;
    }
  }
  return bits;
}

std::optional<std::uint64_t> read_stamp(std::span<const std::uint8_t> jpeg) {
  const Decompressor decompressor(tjInitDecompress());
  if (!decompressor) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(decompressor.get(), data, size, &width, &height, &subsampling, &colourspace) != 0) {
    return std::nullopt;
  }
  // The stamp must lie wholly inside the image: at least 1664 wide and 1072 high.
  if (width < kStampX + kStampWidth || height < kStampY + kStampHeight) return std::nullopt;
  // Rounding up matches the 1/8-scaled size the decoder produces for these dimensions.
  const int scaled_width = (width + kScale - 1) / kScale;
  const int scaled_height = (height + kScale - 1) / kScale;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(scaled_width) * scaled_height);
  if (tjDecompress2(decompressor.get(), data, size, grey.data(), scaled_width, scaled_width, scaled_height, TJPF_GRAY,
                    TJFLAG_ACCURATEDCT) != 0) {
    return std::nullopt;
  }
  // The mean of a cell's inner 2 × 2 scaled pixels, away from its edges.
  return read_cells([&](int cell, int row) {
    // Cell c spans scaled columns 16+4c to 19+4c, so x is 17+4c; for rows, y is 127 or 131.
    const int x = (kStampX + cell * kStampCell) / kScale + 1;
    const int y = (kStampY + row * kStampCell) / kScale + 1;
    int sum = 0;
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) sum += grey[static_cast<std::size_t>(y + dy) * scaled_width + x + dx];
    }
    // A sum above 512 is a mean above 128.
    return sum > 4 * 128;
  });
}

std::optional<std::uint64_t> read_stamp_bgra(std::span<const std::uint8_t> bgra, int width) {
  // All rows up to the stamp's bottom edge must be present.
  if (width < kStampX + kStampWidth || bgra.size() < static_cast<std::size_t>(kStampY + kStampHeight) * width * 4) {
    return std::nullopt;
  }
  return read_cells([&](int cell, int row) {
    const std::size_t x = kStampX + cell * kStampCell + kStampCell / 2;
    const std::size_t y = kStampY + row * kStampCell + kStampCell / 2;
    // Offset 1 in BGRA is green; only the cell's centre pixel is sampled, at 144+32c across.
    return bgra[(y * static_cast<std::size_t>(width) + x) * 4 + 1] > 128;
  });
}

}  // namespace corvane_services::bench
