// The reader of an AppConfig that arrives as an already parsed JSON value (the
// `update_config` argument). Same rules as the text reader, less what only text has:
// no repeated keys, no positions; an object's keys are visited in ascending byte order.
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/value.hpp>

#include "config_schema.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_common/json_number.hpp"

namespace corvane_common::config {
namespace {

namespace json = boost::json;
using corvane_core::CoreError;
using corvane_core::JsonError;
using corvane_core::Result;
using schema::Container;
using schema::Failure;
using schema::Scalar;

// Maps every non-container kind to its Scalar. An array or object gives nullopt, which sends
// read_into down the container path instead of schema::assign.
std::optional<Scalar> scalar_of(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return Scalar::null();
    case json::kind::bool_: return Scalar::of_bool(value.get_bool());
    case json::kind::int64: return Scalar::of_int64(value.get_int64());
    case json::kind::uint64: return Scalar::of_uint64(value.get_uint64());
    case json::kind::double_: return Scalar::of_double(value.get_double());
    case json::kind::string: {
      const json::string& text = value.get_string();
      return Scalar::of_string({text.data(), text.size()});
    }
    case json::kind::array:
    case json::kind::object: return std::nullopt;
  }
  return std::nullopt;
}

// Declared ahead because read_object and read_array recurse back into it for each member or
// element.
template <class T>
Failure read_into(const json::value& value, T& out);

template <schema::Struct T>
Failure read_object(const json::object& object, T& out) {
  // Members are visited through pointers sorted by key, so the order is ascending byte order
  // whatever order the object stores them in. With keys "b" and "a" both invalid, the failure
  // reported is the one for "a".
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });

  // One bit per field index, set for each known key that is read; unknown keys are passed over.
  // check_required then decides whether any required field was left out.
  std::uint32_t seen = 0;
  for (const json::key_value_pair* member : members) {
    const auto index = schema::find_field<T>(member->key());
    if (!index) continue;
    seen |= 1u << *index;
    Failure failure = schema::visit_field<T>(
        *index, [&](const auto& field) { return read_into(member->value(), out.*field.member); });
    if (failure) return failure;
  }
  return schema::check_required<T>(seen);
}

template <schema::Struct T>
Failure read_array(const json::array& array, T& out) {
  // Only the struct's own fields are read, positionally. For a struct of 3 fields given 5
  // elements, three values are assigned, check_length is consulted, and the call then fails with
  // invalid_length(5, ...). A short array is left to check_length.
  const std::size_t taken = std::min(array.size(), schema::field_count<T>);
  for (std::size_t i = 0; i < taken; ++i) {
    Failure failure = schema::visit_field<T>(
        i, [&](const auto& field) { return read_into(array[i], out.*field.member); });
    if (failure) return failure;
  }
  if (Failure failure = schema::check_length<T>(array.size())) return failure;
  if (array.size() > schema::field_count<T>) {
    return schema::invalid_length(array.size(), "fewer elements in array");
  }
  return std::nullopt;
}

template <class T>
Failure read_into(const json::value& value, T& out) {
  // A scalar goes straight to assign, whatever T is; assign decides whether it fits.
  if (const auto scalar = scalar_of(value)) return schema::assign(*scalar, out);
  // scalar_of returned nothing, so the value is an object or an array.
  const Container container = value.is_object() ? Container::Object : Container::Array;
  if constexpr (schema::Struct<T>) {
    return container == Container::Object ? read_object(value.get_object(), out)
                                          : read_array(value.get_array(), out);
  } else if constexpr (schema::List<T>) {
    if (container == Container::Array) {
      // The list is replaced, not appended to: defaults are dropped, then each element is
      // default-built by emplace_back and filled in place.
      out.clear();
      for (const json::value& element : value.get_array()) {
        if (Failure failure = read_into(element, out.emplace_back())) return failure;
      }
      return std::nullopt;
    }
  }
  // Reached for a list given an object, or a plain type given any container.
  return schema::invalid_type(schema::describe(container), schema::expected_name<T>());
}

// Whether `value` holds, anywhere, a number the text reader refuses: a double that is not
// finite. Without recursion, since nothing bounds how deep a value built in memory nests.
bool holds_unwritable_number(const json::value& value) {
  // Explicit stack; visiting order does not matter, since only the presence of such a number is
  // asked.
  std::vector<const json::value*> pending{&value};
  while (!pending.empty()) {
    const json::value* next = pending.back();
    pending.pop_back();
    if (next->is_double() && !std::isfinite(next->get_double())) return true;
    if (const auto* object = next->if_object()) {
      for (const auto& member : *object) pending.push_back(&member.value());
    } else if (const auto* array = next->if_array()) {
      for (const auto& element : *array) pending.push_back(&element);
    }
  }
  return false;
}

}  // namespace

Result<AppConfig> read_json_value(const json::value& value) {
  // Checked before reading so that a non-finite double under an unknown key, which read_into would
  // skip, is still refused, as the text reader does.
  if (holds_unwritable_number(value)) {
    return CoreError::serialization(JsonError{std::string(corvane_common::kNumberOutOfRange)});
  }
  // Starts from defaults; fields absent from the value keep them.
  AppConfig config;
  if (Failure failure = read_into(value, config)) {
    return CoreError::serialization(JsonError{std::move(*failure)});
  }
  return config;
}

}  // namespace corvane_common::config
