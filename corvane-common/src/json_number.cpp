#include "corvane_common/json_number.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace corvane_common {

bool json_number_holds(std::string_view number) {
  // The parser itself decides, so that a reader that only scans a number agrees with it.
  boost::json::error_code ec;
  const boost::json::value read = boost::json::parse(boost::json::string_view(number.data(), number.size()), ec);
  if (ec) return false;
  return !read.is_double() || std::isfinite(read.get_double());
}

}  // namespace corvane_common
