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

}  // namespace skarvel::bindings
