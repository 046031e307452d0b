// NearestFilter: the int8 copy of the centres and the bound that lets the nearest-centre
// search measure only the survivors with the exact kernel.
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
// C_k = round(127 c_k / max_k |c_k|) in [-127, 127] (127 = kQuantCodeMax); ĉ = s_c C
// (any codes would do: the error below is measured from the codes actually chosen). A
// query gets the same treatment, q̂ = s_q Q. With Q, C integers, ||q̂ - ĉ||^2 = s_q^2 QQ
// + s_c^2 CC - 2 s_q s_c QC where QQ, CC and QC are exact integer sums (QC from the
// unsigned form Q + 128: sum (Q_k + 128) C_k - 128 sum C_k). Evaluating that in double
// costs at most five roundings of terms no larger than b + n + |m| (b = s_q^2 QQ, n =
// s_c^2 CC, m = 2 s_q s_c QC), so |R2 - ||q̂ - ĉ||^2| <= 2^-48 (b + n + |m|) =: err
// (QuantBoundsKernel, kQuantBoundsRounding). The triangle inequality gives | ||q - c|| -
// ||q̂ - ĉ|| | <= ||q - q̂|| + ||c - ĉ|| = e_q + e_c, both bounded from above when the
// codes are made (QuantiseKernel; the bound is proved at quantise_plain in
// nearest_filter_kernels.hpp). The integer sums stay below 2^31: |sum (Q_k + 128) C_k|
// <= 65536 * 255 * 127 < 2^31 and sum C_k^2 <= 65536 * 127^2.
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
#include "routing/nearest_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace skarvel {
namespace {

// The guard above.
constexpr std::int32_t kMaxFilterDim = 65536;
constexpr double kMaxMagnitude = 0x1p40;
constexpr double kMinScaleMagnitude = 0x1p-300;

bool within_guard(double m) {
  return m == 0 || (m >= kMinScaleMagnitude && m <= kMaxMagnitude);  // false for NaN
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

}  // namespace

template <typename T>
void NearestFilter<T>::build(const T* data, std::int32_t n_clusters, std::int32_t dim,
                             const DistanceMetric& metric) {
  *this = NearestFilter();
  const auto n_rows = static_cast<std::uint64_t>(n_clusters);
  const auto n_cols = static_cast<std::uint64_t>(dim);
  if (dim <= 0 || n_clusters <= 0 || dim > kMaxFilterDim || metric.quantise == nullptr ||
      metric.max_magnitude == nullptr || metric.quant_dots == nullptr ||
      metric.quant_dots_block == nullptr || metric.quant_bounds == nullptr ||
      metric.survivors == nullptr) {
    return;
  }
  std::vector<double> magnitudes(n_rows);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    magnitudes[r] = metric.max_magnitude(data + r * n_cols, n_cols);
    if (!within_guard(magnitudes[r])) return;
  }
  const std::uint64_t dp = (n_cols + 3) / 4 * 4;
  std::vector<std::int8_t, AlignedAllocator<std::int8_t>> codes(
      quant_panels(n_rows) * kQuantPanelRows * dp, 0);
  QuantRows quant;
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
    quant.code_bias[r] = kQueryCodeOffset * static_cast<double>(stats.sum);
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

  codes_ = std::move(codes);
  quant_ = std::move(quant);
  metric_ = metric;
  n_rows_ = n_rows;
  dim_ = dim;
  padded_dim_ = dp;
  enabled_ = true;
}

template <typename T>
bool NearestFilter<T>::quantise_query(const T* query, std::uint8_t* code, QueryCode& out) const {
  const auto n = static_cast<std::uint64_t>(dim_);
  const double m = metric_.max_magnitude(query, n);
  if (!within_guard(m)) return false;
  // Unsigned bytes for the kernel: the code plus 128 (code_bias takes it off again).
  QuantStats stats;
  metric_.quantise(query, n, m, kQueryCodeOffset, code, &stats);
  // Padding bytes meet zero codes, so any value does; the offset stands for code 0.
  for (std::uint64_t k = n; k < padded_dim_; ++k) code[k] = kQueryCodeOffset;
  out.scale = stats.scale;
  out.err = stats.err;
  out.sq_norm = stats.scale * stats.scale * static_cast<double>(stats.sum_sq);
  return true;
}

template <typename T>
void NearestFilter<T>::dots(const std::uint8_t* code, std::int32_t* out) const {
  metric_.quant_dots(code, codes_.data(), quant_panels(n_rows_), padded_dim_, out);
}

template <typename T>
void NearestFilter<T>::dots_block(const std::uint8_t* codes, std::uint64_t n_queries,
                                  std::int32_t* out, std::uint64_t out_stride) const {
  metric_.quant_dots_block(codes, n_queries, codes_.data(), quant_panels(n_rows_), padded_dim_, out,
                           out_stride);
}

template <typename T>
std::size_t NearestFilter<T>::survivors(const QueryCode& qc, const std::int32_t* dots,
                                        double* scratch, std::int32_t* survivors) const {
  double g = 0, a = 0;
  kernel_error<T>(dim_, g, a);
  const std::uint64_t n = n_rows_;
  const double up = 1.0 + kFilterSlack;  // covers the rounding of each step below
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
std::uint64_t NearestFilter<T>::memory_bytes() const {
  return codes_.capacity() + quant_.scale.capacity() * sizeof(double) * 4;  // four per-row arrays
}

template class NearestFilter<float>;
template class NearestFilter<double>;

}  // namespace skarvel
