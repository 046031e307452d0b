// CpuClusterBackendT: the nearest centre by a quantised filter plus an exact recheck,
// with the plain exact scan as reference and fallback: loading, the exact scan, the
// recheck of the filter's survivors and the pick among them. The filter, and the proof
// that its survivors always hold the scan's answer, live in nearest_filter.{hpp,cpp};
// a call's scratch layout in call_scratch.hpp.
#include "routing/cluster_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "model/message.hpp"
#include "routing/call_scratch.hpp"

namespace skarvel {
namespace {

using detail::carve_into;
using detail::Carver;

// Row offsets are 32-bit, so the whole matrix must stay within this many values.
constexpr std::int64_t kMaxCentreValues = 2147483647;

// Distances are computed a chunk of rows at a time into a stack buffer: the panel
// kernel streams whole panels, and assign_exact() allocates nothing. A chunk is a whole
// number of panels of any level.
constexpr std::int32_t kRowsPerChunk = 64;
static_assert(kRowsPerChunk % kMaxPanelWidth == 0, "a chunk must hold whole panels");

// Queries quantised per pass of the batch filter: their codes and dot products stay in
// the L2 cache for up to a few thousand centres.
constexpr std::uint64_t kBatchQueries = 64;
// After a block (a call of assign()) where most centres survived, this many blocks
// (calls) take the plain scan before the filter is tried again. A pass where most
// centres survive costs the scan plus the filter, so one trial in 16 blocks (64 calls)
// bounds the loss on such data (nearly equidistant centres) to a sixteenth (a 64th) of
// the filter's cost, while a return to data the filter serves is noticed within 960
// rows (64 calls).
constexpr std::uint64_t kExactBlocks = 15;
constexpr std::uint32_t kExactCalls = 63;
// A filtered call's scratch lives on the stack up to this size, on the heap beyond:
// room for about 1,400 centres of 768 dimensions (16 bytes per centre, a byte per
// dimension), and far below the smallest default thread stack (musl's 128 KiB).
constexpr std::size_t kStackScratchBytes = std::size_t{24} * 1024;
// The recheck's scratch of one query on the stack up to this size: about 230 survivors
// (16 bytes each), far more than the filter leaves except where it barely pays.
constexpr std::size_t kRecheckStackBytes = 4096;
// Queries whose survivors are rechecked together in a batch (rows of different queries
// side by side in the single-row kernel).
constexpr std::uint64_t kRecheckQueries = 8;
// The exact scan of many queries: queries taken together per pass over the centres, and
// the centre bytes of one chunk (a whole number of the widest panels), which stay in
// the L2 cache while every query of the group passes over them. A chunk holds at most
// kMaxChunkRows rows, which bounds the distances buffered (kManyQueries per row).
constexpr std::size_t kManyQueries = 48;
constexpr std::size_t kChunkBytes = std::size_t{192} * 1024;
constexpr std::size_t kMaxChunkRows = 256;
// Their distances on the stack up to this size (a group over up to 80 centres).
constexpr std::size_t kManyStackBytes = std::size_t{16} * 1024;
// Centres that fit the L1 cache are read from it whatever the order: below this size a
// batch without the filter gains nothing from taking queries together (measured a few
// per cent slower with the extra bookkeeping) and scans one query at a time.
constexpr std::size_t kTileMinBytes = std::size_t{32} * 1024;
// A query whose filter leaves more than this fraction of the centres (as 1 / n) skips
// the recheck and joins the exact scan of many queries, which measures every centre but
// several queries per load, faster than the single-query recheck of so many.
constexpr std::uint64_t kDivertFraction = 2;

template <typename T>
constexpr std::uint8_t scalar_kind_of() {
  return std::is_same_v<T, float> ? scalar_kind::kF32 : scalar_kind::kF64;
}

template <typename T>
void prefetch_row(const T* row, std::uint64_t n) {
  const char* p = reinterpret_cast<const char*>(row);
  const std::uint64_t bytes = n * sizeof(T);
  for (std::uint64_t b = 0; b < bytes; b += kCacheLineBytes) __builtin_prefetch(p + b);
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
  // The metric fixes the level, and with it the panel kernel and the layout of the copy.
  const DistanceMetric metric = DistanceMetric::create(
      static_cast<std::uint64_t>(dim), metric_kind::kSquaredEuclidean, scalar_kind_of<T>());

  // Build everything first, then commit, so that a failed allocation leaves the old
  // centres.
  const auto n_rows = static_cast<std::uint64_t>(n_clusters);
  const auto n_cols = static_cast<std::uint64_t>(dim);
  std::vector<T, AlignedAllocator<T>> centroids(panel_values(n_rows, n_cols, metric.panel_width));
  if (count > 0) pack_panels(data, n_rows, n_cols, metric.panel_width, centroids.data());

  NearestFilter<T> filter;
  if (n_clusters >= filter_min_rows_) filter.build(data, n_clusters, dim, metric);

  metric_ = metric;
  centroids_ = std::move(centroids);
  n_clusters_ = n_clusters;
  dim_ = dim;
  filter_ = std::move(filter);
  exact_calls_.store(0, std::memory_order_relaxed);
}

template <typename T>
std::size_t CpuClusterBackendT<T>::recheck_dense(const T* query, const std::int32_t* survivors,
                                                 std::size_t m, float* dist,
                                                 std::uint32_t* sparse) const {
  // A panel where at least half the rows survive is computed whole, together with the
  // following such panels (up to a chunk, as in assign_exact), so that when everything
  // survives the recheck costs what the plain scan costs. The survivors of other panels
  // are left to the single-row kernel, which reads only their own rows.
  const std::size_t width = metric_.panel_width;
  const std::size_t max_run = static_cast<std::size_t>(kRowsPerChunk) / width;
  float distances[kRowsPerChunk];
  std::size_t n_sparse = 0;
  // One past the last survivor in the panel of survivor i.
  const auto panel_end = [&](std::size_t i) {
    const std::size_t panel = static_cast<std::size_t>(survivors[i]) / width;
    std::size_t k = i + 1;
    while (k < m && static_cast<std::size_t>(survivors[k]) / width == panel) ++k;
    return k;
  };
  const auto dense = [&](std::size_t i, std::size_t k) { return 2 * (k - i) >= width; };
  for (std::size_t i = 0; i < m;) {
    std::size_t k = panel_end(i);
    if (!dense(i, k)) {
      for (; i < k; ++i) sparse[n_sparse++] = static_cast<std::uint32_t>(i);
      continue;
    }
    const std::size_t p0 = static_cast<std::size_t>(survivors[i]) / width;
    std::size_t p1 = p0 + 1;  // one past the run's last panel
    while (k < m && p1 - p0 < max_run && static_cast<std::size_t>(survivors[k]) / width == p1) {
      const std::size_t next = panel_end(k);
      if (!dense(k, next)) break;
      k = next;
      ++p1;
    }
    metric_.panel_kernel(query, centroids_.data() + p0 * width * static_cast<std::size_t>(dim_),
                         p1 - p0, static_cast<std::uint64_t>(dim_), distances);
    for (; i < k; ++i) dist[i] = distances[static_cast<std::size_t>(survivors[i]) - p0 * width];
  }
  return n_sparse;
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::pick(const std::int32_t* survivors, const float* dist,
                                                 std::size_t m) {
  // The scan's rule over the survivors in row order.
  T best = std::numeric_limits<T>::max();
  std::int32_t best_id = -1;
  for (std::size_t i = 0; i < m; ++i) {
    const T d = static_cast<T>(dist[i]);
    if (d < best) {
      best = d;
      best_id = survivors[i];
    }
  }
  ClusterAssignment<T> result;
  result.cluster_id = best_id;
  result.distance = std::sqrt(best);
  return result;
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::select(const T* query, const QueryCode& qc,
                                                   const std::int32_t* dots, const Scratch& s,
                                                   std::size_t& n_survivors) const {
  const std::size_t m = filter_.survivors(qc, dots, s.lo, s.survivors);
  n_survivors = m;
  // The recheck's arrays, for m survivors: usually a handful, on the stack.
  struct Recheck {
    float* dist;
    std::uint32_t* sparse;
    std::int32_t* rows;
    float* values;
  };
  alignas(kCacheLineBytes) std::byte local[kRecheckStackBytes];
  std::unique_ptr<std::byte[]> heap;
  const Recheck r = carve_into(local, sizeof local, heap, [m](Carver& c) {
    return Recheck{c.take<float>(m), c.take<std::uint32_t>(m), c.take<std::int32_t>(m),
                   c.take<float>(m)};
  });
  const std::size_t n_sparse = recheck_dense(query, s.survivors, m, r.dist, r.sparse);
  recheck_sparse(query, nullptr, s.survivors, r.sparse, n_sparse, r.rows, r.values, r.dist);
  return pick(s.survivors, r.dist, m);
}

template <typename T>
void CpuClusterBackendT<T>::recheck_sparse(const T* queries, const std::uint32_t* query_of,
                                           const std::int32_t* survivors,
                                           const std::uint32_t* sparse, std::size_t n_sparse,
                                           std::int32_t* rows, float* values, float* dist) const {
  for (std::size_t i = 0; i < n_sparse; ++i) rows[i] = survivors[sparse[i]];
  metric_.panel_rows(queries, query_of, centroids_.data(), static_cast<std::uint64_t>(dim_), rows,
                     n_sparse, values);
  for (std::size_t i = 0; i < n_sparse; ++i) dist[sparse[i]] = values[i];
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign(const T* query, std::uint64_t) const {
  return assign_with(query, false);
}

template <typename T>
void CpuClusterBackendT<T>::assign_batch(const T* queries, std::uint64_t n_queries,
                                         ClusterAssignment<T>* out) const {
  assign_batch_with(queries, n_queries, out, false);
}

template <typename T>
typename CpuClusterBackendT<T>::Scratch CpuClusterBackendT<T>::carve_scratch(
    detail::Carver& carve, std::size_t queries, std::size_t recheck) const {
  const auto rows = static_cast<std::size_t>(filter_.dots_per_query());
  Scratch s;
  s.code = carve.take<std::uint8_t>(queries * filter_.padded_dim());
  s.dots = carve.take<std::int32_t>(queries * rows);
  s.lo = carve.take<double>(rows);
  s.survivors = carve.take<std::int32_t>(queries * rows);
  s.dist = carve.take<float>(recheck);
  s.sparse = carve.take<std::uint32_t>(recheck);
  s.rows = carve.take<std::int32_t>(recheck);
  s.values = carve.take<float>(recheck);
  s.query_of = carve.take<std::uint32_t>(recheck);
  return s;
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign_with(const T* query, bool always_filter) const {
  if (!filter_.enabled() || (!always_filter && n_clusters_ < filter_min_rows_)) {
    return assign_exact(query);
  }
  // After a query where most centres survived (nearly equidistant centres), the next
  // few take the plain scan. A hint shared by all callers: a lost update between
  // threads costs a little speed, never a different result.
  if (!always_filter) {
    const std::uint32_t skip = exact_calls_.load(std::memory_order_relaxed);
    if (skip > 0) {
      exact_calls_.store(skip - 1, std::memory_order_relaxed);
      return assign_exact(query);
    }
  }
  // The call's scratch, on the stack while small.
  alignas(kCacheLineBytes) std::byte local[kStackScratchBytes];
  std::unique_ptr<std::byte[]> heap;
  const Scratch s =
      carve_into(local, sizeof local, heap, [this](Carver& c) { return carve_scratch(c, 1, 0); });
  QueryCode qc;
  if (!filter_.quantise_query(query, s.code, qc)) return assign_exact(query);
  filter_.dots(s.code, s.dots);
  std::size_t n_survivors = 0;
  const ClusterAssignment<T> result = select(query, qc, s.dots, s, n_survivors);
  if (!always_filter && 2 * n_survivors > static_cast<std::size_t>(n_clusters_)) {
    exact_calls_.store(kExactCalls, std::memory_order_relaxed);
  }
  return result;
}

template <typename T>
void CpuClusterBackendT<T>::assign_batch_with(const T* queries, std::uint64_t n_queries,
                                              ClusterAssignment<T>* out, bool always_filter) const {
  const auto dim = static_cast<std::uint64_t>(dim_);
  if (!filter_.enabled() || (!always_filter && n_clusters_ < filter_min_rows_)) {
    if (centroids_.size() * sizeof(T) > kTileMinBytes) {
      assign_exact_rows(queries, n_queries, out);
    } else {
      for (std::uint64_t i = 0; i < n_queries; ++i) out[i] = assign_exact(queries + i * dim);
    }
    return;
  }
  const std::uint64_t stride = filter_.dots_per_query();
  const std::uint64_t padded_dim = filter_.padded_dim();
  const std::uint64_t block = std::min(n_queries, kBatchQueries);
  // Codes and dot products for a block of queries; survivors and their distances for a
  // group of kRecheckQueries of them.
  std::vector<std::uint8_t> codes(block * padded_dim);
  std::vector<QueryCode> qcs(block);
  std::vector<std::uint64_t> filtered(block);  // indices of the block's quantised queries
  std::vector<std::int32_t> dots(block * stride);
  // The block's queries left to the exact scan of many queries (the guard refused them,
  // or the filter left most centres), with their answers.
  std::vector<const T*> exact_queries(block);
  std::vector<std::uint64_t> exact_at(block);
  std::vector<ClusterAssignment<T>> exact_out(block);
  std::unique_ptr<std::byte[]> heap;
  const std::size_t recheck = kRecheckQueries * static_cast<std::size_t>(stride);
  const Scratch s = carve_into(nullptr, 0, heap, [this, recheck](Carver& c) {
    return carve_scratch(c, kRecheckQueries, recheck);
  });
  std::size_t first_survivor[kRecheckQueries + 1];
  bool diverted[kRecheckQueries];
  // Where most centres survive (nearly equidistant centres) the filter gains nothing: a
  // query whose filter leaves more than 1 / kDivertFraction of them goes to the exact
  // scan of many queries instead of the recheck, and after a block where most survived
  // the next kExactBlocks blocks skip the filter, then it is tried again.
  const auto many_survive = [this](std::uint64_t survivors, std::uint64_t of_queries) {
    return kDivertFraction * survivors > of_queries * static_cast<std::uint64_t>(n_clusters_);
  };
  std::uint64_t exact_blocks = 0;
  for (std::uint64_t first = 0; first < n_queries; first += block) {
    const std::uint64_t count = std::min(block, n_queries - first);
    const T* block_queries = queries + first * dim;
    if (exact_blocks > 0) {
      --exact_blocks;
      assign_exact_rows(block_queries, count, out + first);
      continue;
    }
    std::uint64_t n_filtered = 0;
    std::size_t n_exact = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const T* q = block_queries + i * dim;
      // The next row usually starts a new page, where the hardware prefetcher stops.
      if (first + i + 1 < n_queries) prefetch_row(q + dim, dim);
      if (filter_.quantise_query(q, codes.data() + n_filtered * padded_dim, qcs[n_filtered])) {
        filtered[n_filtered++] = i;
      } else {
        exact_queries[n_exact] = q;
        exact_at[n_exact++] = i;
      }
    }
    filter_.dots_block(codes.data(), n_filtered, dots.data(), stride);
    std::uint64_t total = 0;
    for (std::uint64_t g0 = 0; g0 < n_filtered; g0 += kRecheckQueries) {
      const std::uint64_t g_count = std::min(kRecheckQueries, n_filtered - g0);
      // Survivors of each query of the group, dense panels computed at once; the rows
      // of sparse panels of all the group's queries go through the single-row kernel
      // together.
      std::size_t n_sparse = 0;
      first_survivor[0] = 0;
      for (std::uint64_t f = 0; f < g_count; ++f) {
        const std::uint64_t local = filtered[g0 + f];
        const T* q = block_queries + local * dim;
        const std::size_t at = first_survivor[f];
        const std::size_t m =
            filter_.survivors(qcs[g0 + f], dots.data() + (g0 + f) * stride, s.lo, s.survivors + at);
        total += m;
        diverted[f] = !always_filter && many_survive(m, 1);
        if (diverted[f]) {
          first_survivor[f + 1] = at;  // the next query's survivors take these places
          exact_queries[n_exact] = q;
          exact_at[n_exact++] = local;
          continue;
        }
        first_survivor[f + 1] = at + m;
        const std::size_t added =
            recheck_dense(q, s.survivors + at, m, s.dist + at, s.sparse + n_sparse);
        for (std::size_t i = n_sparse; i < n_sparse + added; ++i) {
          s.sparse[i] += static_cast<std::uint32_t>(at);
          s.query_of[i] = static_cast<std::uint32_t>(local);
        }
        n_sparse += added;
      }
      recheck_sparse(block_queries, s.query_of, s.survivors, s.sparse, n_sparse, s.rows, s.values,
                     s.dist);
      for (std::uint64_t f = 0; f < g_count; ++f) {
        if (diverted[f]) continue;
        const std::size_t at = first_survivor[f];
        const std::size_t m = first_survivor[f + 1] - at;
        out[first + filtered[g0 + f]] = pick(s.survivors + at, s.dist + at, m);
      }
    }
    assign_exact_many(exact_queries.data(), n_exact, exact_out.data());
    for (std::size_t i = 0; i < n_exact; ++i) out[first + exact_at[i]] = exact_out[i];
    if (!always_filter && many_survive(total, n_filtered)) exact_blocks = kExactBlocks;
  }
}

template <typename T>
std::int32_t CpuClusterBackendT<T>::count_survivors(const T* query) const {
  if (!filter_.enabled() || n_clusters_ < filter_min_rows_) return n_clusters_;
  std::unique_ptr<std::byte[]> heap;
  const Scratch s =
      carve_into(nullptr, 0, heap, [this](Carver& c) { return carve_scratch(c, 1, 0); });
  QueryCode qc;
  if (!filter_.quantise_query(query, s.code, qc)) return n_clusters_;
  filter_.dots(s.code, s.dots);
  return static_cast<std::int32_t>(filter_.survivors(qc, s.dots, s.lo, s.survivors));
}

template <typename T>
std::uint64_t CpuClusterBackendT<T>::memory_bytes() const {
  return centroids_.capacity() * sizeof(T) + filter_.memory_bytes();
}

template <typename T>
ClusterAssignment<T> CpuClusterBackendT<T>::assign_exact(const T* query) const {
  ClusterAssignment<T> result;
  if (n_clusters_ == 0) return result;  // id -1, distance 0

  // Strict less-than from the largest finite T: ties keep the lower index, and NaN or
  // infinite distances never replace the running minimum.
  T best = std::numeric_limits<T>::max();
  std::int32_t best_id = -1;
  // Chunks start on a panel boundary, where panel first / width begins at first * dim.
  // Lanes past the last row (the zero padding) are computed but never compared.
  const std::uint32_t width = metric_.panel_width;
  float distances[kRowsPerChunk];
  for (std::int32_t first = 0; first < n_clusters_; first += kRowsPerChunk) {
    const std::int32_t count = std::min(kRowsPerChunk, n_clusters_ - first);
    const std::uint64_t n_panels = (static_cast<std::uint64_t>(count) + width - 1) / width;
    metric_.panel_kernel(query, centroids_.data() + static_cast<std::size_t>(first) * dim_,
                         n_panels, static_cast<std::uint64_t>(dim_), distances);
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

template <typename T>
void CpuClusterBackendT<T>::assign_exact_many(const T* const* queries, std::size_t n,
                                              ClusterAssignment<T>* out) const {
  if (n == 0) return;
  if (n_clusters_ == 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] = ClusterAssignment<T>{};  // id -1, distance 0
    return;
  }
  const auto dim = static_cast<std::size_t>(dim_);
  const std::size_t width = metric_.panel_width;
  // Rows per chunk: a whole number of kMaxPanelWidth rows (so of any level's panels),
  // about kChunkBytes of centres.
  const std::size_t row_bytes = std::max<std::size_t>(1, dim * sizeof(T));
  const std::size_t chunk = std::clamp(kChunkBytes / row_bytes / kMaxPanelWidth * kMaxPanelWidth,
                                       static_cast<std::size_t>(kMaxPanelWidth), kMaxChunkRows);
  const auto n_rows = static_cast<std::size_t>(n_clusters_);
  // Distances of a group's queries to one chunk, a row of `stride` per query: on the
  // stack while small (few centres), on the heap beyond.
  const std::size_t stride =
      std::min(chunk, (n_rows + kMaxPanelWidth - 1) / kMaxPanelWidth * kMaxPanelWidth);
  const std::size_t group = std::min(n, kManyQueries);
  alignas(kCacheLineBytes) std::byte local[kManyStackBytes];
  std::unique_ptr<std::byte[]> heap;
  float* const dist = carve_into(local, sizeof local, heap, [group, stride](Carver& c) {
    return c.take<float>(group * stride);
  });
  for (std::size_t g0 = 0; g0 < n; g0 += group) {
    const std::size_t count = std::min(group, n - g0);
    const void* group_queries[kManyQueries];
    for (std::size_t j = 0; j < count; ++j) group_queries[j] = queries[g0 + j];
    // The scan's rule per query, over the chunks in row order: strict less-than from the
    // largest finite T, so ties keep the lower index and NaN or infinite distances never
    // replace the running minimum.
    T best[kManyQueries];
    std::int32_t best_id[kManyQueries];
    for (std::size_t j = 0; j < count; ++j) {
      best[j] = std::numeric_limits<T>::max();
      best_id[j] = -1;
    }
    for (std::size_t first = 0; first < n_rows; first += chunk) {
      const std::size_t rows = std::min(chunk, n_rows - first);
      const std::size_t n_panels = (rows + width - 1) / width;
      // Lanes past the last row (the zero padding) are computed but never compared.
      metric_.panel_block(group_queries, count, centroids_.data() + first * dim, n_panels, dim,
                          dist, stride);
      for (std::size_t j = 0; j < count; ++j) {
        // In locals: the distances are floats, so stores to best[] could alias them.
        const float* d = dist + j * stride;
        T b = best[j];
        std::int32_t id = best_id[j];
        for (std::size_t r = 0; r < rows; ++r) {
          const T value = static_cast<T>(d[r]);
          if (value < b) {
            b = value;
            id = static_cast<std::int32_t>(first + r);
          }
        }
        best[j] = b;
        best_id[j] = id;
      }
    }
    for (std::size_t j = 0; j < count; ++j) {
      out[g0 + j].cluster_id = best_id[j];
      out[g0 + j].distance = std::sqrt(best[j]);
    }
  }
}

template <typename T>
void CpuClusterBackendT<T>::assign_exact_rows(const T* queries, std::size_t n,
                                              ClusterAssignment<T>* out) const {
  const auto dim = static_cast<std::size_t>(dim_);
  const T* rows[kManyQueries];
  for (std::size_t g0 = 0; g0 < n; g0 += kManyQueries) {
    const std::size_t count = std::min(kManyQueries, n - g0);
    for (std::size_t j = 0; j < count; ++j) rows[j] = queries + (g0 + j) * dim;
    assign_exact_many(rows, count, out + g0);
  }
}

template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;

}  // namespace skarvel
