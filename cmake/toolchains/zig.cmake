# Building the wheels with Zig's C/C++ toolchain (scripts/build-wheels.sh): a compiler
# that targets one exact glibc version, so that a wheel built here loads on every system
# with that glibc or a later one. The script writes the wrappers (cc, c++, ar, ranlib)
# that call `python -m ziglang` with the target, and names them and the processor in
# the environment, which CMake's own test projects inherit too.
if(NOT DEFINED ENV{SKARVEL_ZIG_WRAPPERS} OR NOT DEFINED ENV{SKARVEL_ZIG_PROCESSOR})
  message(FATAL_ERROR "zig.cmake needs SKARVEL_ZIG_WRAPPERS and SKARVEL_ZIG_PROCESSOR "
                      "(set by scripts/build-wheels.sh)")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $ENV{SKARVEL_ZIG_PROCESSOR})
set(CMAKE_C_COMPILER $ENV{SKARVEL_ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER $ENV{SKARVEL_ZIG_WRAPPERS}/c++)
set(CMAKE_AR $ENV{SKARVEL_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB $ENV{SKARVEL_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")

# Zig's glibc headers are newer than the 2.28 they target: in C++ (where _GNU_SOURCE is
# predefined) they set _POSIX_C_SOURCE and _XOPEN_SOURCE to later values than the ones
# CPython's pyconfig.h then defines again, and nanobind's headers include system
# headers before Python.h. The values only select declarations already made.
set(CMAKE_CXX_FLAGS_INIT "-Wno-macro-redefined")

# Zig takes -march as a processor name; the aarch64 neon level's features in its terms.
set(SKARVEL_NEON_FLAGS "-mcpu=generic+dotprod" CACHE STRING "")
