// Message formatting shared by every error the core throws.
//
// Messages are patterns whose "{}" placeholders are filled in order. Integers print in
// plain decimal, single-precision values in the shortest text that reads back to the
// same float (plain or exponent notation, whichever is shorter: 0.1, 1e-05, -2, nan,
// inf), and texts are inserted unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace skarvel {

// Shortest round-trip text of a single-precision value; NaN of either sign is "nan".
std::string to_text(float value);

inline std::string to_text(std::string_view text) { return std::string(text); }
inline std::string to_text(const std::string& text) { return text; }
inline std::string to_text(const char* text) { return std::string(text); }

template <typename I,
          typename std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
std::string to_text(I value) {
  return std::to_string(value);
}

// A double in a message would silently print with double digits; the core only ever
// reports single-precision values, so the overload is refused at compile time.
std::string to_text(double) = delete;

namespace detail {
std::string fill_placeholders(std::string_view pattern, const std::string* values,
                              std::size_t count);
}  // namespace detail

template <typename... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(pattern);
  } else {
    const std::string values[] = {to_text(args)...};
    return detail::fill_placeholders(pattern, values, sizeof...(Args));
  }
}

}  // namespace skarvel
