// Baseline JPEG of a BGRA or BGRX image through TurboJPEG.
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "format_encoders.hpp"

namespace corvane_capture::encoder::detail {
namespace {

constexpr std::uint32_t kBeyondJpegLimit = 65536;

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Compressor = std::unique_ptr<void, CompressorDeleter>;

struct JpegBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using JpegBuffer = std::unique_ptr<unsigned char, JpegBufferDeleter>;

corvane_core::CoreError jpeg_failure(void* handle) {
  return corvane_core::CoreError::capture(std::string("JPEG encoding failed: ") +
                                          tjGetErrorStr2(handle));
}

// The encoder writes a JFIF 1.01 header; viewers have always been sent 1.02, which differs
// only in that version byte.
void mark_jfif_102(unsigned char* jpeg, unsigned long size) {
  static constexpr unsigned char kApp0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10,
                                            'J',  'F',  'I',  'F',  0x00, 0x01};
  if (size > sizeof kApp0 && std::equal(std::begin(kApp0), std::end(kApp0), jpeg)) {
    jpeg[sizeof kApp0] = 0x02;
  }
}

}  // namespace

corvane_core::Result<Bytes> encode_jpeg(std::uint8_t quality, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height) {
  const auto expected = bgra_size(width, height);
  if (pixels.size() < expected) return too_short("Insufficient frame data", expected, pixels.size());
  return encode_jpeg_rows(quality, pixels.data(), std::size_t{width} * 4, width, height);
}

corvane_core::Result<Bytes> encode_jpeg_rows(std::uint8_t quality, const std::uint8_t* rows, std::size_t stride,
                                             std::uint32_t width, std::uint32_t height) {
  // Per thread, with its output buffer: a frame then costs no allocation of the
  // compressor's state or of a worst-case-sized buffer, which at 30 fps showed up as
  // page faults on every frame.
  thread_local Compressor compressor(tjInitCompress());
  thread_local JpegBuffer buffer;
  thread_local unsigned long buffer_size = 0;
  if (!compressor) return jpeg_failure(nullptr);

  // A side beyond JPEG's 16-bit limit reaches the encoder as one past it, so that the
  // encoder refuses it instead of wrapping round.
  const int w = static_cast<int>(std::min<std::uint32_t>(width, kBeyondJpegLimit));
  const int h = static_cast<int>(std::min<std::uint32_t>(height, kBeyondJpegLimit));
  const int q = std::clamp<int>(quality, 1, 100);
  const int subsampling = q < 90 ? TJSAMP_420 : TJSAMP_444;

  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  int flags = 0;
  // Sized for the worst case, the buffer never has to grow; sizes the encoder refuses
  // anyway are left to it.
  const unsigned long worst = tjBufSize(w, h, subsampling);
  if (worst != static_cast<unsigned long>(-1) && worst <= static_cast<unsigned long>(INT_MAX)) {
    if (buffer_size < worst) {
      buffer.reset(tjAlloc(static_cast<int>(worst)));
      buffer_size = buffer ? worst : 0;
    }
    if (buffer) {
      out = buffer.get();
      out_size = buffer_size;
      flags = TJFLAG_NOREALLOC;
    }
  }
  // The alpha byte is not part of a JPEG: BGRX reads the same pixels.
  const int rc = tjCompress2(compressor.get(), rows, w, static_cast<int>(stride), h, TJPF_BGRX, &out,
                             &out_size, subsampling, q, flags);
  JpegBuffer allocated(out != buffer.get() ? out : nullptr);
  if (rc != 0) return jpeg_failure(compressor.get());

  mark_jfif_102(out, out_size);
  return Bytes(out, out + out_size);
}

}  // namespace corvane_capture::encoder::detail
