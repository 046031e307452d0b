// DistanceMetric: kind translation, the two kernel catalogues, the adapters, the
// processor capability mask and the choice of the vectorised implementation.
#include "routing/distance.hpp"

#include <atomic>
#include <initializer_list>

#include "routing/distance_isa.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define SKARVEL_X86 1
#endif

namespace skarvel {
namespace {

constexpr bool bit(std::uint32_t reg, unsigned n) { return ((reg >> n) & 1u) != 0; }

struct ProcessorFeatures {
  std::uint32_t mask = capability::kSerial;  // CPUID bits only
  bool avx2_usable = false;                  // CPUID and OS register state
  bool avx512f_usable = false;
};

#if defined(SKARVEL_X86)
// XCR0 through XGETBV, without needing the XSAVE target flag for the intrinsic.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}
#endif

ProcessorFeatures detect_features() {
  ProcessorFeatures f;
#if defined(SKARVEL_X86)
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::uint32_t l1_ecx = 0, l7_ebx = 0, l7_ecx = 0, l7_edx = 0, l71_eax = 0;
  if (max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    l1_ecx = c;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    const unsigned max_subleaf = a;
    l7_ebx = b;
    l7_ecx = c;
    l7_edx = d;
    if (max_subleaf >= 1) {
      __cpuid_count(7, 1, a, b, c, d);
      l71_eax = a;
    }
  }

  const bool avx2 = bit(l7_ebx, 5);
  const bool avx512f = bit(l7_ebx, 16);
  const bool bf16 = bit(l71_eax, 5);
  if (avx2 && bit(l1_ecx, 29) && bit(l1_ecx, 12)) f.mask |= capability::kHaswell;
  if (avx512f) f.mask |= capability::kSkylake;
  if (bit(l7_ecx, 11) && bit(l7_ebx, 21) && bit(l7_ecx, 12) && bit(l7_ecx, 6) && bit(l7_ecx, 14)) {
    f.mask |= capability::kIce;
  }
  if (bf16) f.mask |= capability::kGenoa;
  if (bit(l7_edx, 23)) f.mask |= capability::kSapphire;
  if (bit(l7_edx, 8) && bf16) f.mask |= capability::kTurin;

  // The mask above says what the processor implements; running the wide kernels
  // also needs the OS to save the registers across context switches. OSXSAVE
  // (leaf 1 ECX bit 27) makes XGETBV available; XCR0 bits 1-2 cover XMM/YMM and
  // bits 5-7 the opmask and ZMM state.
  const bool osxsave = bit(l1_ecx, 27);
  const bool avx = bit(l1_ecx, 28);
  const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  const bool ymm_saved = (xcr0 & 0x6u) == 0x6u;
  const bool zmm_saved = (xcr0 & 0xE6u) == 0xE6u;
  f.avx2_usable = avx && avx2 && ymm_saved;
  f.avx512f_usable = f.avx2_usable && avx512f && zmm_saved;
#endif
  return f;
}

const ProcessorFeatures& features() {
  static const ProcessorFeatures detected = detect_features();
  return detected;
}

const L2sqKernels* compiled_kernels(SimdLevel level) {
  switch (level) {
    case SimdLevel::portable: return detail::portable_l2sq_kernels();
    case SimdLevel::haswell:
      return features().avx2_usable ? detail::haswell_l2sq_kernels() : nullptr;
    case SimdLevel::skylake:
      return features().avx512f_usable ? detail::skylake_l2sq_kernels() : nullptr;
  }
  return nullptr;
}

std::atomic<SimdLevel>& active_level() {
  static std::atomic<SimdLevel> level{best_simd_level()};
  return level;
}

// Dispatch catalogue codes of the metric and scalar kinds; 0 when there is none.
char dispatch_metric(std::uint8_t kind) {
  switch (kind) {
    case metric_kind::kHamming: return 'h';
    case metric_kind::kCosine: return 'c';
    case metric_kind::kSquaredEuclidean: return 'e';
    case metric_kind::kInnerProduct: return 'i';
    case metric_kind::kJaccard:
    case metric_kind::kTanimoto: return 'j';
    default: return 0;
  }
}

std::uint32_t dispatch_scalar(std::uint8_t kind) {
  switch (kind) {
    case scalar_kind::kBits: return 2;
    case scalar_kind::kBF16: return 8192;
    case scalar_kind::kF64: return 1024;
    case scalar_kind::kF32: return 2048;
    case scalar_kind::kF16: return 4096;
    case scalar_kind::kI8: return 4;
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
  DispatchKernel L2sqKernels::* kernel;
  RowsKernel L2sqKernels::* rows;
};

constexpr DispatchEntry kDispatchCatalogue[] = {
    {'e', 2048, capability::kSerial, &L2sqKernels::f32, &L2sqKernels::f32_rows},
    {'e', 1024, capability::kSerial, &L2sqKernels::f64, &L2sqKernels::f64_rows},
};

const DispatchEntry* find_dispatch(char metric, std::uint32_t scalar, std::uint32_t mask) {
  if (metric == 0 || scalar == 0) return nullptr;
  for (const DispatchEntry& entry : kDispatchCatalogue) {
    if (entry.metric == metric && entry.scalar == scalar && (entry.capability & mask) != 0) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::uint32_t capability_mask() { return features().mask; }

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::portable: return "portable";
    case SimdLevel::haswell: return "haswell";
    case SimdLevel::skylake: return "skylake";
  }
  return "unknown";
}

bool simd_level_available(SimdLevel level) { return compiled_kernels(level) != nullptr; }

SimdLevel best_simd_level() {
  for (SimdLevel level : {SimdLevel::skylake, SimdLevel::haswell}) {
    if (simd_level_available(level)) return level;
  }
  return SimdLevel::portable;
}

SimdLevel simd_level() { return active_level().load(std::memory_order_relaxed); }

const char* simd_level_name() { return simd_level_name(simd_level()); }

bool set_simd_level(SimdLevel level) {
  if (!simd_level_available(level)) return false;
  active_level().store(level, std::memory_order_relaxed);
  return true;
}

const L2sqKernels* l2sq_kernels(SimdLevel level) { return compiled_kernels(level); }

std::uint64_t panel_values(std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width) {
  return (n_rows + width - 1) / width * width * dim;
}

namespace {

template <typename T>
void pack_panels_impl(const T* rows, std::uint64_t n_rows, std::uint64_t dim, std::uint32_t width,
                      T* panels) {
  if (dim == 0) return;  // nothing to store (and `panels` may be null)
  const std::uint64_t n_padded = (n_rows + width - 1) / width * width;
  for (std::uint64_t r = 0; r < n_padded; ++r) {
    T* lane = panels + r / width * width * dim + r % width;  // column 0 of row r
    if (r < n_rows) {
      const T* row = rows + r * dim;
      for (std::uint64_t k = 0; k < dim; ++k) lane[k * width] = row[k];
    } else {
      for (std::uint64_t k = 0; k < dim; ++k) lane[k * width] = T(0);
    }
  }
}

}  // namespace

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
  reinterpret_cast<DispatchKernel>(metric.kernel)(a, b, metric.kernel_arg, &out);
  return static_cast<float>(out);
}

float reversing_adapter(const DistanceMetric& metric, const void* a, const void* b) {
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
  if (entry != nullptr) {
    // Which vectorised build runs the entry is decided here, once per metric; all
    // builds give the same bits.
    const SimdLevel level = ::skarvel::simd_level();
    const L2sqKernels* kernels = compiled_kernels(level);
    metric.kernel = reinterpret_cast<ErasedKernel>(kernels->*(entry->kernel));
    metric.rows_kernel = kernels->*(entry->rows);
    metric.simd_level = level;
    metric.kernel_capability = entry->capability;
    metric.adapter = metric_kind == ::skarvel::metric_kind::kInnerProduct ? &reversing_adapter
                                                                          : &narrowing_adapter;
  }
  return metric;
}

void DistanceMetric::evaluate_rows(const void* query, const void* rows, std::uint64_t n_rows,
                                   float* out) const {
  rows_kernel(query, rows, n_rows, dimensions, out);
}

}  // namespace skarvel
