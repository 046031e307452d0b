// Registration functions of the extension module, one per source file, called by the
// module body in the order the module's attributes must appear.
#pragma once

#include <nanobind/nanobind.h>

namespace skarvel::bindings {

// TrainingMetrics, EmbeddingConfig, ClusteringConfig, RoutingConfig, ModelFeatures,
// RouteResult32, RouteResult64 (records.cpp).
void register_records(nanobind::module_& m);
// SkarvelCheckpoint (checkpoint.cpp).
void register_checkpoint(nanobind::module_& m);
// Skarvel32, Skarvel64 (engine.cpp).
void register_engines(nanobind::module_& m);
// load_checkpoint (checkpoint.cpp).
void register_loader(nanobind::module_& m);

// nanobind attaches properties after the class object exists, so Python never calls
// their __set_name__ and an assignment fails with "property '' of ... has no setter".
// Naming them afterwards makes that message name the property.
inline void name_properties(nanobind::handle cls) {
  namespace nb = nanobind;
  const nb::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
  for (nb::handle item : cls.attr("__dict__").attr("items")()) {
    const nb::tuple entry = nb::borrow<nb::tuple>(item);
    if (nb::isinstance(entry[1], property_type)) entry[1].attr("__set_name__")(cls, entry[0]);
  }
}

}  // namespace skarvel::bindings
