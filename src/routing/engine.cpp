// Skarvel<T>: builds the backend and the scorer from a checkpoint and routes embeddings.
#include "routing/engine.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "model/message.hpp"

namespace skarvel {
namespace {

// Rows handed to the backend at a time: enough to fill its blocked filter, few enough
// that a failing row stops the call early and the call's scratch stays small.
constexpr std::uint64_t kBatchBlockRows = 1024;

}  // namespace

template <typename T>
const char* Skarvel<T>::dtype_name() {
  return std::is_same_v<T, float> ? "float32" : "float64";
}

template <typename T>
Result<Skarvel<T>> Skarvel<T>::from_checkpoint(SkarvelCheckpoint checkpoint) {
  // Exact comparison: "Float32" or "float32 " is a different dtype.
  if (checkpoint.embedding.dtype != dtype_name()) {
    const char* prefix =
        std::is_same_v<T, float>
            ? "Skarvel<float> requires float32 checkpoint, but checkpoint dtype is "
            : "Skarvel<double> requires float64 checkpoint, but checkpoint dtype is ";
    return Result<Skarvel>::failure(prefix + checkpoint.embedding.dtype);
  }

  Skarvel engine;
  engine.backend_ = std::make_unique<CpuClusterBackendT<T>>();

  // A dtype that disagrees with the centre storage only gets past an unvalidated
  // checkpoint; it is a broken invariant, not a user-facing error value.
  const auto* centers = std::get_if<Matrix<T>>(&checkpoint.cluster_centers);
  if (centers == nullptr) throw std::bad_variant_access();

  // The engine keeps only what routing reads: the centres in the backend's layout, the
  // scorer's copy of the models and their ids. The checkpoint (taken by value) goes
  // when this returns, so the centre block is not held twice.
  engine.embedding_dim_ = static_cast<std::int32_t>(centers->cols);
  engine.backend_->load_centroids(centers->data.data(), static_cast<std::int32_t>(centers->rows),
                                  static_cast<std::int32_t>(centers->cols));
  engine.scorer_.set_models(checkpoint.models);
  ModelIds ids;
  ids.reserve(checkpoint.models.size());
  for (const ModelFeatures& m : checkpoint.models) ids.push_back(m.model_id);
  engine.model_ids_ = std::make_shared<const ModelIds>(std::move(ids));
  engine.scorer_.set_cost_bias_range(checkpoint.routing.cost_bias_min,
                                     checkpoint.routing.cost_bias_max);
  return Result<Skarvel>::success(std::move(engine));
}

template <typename T>
void Skarvel<T>::check_length(std::uint64_t length) const {
  if (length != static_cast<std::uint64_t>(static_cast<std::int64_t>(embedding_dim_))) {
    throw std::invalid_argument(
        format_message("dimension mismatch: {} vs {}", embedding_dim_, length));
  }
}

template <typename T>
RouteResult<T> Skarvel<T>::route(const T* embedding, std::uint64_t length, float cost_bias,
                                 const std::vector<std::string>& models) const {
  check_length(length);
  const ClusterAssignment<T> nearest = backend_->assign(embedding, length);
  if (nearest.cluster_id < 0) throw std::runtime_error("no valid cluster");

  // No filter (every model a candidate): nothing to prepare, one allocation for the
  // ranking.
  ModelScorer::PreparedFilter filter;
  if (!models.empty()) filter = scorer_.prepare_filter(models);
  RouteResult<T> result;
  result.ranking = Ranking::build(scorer_, model_ids_, nearest.cluster_id, cost_bias,
                                  models.empty() ? nullptr : &filter);
  result.cluster_id = nearest.cluster_id;
  result.cluster_distance = nearest.distance;
  return result;
}

template <typename T>
template <typename Start, typename Emit>
void Skarvel<T>::route_rows(const T* rows, std::uint64_t n_rows, std::uint64_t length,
                            float cost_bias, const std::vector<std::string>& models, Start&& start,
                            Emit&& emit) const {
  if (n_rows == 0) return;
  // The width is the same for every row: a wrong one fails as row 0 would, before the
  // output is sized (a huge (n, 0) array must not turn into an allocation failure).
  check_length(length);

  ModelScorer::PreparedFilter filter;
  if (!models.empty()) filter = scorer_.prepare_filter(models);
  const ModelScorer::PreparedFilter* candidates = models.empty() ? nullptr : &filter;
  // The ranking depends only on the cluster (the bias and the filter are the call's), so
  // each cluster's models are ranked the first time a row lands there and every row of
  // the cluster shares that ranking. Call-local apart from the engine's immutable id
  // table: concurrent calls on one engine share nothing they change.
  const auto n_clusters = static_cast<std::size_t>(backend_->get_n_clusters());
  std::vector<Ranking> ranked(n_clusters);
  std::vector<bool> is_ranked(n_clusters, false);

  start();
  std::vector<ClusterAssignment<T>> nearest(
      static_cast<std::size_t>(std::min<std::uint64_t>(n_rows, kBatchBlockRows)));
  for (std::uint64_t first = 0; first < n_rows; first += kBatchBlockRows) {
    const std::uint64_t count = std::min<std::uint64_t>(kBatchBlockRows, n_rows - first);
    backend_->assign_batch(rows + first * length, count, nearest.data());
    for (std::uint64_t i = 0; i < count; ++i) {
      const ClusterAssignment<T>& a = nearest[static_cast<std::size_t>(i)];
      if (a.cluster_id < 0) throw std::runtime_error("no valid cluster");
      const auto cluster = static_cast<std::size_t>(a.cluster_id);
      if (!is_ranked[cluster]) {
        ranked[cluster] = Ranking::build(scorer_, model_ids_, a.cluster_id, cost_bias, candidates);
        is_ranked[cluster] = true;
      }
      emit(static_cast<std::size_t>(first + i), a, ranked[cluster]);
    }
  }
}

template <typename T>
std::vector<RouteResult<T>> Skarvel<T>::route_batch(const T* rows, std::uint64_t n_rows,
                                                    std::uint64_t length, float cost_bias,
                                                    const std::vector<std::string>& models) const {
  std::vector<RouteResult<T>> results;
  route_rows(
      rows, n_rows, length, cost_bias, models, [&] { results.reserve(n_rows); },
      [&](std::size_t, const ClusterAssignment<T>& a, const Ranking& ranking) {
        RouteResult<T> result;
        result.ranking = ranking;
        result.cluster_id = a.cluster_id;
        result.cluster_distance = a.distance;
        results.push_back(std::move(result));
      });
  return results;
}

template <typename T>
RouteColumns<T> Skarvel<T>::route_arrays(const T* rows, std::uint64_t n_rows, std::uint64_t length,
                                         float cost_bias,
                                         const std::vector<std::string>& models) const {
  RouteColumns<T> columns;
  route_rows(
      rows, n_rows, length, cost_bias, models,
      [&] {
        // Only a checkpoint of 2^31 models or more (far beyond any memory) fails this.
        if (model_ids_->size() >
            static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
          throw std::overflow_error("model index does not fit int32");
        }
        const auto n = static_cast<std::size_t>(n_rows);
        columns.cluster_ids.resize(n);
        columns.distances.resize(n);
        columns.model_index.resize(n);
      },
      [&](std::size_t row, const ClusterAssignment<T>& a, const Ranking& ranking) {
        columns.cluster_ids[row] = a.cluster_id;
        columns.distances[row] = a.distance;
        columns.model_index[row] =
            ranking.size() != 0 ? static_cast<std::int32_t>(ranking.index(0)) : -1;
      });
  return columns;
}

template <typename T>
ScoreColumns Skarvel<T>::score_arrays(const std::int32_t* cluster_ids, const float* cost_biases,
                                      std::uint64_t n) const {
  const std::size_t n_models = model_ids_->size();
  const std::int32_t k = n_clusters();
  if (n_models != 0 && n > std::numeric_limits<std::size_t>::max() / n_models) {
    throw std::overflow_error("too many scores for one array");
  }
  ScoreColumns columns;
  columns.cost_weights.resize(static_cast<std::size_t>(n));
  columns.scores.resize(static_cast<std::size_t>(n) * n_models);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const std::int32_t cluster = cluster_ids[i];
    // A negative id reaches the scorer, which reports it in its own words.
    if (cluster >= k) {
      throw std::invalid_argument(
          format_message("cluster_id {} is out of range for {} clusters", cluster, k));
    }
    columns.cost_weights[i] = scorer_.cost_weight(cost_biases[i]);
    scorer_.scores(cluster, cost_biases[i], columns.scores.data() + i * n_models);
  }
  return columns;
}

template <typename T>
std::vector<std::string> Skarvel<T>::get_supported_models() const {
  return *model_ids_;
}

template class Skarvel<float>;
template class Skarvel<double>;

}  // namespace skarvel
