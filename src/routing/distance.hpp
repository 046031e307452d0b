// Distance metrics of the routing core: the record that binds one kernel for a vector
// length and a (metric kind, scalar kind) pair, the squared-Euclidean kernels it binds,
// and the choice of the vectorised implementation those kernels run.
//
// Kernel grid (metric, type, instruction set), one source file per instruction set:
//
//   l2sq_f32_baseline  l2sq_f32_haswell  l2sq_f32_skylake   (distance_baseline.cpp,
//   l2sq_f64_baseline  l2sq_f64_haswell  l2sq_f64_skylake    distance_haswell.cpp,
//                                                            distance_skylake.cpp)
//
// baseline is the x86-64 baseline (SSE2), or portable code on any other architecture
// (cmake/routing.cmake); haswell needs AVX2 (with FMA and F16C), skylake AVX-512F; ice
// runs the skylake kernels plus the AVX-512 VNNI form of the quantised filter
// (distance_ice.cpp); neon, on aarch64 only, has its own row kernels and an SDOT form of
// the filter's dot products (distance_neon.cpp). Every cell computes the same summation
// order and returns the same bits, so the level only changes speed, never a routing
// decision. (The portable fallback kernels that DistanceMetric may bind are the "portable
// catalogue"; that name is not a level.)
//
// Each level also names the kernel of the nearest-centre scan (PanelKernel below). On
// skylake the centres are stored in panels of 16 (f32) or 8 (f64) rows, blocked so that
// one register load covers the partial sums of two rows and a single row can still be
// read on its own. On baseline and haswell panels measured slower than scanning several
// row-major rows at once, so their panels are one row wide, i.e. plain row-major.
#pragma once

#include <cstddef>
#include <cstdint>

#include "routing/simd_level.hpp"

namespace skarvel {

// Metric kinds: the code is the byte value of the character.
namespace metric_kind {
inline constexpr std::uint8_t kSquaredEuclidean = 'e';
inline constexpr std::uint8_t kInnerProduct = 'i';
inline constexpr std::uint8_t kCosine = 'c';
inline constexpr std::uint8_t kPearson = 'p';
inline constexpr std::uint8_t kJensenShannon = 'd';
inline constexpr std::uint8_t kHaversine = 'h';
inline constexpr std::uint8_t kHamming = 'b';
inline constexpr std::uint8_t kJaccard = 'j';
inline constexpr std::uint8_t kTanimoto = 't';
inline constexpr std::uint8_t kSorensen = 's';
}  // namespace metric_kind

// Scalar codes of the dispatch catalogue (the scalar kinds above are translated into
// these before the lookup).
namespace dispatch_scalar_code {
inline constexpr std::uint32_t kBits = 2;
inline constexpr std::uint32_t kI8 = 4;
inline constexpr std::uint32_t kF64 = 1024;
inline constexpr std::uint32_t kF32 = 2048;
inline constexpr std::uint32_t kF16 = 4096;
inline constexpr std::uint32_t kBF16 = 8192;
}  // namespace dispatch_scalar_code

namespace scalar_kind {
inline constexpr std::uint8_t kBits = 1;  // eight one-bit values per byte
inline constexpr std::uint8_t kBF16 = 4;
inline constexpr std::uint8_t kF64 = 10;
inline constexpr std::uint8_t kF32 = 11;
inline constexpr std::uint8_t kF16 = 12;
inline constexpr std::uint8_t kI8 = 23;
}  // namespace scalar_kind

// A kernel of the dispatch catalogue: writes its result, as a double, through `out`.
// a and b point to n scalars each.
using DispatchKernel = void (*)(const void* a, const void* b, std::uint64_t n, double* out);
// A kernel of the portable catalogue: returns its result directly.
using PortableKernel = float (*)(const void* a, const void* b, std::uint64_t n);
// Fused scan: out[i] = the metric's (narrowed) value for (query, rows + i * dim) for
// i < n_rows, bit-identical to evaluating each row through the bound kernel. `rows`
// holds n_rows * dim contiguous scalars.
using RowsKernel = void (*)(const void* query, const void* rows, std::uint64_t n_rows,
                            std::uint64_t dim, float* out);

// Panel scan. Rows are grouped in panels of `width` rows, each panel stored in blocks of
// B columns (B = 8 for f32, 4 for f64: 32 bytes of one row, the values of one set of
// the kernel's partial sums), rows one after the other inside a block, and the tail
// columns (dim % B) after the blocks, one column at a time with the panel's rows side
// by side. With kB = dim - dim % B:
//
//   element (row p * width + i, column k < kB)   at  panels[p * width * dim + (k / B) * width * B
//                                                           + i * B + k % B]
//   element (row p * width + i, column k >= kB)  at  panels[p * width * dim + kB * width
//                                                           + (k - kB) * width + i]
//
// A panel one row wide is plain row-major. In a wider panel a register of the level
// holds the partial sums of whole rows (lane for lane the order of one row's scalar
// sum), a block of the panel is a few consecutive register loads, and one row can be
// read on its own with a 32-byte load per block (PanelRowsKernel). Each row's value
// follows exactly the scalar summation order (partial sums over the complete blocks,
// their fixed combination, the tail one by one, the narrowing to float), so out[r] is
// bit-identical to the metric's value for row r. Writes n_panels * width values: the
// missing rows of a partial last panel get values too, which the caller ignores.
// `panels` holds n_panels * width * dim scalars; cache-line alignment makes every
// block load a single line (for the widest level).
using PanelKernel = void (*)(const void* query, const void* panels, std::uint64_t n_panels,
                             std::uint64_t dim, float* out);
// out[i] = the value of row rows[i] of the panels at `panels` (panel 0 first) for the
// query starting query_of[i] * dim scalars after `queries` (the first query for every
// row when query_of is null), for i < n_rows: the bits the panel kernel gives that row,
// reading only that row. Several queries let a batch recheck rows of different queries
// side by side.
using PanelRowsKernel = void (*)(const void* queries, const std::uint32_t* query_of,
                                 const void* panels, std::uint64_t dim, const std::int32_t* rows,
                                 std::uint64_t n_rows, float* out);

// The panel scan for several queries at once: out[j * out_stride + r] = the value the
// panel kernel gives row r for the query at queries[j], for j < n_queries and every row
// of n_panels panels (n_panels * width values per query, the padding rows included).
// Bit for bit the panel kernel's values, so it may tile queries and rows in registers
// however it likes: each row's value still follows the one summation order.
using PanelBlockKernel = void (*)(const void* const* queries, std::uint64_t n_queries,
                                  const void* panels, std::uint64_t n_panels, std::uint64_t dim,
                                  float* out, std::uint64_t out_stride);

// Quantised filter: int8 centres in panels of kQuantPanelRows rows, each panel stored in
// groups of four columns with each row's four bytes together:
//
//   element (row p * 16 + i, column k)  at  panels[p * 16 * dp + (k / 4) * 64 + i * 4 + k % 4]
//
// where dp is dim rounded up to a multiple of 4 (padding columns and rows hold 0). The
// query is a row of dp unsigned bytes. Writes out[p * 16 + i] = the exact integer sum
// over k < dp of query[k] * centre(p * 16 + i, k), for every row of n_panels panels.
inline constexpr std::uint32_t kQuantPanelRows = 16;
using QuantDotKernel = void (*)(const std::uint8_t* query, const std::int8_t* panels,
                                std::uint64_t n_panels, std::uint64_t dp, std::int32_t* out);
// The same for n_queries query rows (query j at queries + j * dp), row j of the result
// at out + j * out_stride.
using QuantDotBlockKernel = void (*)(const std::uint8_t* queries, std::uint64_t n_queries,
                                     const std::int8_t* panels, std::uint64_t n_panels,
                                     std::uint64_t dp, std::int32_t* out, std::uint64_t out_stride);

// The largest code magnitude of the filter: codes lie in [-kQuantCodeMax, kQuantCodeMax],
// symmetric so that negating a vector negates its codes.
inline constexpr double kQuantCodeMax = 127.0;
// Quantising one vector for that filter: code[k] = round(x[k] * 127 / m), clamped to
// [-127, 127], stored as the byte code[k] + offset (offset 0 writes the signed code's
// two's complement byte, 128 the unsigned byte the kernel above reads for a query);
// m is the vector's largest magnitude (0 gives all-zero codes). Fills scale = m / 127,
// the codes' sum and sum of squares (exact for n <= 2^16), and err, an upper bound on
// || x - scale * code || (see quantise_plain in nearest_filter_kernels.hpp). x holds n scalars
// of the metric's kind.
struct QuantStats {
  double scale = 0;
  double err = 0;
  std::int32_t sum = 0;
  std::int32_t sum_sq = 0;
};
using QuantiseKernel = void (*)(const void* x, std::uint64_t n, double m, int offset,
                                std::uint8_t* code, QuantStats* out);
// A query's codes go to the dot-product kernel as unsigned bytes, code + 128; the
// centres' code_bias (128 times their code sum) takes the offset off again. 128 is also
// what a kernel that multiplies signed bytes (the neon level's SDOT) subtracts from any
// unsigned byte to get a signed one.
inline constexpr int kQueryCodeOffset = 128;
// The relative bound on the rounding of R2 below: at most five roundings of 2^-53 each
// of terms no larger than (b + sq_norm) + |m|, which 2^-48 covers.
inline constexpr double kQuantBoundsRounding = 0x1p-48;
// The quantised squared distance of a query to n rows and its rounding bound: with
// qc_j = dots[j] - code_bias[j] and m_j = two_sq * scale[j] * qc_j,
//   R2_j = (b + sq_norm[j]) - m_j,  err_j = 2^-48 ((b + sq_norm[j]) + |m_j|),
// writes lo[j] = R2_j - err_j and returns the smallest R2_j + err_j (infinity for n = 0).
using QuantBoundsKernel = double (*)(std::uint64_t n, const std::int32_t* dots,
                                     const double* code_bias, const double* scale,
                                     const double* sq_norm, double b, double two_sq, double* lo);

// The largest magnitude of n values of the metric's scalar kind (0 for n = 0), or NaN
// when any of them is NaN or infinite.
using MagnitudeKernel = double (*)(const void* x, std::uint64_t n);
// The relative slack of each step of the filter's threshold and survivor test: every
// step is one or two double roundings (2^-53 each), so 2^-45 covers them with room to
// spare, always towards more survivors.
inline constexpr double kFilterSlack = 0x1p-45;
// The filter's survivor test over n rows: row j survives when
//   lo[j] (1 - 2^-45) <= r_j^2 (1 + 2^-45),  r_j = (t + (e + err[j])) (1 + 2^-45).
// Writes the surviving row indices to `out` in ascending order (out has room for n)
// and returns their count.
using SurvivorsKernel = std::uint64_t (*)(std::uint64_t n, const double* lo, const double* err,
                                          double t, double e, std::int32_t* out);

// The widest panel of any level (16 f32 lanes of AVX-512); scans that chunk their rows
// use a multiple of it.
inline constexpr std::uint32_t kMaxPanelWidth = 16;

// The squared-Euclidean kernels of one level, for tests and benchmarks that call a
// level directly.
struct L2sqKernels {
  DispatchKernel f32;
  DispatchKernel f64;
  RowsKernel f32_rows;
  RowsKernel f64_rows;
  PanelKernel f32_panels;
  PanelKernel f64_panels;
  std::uint32_t f32_panel_width;   // rows per panel of f32_panels
  std::uint32_t f64_panel_width;   // rows per panel of f64_panels
  PanelRowsKernel f32_panel_rows;  // single rows of f32 panels
  PanelRowsKernel f64_panel_rows;
  PanelBlockKernel f32_panel_block;  // several queries over f32 panels
  PanelBlockKernel f64_panel_block;
  QuantDotKernel quant_dots;
  QuantDotBlockKernel quant_dots_block;
  QuantiseKernel quantise_f32;
  QuantiseKernel quantise_f64;
  QuantBoundsKernel quant_bounds;
  MagnitudeKernel max_magnitude_f32;
  MagnitudeKernel max_magnitude_f64;
  SurvivorsKernel survivors;
};

// Scalars of n_rows rows of dim values stored in panels of `width` rows: the row count
// rounded up to a whole panel, times dim.
std::uint64_t panel_values(std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width);
// Copies n_rows row-major rows of dim values into the panel layout above. The missing
// rows of a partial last panel are filled with zeros, so the kernels read only
// initialised memory. `panels` must hold panel_values(n_rows, dim, width) scalars.
void pack_panels(const float* rows, std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width,
                 float* panels);
void pack_panels(const double* rows, std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width,
                 double* panels);
// nullptr when the level is not available on this processor.
const L2sqKernels* l2sq_kernels(SimdLevel level);

struct DistanceMetric;
using DistanceAdapter = float (*)(const DistanceMetric& metric, const void* a, const void* b);

// Calls kernel(a, b, kernel_arg, &out) and rounds the double to the nearest float.
float narrowing_adapter(const DistanceMetric& metric, const void* a, const void* b);
// The same call, returning 1 - the rounded value (inner product to distance).
float reversing_adapter(const DistanceMetric& metric, const void* a, const void* b);
// Returns kernel(a, b, kernel_arg) of a portable-catalogue kernel.
float direct_adapter(const DistanceMetric& metric, const void* a, const void* b);

// A distance over vectors of `dimensions` scalars, bound to one kernel when it is made.
// A plain value: copy it freely; evaluation only reads it.
struct DistanceMetric {
  // `kernel` is stored type-erased; the adapter knows which of DispatchKernel and
  // PortableKernel it really is.
  using ErasedKernel = void (*)();

  DistanceAdapter adapter = &direct_adapter;
  ErasedKernel kernel = nullptr;  // none when no catalogue holds the pair
  std::uint64_t kernel_arg = 0;   // element count passed to the kernel
  std::uint64_t dimensions = 0;
  std::uint8_t metric_kind = 0;
  std::uint8_t scalar_kind = 0;
  std::uint32_t kernel_capability = capability::kSerial;
  // Not part of the binding rules above: the level the kernel was taken from and the
  // other kernels of that level for the same scalar kind, which the nearest-centre
  // search uses. All null (width 1) whenever `kernel` is null.
  SimdLevel simd_level = SimdLevel::baseline;
  RowsKernel rows_kernel = nullptr;        // the bound kernel over several rows
  PanelKernel panel_kernel = nullptr;      // the bound kernel over lane-per-row panels
  std::uint32_t panel_width = 1;           // rows per panel of panel_kernel
  PanelRowsKernel panel_rows = nullptr;    // single rows of those panels
  PanelBlockKernel panel_block = nullptr;  // several queries over those panels
  QuantDotKernel quant_dots = nullptr;
  QuantDotBlockKernel quant_dots_block = nullptr;
  QuantiseKernel quantise = nullptr;
  QuantBoundsKernel quant_bounds = nullptr;
  MagnitudeKernel max_magnitude = nullptr;
  SurvivorsKernel survivors = nullptr;

  // Binds the kernel for the pair. Never fails: a pair without a kernel leaves
  // `kernel` empty, and such a metric must not be evaluated.
  static DistanceMetric create(std::uint64_t dimensions, std::uint8_t metric_kind,
                               std::uint8_t scalar_kind);

  bool has_kernel() const { return kernel != nullptr; }
  // a and b point to `dimensions` scalars each.
  float evaluate(const void* a, const void* b) const { return adapter(*this, a, b); }
  // out[i] = evaluate(query, rows + i * dimensions) for i < n_rows, in one pass.
  void evaluate_rows(const void* query, const void* rows, std::uint64_t n_rows, float* out) const;
};

}  // namespace skarvel
