// CpuClusterBackendT: a linear nearest-centre scan over a private copy of the centres.
#include "routing/cluster_backend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "model/message.hpp"

namespace skarvel {
namespace {

// Row offsets are 32-bit, so the whole matrix must stay within this many values.
constexpr std::int64_t kMaxCentreValues = 2147483647;

// Distances are computed a chunk of rows at a time into a stack buffer: the panel
// kernel streams whole panels, and assign() allocates nothing. A chunk is a whole
// number of panels of any level.
constexpr std::int32_t kRowsPerChunk = 64;
static_assert(kRowsPerChunk % kMaxPanelWidth == 0, "a chunk must hold whole panels");

template <typename T>
constexpr std::uint8_t scalar_kind_of() {
  return std::is_same_v<T, float> ? scalar_kind::kF32 : scalar_kind::kF64;
}

}  // namespace

template <typename T>
void CpuClusterBackendT<T>::load_centroids(const T* data, std::int32_t n_clusters,
                                           std::int32_t dim) {
  if (n_clusters < 0 || dim < 0) {
    throw std::invalid_argument(format_message(
        "cluster centres need non-negative counts, got n_clusters {} and dim {}", n_clusters, dim));
  }
  const std::int64_t count = static_cast<std::int64_t>(n_clusters) * dim;
  if (count > kMaxCentreValues) {
    throw std::invalid_argument(
        format_message("cluster centres of {} x {} values exceed the limit of {} values",
                       n_clusters, dim, kMaxCentreValues));
  }
  // The metric fixes the level, and the level the panel width of the copy.
  const DistanceMetric metric = DistanceMetric::create(
      static_cast<std::uint64_t>(dim), metric_kind::kSquaredEuclidean, scalar_kind_of<T>());
  const L2sqKernels* kernels = l2sq_kernels(metric.simd_level);
  const PanelKernel panel_kernel =
      std::is_same_v<T, float> ? kernels->f32_panels : kernels->f64_panels;
  const std::uint32_t width =
      std::is_same_v<T, float> ? kernels->f32_panel_width : kernels->f64_panel_width;

  // Copy first, then commit, so that a failed allocation leaves the old centres.
  const auto n_rows = static_cast<std::uint64_t>(n_clusters);
  const auto n_cols = static_cast<std::uint64_t>(dim);
  std::vector<T, AlignedAllocator<T>> centroids(panel_values(n_rows, n_cols, width));
  if (count > 0) pack_panels(data, n_rows, n_cols, width, centroids.data());
  metric_ = metric;
  panel_kernel_ = panel_kernel;
  panel_width_ = width;
  centroids_ = std::move(centroids);
  n_clusters_ = n_clusters;
  dim_ = dim;
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign(const T* query, std::uint64_t) const {
  ClusterAssignment<T> result;
  if (n_clusters_ == 0) return result;  // id -1, distance 0

  // Strict less-than from the largest finite T: ties keep the lower index, and NaN or
  // infinite distances never replace the running minimum.
  T best = std::numeric_limits<T>::max();
  std::int32_t best_id = -1;
  // Chunks start on a panel boundary, where panel first / width begins at first * dim.
  // Lanes past the last row (the zero padding) are computed but never compared.
  float distances[kRowsPerChunk];
  for (std::int32_t first = 0; first < n_clusters_; first += kRowsPerChunk) {
    const std::int32_t count = std::min(kRowsPerChunk, n_clusters_ - first);
    const std::uint64_t n_panels =
        (static_cast<std::uint64_t>(count) + panel_width_ - 1) / panel_width_;
    panel_kernel_(query, centroids_.data() + static_cast<std::size_t>(first) * dim_, n_panels,
                  static_cast<std::uint64_t>(dim_), distances);
    for (std::int32_t k = 0; k < count; ++k) {
      const T d = static_cast<T>(distances[k]);
      if (d < best) {
        best = d;
        best_id = first + k;
      }
    }
  }
  result.cluster_id = best_id;
  result.distance = std::sqrt(best);
  return result;
}

template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;

}  // namespace skarvel
