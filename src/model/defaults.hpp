// Values that both checkpoint readers give to fields a document leaves out.
#pragma once

#include <cstdint>

namespace skarvel::defaults {

inline constexpr const char* kVersion = "2.0";
inline constexpr const char* kDtype = "float32";
inline constexpr bool kTrustRemoteCode = false;
inline constexpr std::int32_t kRandomState = 42;
inline constexpr std::int32_t kMaxIter = 300;
inline constexpr std::int32_t kNInit = 10;
inline constexpr const char* kAlgorithm = "lloyd";
inline constexpr const char* kNormalization = "l2";
inline constexpr float kCostBiasMin = 0.0f;
inline constexpr float kCostBiasMax = 1.0f;

}  // namespace skarvel::defaults
