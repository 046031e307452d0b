// Skarvel<T>: builds the backend and the scorer from a checkpoint and routes embeddings.
#include "routing/engine.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "model/message.hpp"

namespace skarvel {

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
  engine.checkpoint_ = std::move(checkpoint);

  // A dtype that disagrees with the centre storage only gets past an unvalidated
  // checkpoint; it is a broken invariant, not a user-facing error value.
  const auto* centers = std::get_if<Matrix<T>>(&engine.checkpoint_.cluster_centers);
  if (centers == nullptr) throw std::bad_variant_access();

  engine.embedding_dim_ = static_cast<std::int32_t>(centers->cols);
  engine.backend_->load_centroids(centers->data.data(), static_cast<std::int32_t>(centers->rows),
                                  static_cast<std::int32_t>(centers->cols));
  engine.scorer_.set_models(engine.checkpoint_.models);
  engine.scorer_.set_cost_bias_range(engine.checkpoint_.routing.cost_bias_min,
                                     engine.checkpoint_.routing.cost_bias_max);
  return Result<Skarvel>::success(std::move(engine));
}

template <typename T>
RouteResult<T> Skarvel<T>::route(const T* embedding, std::uint64_t length, float cost_bias,
                                 const std::vector<std::string>& models) const {
  if (length != static_cast<std::uint64_t>(static_cast<std::int64_t>(embedding_dim_))) {
    throw std::invalid_argument(
        format_message("dimension mismatch: {} vs {}", embedding_dim_, length));
  }
  const ClusterAssignment<T> nearest = backend_->assign(embedding, length);
  if (nearest.cluster_id < 0) throw std::runtime_error("no valid cluster");

  std::vector<ModelScore> ranking = scorer_.rank_models(nearest.cluster_id, cost_bias, models);

  RouteResult<T> result;
  if (!ranking.empty()) {
    // The ranking is ours alone: move its ids into the result instead of copying.
    result.selected_model = std::move(ranking.front().model_id);
    result.alternatives.reserve(ranking.size() - 1);
    for (std::size_t i = 1; i < ranking.size(); ++i) {
      result.alternatives.push_back(std::move(ranking[i].model_id));
    }
  }
  result.cluster_id = nearest.cluster_id;
  result.cluster_distance = nearest.distance;
  return result;
}

template <typename T>
std::vector<std::string> Skarvel<T>::get_supported_models() const {
  std::vector<std::string> ids;
  ids.reserve(checkpoint_.models.size());
  for (const ModelFeatures& m : checkpoint_.models) ids.push_back(m.model_id);
  return ids;
}

template class Skarvel<float>;
template class Skarvel<double>;

}  // namespace skarvel
