// The detail texts of PHC string and Argon2 failures, and the value readers that the
// PHC parser and the Argon2 parameter reader share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane_core/result.hpp"

namespace corvane_crypto::detail {

inline constexpr std::string_view kValueTooShort = "value to short";
inline constexpr std::string_view kValueTooLong = "value to long";
inline constexpr std::string_view kBase64Encoding = "invalid Base64 encoding";
inline constexpr std::string_view kBase64Length = "invalid Base64 length";
inline constexpr std::string_view kUnsupportedAlgorithm = "unsupported algorithm";
inline constexpr std::string_view kInvalidVersion = "invalid version";
inline constexpr std::string_view kInvalidParamName = "invalid parameter name";
inline constexpr std::string_view kInvalidPassword = "invalid password";

// "invalid parameter value: " followed by the value text.
corvane_core::CoreError invalid_value(std::string_view value_text);
// "salt invalid: " followed by the value text.
corvane_core::CoreError invalid_salt(std::string_view value_text);
// Fails with "output size too short, expected at least 10 bytes" or "output size too
// long, expected at most 64 bytes" for an Argon2 output length outside 10..64.
corvane_core::Result<void> check_output_size(std::size_t size);
// "contains invalid character: 'c'", c being the whole UTF-8 character at `at`.
std::string invalid_character(std::string_view text, std::size_t at);

// A PHC decimal: digits only, no leading zero, no sign, within 32 bits.
corvane_core::Result<std::uint32_t> parse_phc_decimal(std::string_view value);

// Decodes unpadded Base64 into `buffer`, failing with "invalid Base64 length" when it
// does not fit and "invalid Base64 encoding" when it is malformed; returns the size.
corvane_core::Result<std::size_t> decode_phc_base64(std::string_view text,
                                                    std::span<std::uint8_t> buffer);

}  // namespace corvane_crypto::detail
