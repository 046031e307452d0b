// A check both writers make before reading a centre matrix element by element.
#pragma once

#include <stdexcept>

#include "model/checkpoint.hpp"
#include "model/message.hpp"

namespace skarvel::formats {

// Readers always build matrices that hold rows * cols elements, but the fields are
// public, and a hand-built matrix that breaks the rule must not make a writer read
// past its data. Throws std::invalid_argument.
template <typename T>
void check_element_count(const Matrix<T>& m) {
  const bool consistent =
      m.cols == 0 ? m.data.empty()
                  : m.rows <= m.data.size() / m.cols && m.rows * m.cols == m.data.size();
  if (!consistent) {
    throw std::invalid_argument(format_message("cluster_centers holds {} elements but is {}x{}",
                                               m.data.size(), m.rows, m.cols));
  }
}

}  // namespace skarvel::formats
