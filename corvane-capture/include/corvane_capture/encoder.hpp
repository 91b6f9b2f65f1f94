// The frame encoder: one top-down BGRA screen image in, one encoded frame out (raw,
// JPEG, WebP or a single H.264 key frame). Any thread, any number at once; a JPEG frame is
// encoded in strips on a few threads of the encoder's own, started on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane_capture/frame.hpp"
#include "corvane_core/result.hpp"

namespace corvane_capture::encoder {

// `pixels` holds BGRA rows of width × 4 bytes, top row first, and may run longer than the
// image. Every failure is a Capture error.
corvane_core::Result<EncodedFrame> encode_frame(std::uint8_t format, std::uint8_t quality,
                                                std::span<const std::uint8_t> pixels,
                                                std::uint32_t width, std::uint32_t height);

// A JPEG frame from rows of B, G, R, X pixels `stride` bytes apart (the fourth byte is not
// read): the same frame that encode_frame makes of those pixels as packed BGRA, without
// the packed copy. The caller guarantees `height` rows of `width` pixels.
corvane_core::Result<EncodedFrame> encode_jpeg_rows(std::uint8_t quality, const std::uint8_t* rows,
                                                    std::size_t stride, std::uint32_t width,
                                                    std::uint32_t height);

// The chroma subsampling of a JPEG frame.
enum class JpegSubsampling : std::uint8_t { Yuv444, Yuv422, Yuv420 };

// What a JPEG frame at `quality` takes: 4:2:0 below 90, 4:4:4 from 90 (out-of-range
// qualities counted as 1 and 100).
JpegSubsampling jpeg_subsampling(std::uint8_t quality);

// The strips a JPEG frame is encoded in at the same time: the processors this process may
// use, at most 4; one on a one-core machine.
unsigned default_jpeg_strips();

// A baseline JPEG of rows as encode_jpeg_rows reads them, at `subsampling` with the
// standard Huffman tables, encoded as up to `strips` horizontal strips of whole MCU rows at
// the same time and joined into one image: a restart interval ends at each strip's end
// (DRI, then RST0 … RST7 in turn between the strips). It decodes to the same pixels as the
// image encoded in one piece; one strip (or a frame of one MCU row) is that one piece. The
// bytes alone, without a frame's stamp.
corvane_core::Result<std::vector<std::uint8_t>> encode_jpeg_strips(std::uint8_t quality, JpegSubsampling subsampling,
                                                                   const std::uint8_t* rows, std::size_t stride,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   unsigned strips);

// Bits per second for one H.264 stream: grows with quality and the even picture area,
// kept within 250,000..20,000,000.
std::uint32_t h264_target_bitrate(std::uint8_t quality, std::uint32_t width, std::uint32_t height);

// BT.601 limited-range I420 of the top-left even_width × even_height pixels of a BGRA
// image whose rows are `stride` bytes apart: the Y plane, then U, then V (chroma from the
// mean of each 2 × 2 block). The caller checks that `pixels` reaches the last pixel read.
std::vector<std::uint8_t> bgra_to_i420(std::span<const std::uint8_t> pixels, std::size_t stride,
                                       std::uint32_t even_width, std::uint32_t even_height);

// One H.264 encoder for pictures of a fixed even size; the encoder library itself is set up
// on the first picture, which is where it refuses sizes it cannot take.
class H264Encoder {
public:
  ~H264Encoder();
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;

  std::uint32_t even_width() const;
  std::uint32_t even_height() const;
  std::uint32_t target_bitrate() const;

  // Encodes one I420 picture of the even size; returns its whole Annex B bitstream.
  corvane_core::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> i420);

private:
  struct Impl;
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  friend corvane_core::Result<H264Encoder> new_h264_encoder(std::uint8_t, std::uint32_t,
                                                            std::uint32_t);
  std::unique_ptr<Impl> impl_;
};

// An encoder for width × height with each side's lowest bit cleared.
corvane_core::Result<H264Encoder> new_h264_encoder(std::uint8_t quality, std::uint32_t width,
                                                   std::uint32_t height);

}  // namespace corvane_capture::encoder
