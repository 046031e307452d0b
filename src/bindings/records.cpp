#include "bindings/bindings.hpp"

namespace skarvel::bindings {
void register_records(nanobind::module_&) {}
}  // namespace skarvel::bindings
