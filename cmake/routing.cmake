# Build settings of the routing library (skarvel_routing).

# Distances and scores must come out bit-identical on every processor and in every
# build: a contracted a * b + c (fused multiply-add) rounds once instead of twice. The
# whole library is built without contraction, whatever the target flags.
target_compile_options(skarvel_routing PRIVATE -ffp-contract=off)

# One kernel source per instruction set, each with its flags set on that file alone;
# the rest of the core stays at the x86-64 baseline and the dispatcher checks the
# processor before running a wider build. Never -march=native: the library must run
# on any x86-64 machine it is shipped to.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_haswell.cpp"
    PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_skylake.cpp"
    PROPERTIES COMPILE_OPTIONS "-mavx512f")
  set_source_files_properties(
    "${PROJECT_SOURCE_DIR}/src/routing/distance_ice.cpp"
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vnni")
endif()
