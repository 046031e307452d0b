// Nearest-centre search: the interface the engine talks to, and its CPU implementation.
#pragma once

#include <cstdint>
#include <vector>

#include "routing/aligned_allocator.hpp"
#include "routing/distance.hpp"

namespace skarvel {

template <typename T>
struct ClusterAssignment {
  std::int32_t cluster_id = -1;  // -1 when no centre was chosen
  T distance = T(0);             // Euclidean (square root taken in T)
};

template <typename T>
class IClusterBackendT {
 public:
  virtual ~IClusterBackendT() = default;
  // data: n_clusters * dim values, row-major. Copied.
  virtual void load_centroids(const T* data, std::int32_t n_clusters, std::int32_t dim) = 0;
  virtual ClusterAssignment<T> assign(const T* query, std::uint64_t length) const = 0;
  virtual std::int32_t get_n_clusters() const = 0;
  virtual std::int32_t get_dim() const = 0;
  virtual bool is_accelerated() const = 0;
};

template <typename T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  // Throws std::invalid_argument when n_clusters or dim is negative or their product
  // exceeds 2147483647 values (row offsets are 32-bit).
  void load_centroids(const T* data, std::int32_t n_clusters, std::int32_t dim) override;
  // Linear scan: strict less-than from the largest finite T, lowest index wins ties,
  // NaN and infinite distances never win. `length` is not used (the engine checks it).
  ClusterAssignment<T> assign(const T* query, std::uint64_t length) const override;
  std::int32_t get_n_clusters() const override { return n_clusters_; }
  std::int32_t get_dim() const override { return dim_; }
  bool is_accelerated() const override { return false; }

 private:
  // The centres in panels of panel_width_ rows, column-major inside a panel (see
  // PanelKernel in distance.hpp), the last panel padded with zero rows. Cache-line
  // aligned, so that with the widest panels every column load is exactly one line.
  std::vector<T, AlignedAllocator<T>> centroids_;
  // Squared Euclidean over dim values of T; its level decides the panel kernel below.
  DistanceMetric metric_{};
  std::int32_t n_clusters_ = 0;
  std::int32_t dim_ = 0;
  // The panel scan of the metric's level, chosen at load time, and its rows per panel.
  PanelKernel panel_kernel_ = nullptr;
  std::uint32_t panel_width_ = 1;
};

extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;

}  // namespace skarvel
