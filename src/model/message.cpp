#include "model/message.hpp"

#include <charconv>
#include <cmath>

namespace skarvel {

std::string to_text(float value) {
  if (std::isnan(value)) return "nan";
  // std::to_chars without a format gives the shortest round-trip digits and picks
  // fixed or scientific notation by length, which is exactly the rule we promise.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

namespace detail {

std::string fill_placeholders(std::string_view pattern, const std::string* values,
                              std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < count) {
      out += values[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace detail
}  // namespace skarvel
