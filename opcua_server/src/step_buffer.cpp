// The published step values (see step_buffer.hpp).

#include "qbopcua/step_buffer.hpp"

#include <algorithm>

namespace qbopcua {

void StepBuffer::reset(std::size_t reals, std::size_t integers, std::size_t booleans) {
  for (Buffer& b : buffers_) {
    b.time = 0;
    b.reals.assign(reals, 0);
    b.integers.assign(integers, 0);
    b.booleans.assign(booleans, 0);
  }
  published_.store(0);
}

void StepBuffer::publish(double time, const double* reals, const std::int32_t* integers,
                         const std::int32_t* booleans) {
  // The last publish stored the index with release order, without waiting for the readers'
  // cores to give up its line; this fence orders that store before the loads of the counts
  // below, as a sequentially consistent store would (a reader that marked a buffer after this
  // thread saw its count zero then sees the index moved on, and retries). By now the store has
  // completed, so the fence costs little.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Only this thread changes the published index. A free buffer: neither published nor marked.
  const int p = published_.load(std::memory_order_relaxed);
  int target = -1;
  while (target < 0) {
    for (int k = 1; k < buffers && target < 0; ++k) {
      const int candidate = (p + k) % buffers;
      if (readers_[candidate].count.load() == 0) target = candidate;
    }
  }
  Buffer& b = buffers_[target];
  b.time = time;
  std::copy_n(reals, b.reals.size(), b.reals.begin());
  std::copy_n(integers, b.integers.size(), b.integers.begin());
  std::transform(booleans, booleans + b.booleans.size(), b.booleans.begin(),
                 [](std::int32_t v) { return static_cast<std::uint8_t>(v != 0 ? 1 : 0); });
  published_.store(target, std::memory_order_release);
}

}  // namespace qbopcua
