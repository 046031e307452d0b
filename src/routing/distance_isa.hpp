// The per-instruction-set kernel tables behind DistanceMetric (internal to routing/).
//
// Each distance_<level>.cpp is compiled with its own instruction-set flags. Code with
// external linkage in those files could be merged by the linker with a baseline copy
// of the same inline function and end up running on a processor without the
// instructions, so they define everything in an anonymous namespace, share code only
// through distance_common.hpp and nearest_filter_kernels.hpp (internal linkage
// throughout), and export only the table accessor below.
#pragma once

#include "routing/distance.hpp"

namespace skarvel::detail {

// The baseline build (SSE2 on x86-64, portable code elsewhere); never null.
const L2sqKernels* baseline_l2sq_kernels();
#if defined(SKARVEL_X86_64)
// The x86-64 levels (cmake/routing.cmake compiles them on x86-64 only). Whether the
// processor can run them is decided by the caller.
const L2sqKernels* haswell_l2sq_kernels();
const L2sqKernels* skylake_l2sq_kernels();
// The ice level's table: the skylake kernels with the VNNI quantised filter of
// distance_ice.cpp.
const L2sqKernels* ice_l2sq_kernels();
struct QuantKernels {
  QuantDotKernel dots;
  QuantDotBlockKernel block;
};
const QuantKernels* ice_quant_kernels();
#endif
#if defined(SKARVEL_AARCH64)
// The aarch64 level (distance_neon.cpp, compiled on aarch64 only).
const L2sqKernels* neon_l2sq_kernels();
#endif
}  // namespace skarvel::detail
