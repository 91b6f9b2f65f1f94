// Lossy WebP of a BGRA image through libwebp's simple encoder.
#include <webp/encode.h>

#include <climits>
#include <string>
#include <string_view>

#include "format_encoders.hpp"

namespace corvane_capture::encoder::detail {
namespace {

// Maps libwebp's error code to a short reason. VP8_ENC_ERROR_LAST marks the end of the enum and is
// not a real error, so it falls through to "unknown error". Any value outside the listed cases
// does the same.
std::string_view describe(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_OK: return "no error reported";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory while writing the bitstream";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "missing parameter";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "invalid picture dimensions";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "first partition larger than 512 KiB";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition larger than 16 MiB";
    case VP8_ENC_ERROR_BAD_WRITE: return "write error";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "image larger than 4 GiB";
    case VP8_ENC_ERROR_USER_ABORT: return "aborted";
    case VP8_ENC_ERROR_LAST: break;
  }
  return "unknown error";
}

// Every WebP failure in this file leaves as a capture-kind CoreError whose text starts with "WebP
// encoding failed: ". The encoder tests match whole texts such as "WebP encoding failed: invalid
// picture dimensions", so the prefix and the describe() wording must stay stable.
corvane_core::CoreError webp_failure(std::string_view reason) {
  return corvane_core::CoreError::capture(std::string("WebP encoding failed: ").append(reason));
}

// Scope guard for a WebPPicture. It is initialised on construction and freed on destruction, so
// each early return after the import releases the picture's buffers. Copying is deleted so the
// buffers are freed exactly once.
class Picture {
public:
  Picture() { WebPPictureInit(&picture_); }
  ~Picture() { WebPPictureFree(&picture_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  WebPPicture* operator->() { return &picture_; }
  WebPPicture* get() { return &picture_; }

private:
  WebPPicture picture_;
};

// Scope guard for libwebp's growable output buffer. The buffer belongs to the writer until
// WebPMemoryWriterClear runs in the destructor, which is why encode_webp copies the bytes out
// before returning.
class MemoryWriter {
public:
  MemoryWriter() { WebPMemoryWriterInit(&writer_); }
  ~MemoryWriter() { WebPMemoryWriterClear(&writer_); }
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;
  WebPMemoryWriter* get() { return &writer_; }

private:
  WebPMemoryWriter writer_;
};

}  // namespace

corvane_core::Result<Bytes> encode_webp(std::uint8_t quality, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height,
                                        std::string_view short_label) {
  // Only a short buffer is refused. The import reads width * 4 bytes for each of height rows, so
  // bytes past the image are ignored; ImageFormatsIgnoreBytesPastTheImage relies on this.
  const auto expected = bgra_size(width, height);
  if (pixels.size() < expected) return too_short(short_label, expected, pixels.size());

  WebPConfig config;
  // WebPConfigInit returns false when the header and the linked library disagree on the ABI
  // version, before any field is trusted.
  if (!WebPConfigInit(&config)) return webp_failure("library version mismatch");
  config.lossless = 0;
  config.alpha_compression = 1;
  // Quality is used as given. A value above 100, such as 101, fails WebPValidateConfig and yields
  // "invalid configuration"; clamping happens only in callers that ask for it.
  config.quality = static_cast<float>(quality);
  if (!WebPValidateConfig(&config)) return webp_failure(describe(VP8_ENC_ERROR_INVALID_CONFIGURATION));

  // libwebp's own limit (16,383) is far below int's; larger sides still reach it as too big.
  if (width > INT_MAX / 4 || height > INT_MAX / 4) return webp_failure(describe(VP8_ENC_ERROR_BAD_DIMENSION));
  Picture picture;
  // The INT_MAX / 4 check above keeps these casts, and the width * 4 row stride passed to the
  // import, within int.
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  // The capture's fourth byte is the alpha channel as it stands.
  if (!WebPPictureImportBGRA(picture.get(), pixels.data(), static_cast<int>(width) * 4)) {
    return webp_failure(describe(picture->error_code));
  }

  MemoryWriter writer;
  // WebPMemoryWrite appends each chunk the encoder produces to the WebPMemoryWriter held in
  // custom_ptr, so both fields must be set before WebPEncode.
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = writer.get();
  // On failure the encoder leaves its reason in picture->error_code. A 20000-pixel side, for
  // example, ends as "invalid picture dimensions".
  if (!WebPEncode(&config, picture.get())) return webp_failure(describe(picture->error_code));
  return Bytes(writer.get()->mem, writer.get()->mem + writer.get()->size);
}

}  // namespace corvane_capture::encoder::detail
