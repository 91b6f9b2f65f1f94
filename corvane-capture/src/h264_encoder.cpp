// H.264 key frames through OpenH264: BGRA to I420, one fresh encoder per frame.
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "corvane_capture/encoder.hpp"
#include "format_encoders.hpp"

namespace corvane_capture::encoder {
namespace {

// The long and short sides are checked separately, so a landscape 3840x2160 and a portrait
// 2160x3840 both pass, but 2400x2400 fails because its short side exceeds 2160.
constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;
// The frame rate given to the library for the stream as a whole and for spatial layer 0.
constexpr float kMaxFrameRate = 60.0F;

// Every error from this file carries the same prefix, with the specific reason appended.
corvane_core::CoreError encode_failure(std::string_view reason) {
  return corvane_core::CoreError::capture(std::string("H.264 encode failed: ").append(reason));
}

// Clearing the lowest bit rounds down to even, because I420 halves both sides for chroma: 1921
// becomes 1920, and 1 becomes 0, which initialize then rejects.
std::uint32_t even(std::uint32_t side) { return side & ~std::uint32_t{1}; }

// Clamping happens before narrowing, so out-of-range conversion results saturate at 0 or 255
// instead of wrapping.
std::uint8_t clamp_byte(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

// The sizes and bitrate are fixed at creation, but the library itself is set up lazily on the
// first encode. `initialized` records whether a successful InitializeExt must be undone.
struct H264Encoder::Impl {
  struct Destroy {
    void operator()(ISVCEncoder* encoder) const { WelsDestroySVCEncoder(encoder); }
  };

  // Uninitialize runs only after a successful InitializeExt. The `encoder` member, destroyed after
  // this body, then releases the library object through Destroy.
  ~Impl() {
    if (initialized) encoder->Uninitialize();
  }

  // Sets the library up for the even size on the first picture.
  corvane_core::Result<void> initialize() {
    // Repeat calls do nothing, which lets every encode call this first.
    if (initialized) return {};
    // A width or height of 1 reaches this check as 0, because `even` rounds it down.
    if (even_width == 0 || even_height == 0) {
      return encode_failure(fmt::format("invalid picture size {}x{}", even_width, even_height));
    }
    if (std::max(even_width, even_height) > kMaxLongSide ||
        std::min(even_width, even_height) > kMaxShortSide) {
      return encode_failure("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
    // Start from the library defaults and override only size, bitrate and frame rate, mirrored
    // into layer 0 so the one layer matches the stream.
    SEncParamExt params{};
    encoder->GetDefaultParams(&params);
    params.iPicWidth = static_cast<int>(even_width);
    params.iPicHeight = static_cast<int>(even_height);
    params.iTargetBitrate = static_cast<int>(target_bitrate);
    params.fMaxFrameRate = kMaxFrameRate;
    params.sSpatialLayers[0].iVideoWidth = params.iPicWidth;
    params.sSpatialLayers[0].iVideoHeight = params.iPicHeight;
    params.sSpatialLayers[0].fFrameRate = kMaxFrameRate;
    params.sSpatialLayers[0].iSpatialBitrate = params.iTargetBitrate;
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (const int rc = encoder->InitializeExt(&params); rc != cmResultSuccess) {
      return encode_failure(fmt::format("encoder set-up returned {}", rc));
    }
    // Set before the data-format option, so the destructor uninitialises from this point on.
    initialized = true;
    int input_format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &input_format);
    return {};
  }

  // Never null once new_h264_encoder has returned the encoder.
  std::unique_ptr<ISVCEncoder, Destroy> encoder;
  std::uint32_t even_width = 0;
  std::uint32_t even_height = 0;
  // Computed once by h264_target_bitrate from the quality and the size.
  std::uint32_t target_bitrate = 0;
  bool initialized = false;
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;

std::uint32_t H264Encoder::even_width() const { return impl_->even_width; }
std::uint32_t H264Encoder::even_height() const { return impl_->even_height; }
std::uint32_t H264Encoder::target_bitrate() const { return impl_->target_bitrate; }

corvane_core::Result<std::vector<std::uint8_t>> H264Encoder::encode(std::span<const std::uint8_t> i420) {
  CORVANE_TRY(impl_->initialize());
  // I420 is a full-size Y plane plus quarter-size U and V planes, so the total is 1.5 luma. For
  // 1920x1080 that is 2,073,600 + 1,036,800 = 3,110,400 bytes.
  const std::size_t luma = std::size_t{impl_->even_width} * impl_->even_height;
  if (i420.size() != luma + luma / 2) {
    return encode_failure(fmt::format("I420 picture of {} bytes, expected {}", i420.size(), luma + luma / 2));
  }

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(impl_->even_width);
  picture.iPicHeight = static_cast<int>(impl_->even_height);
  // The planes are tightly packed: Y rows are `width` bytes, and U and V rows are half that.
  picture.iStride[0] = picture.iPicWidth;
  picture.iStride[1] = picture.iStride[2] = picture.iPicWidth / 2;
  // The library's picture type is not const-correct; it only reads the planes.
  auto* planes = const_cast<unsigned char*>(i420.data());
  picture.pData[0] = planes;
  // U starts right after Y, and V starts after the quarter-size U.
  picture.pData[1] = planes + luma;
  picture.pData[2] = planes + luma + luma / 4;

  SFrameBSInfo info{};
  if (const int rc = impl_->encoder->EncodeFrame(&picture, &info); rc != cmResultSuccess) {
    return encode_failure(fmt::format("encoder returned {}", rc));
  }
  // A skipped or invalid frame type means no picture is in the bitstream, so the caller never
  // receives an empty stream as success.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return encode_failure("the encoder produced no picture");
  }
  std::vector<std::uint8_t> stream;
  // The reported total size is only a capacity hint; a negative value counts as 0.
  stream.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
  // Each layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the span to
  // copy in one insert.
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& bits = info.sLayerInfo[layer];
    std::size_t size = 0;
    for (int nal = 0; nal < bits.iNalCount; ++nal) size += static_cast<std::size_t>(bits.pNalLengthInByte[nal]);
    stream.insert(stream.end(), bits.pBsBuf, bits.pBsBuf + size);
  }
  return stream;
}

// The bitrate is (q/100)^1.4 × pixels × 0.12, clamped to 250,000–20,000,000. At 3840x2160 and
// q=100: 8,294,400 × 0.12 = 995,328. At q=50 the factor is about 0.379, giving roughly 377,000. At
// 1920x1080 and q=80 the raw value of about 182,000 rises to the 250,000 floor.
std::uint32_t h264_target_bitrate(std::uint8_t quality, std::uint32_t width, std::uint32_t height) {
  // A quality of 0 is treated as 1.
  const double q = std::clamp<int>(quality, 1, 100);
  // The 64-bit product cannot overflow, and it is capped at the uint32 maximum before conversion.
  const std::uint64_t area = std::uint64_t{even(width)} * even(height);
  const auto pixels = static_cast<double>(
      std::min<std::uint64_t>(area, std::numeric_limits<std::uint32_t>::max()));
  const double bitrate = std::pow(q / 100.0, 1.4) * pixels * 0.12;
  return static_cast<std::uint32_t>(std::clamp(bitrate, 250'000.0, 20'000'000.0));
}

corvane_core::Result<H264Encoder> new_h264_encoder(std::uint8_t quality, std::uint32_t width,
                                                   std::uint32_t height) {
  // Only zero is rejected here; a side of 1 passes but fails at the first encode once rounded to
  // 0.
  if (width == 0 || height == 0) {
    return corvane_core::CoreError::capture("Invalid frame dimensions for H.264");
  }
  auto impl = std::make_unique<H264Encoder::Impl>();
  impl->even_width = even(width);
  impl->even_height = even(height);
  // The raw sizes are passed, but h264_target_bitrate rounds them down itself, so the rate matches
  // the even picture.
  impl->target_bitrate = h264_target_bitrate(quality, width, height);
  ISVCEncoder* raw = nullptr;
  // Both a nonzero code and a null pointer count as failure.
  if (const int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) {
    return corvane_core::CoreError::capture(
        fmt::format("H.264 encoder init failed: encoder creation returned {}", rc));
  }
  impl->encoder.reset(raw);
  // The library is not initialised yet; the first encode call does that.
  return H264Encoder(std::move(impl));
}

// Converts BGRA to BT.601 limited-range I420 in 2x2 blocks. It reads even_height rows at `stride`
// and only the first even_width × 4 bytes of each.
std::vector<std::uint8_t> bgra_to_i420(std::span<const std::uint8_t> pixels, std::size_t stride,
                                       std::uint32_t even_width, std::uint32_t even_height) {
  const std::size_t luma = std::size_t{even_width} * even_height;
  std::vector<std::uint8_t> out(luma + luma / 2);
  std::uint8_t* y_plane = out.data();
  std::uint8_t* u_plane = y_plane + luma;
  std::uint8_t* v_plane = u_plane + luma / 4;
  const std::uint32_t chroma_width = even_width / 2;

  // The loop steps two rows at a time; each 2x2 block yields four Y samples and one U and one V.
  for (std::uint32_t row = 0; row < even_height; row += 2) {
    const std::uint8_t* top = pixels.data() + row * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y_top = y_plane + std::size_t{row} * even_width;
    std::uint8_t* y_bottom = y_top + even_width;
    for (std::uint32_t col = 0; col < even_width; col += 2) {
      std::int32_t sum_r = 0, sum_g = 0, sum_b = 0;
      const std::uint8_t* quad[4] = {top + col * 4, top + col * 4 + 4, bottom + col * 4,
                                     bottom + col * 4 + 4};
      std::uint8_t* luma_out[4] = {y_top + col, y_top + col + 1, y_bottom + col, y_bottom + col + 1};
      // Worked example: white gives ((220 × 255) >> 8) + 16 = 235, and black gives 16, the ends of
      // limited range.
      for (int k = 0; k < 4; ++k) {
        // Byte order is B, G, R, A; the alpha byte is never read.
        const std::int32_t b = quad[k][0], g = quad[k][1], r = quad[k][2];
        // The BT.601 coefficients are exact in 1/256ths, so whole numbers give the exact result.
        *luma_out[k] = clamp_byte(((66 * r + 129 * g + 25 * b) >> 8) + 16);
        sum_r += r;
        sum_g += g;
        sum_b += b;
      }
      // Chroma of the block's mean colour: the sums carry the mean's 1/4 into the shift.
      const std::size_t at = std::size_t{row / 2} * chroma_width + col / 2;
      // `>> 10` divides by 256 for the coefficients and by 4 for the mean, and `128 << 10` adds
      // the 128 offset before the shift. For any grey the coefficients −38, −74 and 112 sum to 0,
      // so U is 128.
      u_plane[at] = clamp_byte((-38 * sum_r - 74 * sum_g + 112 * sum_b + (128 << 10)) >> 10);
      // 112 − 94 − 18 is also 0, so grey gives V = 128 as well.
      v_plane[at] = clamp_byte((112 * sum_r - 94 * sum_g - 18 * sum_b + (128 << 10)) >> 10);
    }
  }
  return out;
}

namespace detail {

// A new encoder is built for every call, so each frame is the first one its encoder sees.
corvane_core::Result<Bytes> encode_h264(std::uint8_t quality, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height) {
  CORVANE_TRY_ASSIGN(auto encoder, new_h264_encoder(quality, width, height));
  const std::uint32_t w = encoder.even_width();
  const std::uint32_t h = encoder.even_height();
  const std::uint64_t product = bgra_size(w, h);
  if (pixels.size() < product) return too_short("Insufficient BGRA data", product, pixels.size());
  // Rows are read at the image's own stride, so with an odd width the last row read ends
  // before the image does.
  const std::uint64_t stride = std::uint64_t{width} * 4;
  // The reach is the start of the last row plus the bytes used from it: (h − 1) × 7684 + 7680 in
  // that example.
  const std::uint64_t reach = (w == 0 || h == 0) ? 0 : (h - 1) * stride + std::uint64_t{w} * 4;
  if (pixels.size() < reach) return too_short("Insufficient BGRA data", reach, pixels.size());

  const auto i420 = bgra_to_i420(pixels, static_cast<std::size_t>(stride), w, h);
  return encoder.encode(i420);
}

}  // namespace detail
}  // namespace corvane_capture::encoder
