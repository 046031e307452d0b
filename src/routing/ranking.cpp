// Ranking: one allocation per ranking, shared by reference count.
#include "routing/ranking.hpp"

#include <memory>
#include <new>
#include <type_traits>

namespace skarvel {

// The indices are never destroyed one by one.
static_assert(std::is_trivially_destructible_v<RankedIndex>);

Ranking Ranking::build(const ModelScorer& scorer, std::shared_ptr<const ModelIds> ids,
                       std::int32_t cluster_id, float cost_bias,
                       const ModelScorer::PreparedFilter* filter) {
  const std::size_t count = scorer.candidate_count(filter);
  if (count == 0) {
    scorer.rank_indices(cluster_id, cost_bias, filter, nullptr);  // its checks only
    return Ranking();
  }
  // The indices follow the block, at an offset that keeps them aligned.
  static_assert(alignof(Block) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                alignof(RankedIndex) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  constexpr std::size_t kOffset =
      (sizeof(Block) + alignof(RankedIndex) - 1) / alignof(RankedIndex) * alignof(RankedIndex);
  void* raw = ::operator new(kOffset + count * sizeof(RankedIndex));
  auto* order = reinterpret_cast<RankedIndex*>(static_cast<char*>(raw) + kOffset);
  std::uninitialized_default_construct_n(order, count);
  auto* block = new (raw) Block;
  block->size = count;
  block->order = order;
  try {
    scorer.rank_indices(cluster_id, cost_bias, filter, order);
  } catch (...) {
    block->~Block();
    ::operator delete(raw);
    throw;
  }
  block->ids = std::move(ids);
  return Ranking(block);
}

void Ranking::release() noexcept {
  if (block_ == nullptr) return;
  // acq_rel: the last owner sees every other owner's reads of the block finished.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block_->~Block();
  ::operator delete(static_cast<void*>(block_));
  block_ = nullptr;
}

}  // namespace skarvel
