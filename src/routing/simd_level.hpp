// The one place that decides which vectorised build of the routing kernels runs: the
// processor's features, the capability mask reported to the distance layer, and the
// instruction-set level chosen from them.
#pragma once

#include <cstdint>

namespace skarvel {

// Bits of the processor capability mask.
namespace capability {
inline constexpr std::uint32_t kSerial = 1;
inline constexpr std::uint32_t kHaswell = 1024;    // AVX2 + F16C + FMA
inline constexpr std::uint32_t kSkylake = 2048;    // AVX-512F
inline constexpr std::uint32_t kIce = 4096;        // VNNI, IFMA, BITALG, VBMI2, VPOPCNTDQ
inline constexpr std::uint32_t kGenoa = 8192;      // AVX-512 BF16
inline constexpr std::uint32_t kSapphire = 16384;  // AVX-512 FP16
inline constexpr std::uint32_t kTurin = 32768;     // VP2INTERSECT + BF16
}  // namespace capability

// The capability mask, read from CPUID once per process (thread-safe). It only records
// what the processor reports; it does not say whether the OS saves the wide registers.
std::uint32_t capability_mask();

// Instruction-set levels of the kernels, worst to best. Each level is one set of
// features everywhere: its capability bit (or bits), every lower level, and the OS
// saving the registers it uses.
//   baseline  x86-64 baseline (SSE2); always available
//   haswell   capability::kHaswell (AVX2, F16C, FMA), YMM state saved
//   skylake   haswell + capability::kSkylake (AVX-512F), ZMM state saved
//   ice       skylake + AVX-512 VNNI (the one feature its kernels add; asked for
//             itself, not through capability::kIce, which needs four more)
//   neon      aarch64 only: NEON and the ARMv8.2 dot-product instructions (the kernel's
//             HWCAP_ASIMDDP); no capability bit, the mask stays x86's
// The x86 levels exist only in x86-64 builds and neon only in aarch64 builds; every
// other build has the baseline alone (cmake/routing.cmake).
enum class SimdLevel : std::uint8_t { baseline = 0, haswell = 1, skylake = 2, ice = 3, neon = 4 };

inline constexpr SimdLevel kAllSimdLevels[] = {SimdLevel::baseline, SimdLevel::haswell,
                                               SimdLevel::skylake, SimdLevel::ice, SimdLevel::neon};

// "baseline", "haswell", "skylake", "ice" or "neon".
const char* simd_level_name(SimdLevel level);
// True when the processor and OS can run the level (its kernels are then compiled in).
bool simd_level_available(SimdLevel level);
// The best available level; what metrics bind unless a test forces another one.
SimdLevel best_simd_level();
// The level that metrics created from now on bind, and its name.
SimdLevel simd_level();
const char* simd_level_name();
// Forces the level for metrics created afterwards (tests and benchmarks compare levels
// with it; production code and the Python module never call it). Returns false and
// changes nothing when the level is not available here. Metrics already created keep
// their kernels.
bool set_simd_level(SimdLevel level);

}  // namespace skarvel
