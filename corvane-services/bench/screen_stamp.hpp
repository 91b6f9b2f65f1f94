// The time stamp that the LAN stream bench paints on the host's screen and reads back out
// of the frames the viewer receives: the monotonic clock in microseconds as big black and
// white cells, so that it survives JPEG. The clock is the same in every network namespace
// of one machine, so a stamp read on the viewer's side can be compared with its own clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_services::bench {

// 48 bits of microseconds wrap after nine years of uptime.
inline constexpr int kStampBits = 48;
// Cells are whole 16 × 16 blocks (the JPEG's 4:2:0 units), so no cell shares a block with
// its neighbour and each one decodes to a flat black or white.
inline constexpr int kStampCell = 32;
inline constexpr int kStampX = 128;
inline constexpr int kStampY = 1008;
inline constexpr int kStampWidth = kStampBits * kStampCell;
// The value's row, then its complement: a frame copied while the stamp was half redrawn,
// or damaged, fails the comparison and is not read.
inline constexpr int kStampHeight = 2 * kStampCell;

// CLOCK_MONOTONIC in microseconds.
std::uint64_t monotonic_micros();

// The stamp of `micros` as a 1-bit-per-pixel bitmap, kStampWidth × kStampHeight, rows of
// kStampWidth / 8 bytes, set bits white. Each cell is whole bytes, so the bit order within
// a byte does not matter.
std::vector<std::uint8_t> stamp_bitmap(std::uint64_t micros);

// The stamp in an encoded JPEG screen image; nothing when the image cannot be decoded or
// the stamp does not check.
std::optional<std::uint64_t> read_stamp(std::span<const std::uint8_t> jpeg);

// The same in a captured BGRA screen image of `width` pixels a row.
std::optional<std::uint64_t> read_stamp_bgra(std::span<const std::uint8_t> bgra, int width);

}  // namespace corvane_services::bench
