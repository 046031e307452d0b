// The routing engine: nearest cluster centre, then the cost-aware ranking of models.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "model/checkpoint.hpp"
#include "routing/cluster_backend.hpp"
#include "routing/model_scorer.hpp"
#include "routing/ranking.hpp"

namespace skarvel {

// The candidates best first, shared with every other result of the same cluster in a
// batch and with the engine's id table (which it keeps alive), so building a result
// copies no id. A default result has no candidate.
template <typename T>
struct RouteResult {
  Ranking ranking;
  std::int32_t cluster_id = 0;
  T cluster_distance = T(0);

  // The best candidate; "" when no model was a candidate.
  const std::string& selected_model() const {
    static const std::string none;
    return ranking.size() != 0 ? ranking.id(0) : none;
  }
  // The other candidates, best first (a copy).
  std::vector<std::string> alternatives() const {
    std::vector<std::string> ids;
    const std::size_t n = ranking.size();
    if (n > 1) ids.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) ids.push_back(ranking.id(i));
    return ids;
  }
};

// A batch's decisions as columns, one entry per row in row order: what route_batch
// reports for the row, with the selected model as its index into the engine's models
// (checkpoint order, as get_supported_models lists them) instead of its id.
template <typename T>
struct RouteColumns {
  std::vector<std::int32_t> cluster_ids;
  std::vector<T> distances;
  // -1 where the model filter leaves no candidate.
  std::vector<std::int32_t> model_index;
};

// The scorer's view of given (cluster, cost bias) pairs, one entry per pair in order:
// the cost weight at the pair's bias, and every model's score (checkpoint order) in the
// pair's cluster, row-major (pair * n_models + model).
struct ScoreColumns {
  std::vector<float> cost_weights;
  std::vector<float> scores;
};

// Either a value or an error text. A third, empty state exists only if building the
// value was interrupted by an exception.
template <typename V>
class Result {
 public:
  static Result success(V value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string error) {
    return Result(std::in_place_index<1>, std::move(error));
  }

  bool has_value() const { return state_.index() == 0; }
  // Moves the value out; throws std::bad_variant_access when there is none.
  V value() && {
    if (!has_value()) throw std::bad_variant_access();
    return std::move(*std::get_if<0>(&state_));
  }
  const std::string& error() const {
    if (state_.index() == 0) throw std::runtime_error("Result contains value");
    if (state_.valueless_by_exception()) throw std::bad_variant_access();
    return *std::get_if<1>(&state_);
  }

 private:
  template <std::size_t I, typename A>
  Result(std::in_place_index_t<I> tag, A&& arg) : state_(tag, std::forward<A>(arg)) {}
  std::variant<V, std::string> state_;
};

template <typename T>
class Skarvel {
 public:
  Skarvel(Skarvel&&) = default;
  Skarvel& operator=(Skarvel&&) = default;
  Skarvel(const Skarvel&) = delete;
  Skarvel& operator=(const Skarvel&) = delete;

  // "float32" for Skarvel<float>, "float64" for Skarvel<double>.
  static const char* dtype_name();

  // A dtype mismatch comes back as an error value; a checkpoint whose centres are held
  // in the other precision throws std::bad_variant_access.
  static Result<Skarvel> from_checkpoint(SkarvelCheckpoint checkpoint);

  // `embedding` points to `length` values read in place. An empty `models` means
  // every model is a candidate. Throws std::invalid_argument on a dimension mismatch,
  // std::runtime_error("no valid cluster") when no centre can be chosen.
  RouteResult<T> route(const T* embedding, std::uint64_t length, float cost_bias,
                       const std::vector<std::string>& models) const;

  // One result per row of the n_rows x length matrix at `rows` (C order), each equal to
  // what route() returns for that row, in row order. The rows go through the backend in
  // blocks; the model filter, and the ranking of each cluster that a row lands in, are
  // prepared once per call. Nothing is returned when a row fails: the first failing row
  // (in row order) throws route()'s exception. A call with no rows returns an empty list
  // whatever `length` is; otherwise a length other than the engine's dimension throws
  // the dimension mismatch before anything is allocated.
  std::vector<RouteResult<T>> route_batch(const T* rows, std::uint64_t n_rows, std::uint64_t length,
                                          float cost_bias,
                                          const std::vector<std::string>& models) const;

  // route_batch's operation (the same rows, blocks, filter, per-cluster rankings and
  // failures, the first failing row throwing) with its answers as columns rather than
  // one result per row. Builds no id and no ranking beyond one per cluster reached.
  // Throws std::overflow_error when the model indices would not fit int32.
  RouteColumns<T> route_arrays(const T* rows, std::uint64_t n_rows, std::uint64_t length,
                               float cost_bias, const std::vector<std::string>& models) const;

  // The cost weights and scores that routing ranks by, for `n` pairs of a cluster id
  // and a cost bias (each array holding `n` values): what a search over cost biases
  // (the exact cost-quality curve) needs in order to see exactly what route() sees.
  // Throws std::invalid_argument for a cluster id outside [0, n_clusters()) and for a
  // model without an error rate at a given cluster.
  ScoreColumns score_arrays(const std::int32_t* cluster_ids, const float* cost_biases,
                            std::uint64_t n) const;

  std::vector<std::string> get_supported_models() const;
  std::int32_t n_clusters() const { return backend_->get_n_clusters(); }
  std::int32_t embedding_dim() const { return embedding_dim_; }
  // The cluster backend, for tests and benchmarks that compare its paths.
  const CpuClusterBackendT<T>& backend() const {
    return static_cast<const CpuClusterBackendT<T>&>(*backend_);
  }

 private:
  Skarvel() = default;
  void check_length(std::uint64_t length) const;
  // The walk that route_batch and route_arrays share: nothing for no rows; otherwise
  // the length check, the filter, then `start()` (which sizes the caller's output) and
  // `emit(row, assignment, ranking)` for each row in order until one fails.
  template <typename Start, typename Emit>
  void route_rows(const T* rows, std::uint64_t n_rows, std::uint64_t length, float cost_bias,
                  const std::vector<std::string>& models, Start&& start, Emit&& emit) const;

  std::unique_ptr<IClusterBackendT<T>> backend_;
  ModelScorer scorer_;
  // The models' ids in checkpoint order (the scorer's indices), shared with every result.
  std::shared_ptr<const ModelIds> model_ids_;
  std::int32_t embedding_dim_ = 0;
};

extern template class Skarvel<float>;
extern template class Skarvel<double>;

}  // namespace skarvel
