#include "bindings/bindings.hpp"

namespace skarvel::bindings {
void register_checkpoint(nanobind::module_&) {}
void register_loader(nanobind::module_&) {}
}  // namespace skarvel::bindings
