# Build settings of the routing library (skarvel_routing).

# Distances and scores must come out bit-identical on every processor, every
# architecture and in every build: a contracted a * b + c (fused multiply-add) rounds
# once instead of twice, and GCC contracts by default on targets with a fused
# multiply-add (aarch64 among them). The whole library is built without contraction,
# whatever the target flags.
target_compile_options(skarvel_routing PRIVATE -ffp-contract=off)

# The kernel levels are chosen by the target architecture here, once, and nowhere else:
#   x86-64     baseline (SSE2) plus haswell, skylake and ice, one source per instruction
#              set with its flags on that file alone; the rest of the core stays at the
#              x86-64 baseline and the dispatcher checks the processor (CPUID) before
#              running a wider build. Never -march=native: the library must run on any
#              x86-64 machine it is shipped to.
#   aarch64    baseline in portable code plus neon (NEON and the ARMv8.2 dot product,
#              -march=armv8.2-a+dotprod on its file alone), run only where the kernel
#              reports the dot-product instructions.
#   any other  baseline only: the same summation order in portable code (no intrinsics
#              and no processor detection), so the same bits.
# SKARVEL_X86_64 and SKARVEL_AARCH64 tell the sources which they are built for; a compiler
# that does not target what CMAKE_SYSTEM_PROCESSOR names stops the build (simd_level.cpp).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$")
  set(SKARVEL_KERNEL_ARCH x86_64)
  target_sources(skarvel_routing PRIVATE ${SKARVEL_ROUTING_X86_64_SOURCES})
  target_compile_definitions(skarvel_routing PRIVATE SKARVEL_X86_64=1)
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_haswell.cpp"
    PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_skylake.cpp"
    PROPERTIES COMPILE_OPTIONS "-mavx512f")
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_ice.cpp"
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vnni")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(SKARVEL_KERNEL_ARCH aarch64)
  target_sources(skarvel_routing PRIVATE ${SKARVEL_ROUTING_AARCH64_SOURCES})
  target_compile_definitions(skarvel_routing PRIVATE SKARVEL_AARCH64=1)
  # Zig's compiler driver names processors its own way (cmake/toolchains/zig.cmake).
  set(SKARVEL_NEON_FLAGS "-march=armv8.2-a+dotprod" CACHE STRING
      "Flags of distance_neon.cpp: NEON and the ARMv8.2 dot product")
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_neon.cpp"
    PROPERTIES COMPILE_OPTIONS "${SKARVEL_NEON_FLAGS}")
else()
  set(SKARVEL_KERNEL_ARCH portable)
endif()
message(STATUS "Routing kernels for ${CMAKE_SYSTEM_PROCESSOR}: ${SKARVEL_KERNEL_ARCH}")
