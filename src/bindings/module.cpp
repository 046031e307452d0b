// The module frame: docstring, the classes in a fixed order, load_checkpoint, version.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"

namespace nb = nanobind;

NB_MODULE(skarvel_core_ext, m) {
  m.attr("__doc__") = "Skarvel Core - High-performance routing engine";
  skarvel::bindings::register_records(m);
  skarvel::bindings::register_checkpoint(m);
  skarvel::bindings::register_engines(m);
  skarvel::bindings::register_loader(m);
  m.attr("__version__") = SKARVEL_VERSION;
}
