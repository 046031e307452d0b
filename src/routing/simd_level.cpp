// Processor feature detection and the choice of the kernels' instruction-set level.
#include "routing/simd_level.hpp"

#include <atomic>
#include <initializer_list>

// SKARVEL_X86_64 comes from the build (cmake/routing.cmake), which also decides which
// kernel sources exist; a compiler for another architecture than the configured one
// would otherwise build a library without its kernels or with the wrong detection.
#if defined(SKARVEL_X86_64)
#if !defined(__x86_64__)
#error "configured for x86-64, compiling for another architecture: set CMAKE_SYSTEM_PROCESSOR"
#endif
#include <cpuid.h>
#elif defined(__x86_64__)
#error "compiling for x86-64, configured for another architecture: set CMAKE_SYSTEM_PROCESSOR"
#endif
#if defined(SKARVEL_AARCH64)
#if !defined(__aarch64__)
#error "configured for aarch64, compiling for another architecture: set CMAKE_SYSTEM_PROCESSOR"
#endif
#include <sys/auxv.h>
#endif

namespace skarvel {
namespace {

struct ProcessorFeatures {
  std::uint32_t mask = capability::kSerial;  // CPUID bits only
  bool vnni = false;                         // AVX-512 VNNI, whatever else kIce asks for
  bool ymm_saved = false;                    // the OS saves the AVX state
  bool zmm_saved = false;                    // ... and the AVX-512 state
  bool dot_product = false;                  // aarch64: SDOT/UDOT (ARMv8.2 dotprod)
};

#if defined(SKARVEL_X86_64)
constexpr bool bit(std::uint32_t reg, unsigned n) { return ((reg >> n) & 1u) != 0; }

// XCR0 through XGETBV, without needing the XSAVE target flag for the intrinsic.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}
#endif

// Reads the x86-64 capability bits and register state, or on aarch64 whether the
// dot-product instructions are there. Other architectures have none of the x86 levels:
// their mask is kSerial alone.
ProcessorFeatures detect_features() {
  ProcessorFeatures f;
#if defined(SKARVEL_X86_64)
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
  f.vnni = bit(l7_ecx, 11);
  if (avx2 && bit(l1_ecx, 29) && bit(l1_ecx, 12)) f.mask |= capability::kHaswell;
  if (avx512f) f.mask |= capability::kSkylake;
  if (f.vnni && bit(l7_ebx, 21) && bit(l7_ecx, 12) && bit(l7_ecx, 6) && bit(l7_ecx, 14)) {
    f.mask |= capability::kIce;
  }
  if (bf16) f.mask |= capability::kGenoa;
  if (bit(l7_edx, 23)) f.mask |= capability::kSapphire;
  if (bit(l7_edx, 8) && bf16) f.mask |= capability::kTurin;

  // The mask says what the processor implements; running the wide kernels also needs
  // the OS to save the registers across context switches. OSXSAVE (leaf 1 ECX bit 27)
  // makes XGETBV available; XCR0 bits 1-2 cover XMM/YMM, bits 5-7 the opmask and ZMM
  // state. AVX itself is leaf 1 ECX bit 28.
  const bool osxsave = bit(l1_ecx, 27);
  const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  f.ymm_saved = bit(l1_ecx, 28) && (xcr0 & 0x6u) == 0x6u;
  f.zmm_saved = f.ymm_saved && (xcr0 & 0xE6u) == 0xE6u;
#endif
#if defined(SKARVEL_AARCH64)
  // The Linux kernel's hardware capability word (its value of HWCAP_ASIMDDP is fixed
  // by the kernel's ABI); NEON itself is part of every aarch64 processor.
  constexpr unsigned long kHwcapAsimdDp = 1UL << 20;
  f.dot_product = (::getauxval(AT_HWCAP) & kHwcapAsimdDp) != 0;
#endif
  return f;
}

const ProcessorFeatures& features() {
  static const ProcessorFeatures detected = detect_features();
  return detected;
}

// Whether the processor and the OS can run a level. The ice level's kernels add VNNI
// alone to skylake, so it asks for that feature rather than for the capability bit
// kIce, which also needs IFMA, BITALG, VBMI2 and VPOPCNTDQ (processors with VNNI alone,
// such as Cascade Lake, still get the VNNI filter). A build for another architecture
// detects no x86 feature, so no x86 level passes there, and neon passes only on an
// aarch64 processor with the dot-product instructions.
bool processor_runs(SimdLevel level) {
  const ProcessorFeatures& f = features();
  switch (level) {
    case SimdLevel::baseline: return true;
    case SimdLevel::haswell: return (f.mask & capability::kHaswell) != 0 && f.ymm_saved;
    case SimdLevel::skylake:
      return processor_runs(SimdLevel::haswell) && (f.mask & capability::kSkylake) != 0 &&
             f.zmm_saved;
    case SimdLevel::ice: return processor_runs(SimdLevel::skylake) && f.vnni;
    case SimdLevel::neon: return f.dot_product;
  }
  return false;
}

std::atomic<SimdLevel>& active_level() {
  static std::atomic<SimdLevel> level{best_simd_level()};
  return level;
}

}  // namespace

std::uint32_t capability_mask() { return features().mask; }

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::baseline: return "baseline";
    case SimdLevel::haswell: return "haswell";
    case SimdLevel::skylake: return "skylake";
    case SimdLevel::ice: return "ice";
    case SimdLevel::neon: return "neon";
  }
  return "unknown";
}

// The build compiles the kernels of every x86 level on x86-64 and of neon on aarch64
// (cmake/routing.cmake), and the baseline everywhere; no other level passes
// processor_runs: a level this processor runs always has its kernels.
bool simd_level_available(SimdLevel level) { return processor_runs(level); }

SimdLevel best_simd_level() {
  for (SimdLevel level :
       {SimdLevel::ice, SimdLevel::skylake, SimdLevel::haswell, SimdLevel::neon}) {
    if (simd_level_available(level)) return level;
  }
  return SimdLevel::baseline;
}

SimdLevel simd_level() { return active_level().load(std::memory_order_relaxed); }

const char* simd_level_name() { return simd_level_name(simd_level()); }

bool set_simd_level(SimdLevel level) {
  if (!simd_level_available(level)) return false;
  active_level().store(level, std::memory_order_relaxed);
  return true;
}

}  // namespace skarvel
