/*
 * Sizes and zero-fills centre matrices, splits model ids at their first slash, and reads cluster
 * count and dimension from whichever precision the centres hold.
 */
#include "model/checkpoint.hpp"

#include <limits>
#include <stdexcept>

namespace skarvel {

template <typename T>
Matrix<T>::Matrix(std::uint64_t rows_, std::uint64_t cols_) : rows(rows_), cols(cols_) {
  // Dividing keeps the test itself from wrapping: with cols = 3, rows may reach
  // 6148914691236517205. Zero columns skip the division and give an empty matrix.
  if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols) {
    throw std::overflow_error("Matrix size overflow: rows * cols exceeds size_t max");
  }
  // std::vector reports a count beyond max_size() as std::length_error and a refused
  // allocation as std::bad_alloc.
  data.assign(static_cast<std::size_t>(rows * cols), T(0));
}

template struct Matrix<float>;
template struct Matrix<double>;

std::string ModelFeatures::provider() const {
  const auto slash = model_id.find('/');
  return slash == std::string::npos ? std::string() : model_id.substr(0, slash);
}

std::string ModelFeatures::model_name() const {
  const auto slash = model_id.find('/');
  // Later slashes stay in the name: "a/b/c" gives "b/c", and "a/" gives an empty name.
  return slash == std::string::npos ? model_id : model_id.substr(slash + 1);
}

std::int32_t SkarvelCheckpoint::n_clusters() const {
  return visit_centers(cluster_centers,
                       [](const auto& m) { return static_cast<std::int32_t>(m.rows); });
}

std::int32_t SkarvelCheckpoint::feature_dim() const {
  return visit_centers(cluster_centers,
                       [](const auto& m) { return static_cast<std::int32_t>(m.cols); });
}

}  // namespace skarvel
