// Checkpoints and checks shared by the format tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "common/checkpoint_compare.hpp"
#include "common/test_names.hpp"
#include "model/checkpoint.hpp"

namespace skarvel::testing {

// The checkpoint whose MessagePack form is the 355-byte reference layout.
inline SkarvelCheckpoint minimal_checkpoint(bool float64 = false) {
  SkarvelCheckpoint cp;
  cp.version = "2.0";
  cp.embedding = {"m", float64 ? "float64" : "float32", false};
  cp.clustering = {1, 42, 300, 10, "lloyd", "l2"};
  cp.routing = {0.0f, 1.0f};
  cp.models.push_back({"a", {0.25f}, 1.5f, 2.0f});
  if (float64) {
    Matrix<double> m(1, 2);
    m.data = {1.0, -2.0};
    cp.cluster_centers = m;
  } else {
    Matrix<float> m(1, 2);
    m.data = {1.0f, -2.0f};
    cp.cluster_centers = m;
  }
  return cp;
}

// Values chosen to catch lossy handling: floats that are not short decimals, a
// negative zero, extremes of both precisions, non-ASCII text, and settings that
// differ from every default.
inline SkarvelCheckpoint rich_checkpoint(bool float64, bool with_metrics) {
  SkarvelCheckpoint cp;
  cp.version = "2.1-beta";
  cp.embedding = {"acme/emb-\xc3\xa9t\xc3\xa9", float64 ? "float64" : "float32", true};
  cp.clustering = {2, -7, 1000, 3, "elkan", ""};
  cp.routing = {0.1f, 2.5f};
  cp.models.push_back({"openai/gpt \"x\"\\y", {0.1f, 1.0f}, 0.3f, 1e-7f});
  cp.models.push_back({"local", {0.0f, 1.0f / 3.0f}, 0.0f, 123456.789f});
  if (float64) {
    Matrix<double> m(2, 3);
    m.data = {0.1, -0.0, 1e300, 5e-324, -1.0 / 3.0, 2.0};
    cp.cluster_centers = m;
  } else {
    Matrix<float> m(2, 3);
    m.data = {0.1f,
              -0.0f,
              std::numeric_limits<float>::max(),
              std::numeric_limits<float>::denorm_min(),
              -1.0f / 3.0f,
              2.0f};
    cp.cluster_centers = m;
  }
  if (with_metrics) {
    cp.metrics.n_samples = 1000;
    cp.metrics.cluster_sizes = std::vector<std::int32_t>{600, 400};
    cp.metrics.silhouette_score = 0.123f;
    cp.metrics.inertia = 45678.9f;
  }
  return cp;
}

// Every field the same, floating-point values by their bits: a round trip must not
// turn -0.0 into 0.0 or lose a digit.
inline void expect_same(const SkarvelCheckpoint& a, const SkarvelCheckpoint& b) {
  const std::string difference = test_support::checkpoint_difference(a, b);
  EXPECT_TRUE(difference.empty()) << difference;
}

// Names of round-trip cases with `float64` and `metrics` flags: "float64_with_metrics".
struct RoundTripName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.float64 ? "float64" : "float32") +
           (info.param.metrics ? "_with_metrics" : "_without_metrics");
  }
};

inline ::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

inline ::testing::AssertionResult starts_with(const std::string& text, const std::string& start) {
  if (text.compare(0, start.size(), start) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\" does not start with \"" << start << "\"";
}

// What a failing call must throw. The kind decides the Python exception the caller
// sees, so it is checked along with the text.
enum class Kind {
  kInvalidArgument,  // ValueError
  kOutOfRange,       // IndexError
  kOverflow,         // OverflowError
  kRuntime,          // RuntimeError: our file errors, msgpack-cxx decoding errors
  kBadCast,          // RuntimeError: a std::bad_cast, no logic or runtime error
  kLibrary,          // RuntimeError: JSON library errors, std::exception only
};

inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kInvalidArgument: return "std::invalid_argument";
    case Kind::kOutOfRange: return "std::out_of_range";
    case Kind::kOverflow: return "std::overflow_error";
    case Kind::kRuntime: return "std::runtime_error";
    case Kind::kBadCast: return "std::bad_cast";
    case Kind::kLibrary: return "library exception";
  }
  return "?";
}

inline bool has_kind(const std::exception& e, Kind k) {
  const bool logic = dynamic_cast<const std::logic_error*>(&e) != nullptr;
  const bool runtime = dynamic_cast<const std::runtime_error*>(&e) != nullptr;
  switch (k) {
    case Kind::kInvalidArgument: return dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
    case Kind::kOutOfRange: return dynamic_cast<const std::out_of_range*>(&e) != nullptr;
    case Kind::kOverflow: return dynamic_cast<const std::overflow_error*>(&e) != nullptr;
    case Kind::kRuntime: return runtime && dynamic_cast<const std::overflow_error*>(&e) == nullptr;
    case Kind::kBadCast:
      return dynamic_cast<const std::bad_cast*>(&e) != nullptr && !logic && !runtime;
    case Kind::kLibrary: return !logic && !runtime;
  }
  return false;
}

// Runs `call` and returns the text of the exception it throws, after checking its
// kind; an empty string (and a test failure) when it throws nothing or the wrong kind.
inline std::string failure_of(const std::function<void()>& call, Kind kind) {
  try {
    call();
  } catch (const std::exception& e) {
    EXPECT_TRUE(has_kind(e, kind))
        << "expected " << kind_name(kind) << ", got " << typeid(e).name() << ": " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "expected " << kind_name(kind) << ", nothing was thrown";
  return "";
}

}  // namespace skarvel::testing
