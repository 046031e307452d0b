// The quantised filter of the nearest-centre search: an int8 copy of the centres that
// bounds every centre's squared distance to a query from below, so that only the
// centres the bound cannot rule out ("survivors") need the exact kernel. The proof that
// the survivors always contain the exact scan's answer heads nearest_filter.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "routing/aligned_allocator.hpp"
#include "routing/distance.hpp"

namespace skarvel {

// A quantised query: its scale, the bound on its quantisation error and s_q^2 QQ.
struct QueryCode {
  double scale = 0;
  double err = 0;
  double sq_norm = 0;
};

// Panels of the int8 copy (kQuantPanelRows rows each, the last one padded) for n_rows
// centres.
constexpr std::uint64_t quant_panels(std::uint64_t n_rows) {
  return (n_rows + kQuantPanelRows - 1) / kQuantPanelRows;
}

template <typename T>
class NearestFilter {
 public:
  // Builds the int8 copy of n_rows row-major rows of dim values at `rows` with the
  // filter kernels of `metric`. Leaves the filter disabled (holding nothing) when the
  // guard of the proof refuses the centres (see nearest_filter.cpp) or the metric has no
  // filter kernels.
  void build(const T* rows, std::int32_t n_rows, std::int32_t dim, const DistanceMetric& metric);
  bool enabled() const { return enabled_; }
  // Bytes of one quantised query: dim rounded up to a multiple of 4.
  std::uint64_t padded_dim() const { return padded_dim_; }
  // Dot products of one query: n_rows rounded up to whole panels.
  std::uint64_t dots_per_query() const { return quant_panels(n_rows_) * kQuantPanelRows; }

  // Quantises `query` into code[0 .. padded_dim() - 1] and `out`; false (and nothing
  // usable written) when the guard sends the query to the exact scan.
  bool quantise_query(const T* query, std::uint8_t* code, QueryCode& out) const;
  // The integer dot products of one quantised query with every centre
  // (dots_per_query() values), and of n_queries of them (query j at codes + j *
  // padded_dim(), its products at out + j * out_stride).
  void dots(const std::uint8_t* code, std::int32_t* out) const;
  void dots_block(const std::uint8_t* codes, std::uint64_t n_queries, std::int32_t* out,
                  std::uint64_t out_stride) const;
  // The survivors of one quantised query given its dot products, in row order, written
  // to `survivors` (room for n_rows); returns their count. `lo` takes n_rows values.
  std::size_t survivors(const QueryCode& qc, const std::int32_t* dots, double* lo,
                        std::int32_t* survivors) const;
  // Bytes held by the int8 copy and its per-row values.
  std::uint64_t memory_bytes() const;

 private:
  // Per row, what the bound needs.
  struct QuantRows {
    std::vector<double> scale;      // s: code k stands for s * code
    std::vector<double> sq_norm;    // s^2 * sum of code^2 (rounded to nearest)
    std::vector<double> code_bias;  // 128 * sum of codes (exact)
    std::vector<double> err;        // upper bound on || c - s * code ||
    double err_max = 0;             // the largest err
    void resize(std::size_t n) {
      scale.resize(n);
      sq_norm.resize(n);
      code_bias.resize(n);
      err.resize(n);
    }
  };

  // int8 codes in the panel layout of QuantDotKernel (distance.hpp).
  std::vector<std::int8_t, AlignedAllocator<std::int8_t>> codes_;
  QuantRows quant_;
  // The centres' metric: its level and scalar kind give the filter kernels.
  DistanceMetric metric_{};
  std::uint64_t n_rows_ = 0;
  std::int32_t dim_ = 0;
  std::uint64_t padded_dim_ = 0;
  bool enabled_ = false;
};

extern template class NearestFilter<float>;
extern template class NearestFilter<double>;

}  // namespace skarvel
