// The ranked candidates of one routing answer, shared by every result that carries it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "routing/model_scorer.hpp"

namespace skarvel {

// Model ids by scorer index, built once per engine and never changed; rankings point into
// it and keep it alive, so a result outlives the engine that made it.
using ModelIds = std::vector<std::string>;

// A handle to an immutable ranking: the candidates' indices into a ModelIds table, best
// first. Copies share one block (a batch hands the same ranking to every row of a
// cluster); the block, the table reference and the indices sit in a single allocation,
// freed with the last copy. The reference count is atomic and the block never changes
// after it is built, so copies may live and die on any thread. A default handle, like
// one built from no candidates, holds nothing and allocates nothing.
class Ranking {
 public:
  Ranking() = default;
  Ranking(const Ranking& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Ranking(Ranking&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Ranking& operator=(Ranking other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Ranking() { release(); }

  // Ranks the candidates of `filter` (nullptr: every model) at a cluster and cost bias
  // with ModelScorer::rank_indices, whose errors it throws. `ids` holds the id of each of
  // the scorer's models at its index.
  static Ranking build(const ModelScorer& scorer, std::shared_ptr<const ModelIds> ids,
                       std::int32_t cluster_id, float cost_bias,
                       const ModelScorer::PreparedFilter* filter);

  std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
  // The model at `rank` (0 is the best) as its index into the ids table (the scorer's
  // model order); rank < size().
  std::size_t index(std::size_t rank) const { return block_->order[rank].index(); }
  // The id at `rank`; rank < size().
  const std::string& id(std::size_t rank) const { return (*block_->ids)[index(rank)]; }

 private:
  struct Block {
    std::atomic<std::size_t> refs{1};
    std::shared_ptr<const ModelIds> ids;
    std::size_t size = 0;
    RankedIndex* order = nullptr;  // `size` entries, right after the block
  };

  explicit Ranking(Block* block) noexcept : block_(block) {}
  void release() noexcept;

  Block* block_ = nullptr;
};

}  // namespace skarvel
