// The NumPy fallback of the array import (arrays.hpp).
#include "bindings/arrays.hpp"

// The dtype kind is read as std::string: without this caster nb::cast<std::string> would
// compile against the bound-class caster and fail at run time with std::bad_cast.
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace skarvel::bindings {

nb::object convert_numpy_array(nb::handle src, std::size_t dims, const char* dtype) noexcept {
  try {
    if (!nb::hasattr(src, "__array_interface__") || !nb::hasattr(src.type(), "__module__") ||
        !nb::str(src.type().attr("__module__")).equal(nb::str("numpy"))) {
      return nb::object();
    }
    if (nb::cast<std::size_t>(src.attr("ndim")) != dims) return nb::object();
    const std::string kind = nb::cast<std::string>(src.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u") return nb::object();
    if (!nb::cast<bool>(src.attr("flags").attr("writeable"))) return nb::object();
    return src.attr("astype")(dtype, "C");
  } catch (...) {
    // A Python error raised on the way was captured (and cleared) by the exception.
    return nb::object();
  }
}

}  // namespace skarvel::bindings
