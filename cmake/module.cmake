# The extension module: nanobind, linked statically against its own runtime and our core.
find_package(Python 3.13 COMPONENTS Interpreter Development.Module REQUIRED)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT)
find_package(nanobind CONFIG REQUIRED)

file(GLOB SKARVEL_BINDING_SOURCES CONFIGURE_DEPENDS src/bindings/*.cpp)
nanobind_add_module(skarvel_core_ext NB_STATIC ${SKARVEL_BINDING_SOURCES})
target_link_libraries(skarvel_core_ext PRIVATE skarvel_core)
target_compile_options(skarvel_core_ext PRIVATE ${SKARVEL_WARNINGS})
target_compile_definitions(skarvel_core_ext PRIVATE
                           SKARVEL_VERSION="${PROJECT_VERSION}")

install(TARGETS skarvel_core_ext LIBRARY DESTINATION .)
