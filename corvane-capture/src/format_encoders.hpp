// The per-format halves of the frame encoder; encoder.cpp picks one and wraps its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corvane_core/result.hpp"

namespace corvane_capture::encoder::detail {

using Bytes = std::vector<std::uint8_t>;

// width × height × 4 without overflow.
std::uint64_t bgra_size(std::uint32_t width, std::uint32_t height);

// Capture "{label}: expected {expected}, got {actual}".
corvane_core::CoreError too_short(std::string_view label, std::uint64_t expected,
                                  std::size_t actual);

corvane_core::Result<Bytes> encode_jpeg(std::uint8_t quality, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height);
// The same from rows of B, G, R, X pixels `stride` bytes apart (the fourth byte is not
// read), which the caller has checked to hold `height` rows.
corvane_core::Result<Bytes> encode_jpeg_rows(std::uint8_t quality, const std::uint8_t* rows, std::size_t stride,
                                             std::uint32_t width, std::uint32_t height);

// `short_label` names the failure of a too-short slice ("Insufficient frame data" or
// "Insufficient BGRA data").
corvane_core::Result<Bytes> encode_webp(std::uint8_t quality, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height,
                                        std::string_view short_label);

corvane_core::Result<Bytes> encode_h264(std::uint8_t quality, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height);

}  // namespace corvane_capture::encoder::detail
