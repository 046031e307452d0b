#include "bindings/bindings.hpp"

namespace skarvel::bindings {
void register_engines(nanobind::module_&) {}
}  // namespace skarvel::bindings
