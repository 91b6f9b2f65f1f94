// Baseline JPEG of a BGRA or BGRX image through TurboJPEG: in one piece, or in horizontal
// strips encoded at the same time and joined into one image with restart markers.
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_capture/encoder.hpp"
#include "corvane_platform/processors.hpp"
#include "format_encoders.hpp"
#include "strip_pool.hpp"

namespace corvane_capture::encoder {
namespace detail {
namespace {

constexpr std::uint32_t kBeyondJpegLimit = 65536;
constexpr unsigned kMaxDefaultStrips = 4;
// The largest restart interval a DRI segment can name, in MCUs.
constexpr std::uint32_t kMaxRestartInterval = 65535;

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

int tj_subsampling(JpegSubsampling subsampling) {
  switch (subsampling) {
    case JpegSubsampling::Yuv444:
      return TJSAMP_444;
    case JpegSubsampling::Yuv422:
      return TJSAMP_422;
    case JpegSubsampling::Yuv420:
      break;
  }
  return TJSAMP_420;
}

// A buffer that a compressor writes into without growing it: sized once for the worst
// case, it spares every frame the allocation and its page faults, which at 30 fps showed up
// on every frame.
struct OutputBuffer {
  JpegBuffer bytes;
  unsigned long capacity = 0;
};

struct Compressed {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  JpegBuffer allocated;  // when the encoder had to allocate past `buffer`
  std::optional<corvane_core::CoreError> error;
};

// One JPEG of `height` rows through this thread's compressor, into `buffer` when it can.
Compressed compress(OutputBuffer& buffer, const std::uint8_t* rows, std::size_t stride, int width, int height,
                    int subsampling, int quality) {
  thread_local Compressor compressor(tjInitCompress());
  Compressed out;
  if (!compressor) {
    out.error = jpeg_failure(nullptr);
    return out;
  }
  int flags = 0;
  // Sizes the encoder refuses anyway are left to it.
  const unsigned long worst = tjBufSize(width, height, subsampling);
  if (worst != static_cast<unsigned long>(-1) && worst <= static_cast<unsigned long>(INT_MAX)) {
    if (buffer.capacity < worst) {
      buffer.bytes.reset(tjAlloc(static_cast<int>(worst)));
      buffer.capacity = buffer.bytes ? worst : 0;
    }
    if (buffer.bytes) {
      out.data = buffer.bytes.get();
      out.size = buffer.capacity;
      flags = TJFLAG_NOREALLOC;
    }
  }
  // The alpha byte is not part of a JPEG: BGRX reads the same pixels.
  const int rc = tjCompress2(compressor.get(), rows, width, static_cast<int>(stride), height, TJPF_BGRX, &out.data,
                             &out.size, subsampling, quality, flags);
  if (out.data != buffer.bytes.get()) out.allocated.reset(out.data);
  if (rc != 0) out.error = jpeg_failure(compressor.get());
  return out;
}

// How a frame divides: `count` strips of `mcu_rows` MCU rows each (the last one may hold
// fewer), and the restart interval that ends at each strip's end.
struct StripLayout {
  std::uint32_t count = 1;
  std::uint32_t pixel_rows = 0;  // per strip
  std::uint32_t restart_interval = 0;
};

StripLayout layout_strips(std::uint32_t width, std::uint32_t height, JpegSubsampling subsampling, unsigned asked) {
  const std::uint32_t mcu_width = subsampling == JpegSubsampling::Yuv444 ? 8 : 16;
  const std::uint32_t mcu_height = subsampling == JpegSubsampling::Yuv420 ? 16 : 8;
  const std::uint32_t mcus_per_row = (width + mcu_width - 1) / mcu_width;
  const std::uint32_t mcu_rows = (height + mcu_height - 1) / mcu_height;
  const std::uint32_t wanted = std::clamp<std::uint32_t>(asked, 1, std::max<std::uint32_t>(mcu_rows, 1));
  std::uint32_t rows_per_strip = (mcu_rows + wanted - 1) / wanted;
  // A very wide frame takes more, shorter strips so that one strip fits the interval.
  rows_per_strip = std::min(rows_per_strip, std::max<std::uint32_t>(kMaxRestartInterval / std::max(mcus_per_row, 1u), 1));
  StripLayout layout;
  layout.count = (mcu_rows + rows_per_strip - 1) / rows_per_strip;
  layout.pixel_rows = rows_per_strip * mcu_height;
  layout.restart_interval = rows_per_strip * mcus_per_row;
  return layout;
}

// Offsets in one strip's JPEG: its SOF0 segment, its SOS segment and the entropy-coded
// data that follows it up to the closing EOI.
struct StripParts {
  std::size_t sof = 0;
  std::size_t sos = 0;
  std::size_t data = 0;
  std::size_t data_end = 0;
};

std::optional<StripParts> find_parts(const unsigned char* jpeg, std::size_t size) {
  StripParts parts;
  if (size < 4 || jpeg[size - 2] != 0xFF || jpeg[size - 1] != 0xD9) return std::nullopt;
  for (std::size_t at = 2; at + 4 <= size;) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const unsigned char marker = jpeg[at + 1];
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xC0) parts.sof = at;
    if (marker == 0xDA) {
      if (parts.sof == 0) return std::nullopt;
      parts.sos = at;
      parts.data = at + 2 + length;
      parts.data_end = size - 2;
      if (parts.data > parts.data_end) return std::nullopt;
      return parts;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

void put_u16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The strips as one image: the first strip's headers with the frame's full height and a
// restart interval added, then each strip's entropy-coded data, RST0 … RST7 in turn
// between them. Every strip ends its data byte-aligned and starts its DC predictions
// afresh, which is what a restart does, and all strips share the same tables.
corvane_core::Result<Bytes> join_strips(const std::vector<Compressed>& strips, std::uint32_t height,
                                        std::uint32_t restart_interval) {
  std::vector<StripParts> parts;
  parts.reserve(strips.size());
  std::size_t total = 6 + 2;  // DRI, EOI
  for (const auto& strip : strips) {
    const auto found = find_parts(strip.data, strip.size);
    if (!found) return corvane_core::CoreError::capture("JPEG encoding failed: a strip has no scan");
    parts.push_back(*found);
    total += found->data_end - found->data + 2;
  }
  const unsigned char* first = strips.front().data;
  total += parts.front().data;

  Bytes out;
  out.reserve(total);
  out.insert(out.end(), first, first + parts.front().sos);
  // SOF0: marker, length, precision, then the height.
  const std::size_t height_at = parts.front().sof + 5;
  out[height_at] = static_cast<std::uint8_t>(height >> 8);
  out[height_at + 1] = static_cast<std::uint8_t>(height);
  out.push_back(0xFF);
  out.push_back(0xDD);
  put_u16(out, 4);
  put_u16(out, restart_interval);
  out.insert(out.end(), first + parts.front().sos, first + parts.front().data);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (i > 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + (i - 1) % 8));
    }
    out.insert(out.end(), strips[i].data + parts[i].data, strips[i].data + parts[i].data_end);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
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
  return encode_jpeg_strips(quality, jpeg_subsampling(quality), rows, stride, width, height, default_jpeg_strips());
}

}  // namespace detail

using detail::Bytes;

JpegSubsampling jpeg_subsampling(std::uint8_t quality) {
  return std::clamp<int>(quality, 1, 100) < 90 ? JpegSubsampling::Yuv420 : JpegSubsampling::Yuv444;
}

unsigned default_jpeg_strips() {
  static const unsigned strips = std::clamp(corvane_platform::usable_processors(), 1u, detail::kMaxDefaultStrips);
  return strips;
}

corvane_core::Result<Bytes> encode_jpeg_strips(std::uint8_t quality, JpegSubsampling subsampling,
                                               const std::uint8_t* rows, std::size_t stride, std::uint32_t width,
                                               std::uint32_t height, unsigned strips) {
  // Per thread, like the compressor: the output of a frame in one piece, and the strips'
  // outputs of the frames this thread joins.
  thread_local detail::OutputBuffer whole;
  thread_local std::vector<detail::OutputBuffer> parts;

  // A side beyond JPEG's 16-bit limit reaches the encoder as one past it, so that the
  // encoder refuses it instead of wrapping round.
  const int w = static_cast<int>(std::min<std::uint32_t>(width, detail::kBeyondJpegLimit));
  const int h = static_cast<int>(std::min<std::uint32_t>(height, detail::kBeyondJpegLimit));
  const int q = std::clamp<int>(quality, 1, 100);
  const int samp = detail::tj_subsampling(subsampling);
  const bool within_limits = width < detail::kBeyondJpegLimit && height < detail::kBeyondJpegLimit && width > 0;
  const auto layout = detail::layout_strips(width, height, subsampling, within_limits ? strips : 1);

  if (layout.count <= 1) {
    auto one = detail::compress(whole, rows, stride, w, h, samp, q);
    if (one.error) return std::move(*one.error);
    detail::mark_jfif_102(one.data, one.size);
    return Bytes(one.data, one.data + one.size);
  }

  if (parts.size() < layout.count) parts.resize(layout.count);
  // This thread's buffers, named for the strip threads (which have their own by that name).
  auto& outputs = parts;
  std::vector<detail::Compressed> encoded(layout.count);
  const std::function<void(std::size_t)> job = [&outputs, &encoded, &layout, rows, stride, w, height, samp,
                                                q](std::size_t i) {
    const std::uint32_t top = static_cast<std::uint32_t>(i) * layout.pixel_rows;
    const std::uint32_t strip_rows = std::min(layout.pixel_rows, height - top);
    encoded[i] = detail::compress(outputs[i], rows + top * stride, stride, w, static_cast<int>(strip_rows), samp, q);
  };
  detail::StripPool::shared().run(layout.count, job);
  for (auto& strip : encoded) {
    if (strip.error) return std::move(*strip.error);
  }
  CORVANE_TRY_ASSIGN(auto joined, detail::join_strips(encoded, height, layout.restart_interval));
  detail::mark_jfif_102(joined.data(), joined.size());
  return joined;
}

}  // namespace corvane_capture::encoder
