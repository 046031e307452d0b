// Readable names for value-parameterised GoogleTest cases. A name may hold only
// letters, digits and '_'; these turn a case's values into one.
#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

namespace skarvel::test_support {

// `text` as a test name: a sign ('-' or '+' first or after an exponent's 'e') becomes
// "minus" or nothing, any other character that is not a letter or digit becomes '_', and
// an empty text "empty". "acme/model-x" gives "acme_model_x", "-1e+15" "minus1e15".
inline std::string test_name(std::string_view text) {
  if (text.empty()) return "empty";
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool sign =
        (c == '-' || c == '+') && (i == 0 || text[i - 1] == 'e' || text[i - 1] == 'E');
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (sign) {
      if (c == '-') name += "minus";
    } else {
      name += '_';
    }
  }
  return name;
}

// The name of a number as the stream prints it: 0.1 gives "0_1", -1e-05 "minus1eminus05".
// Give it a prefix ("int_" + ...): CMake's test discovery replaces a name made of digits
// alone with the printed parameter, which for a struct is a dump of its bytes.
template <typename T>
std::string number_name(T value) {
  std::ostringstream out;
  out << value;
  return test_name(out.str());
}

}  // namespace skarvel::test_support
