// DistanceMetric: kind translation, the two kernel catalogues and the adapters. Which
// level runs comes from simd_level.hpp, its kernels from distance_tables.cpp.
#include "routing/distance.hpp"

#include <algorithm>

namespace skarvel {
namespace {

// Dispatch catalogue codes of the metric and scalar kinds; 0 when there is none.
char dispatch_metric(std::uint8_t kind) {
  // Kind bytes and catalogue codes are different alphabets that overlap: Hamming arrives as 'b'
  // and leaves as 'h', while the Haversine kind, itself 'h', takes the default and gets 0. Passing
  // a kind straight to the lookup would therefore confuse the two.
  switch (kind) {
    case metric_kind::kHamming: return 'h';
    case metric_kind::kCosine: return 'c';
    case metric_kind::kSquaredEuclidean: return 'e';
    case metric_kind::kInnerProduct: return 'i';
    // Both kinds share one catalogue code, so the lookup cannot tell them apart.
    case metric_kind::kJaccard:
    case metric_kind::kTanimoto: return 'j';
    default: return 0;
  }
}

std::uint32_t dispatch_scalar(std::uint8_t kind) {
  switch (kind) {
    case scalar_kind::kBits: return dispatch_scalar_code::kBits;
    case scalar_kind::kBF16: return dispatch_scalar_code::kBF16;
    case scalar_kind::kF64: return dispatch_scalar_code::kF64;
    case scalar_kind::kF32: return dispatch_scalar_code::kF32;
    case scalar_kind::kF16: return dispatch_scalar_code::kF16;
    case scalar_kind::kI8: return dispatch_scalar_code::kI8;
    default: return 0;
  }
}

// The dispatch catalogue holds only portable-capability entries (bit 1), so a lookup
// succeeds exactly when the pair is present. Only the two squared-Euclidean entries
// the program binds are implemented; every other pair falls through to the portable
// catalogue, which holds none of them, and stays without a kernel.
struct DispatchEntry {
  char metric;
  std::uint32_t scalar;
  std::uint32_t capability;
  // Pointers to members rather than kernels: the entry says which field to take, and create()
  // applies it to the table of the level in use, so one entry serves every level.
  DispatchKernel L2sqKernels::* kernel;
  RowsKernel L2sqKernels::* rows;
  PanelKernel L2sqKernels::* panels;
  std::uint32_t L2sqKernels::* panel_width;
  PanelRowsKernel L2sqKernels::* panel_rows;
  PanelBlockKernel L2sqKernels::* panel_block;
  QuantiseKernel L2sqKernels::* quantise;
  MagnitudeKernel L2sqKernels::* max_magnitude;
};

// Initialised by position, and the f32 and f64 members have the same types, so a mixed-up pair
// would compile and then read scalars of the wrong size.
constexpr DispatchEntry kDispatchCatalogue[] = {
    {'e', dispatch_scalar_code::kF32, capability::kSerial, &L2sqKernels::f32,
     &L2sqKernels::f32_rows, &L2sqKernels::f32_panels, &L2sqKernels::f32_panel_width,
     &L2sqKernels::f32_panel_rows, &L2sqKernels::f32_panel_block, &L2sqKernels::quantise_f32,
     &L2sqKernels::max_magnitude_f32},
    {'e', dispatch_scalar_code::kF64, capability::kSerial, &L2sqKernels::f64,
     &L2sqKernels::f64_rows, &L2sqKernels::f64_panels, &L2sqKernels::f64_panel_width,
     &L2sqKernels::f64_panel_rows, &L2sqKernels::f64_panel_block, &L2sqKernels::quantise_f64,
     &L2sqKernels::max_magnitude_f64},
};

const DispatchEntry* find_dispatch(char metric, std::uint32_t scalar, std::uint32_t mask) {
  // 0 is the translators' answer for a kind without a code, so it ends the search before any entry
  // is compared.
  if (metric == 0 || scalar == 0) return nullptr;
  for (const DispatchEntry& entry : kDispatchCatalogue) {
    if (entry.metric == metric && entry.scalar == scalar && (entry.capability & mask) != 0) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::uint64_t panel_values(std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width) {
  // The division must come first to round up to whole panels: 17 rows of 10 values at width 16
  // give 32 / 16 * 16 * 10 = 320 scalars. width must not be 0.
  return (n_rows + width - 1) / width * width * dim;
}

namespace {

template <typename T>
void pack_panels_impl(const T* rows, std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width,
                      T* panels) {
  if (dim == 0) return;                              // nothing to store (and `panels` may be null)
  // 8 columns for float, 4 for double, matching the number of partial sums the kernels keep per
  // row.
  constexpr std::uint64_t kBlock = 32 / sizeof(T);   // columns per block
  const std::uint64_t full = dim / kBlock * kBlock;  // columns in complete blocks
  const std::uint64_t n_padded = (n_rows + width - 1) / width * width;
  for (std::uint64_t r = 0; r < n_padded; ++r) {
    // r / width truncates to the panel number, and each panel takes width * dim scalars, padding
    // rows included.
    T* panel = panels + r / width * width * dim;
    const std::uint64_t i = r % width;
    // Padding rows have no source, so they are handled before a pointer into `rows` is formed.
    if (r >= n_rows) {
      for (std::uint64_t k = 0; k < full; k += kBlock) {
        std::fill_n(panel + k * width + i * kBlock, kBlock, T(0));
      }
      for (std::uint64_t k = full; k < dim; ++k)
        panel[full * width + (k - full) * width + i] = T(0);
      continue;
    }
    const T* row = rows + r * dim;
    for (std::uint64_t k = 0; k < full; k += kBlock) {
      // k columns of all width rows precede this block, then i rows of kBlock values. For floats
      // with dim 10 and width 16, row 17 has i = 1 in the panel starting at 160, so its columns 0
      // to 7 land at 168 to 175.
      std::copy_n(row + k, kBlock, panel + k * width + i * kBlock);
    }
    // The tail is interleaved by column instead: in the same example columns 8 and 9 of row 17
    // land at 160 + 128 + 1 = 289 and 16 further on, at 305. With width 1 both formulas reduce to
    // k, a plain copy.
    for (std::uint64_t k = full; k < dim; ++k)
      panel[full * width + (k - full) * width + i] = row[k];
  }
}

}  // namespace

// width has to be the panel width of the kernel that will scan the result, since the layout
// depends on it and the panels carry no record of it.
void pack_panels(const float* rows, std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width,
                 float* panels) {
  pack_panels_impl(rows, n_rows, dim, width, panels);
}

void pack_panels(const double* rows, std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width,
                 double* panels) {
  pack_panels_impl(rows, n_rows, dim, width, panels);
}

float narrowing_adapter(const DistanceMetric& metric, const void* a, const void* b) {
  double out = 0.0;
  // The cast must restore the exact type the kernel had before erasure; create() ensures this by
  // setting kernel and adapter together.
  reinterpret_cast<DispatchKernel>(metric.kernel)(a, b, metric.kernel_arg, &out);
  return static_cast<float>(out);
}

float reversing_adapter(const DistanceMetric& metric, const void* a, const void* b) {
  // The subtraction happens in float, after the narrowing; doing it in double first could round to
  // different bits.
  return 1.0f - narrowing_adapter(metric, a, b);
}

float direct_adapter(const DistanceMetric& metric, const void* a, const void* b) {
  return reinterpret_cast<PortableKernel>(metric.kernel)(a, b, metric.kernel_arg);
}

DistanceMetric DistanceMetric::create(std::uint64_t dimensions, std::uint8_t metric_kind,
                                      std::uint8_t scalar_kind) {
  DistanceMetric metric;
  metric.kernel_arg = dimensions;
  metric.dimensions = dimensions;
  metric.metric_kind = metric_kind;
  metric.scalar_kind = scalar_kind;
  metric.kernel_capability = capability::kSerial;

  const std::uint32_t mask = capability_mask();
  const DispatchEntry* entry =
      find_dispatch(dispatch_metric(metric_kind), dispatch_scalar(scalar_kind), mask);
  // Without an entry the metric keeps its defaults: null kernels, panel width 1, and has_kernel()
  // returning false.
  if (entry != nullptr) {
    // Which vectorised build runs the entry is decided here, once per metric; all
    // builds give the same bits.
    const SimdLevel level = ::skarvel::simd_level();
    // The table is dereferenced without a null test, so simd_level() must name a level this
    // processor supports.
    const L2sqKernels* kernels = l2sq_kernels(level);
    metric.kernel = reinterpret_cast<ErasedKernel>(kernels->*(entry->kernel));
    metric.simd_level = level;
    metric.rows_kernel = kernels->*(entry->rows);
    metric.panel_kernel = kernels->*(entry->panels);
    // Taken from the same table as the panel kernels, because their layouts must agree.
    metric.panel_width = kernels->*(entry->panel_width);
    metric.panel_rows = kernels->*(entry->panel_rows);
    metric.panel_block = kernels->*(entry->panel_block);
    // The quantised dot products, like the bounds and survivor kernels below, work on codes and
    // doubles whatever the scalar kind, so they are named directly instead of through the entry.
    metric.quant_dots = kernels->quant_dots;
    metric.quant_dots_block = kernels->quant_dots_block;
    metric.quantise = kernels->*(entry->quantise);
    metric.quant_bounds = kernels->quant_bounds;
    metric.max_magnitude = kernels->*(entry->max_magnitude);
    metric.survivors = kernels->survivors;
    metric.kernel_capability = entry->capability;
    // Replaces the default direct_adapter, which would call the kernel through the wrong
    // signature.
    metric.adapter = metric_kind == ::skarvel::metric_kind::kInnerProduct ? &reversing_adapter
                                                                          : &narrowing_adapter;
  }
  return metric;
}

void DistanceMetric::evaluate_rows(const void* query, const void* rows, std::uint64_t n_rows,
                                   float* out) const {
  // Skips the adapter, as rows kernels already write narrowed floats. The pointer is null when no
  // kernel was bound, so has_kernel() must hold even for n_rows of 0.
  rows_kernel(query, rows, n_rows, dimensions, out);
}

}  // namespace skarvel
