# The extension module: nanobind, linked statically against its own runtime and our core.
find_package(Python 3.13 COMPONENTS Interpreter Development.Module REQUIRED)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT)
find_package(nanobind CONFIG REQUIRED)

set(SKARVEL_BINDING_SOURCES
    src/bindings/arrays.cpp
    src/bindings/checkpoint.cpp
    src/bindings/engine.cpp
    src/bindings/module.cpp
    src/bindings/records.cpp)
# NB_SUPPRESS_WARNINGS: nanobind's and Python's headers as system includes, so that our
# warning flags (SKARVEL_WARNINGS) apply to our code alone.
nanobind_add_module(skarvel_core_ext NB_STATIC NB_SUPPRESS_WARNINGS ${SKARVEL_BINDING_SOURCES})
target_link_libraries(skarvel_core_ext PRIVATE skarvel_core)
target_compile_options(skarvel_core_ext PRIVATE ${SKARVEL_WARNINGS})
target_compile_definitions(skarvel_core_ext PRIVATE
                           SKARVEL_VERSION="${PROJECT_VERSION}")

install(TARGETS skarvel_core_ext LIBRARY DESTINATION .)

# Typed stubs, generated from the freshly built module on every build. The module is a
# single top-level extension, and type checkers (mypy in particular, following PEP 561)
# ignore a lone .pyi beside a .so in site-packages; a stub-only package named
# skarvel_core_ext-stubs is the form they look for.
# A build for another architecture cannot import the module it builds: it installs the
# stub that a native build generated (SKARVEL_PREBUILT_STUB_DIR, the folder holding
# __init__.pyi and py.typed), which is the same for every architecture.
set(SKARVEL_PREBUILT_STUB_DIR "" CACHE PATH "Install this generated stub folder instead of generating one")
if(SKARVEL_PREBUILT_STUB_DIR)
  set(SKARVEL_STUB_DIR "${SKARVEL_PREBUILT_STUB_DIR}")
else()
  set(SKARVEL_STUB_DIR "${CMAKE_CURRENT_BINARY_DIR}/skarvel_core_ext-stubs")
  nanobind_add_stub(
    skarvel_core_ext_stub
    MODULE skarvel_core_ext
    OUTPUT "${SKARVEL_STUB_DIR}/__init__.pyi"
    MARKER_FILE "${SKARVEL_STUB_DIR}/py.typed"
    PATTERN_FILE "${PROJECT_SOURCE_DIR}/cmake/stub-patterns.txt"
    PYTHON_PATH $<TARGET_FILE_DIR:skarvel_core_ext>
    DEPENDS skarvel_core_ext)
endif()
install(FILES "${SKARVEL_STUB_DIR}/__init__.pyi" "${SKARVEL_STUB_DIR}/py.typed"
        DESTINATION skarvel_core_ext-stubs)
