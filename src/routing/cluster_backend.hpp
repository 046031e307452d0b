// Nearest-centre search: the interface the engine talks to, and its CPU implementation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "routing/aligned_allocator.hpp"
#include "routing/distance.hpp"
#include "routing/nearest_filter.hpp"

namespace skarvel {

namespace detail {
class Carver;  // lays scratch arrays out in one block (call_scratch.hpp)
}  // namespace detail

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
  // assign() for each of n_queries rows of dim values (C order) at `queries`, into
  // out[0 .. n_queries - 1].
  virtual void assign_batch(const T* queries, std::uint64_t n_queries,
                            ClusterAssignment<T>* out) const = 0;
  virtual std::int32_t get_n_clusters() const = 0;
  virtual std::int32_t get_dim() const = 0;
  virtual bool is_accelerated() const = 0;
};

template <typename T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
 public:
  // Below this many centres the exact scan costs about what quantising the query and
  // rechecking one panel cost: the filter is neither built nor used.
  static constexpr std::int32_t kDefaultFilterMinRows = 48;
  // The filter is built by load_centroids() and used by assign() and assign_batch()
  // from `filter_min_rows` centres on; tests pass 1 to reach it with a few centres.
  explicit CpuClusterBackendT(std::int32_t filter_min_rows = kDefaultFilterMinRows)
      : filter_min_rows_(filter_min_rows) {}

  // Throws std::invalid_argument when n_clusters or dim is negative or their product
  // exceeds 2147483647 values (row offsets are 32-bit).
  void load_centroids(const T* data, std::int32_t n_clusters, std::int32_t dim) override;
  // The nearest centre by the rule of assign_exact() and with its exact result (id and
  // distance bits), found through the quantised filter where it applies: a cheap bound
  // on every centre's distance, then the exact kernel on the centres the bound cannot
  // rule out. `length` is not used (the engine checks it). All scratch is the call's.
  ClusterAssignment<T> assign(const T* query, std::uint64_t length) const override;
  void assign_batch(const T* queries, std::uint64_t n_queries,
                    ClusterAssignment<T>* out) const override;
  // The plain scan over every centre in row order: strict less-than from the largest
  // finite T, lowest index wins ties, NaN and infinite distances never win, id -1 when
  // nothing wins. The reference that the filtered paths match bit for bit.
  ClusterAssignment<T> assign_exact(const T* query) const;
  // assign_exact() for n queries at once (query i at queries[i], its answer to out[i]),
  // with the same bits: the queries go several at a time through the level's block
  // kernel, over chunks of centres small enough to stay in the L2 cache meanwhile, so
  // each centre value loaded serves several queries.
  void assign_exact_many(const T* const* queries, std::size_t n, ClusterAssignment<T>* out) const;
  // The same for n queries of dim values one after another (C order) at `queries`.
  void assign_exact_rows(const T* queries, std::size_t n, ClusterAssignment<T>* out) const;
  // assign() and assign_batch() use the filter only where it pays (enough centres; not
  // right after a call, or in a batch a block, where most centres survived); in a batch
  // the queries the filter or its guard leaves to the exact scan take
  // assign_exact_many() together. `always_filter` uses the filter and its recheck
  // wherever the filter was built, so that tests reach them on any input.
  ClusterAssignment<T> assign_with(const T* query, bool always_filter) const;
  void assign_batch_with(const T* queries, std::uint64_t n_queries, ClusterAssignment<T>* out,
                         bool always_filter) const;
  // Whether the filter was built for this engine's centres (enough of them, all finite
  // and within the magnitudes its bound handles); when not, every query takes
  // assign_exact().
  bool filter_enabled() const { return filter_.enabled(); }
  // Number of centres the filter leaves for the exact recheck of `query` (the whole
  // count when the query or the centres take the exact scan). For the benchmark.
  std::int32_t count_survivors(const T* query) const;
  // Bytes held for the centres: the scan copy plus the filter's structures.
  std::uint64_t memory_bytes() const;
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
  std::int32_t filter_min_rows_ = kDefaultFilterMinRows;

  // The int8 copy of the centres and its bound (nearest_filter.hpp); disabled when the
  // centres are too few or outside what its bound handles.
  NearestFilter<T> filter_;

  // A filtered call's scratch: code, dots and survivors for `queries` queries (lo is
  // per query and reused), and `recheck` entries of each recheck array (dist to
  // query_of), taken from one block by carve_scratch().
  struct Scratch {
    std::uint8_t* code = nullptr;       // quantised queries, padded_dim() bytes each
    std::int32_t* dots = nullptr;       // their dot products, one row of panels each
    double* lo = nullptr;               // lower bounds of the current query
    std::int32_t* survivors = nullptr;  // survivors of the queries, one after another
    float* dist = nullptr;              // their exact values, in the same places
    std::uint32_t* sparse = nullptr;    // places of the survivors left to the row kernel
    std::int32_t* rows = nullptr;       // their rows
    float* values = nullptr;            // and values, in the same order
    std::uint32_t* query_of = nullptr;  // and queries
  };
  // Takes the arrays from `carve` (measuring when it has no base).
  Scratch carve_scratch(detail::Carver& carve, std::size_t queries, std::size_t recheck) const;
  // The exact values of the m survivors in panels where most rows survived (dist[i] for
  // survivor i); the places i of the others go to `sparse`, whose count is returned.
  std::size_t recheck_dense(const T* query, const std::int32_t* survivors, std::size_t m,
                            float* dist, std::uint32_t* sparse) const;
  // The exact values of the survivors at places sparse[0 .. n_sparse - 1] (dist[place]),
  // one at a time in the single-row kernel against the query query_of[i] of `queries`
  // (the first query when query_of is null); rows and values are its scratch.
  void recheck_sparse(const T* queries, const std::uint32_t* query_of,
                      const std::int32_t* survivors, const std::uint32_t* sparse,
                      std::size_t n_sparse, std::int32_t* rows, float* values, float* dist) const;
  // The scan's rule over m survivors with their exact values.
  static ClusterAssignment<T> pick(const std::int32_t* survivors, const float* dist, std::size_t m);
  // Survivors, recheck and pick for one query; n_survivors gets the survivor count.
  ClusterAssignment<T> select(const T* query, const QueryCode& qc, const std::int32_t* dots,
                              const Scratch& s, std::size_t& n_survivors) const;
  // Calls of assign() that take the plain scan before the filter is tried again: set
  // after a call where most centres survived. Only a hint (see assign_with).
  mutable std::atomic<std::uint32_t> exact_calls_{0};
};

extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;

}  // namespace skarvel
