/*
 * Checks the display text, debug text and kind name of each CoreError variant, and the I/O variant
 * built from an OS error number, a message or a bare kind. It also checks the serialization
 * variant with and without a position, and how Result and the CORVANE_TRY macros pass values and
 * errors through. The expected strings are exact, so any change to a prefix, a separator or debug
 * escaping fails here.
 */
#include "corvane_core/error.hpp"
#include "corvane_core/result.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace corvane_core {
namespace {

struct TextCase {
  // The factory under test, its debug name and the display prefix it must produce.
  std::function<CoreError(std::string)> make;
  const char* name;
  const char* prefix;
};

TEST(CoreError, TextVariantsDisplayPrefixAndTextAndDebugName) {
  const TextCase cases[] = {
      {CoreError::config, "Config", "Configuration error: "},
      {CoreError::database, "Database", "Database error: "},
      {CoreError::network, "Network", "Network error: "},
      {CoreError::crypto, "Crypto", "Cryptography error: "},
      {CoreError::auth, "Auth", "Authentication error: "},
      {CoreError::session, "Session", "Session error: "},
      {CoreError::device, "Device", "Device error: "},
      {CoreError::capture, "Capture", "Capture error: "},
      {CoreError::input, "Input", "Input error: "},
      {CoreError::transfer, "Transfer", "Transfer error: "},
      {CoreError::audio, "Audio", "Audio error: "},
      {CoreError::clipboard, "Clipboard", "Clipboard error: "},
      {CoreError::not_found, "NotFound", "Not found: "},
      {CoreError::invalid, "Invalid", "Invalid operation: "},
      {CoreError::permission_denied, "PermissionDenied", "Permission denied: "},
      {CoreError::timeout, "Timeout", "Timeout: "},
      {CoreError::internal, "Internal", "Internal error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreError e = c.make("Could not resolve data directory");
    EXPECT_EQ(e.to_string(), std::string(c.prefix) + "Could not resolve data directory");
    EXPECT_EQ(e.debug_string(), std::string(c.name) + "(\"Could not resolve data directory\")");
    EXPECT_EQ(kind_name(e.kind()), c.name);
    EXPECT_FALSE(e.cause().has_value());
    // Empty text leaves only the prefix, trailing space included.
    EXPECT_EQ(c.make("").to_string(), c.prefix);
  }
}

TEST(CoreError, TextIsShownUnchangedAndEscapedOnlyInDebug) {
  CoreError e = CoreError::session("line one\n\"two\"\t\\ \x1b end ");
  EXPECT_EQ(e.to_string(), "Session error: line one\n\"two\"\t\\ \x1b end ");
  EXPECT_EQ(e.debug_string(), R"(Session("line one\n\"two\"\t\\ \u{1b} end "))");
}

TEST(CoreError, IoFromOsErrorShowsSystemMessageAndCode) {
  CoreError e = CoreError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), CoreError::Kind::Io);
  // The expected code is written as 2, so this assumes ENOENT is 2 on the host.
  EXPECT_EQ(e.to_string(), std::string("I/O error: ") + std::strerror(ENOENT) + " (os error 2)");
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->raw_os_error(), 2);
  EXPECT_EQ(e.io_error()->kind(), IoErrorKind::NotFound);
  // The cause is the I/O message without the "I/O error: " prefix.
  EXPECT_EQ(e.cause(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(e.debug_string(),
            std::string("Io(Os { code: 2, kind: NotFound, message: \"") + std::strerror(ENOENT) +
                "\" })");
  // A number the system has no name for still reads as the C library words it.
  EXPECT_EQ(CoreError::from_errno(4242).to_string(),
            std::string("I/O error: ") + std::strerror(4242) + " (os error 4242)");
}

TEST(CoreError, IoWithMessageOrBareKind) {
  EXPECT_EQ(CoreError(IoError::with_message(IoErrorKind::InvalidData, "bad header")).to_string(),
            "I/O error: bad header");
  EXPECT_EQ(CoreError(IoError::from_kind(IoErrorKind::UnexpectedEof)).to_string(),
            "I/O error: unexpected end of file");
  EXPECT_EQ(CoreError(IoError::from_kind(IoErrorKind::UnexpectedEof)).debug_string(),
            "Io(Kind(UnexpectedEof))");
}

TEST(CoreError, SerializationWithAndWithoutPosition) {
  // The fields are message, line and column. With line and column 0 the position suffix is left
  // out.
  CoreError positioned(JsonError{"expected value", 1, 5});
  EXPECT_EQ(positioned.to_string(), "Serialization error: expected value at line 1 column 5");
  EXPECT_EQ(positioned.cause(), "expected value at line 1 column 5");
  CoreError bare(JsonError{"key must be a string", 0, 0});
  EXPECT_EQ(bare.to_string(), "Serialization error: key must be a string");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return CoreError::invalid("not positive");
  return v;
}

Result<int> doubled(int v) {
  // Returns early with the error when parse_positive fails. Otherwise it binds the value to x.
  CORVANE_TRY_ASSIGN(int x, parse_positive(v));
  return 2 * x;
}

Result<void> checked(int v) {
  // The same early return for a call whose value is not needed.
  CORVANE_TRY(parse_positive(v));
  return success();
}

TEST(Result, PropagatesErrorsAndValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().to_string(), "Invalid operation: not positive");
  EXPECT_TRUE(checked(1).ok());
  EXPECT_FALSE(checked(0).ok());
  // Reading the side a Result does not hold throws instead of returning garbage.
  EXPECT_THROW((void)doubled(-1).value(), BadResultAccess);
  EXPECT_THROW((void)doubled(1).error(), BadResultAccess);
  EXPECT_EQ(doubled(-3).value_or(7), 7);
}

}  // namespace
}  // namespace corvane_core
