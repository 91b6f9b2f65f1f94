// The strict text reader of AppConfig, driven by boost::json::basic_parser so that it
// sees every repeated key and knows where in the text each value ends.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config_schema.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_common/json_event_handler.hpp"
#include "corvane_common/json_number.hpp"

namespace corvane_common::config {
namespace {

using corvane_core::CoreError;
using corvane_core::JsonError;
using corvane_core::Result;
using schema::Container;
using schema::Failure;
using schema::Scalar;

// Nesting limit of the whole text. Our own shape is four levels deep; the rest is for
// unknown values that are skipped, and the limit keeps a hostile text from exhausting
// the stack of the recursive parser.
constexpr std::size_t kMaxDepth = 128;

class TextReader;

// Reads the members or elements of one open container into its target.
class Frame {
public:
  virtual ~Frame() = default;
  virtual Failure key(std::string_view key) = 0;
  virtual Failure scalar(TextReader& reader, const Scalar& value) = 0;
  virtual Failure open(TextReader& reader, Container container) = 0;
  virtual Failure close() = 0;
};

// basic_parser's handler: routes each event to the innermost frame, skips unknown values
// and remembers the first failure.
class TextReader : public detail::IgnoringJsonHandler {
public:
  bool on_object_begin(boost::json::error_code& ec) { return open(Container::Object, ec); }
  bool on_object_end(std::size_t, boost::json::error_code& ec) { return close(ec); }
  bool on_array_begin(boost::json::error_code& ec) { return open(Container::Array, ec); }
  bool on_array_end(std::size_t, boost::json::error_code& ec) { return close(ec); }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    text_.append(part.data(), part.size());
    Failure failure = skip_depth_ > 0 ? std::nullopt : frames_.back()->key(text_);
    text_.clear();
    return check(std::move(failure), kQuote, ec);
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    text_.append(part.data(), part.size());
    const bool ok = value(Scalar::of_string(text_), kQuote, ec);
    text_.clear();
    return ok;
  }

  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code& ec) {
    return value(Scalar::of_int64(v), 0, ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code& ec) {
    return value(Scalar::of_uint64(v), 0, ec);
  }
  bool on_double(double v, boost::json::string_view, boost::json::error_code& ec) {
    // Refused under an unknown key too: such a value could not be written back as JSON.
    if (!std::isfinite(v)) {
      started_ = true;
      return check(std::string(kNumberOutOfRange), 0, ec);
    }
    return value(Scalar::of_double(v), 0, ec);
  }
  // The parser stops at the first letter of a literal; the counts reach its last one.
  bool on_bool(bool v, boost::json::error_code& ec) {
    return value(Scalar::of_bool(v), v ? 4 : 5, ec);
  }
  bool on_null(boost::json::error_code& ec) { return value(Scalar::null(), 4, ec); }

  // Where a value goes, by its type in the model.
  template <class T>
  Failure scalar_into(T& slot, const Scalar& value) {
    return schema::assign(value, slot);
  }
  template <class T>
  Failure open_into(T& slot, Container container);

  void skip_value() { skip_depth_ = 1; }

  bool started() const { return started_; }
  // The first failure of ours, and how many bytes past the parser's stop it was found.
  const Failure& failure() const { return failure_; }
  std::size_t failure_extra() const { return failure_extra_; }
  // The innermost open container, as the end-of-text message names it.
  std::optional<Container> innermost() const {
    if (open_.empty()) return std::nullopt;
    return open_.back();
  }
  AppConfig& config() { return config_; }

private:
  // The parser stops on the closing quote of a string it hands over.
  static constexpr std::size_t kQuote = 1;

  bool value(const Scalar& v, std::size_t extra, boost::json::error_code& ec) {
    started_ = true;
    if (skip_depth_ > 0) return true;
    Failure failure = frames_.empty() ? scalar_into(config_, v) : frames_.back()->scalar(*this, v);
    return check(std::move(failure), extra, ec);
  }

  bool open(Container container, boost::json::error_code& ec) {
    started_ = true;
    open_.push_back(container);
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const std::size_t depth = frames_.size();
    Failure failure = depth == 0 ? open_into(config_, container)
                                 : frames_[depth - 1]->open(*this, container);
    return check(std::move(failure), 1, ec);
  }

  bool close(boost::json::error_code& ec) {
    open_.pop_back();
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Failure failure = frames_.back()->close();
    frames_.pop_back();
    return check(std::move(failure), 1, ec);
  }

  bool check(Failure failure, std::size_t extra, boost::json::error_code& ec) {
    if (!failure) return true;
    failure_ = std::move(failure);
    failure_extra_ = extra;
    ec = boost::json::error::exception;
    return false;
  }

  AppConfig config_;
  std::vector<std::unique_ptr<Frame>> frames_;
  // Every open container, skipped ones included.
  std::vector<Container> open_;
  // Open containers of the value being skipped; 0 while nothing is skipped.
  std::size_t skip_depth_ = 0;
  bool started_ = false;
  std::string text_;
  Failure failure_;
  std::size_t failure_extra_ = 0;
};

template <schema::Struct T>
class StructFrame final : public Frame {
public:
  StructFrame(T& target, Container form) : target_(target), form_(form) {}

  Failure key(std::string_view key) override {
    pending_ = schema::find_field<T>(key);
    if (!pending_) return std::nullopt;
    const std::uint32_t bit = 1u << *pending_;
    if ((seen_ & bit) != 0) return schema::duplicate_field(schema::key_at<T>(*pending_));
    seen_ |= bit;
    return std::nullopt;
  }

  Failure scalar(TextReader& reader, const Scalar& value) override {
    return to_slot([&](auto& member) { return reader.scalar_into(member, value); });
  }

  Failure open(TextReader& reader, Container container) override {
    if (form_ == Container::Object && !pending_) {
      reader.skip_value();
      return std::nullopt;
    }
    return to_slot([&](auto& member) { return reader.open_into(member, container); });
  }

  Failure close() override {
    return form_ == Container::Object ? schema::check_required<T>(seen_)
                                      : schema::check_length<T>(elements_);
  }

private:
  // Hands the value that starts now to the member it belongs to; a value under an
  // unknown key goes nowhere.
  template <class F>
  Failure to_slot(F&& read) {
    std::size_t index = 0;
    if (form_ == Container::Object) {
      if (!pending_) return std::nullopt;
      index = *pending_;
    } else {
      index = elements_++;
      if (index >= schema::field_count<T>) return "trailing characters";
    }
    return schema::visit_field<T>(index, [&](const auto& field) { return read(target_.*field.member); });
  }

  T& target_;
  Container form_;
  std::uint32_t seen_ = 0;
  std::optional<std::size_t> pending_;
  std::size_t elements_ = 0;
};

template <class E>
class ListFrame final : public Frame {
public:
  explicit ListFrame(std::vector<E>& target) : target_(target) {}

  Failure key(std::string_view) override { return std::nullopt; }
  Failure scalar(TextReader& reader, const Scalar& value) override {
    return reader.scalar_into(target_.emplace_back(), value);
  }
  Failure open(TextReader& reader, Container container) override {
    // A struct element's frame holds a reference to it; that frame closes before the
    // next element can be added.
    return reader.open_into(target_.emplace_back(), container);
  }
  Failure close() override { return std::nullopt; }

private:
  std::vector<E>& target_;
};

template <class T>
Failure TextReader::open_into(T& slot, Container container) {
  if constexpr (schema::Struct<T>) {
    frames_.push_back(std::make_unique<StructFrame<T>>(slot, container));
    return std::nullopt;
  } else if constexpr (schema::List<T>) {
    if (container == Container::Array) {
      slot.clear();
      frames_.push_back(std::make_unique<ListFrame<typename schema::IsList<T>::Element>>(slot));
      return std::nullopt;
    }
  }
  return schema::invalid_type(schema::describe(container), schema::expected_name<T>());
}

// The failure's message with the 1-based line and the column of the last byte read.
CoreError failure_at(std::string message, std::string_view text, std::size_t read) {
  return CoreError::serialization(JsonError::at(std::move(message), text, read));
}

std::string end_of_text_message(std::optional<Container> innermost) {
  if (!innermost) return "EOF while parsing a value";
  return *innermost == Container::Object ? "EOF while parsing an object" : "EOF while parsing a list";
}

}  // namespace

Result<AppConfig> read_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<TextReader> parser(options);
  boost::json::error_code ec;
  const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
  TextReader& reader = parser.handler();

  if (reader.failure()) return failure_at(*reader.failure(), text, stop + reader.failure_extra());
  if (ec == boost::json::error::incomplete) return failure_at(end_of_text_message(reader.innermost()), text, stop);
  if (ec == boost::json::error::too_deep) return failure_at("recursion limit exceeded", text, stop + 1);
  if (ec) {
    // The parser stops on the offending byte.
    return failure_at(reader.started() ? ec.message() : "expected value", text, stop + 1);
  }
  // The parser stops after the value and the white space that follows it.
  if (stop < text.size()) return failure_at("trailing characters", text, stop + 1);
  return std::move(reader.config());
}

}  // namespace corvane_common::config
