// The kernel table of each level: which levels this build has (baseline, haswell,
// skylake and ice on x86-64, baseline and neon on aarch64, the baseline elsewhere;
// cmake/routing.cmake decides which kernel sources exist), and the ice table composed
// from the skylake one.
#include "routing/distance_isa.hpp"

namespace skarvel {
namespace detail {

#if defined(SKARVEL_X86_64)
const L2sqKernels* ice_l2sq_kernels() {
  // Composed here, in baseline code: only function pointers are copied.
  static const L2sqKernels composed = [] {
    L2sqKernels table = *skylake_l2sq_kernels();
    table.quant_dots = ice_quant_kernels()->dots;
    table.quant_dots_block = ice_quant_kernels()->block;
    return table;
  }();
  return &composed;
}
#endif

namespace {

// The table compiled in for a level; null for a level this architecture's build does
// not have.
const L2sqKernels* compiled_l2sq_kernels(SimdLevel level) {
  switch (level) {
    case SimdLevel::baseline: return baseline_l2sq_kernels();
#if defined(SKARVEL_X86_64)
    case SimdLevel::haswell: return haswell_l2sq_kernels();
    case SimdLevel::skylake: return skylake_l2sq_kernels();
    case SimdLevel::ice: return ice_l2sq_kernels();
#else
    case SimdLevel::haswell:
    case SimdLevel::skylake:
    case SimdLevel::ice: return nullptr;
#endif
#if defined(SKARVEL_AARCH64)
    case SimdLevel::neon: return neon_l2sq_kernels();
#else
    case SimdLevel::neon: return nullptr;
#endif
  }
  return nullptr;
}

}  // namespace
}  // namespace detail

const L2sqKernels* l2sq_kernels(SimdLevel level) {
  return simd_level_available(level) ? detail::compiled_l2sq_kernels(level) : nullptr;
}

}  // namespace skarvel
