// Any text given to the JSON reader either fails with an exception or yields a valid
// checkpoint; when all of its numbers are finite, writing it and reading the text back
// gives the same checkpoint, and writing that gives the same text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "common/checkpoint_compare.hpp"

namespace {

bool all_finite(const skarvel::SkarvelCheckpoint& cp) {
  auto finite = [](float v) { return std::isfinite(v); };
  for (const auto& m : cp.models) {
    if (!finite(m.cost_per_1m_input_tokens) || !finite(m.cost_per_1m_output_tokens)) return false;
    for (float e : m.error_rates) {
      if (!finite(e)) return false;
    }
  }
  if (!finite(cp.routing.cost_bias_min) || !finite(cp.routing.cost_bias_max)) return false;
  if (cp.metrics.silhouette_score && !finite(*cp.metrics.silhouette_score)) return false;
  if (cp.metrics.inertia && !finite(*cp.metrics.inertia)) return false;
  return skarvel::visit_centers(cp.cluster_centers, [](const auto& m) {
    for (auto v : m.data) {
      if (!std::isfinite(v)) return false;
    }
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using skarvel::SkarvelCheckpoint;
  SkarvelCheckpoint cp;
  try {
    cp = SkarvelCheckpoint::from_json_string(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  cp.validate();  // the reader promises a valid checkpoint; a throw here is a finding
  std::string text;
  try {
    text = cp.to_json_string();
  } catch (const std::exception&) {
    return 0;  // invalid UTF-8 in a text field is refused by the writer
  }
  if (!all_finite(cp)) return 0;
  const SkarvelCheckpoint again = SkarvelCheckpoint::from_json_string(text);
  const std::string difference = skarvel::test_support::checkpoint_difference(cp, again);
  if (!difference.empty()) {
    std::fprintf(stderr, "round trip changed %s\n", difference.c_str());
    std::abort();
  }
  if (again.to_json_string() != text) std::abort();
  return 0;
}
