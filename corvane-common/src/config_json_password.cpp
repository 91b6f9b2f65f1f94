// The reader of the connection password's hash alone, for a stored configuration that
// the strict reader refuses: losing the whole row must not lose the password with it.
#include <boost/json/basic_parser_impl.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "config_schema.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_common/json_event_handler.hpp"

namespace corvane_common::config {
namespace {

using corvane_core::CoreError;
using corvane_core::JsonError;
using corvane_core::Result;

constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kSecurityKey = "security";
constexpr std::string_view kHashKey = "unattended_password_hash";
const std::size_t kSecurityIndex = *schema::find_field<AppConfig>(kSecurityKey);
const std::size_t kHashIndex = *schema::find_field<SecurityConfig>(kHashKey);

// What a value stands for on the way to the hash.
enum class Place : std::uint8_t { Config, Security, Hash, Elsewhere };

// basic_parser's handler: follows the text to the hash in either form (a struct as an
// object or as an array of its values in key order) and notes anything that leaves the
// hash in doubt: a section or hash of the wrong type, or one given twice.
class HashFinder : public detail::IgnoringJsonHandler {
public:
  bool on_object_begin(boost::json::error_code&) { return open(true); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_array_begin(boost::json::error_code&) { return open(false); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    frames_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    if (const Place place = next_place(); place == Place::Hash) {
      hash_ = std::move(text_);
    } else if (place != Place::Elsewhere) {
      in_doubt_ = true;
    }
    text_.clear();
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return other(); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return other(); }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return other(); }
  bool on_bool(bool, boost::json::error_code&) { return other(); }
  bool on_null(boost::json::error_code&) {
    // A null hash says plainly that no password was set.
    if (const Place place = next_place(); place != Place::Hash && place != Place::Elsewhere) {
      in_doubt_ = true;
    }
    return true;
  }

  bool in_doubt() const { return in_doubt_; }
  std::optional<std::string>& hash() { return hash_; }

private:
  struct Frame {
    Place place;
    bool object;
    std::size_t index = 0;
    std::string key;
  };

  // Where the value that starts now stands, counting it among its siblings.
  Place next_place() {
    if (frames_.empty()) return Place::Config;
    Frame& frame = frames_.back();
    const std::size_t index = frame.index++;
    const auto is = [&](std::string_view key, std::size_t at) {
      return frame.object ? frame.key == key : index == at;
    };
    Place place = Place::Elsewhere;
    if (frame.place == Place::Config && is(kSecurityKey, kSecurityIndex)) place = Place::Security;
    if (frame.place == Place::Security && is(kHashKey, kHashIndex)) place = Place::Hash;
    if (place != Place::Elsewhere && ++seen_[static_cast<std::size_t>(place)] > 1) in_doubt_ = true;
    return place;
  }

  bool open(bool object) {
    Place place = next_place();
    if (place == Place::Hash) {
      in_doubt_ = true;
      place = Place::Elsewhere;
    }
    frames_.push_back(Frame{place, object});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  // A number or a boolean: in doubt where a section or the hash should stand.
  bool other() {
    if (next_place() != Place::Elsewhere) in_doubt_ = true;
    return true;
  }

  std::vector<Frame> frames_;
  std::size_t seen_[4] = {};
  std::string text_;
  std::optional<std::string> hash_;
  bool in_doubt_ = false;
};

CoreError unreadable(std::string message) {
  return CoreError::serialization(JsonError{std::move(message)});
}

}  // namespace

Result<std::optional<std::string>> read_password_hash(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<HashFinder> parser(options);
  boost::json::error_code ec;
  const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return unreadable("not JSON: " + ec.message());
  if (stop < text.size()) return unreadable("not JSON: trailing characters");
  if (parser.handler().in_doubt()) return unreadable("the password hash is not one plain text");
  return std::move(parser.handler().hash());
}

}  // namespace corvane_common::config
