// CpuClusterBackendT: the nearest centre by a quantised filter plus an exact recheck,
// with the plain exact scan as reference and fallback.
//
// Why the filter gives exactly the scan's answer
// ----------------------------------------------
// Write E_j for the float the exact kernel returns for (q, c_j) and S_j for the real
// squared distance sum_k (q_k - c_j,k)^2. The scan returns w, the lowest index with
// E_w = min_j E_j (when E_w is below the start value). Suppose that for every row we
// have a real lower bound L_j <= E_j, and some upper bound U >= E_{j*} for one row j*.
// Every row with E_j <= E_w passes the test "L_j <= U", since L_j <= E_j <= E_w <=
// E_{j*} <= U; in particular w and every row tied with it pass. Rechecking the passing
// rows ("survivors") with the exact kernel in row order and the scan's rule therefore
// finds the same minimum E_w, first at w, with the same distance bits. Keeping extra
// survivors never changes that, so every rounding below is directed towards more
// survivors (lower bounds rounded down, upper bounds up).
//
// The exact kernel's own error. Under the magnitude guard (below) nothing overflows. A
// difference q_k - c_k is rounded with relative error at most u (a subnormal difference
// is exact), its square with relative error u plus an absolute underflow of at most
// 2^-150 (f32), and the sum of D non-negative terms in any fixed order with relative
// error gamma_{D-1} (an addition of non-negative floats never cancels; a subnormal sum is
// exact). So E in [S (1 - g) - a, S (1 + g) + a] with, for the float kernel, u = 2^-24,
// g = gamma_{D+2} = (D + 2) u / (1 - (D + 2) u) and a = D 2^-150 (taken as (D + 1)
// 2^-149). The double kernel has u = 2^-53 (gamma_{D+2} < 2^-36 for D <= 2^16) and its
// result is rounded to float once more (relative 2^-24, absolute 2^-150), so g = 2^-24
// + 2^-35 and a = 2^-147 cover it.
//
// The quantised distance. Each centre row has a scale s_c = max_k |c_k| / 127 and codes
// C_k = round(127 c_k / max_k |c_k|) in [-127, 127]; ĉ = s_c C (any codes would do: the
// error below is measured from the codes actually chosen). A query gets the same treatment,
// q̂ = s_q Q. With Q, C integers, ||q̂ - ĉ||^2 = s_q^2 QQ + s_c^2 CC - 2 s_q s_c QC
// where QQ, CC and QC are exact integer sums (QC from the unsigned form Q + 128:
// sum (Q_k + 128) C_k - 128 sum C_k). Evaluating that in double costs at most five
// roundings of terms no larger than b + n + |m| (b = s_q^2 QQ, n = s_c^2 CC, m = 2 s_q
// s_c QC), so |R2 - ||q̂ - ĉ||^2| <= 2^-48 (b + n + |m|) =: err (QuantBoundsKernel). The
// triangle inequality gives | ||q - c|| - ||q̂ - ĉ|| | <= ||q - q̂|| + ||c - ĉ|| = e_q +
// e_c, both bounded from above when the codes are made (QuantiseKernel; the bound is
// proved at quantise_plain in distance_common.hpp). The integer sums stay below 2^31:
// |sum (Q_k + 128) C_k| <= 65536 * 255 * 127 < 2^31 and sum C_k^2 <= 65536 * 127^2.
//
// The test. Let h = min_j (R2_j + err_j), reached at row j*, and e_max the largest
// e_c. Then ||q - c_j*|| <= sqrt(h) + e_q + e_max, so U = (sqrt(h) + e_q + e_max)^2
// (1 + g) + a >= E_{j*}. If E_j <= U then S_j <= (U + a) / (1 - g) =: t^2, so
// ||q - c_j|| <= t and ||q̂ - ĉ_j|| <= t + e_q + e_c_j, hence R2_j - err_j <= (t + e_q +
// e_c_j)^2. Rows failing that inequality (evaluated with slack towards passing) have
// E_j > U >= E_{j*} >= E_w and cannot be the answer.
//
// The guard. A query or centre with a NaN or an infinity, a magnitude above 2^40 (then
// D (|q| + |c|)^2 < 2^98 for D <= 2^16, far from any overflow), a nonzero largest
// magnitude below 2^-300 (keeps s^2 products normal in double), or a dimension above
// 2^16 (keeps the integer sums within 32 bits) takes the exact scan instead.
#include "routing/cluster_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "model/message.hpp"

namespace skarvel {
namespace detail {

// Carves typed arrays, each cache-line aligned, out of one block of bytes: first
// measuring (null base), then for real.
class Carver {
 public:
  explicit Carver(std::byte* base) : base_(base) {}
  template <typename U>
  U* take(std::size_t count) {
    const std::size_t at = (used_ + 63) / 64 * 64;
    used_ = at + count * sizeof(U);
    return base_ == nullptr ? nullptr : reinterpret_cast<U*>(base_ + at);
  }
  std::size_t used() const { return used_ + 64; }  // room to align the base

 private:
  std::byte* base_;
  std::size_t used_ = 0;
};

}  // namespace detail

namespace {

using detail::Carver;

// Row offsets are 32-bit, so the whole matrix must stay within this many values.
constexpr std::int64_t kMaxCentreValues = 2147483647;

// Distances are computed a chunk of rows at a time into a stack buffer: the panel
// kernel streams whole panels, and assign_exact() allocates nothing. A chunk is a whole
// number of panels of any level.
constexpr std::int32_t kRowsPerChunk = 64;
static_assert(kRowsPerChunk % kMaxPanelWidth == 0, "a chunk must hold whole panels");

// The filter's limits (see the guard above).
constexpr std::int32_t kMaxFilterDim = 65536;
constexpr double kMaxMagnitude = 0x1p40;
constexpr double kMinScaleMagnitude = 0x1p-300;
// Queries quantised per pass of the batch filter.
constexpr std::uint64_t kBatchQueries = 64;
// Blocks that take the plain scan after a block where most centres survived, and calls
// of assign() after such a call.
constexpr std::uint64_t kExactBlocks = 15;
constexpr std::uint32_t kExactCalls = 63;
// A filtered call's scratch lives on the stack up to this size, on the heap beyond.
constexpr std::size_t kStackScratchBytes = std::size_t{24} * 1024;
// Queries whose survivors are rechecked together in a batch (rows of different queries
// side by side in the single-row kernel).
constexpr std::uint64_t kRecheckQueries = 8;

// Runs `layout` (which takes its arrays from a Carver and returns them) twice: once to
// measure, then on 64-byte aligned storage from `local` when it fits, else from `heap`
// (uninitialised: every array is written before use).
template <typename Layout>
auto carve_into(std::byte* local, std::size_t local_bytes, std::unique_ptr<std::byte[]>& heap,
                Layout layout) {
  Carver measure(nullptr);
  layout(measure);
  const std::size_t bytes = measure.used();
  std::byte* raw = local;
  if (bytes > local_bytes) {
    heap.reset(new std::byte[bytes]);
    raw = heap.get();
  }
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  Carver carve(raw + ((64 - address % 64) % 64));
  return layout(carve);
}

template <typename T>
constexpr std::uint8_t scalar_kind_of() {
  return std::is_same_v<T, float> ? scalar_kind::kF32 : scalar_kind::kF64;
}

// The exact kernel's relative (g) and absolute (a) error for vectors of `dim` values.
template <typename T>
void kernel_error(std::int32_t dim, double& g, double& a) {
  if constexpr (std::is_same_v<T, float>) {
    const double nu = (dim + 2.0) * 0x1p-24;
    g = nu / (1.0 - nu) * (1.0 + 0x1p-40);
    a = (dim + 1.0) * 0x1p-149;
  } else {
    g = 0x1p-24 + 0x1p-35;
    a = 0x1p-147;
  }
}

template <typename T>
void prefetch_row(const T* row, std::uint64_t n) {
  const char* p = reinterpret_cast<const char*>(row);
  const std::uint64_t bytes = n * sizeof(T);
  for (std::uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

bool within_guard(double m) {
  return m == 0 || (m >= kMinScaleMagnitude && m <= kMaxMagnitude);  // false for NaN
}

}  // namespace

// A quantised query: scale, error bound and s_q^2 QQ.
template <typename T>
struct CpuClusterBackendT<T>::QueryCode {
  double scale = 0;
  double err = 0;
  double sq_norm = 0;
};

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

  bool enabled = dim > 0 && n_clusters > 0 && n_clusters >= filter_min_rows_ &&
                 dim <= kMaxFilterDim && metric.quantise != nullptr;
  std::vector<double> magnitudes;
  if (enabled) {
    magnitudes.resize(n_rows);
    for (std::uint64_t r = 0; enabled && r < n_rows; ++r) {
      magnitudes[r] = metric.max_magnitude(data + r * n_cols, n_cols);
      enabled = within_guard(magnitudes[r]);
    }
  }
  std::vector<std::int8_t, AlignedAllocator<std::int8_t>> codes;
  QuantRows quant;
  const std::uint64_t dp = (n_cols + 3) / 4 * 4;
  if (enabled) {
    const std::uint64_t n_panels = (n_rows + kQuantPanelRows - 1) / kQuantPanelRows;
    codes.assign(n_panels * kQuantPanelRows * dp, 0);
    quant.resize(n_rows);
    std::vector<std::uint8_t> row_code(dp);
    double err_max = 0;
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const T* row = data + r * n_cols;
      QuantStats stats;
      metric.quantise(row, n_cols, magnitudes[r], 0, row_code.data(), &stats);
      quant.scale[r] = stats.scale;
      quant.err[r] = stats.err;
      quant.sq_norm[r] = stats.scale * stats.scale * static_cast<double>(stats.sum_sq);
      quant.code_bias[r] = 128.0 * static_cast<double>(stats.sum);
      err_max = std::max(err_max, stats.err);
      // Column k of row r: panel r / 16, group k / 4, lane r % 16, byte k % 4.
      std::int8_t* lane =
          codes.data() + r / kQuantPanelRows * kQuantPanelRows * dp + (r % kQuantPanelRows) * 4;
      // row_code's padding columns stay 0 from its construction, so whole groups copy.
      for (std::uint64_t k = 0; k < dp; k += 4) {
        std::memcpy(lane + k * kQuantPanelRows, row_code.data() + k, 4);
      }
    }
    quant.err_max = err_max;
  }

  metric_ = metric;
  centroids_ = std::move(centroids);
  n_clusters_ = n_clusters;
  dim_ = dim;
  codes_ = std::move(codes);
  quant_ = std::move(quant);
  padded_dim_ = dp;
  filter_enabled_ = enabled;
  exact_calls_.store(0, std::memory_order_relaxed);
}

template <typename T>
bool CpuClusterBackendT<T>::quantise_query(const T* query, std::uint8_t* code,
                                           QueryCode& out) const {
  const auto n = static_cast<std::uint64_t>(dim_);
  const double m = metric_.max_magnitude(query, n);
  if (!within_guard(m)) return false;
  // Unsigned bytes for the kernel: the code plus 128 (code_bias takes it off again).
  QuantStats stats;
  metric_.quantise(query, n, m, 128, code, &stats);
  for (std::uint64_t k = n; k < padded_dim_; ++k) code[k] = 128;  // meets zero codes
  out.scale = stats.scale;
  out.err = stats.err;
  out.sq_norm = stats.scale * stats.scale * static_cast<double>(stats.sum_sq);
  return true;
}

template <typename T>
std::size_t CpuClusterBackendT<T>::filter(const QueryCode& qc, const std::int32_t* dots,
                                          double* scratch, std::int32_t* survivors) const {
  double g = 0, a = 0;
  kernel_error<T>(dim_, g, a);
  const auto n = static_cast<std::size_t>(n_clusters_);
  const double up = 1.0 + 0x1p-45;  // covers the rounding of each step below
  // lo_j = R2_j - err_j for every row, and the smallest R2_j + err_j. The row reaching
  // that minimum has ||q - c|| <= sqrt(min) + e_q + e_c <= sqrt(min) + e_q + max e_c, so
  // U below bounds its E from above.
  const double r2_min =
      metric_.quant_bounds(n, dots, quant_.code_bias.data(), quant_.scale.data(),
                           quant_.sq_norm.data(), qc.sq_norm, 2.0 * qc.scale, scratch);
  const double r_hi = (std::sqrt(std::max(0.0, r2_min)) * up + (qc.err + quant_.err_max)) * up;
  const double r2_hi = r_hi * r_hi;
  const double upper = r2_hi * up * (1.0 + g) * up + a;
  const double t = std::sqrt((upper + a) * up / (1.0 - g)) * up;
  // Row j survives when lo_j <= (t + e_q + e_c_j)^2, with the slack of SurvivorsKernel.
  return static_cast<std::size_t>(
      metric_.survivors(n, scratch, quant_.err.data(), t, qc.err, survivors));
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
  const std::size_t m = filter(qc, dots, s.lo, s.survivors);
  n_survivors = m;
  // The recheck's arrays, for m survivors: usually a handful, on the stack.
  struct Recheck {
    float* dist;
    std::uint32_t* sparse;
    std::int32_t* rows;
    float* values;
  };
  alignas(64) std::byte local[4096];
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
  const auto rows =
      static_cast<std::size_t>((static_cast<std::uint64_t>(n_clusters_) + kQuantPanelRows - 1) /
                               kQuantPanelRows * kQuantPanelRows);
  Scratch s;
  s.code = carve.take<std::uint8_t>(queries * padded_dim_);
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
  if (!filter_enabled_ || metric_.quant_dots == nullptr ||
      (!always_filter && n_clusters_ < filter_min_rows_)) {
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
  const std::uint64_t n_panels =
      (static_cast<std::uint64_t>(n_clusters_) + kQuantPanelRows - 1) / kQuantPanelRows;
  // The call's scratch, on the stack while small.
  alignas(64) std::byte local[kStackScratchBytes];
  std::unique_ptr<std::byte[]> heap;
  const Scratch s =
      carve_into(local, sizeof local, heap, [this](Carver& c) { return carve_scratch(c, 1, 0); });
  QueryCode qc;
  if (!quantise_query(query, s.code, qc)) return assign_exact(query);
  metric_.quant_dots(s.code, codes_.data(), n_panels, padded_dim_, s.dots);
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
  if (!filter_enabled_ || metric_.quant_dots_block == nullptr ||
      (!always_filter && n_clusters_ < filter_min_rows_)) {
    for (std::uint64_t i = 0; i < n_queries; ++i) out[i] = assign_exact(queries + i * dim);
    return;
  }
  const std::uint64_t n_panels =
      (static_cast<std::uint64_t>(n_clusters_) + kQuantPanelRows - 1) / kQuantPanelRows;
  const std::uint64_t stride = n_panels * kQuantPanelRows;
  const std::uint64_t block = std::min(n_queries, kBatchQueries);
  // Codes and dot products for a block of queries; survivors and their distances for a
  // group of kRecheckQueries of them.
  std::vector<std::uint8_t> codes(block * padded_dim_);
  std::vector<QueryCode> qcs(block);
  std::vector<std::uint64_t> filtered(block);  // indices of the block's quantised queries
  std::vector<std::int32_t> dots(block * stride);
  std::unique_ptr<std::byte[]> heap;
  const std::size_t recheck = kRecheckQueries * static_cast<std::size_t>(stride);
  const Scratch s = carve_into(nullptr, 0, heap, [this, recheck](Carver& c) {
    return carve_scratch(c, kRecheckQueries, recheck);
  });
  std::size_t first_survivor[kRecheckQueries + 1];
  // Data where most centres survive (nearly equidistant centres) gains nothing from the
  // filter: after such a block the next kExactBlocks blocks take the plain scan, then the
  // filter is tried again.
  std::uint64_t exact_blocks = 0;
  for (std::uint64_t first = 0; first < n_queries; first += block) {
    const std::uint64_t count = std::min(block, n_queries - first);
    const T* block_queries = queries + first * dim;
    if (exact_blocks > 0) {
      --exact_blocks;
      for (std::uint64_t i = 0; i < count; ++i)
        out[first + i] = assign_exact(block_queries + i * dim);
      continue;
    }
    std::uint64_t n_filtered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const T* q = block_queries + i * dim;
      // The next row usually starts a new page, where the hardware prefetcher stops.
      if (first + i + 1 < n_queries) prefetch_row(q + dim, dim);
      if (quantise_query(q, codes.data() + n_filtered * padded_dim_, qcs[n_filtered])) {
        filtered[n_filtered++] = i;
      } else {
        out[first + i] = assign_exact(q);
      }
    }
    metric_.quant_dots_block(codes.data(), n_filtered, codes_.data(), n_panels, padded_dim_,
                             dots.data(), stride);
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
            filter(qcs[g0 + f], dots.data() + (g0 + f) * stride, s.lo, s.survivors + at);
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
        const std::size_t at = first_survivor[f];
        const std::size_t m = first_survivor[f + 1] - at;
        out[first + filtered[g0 + f]] = pick(s.survivors + at, s.dist + at, m);
        total += m;
      }
    }
    if (2 * total > n_filtered * static_cast<std::uint64_t>(n_clusters_))
      exact_blocks = kExactBlocks;
  }
}

template <typename T>
std::int32_t CpuClusterBackendT<T>::count_survivors(const T* query) const {
  if (!filter_enabled_ || metric_.quant_dots == nullptr || n_clusters_ < filter_min_rows_) {
    return n_clusters_;
  }
  const std::uint64_t n_panels =
      (static_cast<std::uint64_t>(n_clusters_) + kQuantPanelRows - 1) / kQuantPanelRows;
  std::unique_ptr<std::byte[]> heap;
  const Scratch s =
      carve_into(nullptr, 0, heap, [this](Carver& c) { return carve_scratch(c, 1, 0); });
  QueryCode qc;
  if (!quantise_query(query, s.code, qc)) return n_clusters_;
  metric_.quant_dots(s.code, codes_.data(), n_panels, padded_dim_, s.dots);
  return static_cast<std::int32_t>(filter(qc, s.dots, s.lo, s.survivors));
}

template <typename T>
std::uint64_t CpuClusterBackendT<T>::memory_bytes() const {
  return centroids_.capacity() * sizeof(T) + codes_.capacity() +
         quant_.scale.capacity() * sizeof(double) * 4;  // the four per-row arrays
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

template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;

}  // namespace skarvel
