// The double-buffered step values (see step_buffer.hpp).

#include "qbopcua/step_buffer.hpp"

namespace qbopcua {

namespace {

template <class T>
void store(T& to, T value) {
  std::atomic_ref<T>(to).store(value, std::memory_order_release);
}

// Copies n values with one atomic store each, converted by `as`. Four at a time: the loop then
// runs at about the speed of a plain (vectorised) copy, one value at a time at half of it.
template <class T, class U, class As>
void copy(std::vector<T>& to, const U* from, As as) {
  T* d = to.data();
  const std::size_t n = to.size();
  std::size_t i = 0;
  for (; n - i >= 4; i += 4) {
    const T a = as(from[i]), b = as(from[i + 1]), c = as(from[i + 2]), e = as(from[i + 3]);
    store(d[i], a);
    store(d[i + 1], b);
    store(d[i + 2], c);
    store(d[i + 3], e);
  }
  for (; i < n; ++i) store(d[i], as(from[i]));
}

}  // namespace

void StepBuffer::reset(std::size_t reals, std::size_t integers, std::size_t booleans) {
  for (int h = 0; h < 2; ++h) {
    reals_[h].assign(reals, 0);
    integers_[h].assign(integers, 0);
    booleans_[h].assign(booleans, 0);
    head_.time[h] = 0;
  }
  head_.steps.store(0, std::memory_order_release);
}

void StepBuffer::publish(double time, const double* reals, const std::int32_t* integers,
                         const std::int32_t* booleans) {
  // Only this thread advances the count. The stores are release stores, so that a reader whose
  // load sees one of them also sees the count that announced the fill and reads again.
  const std::uint64_t n = head_.steps.load(std::memory_order_relaxed);
  const int half = static_cast<int>((n + 1) & 1);
  store(head_.time[half], time);
  copy(reals_[half], reals, [](double v) { return v; });
  copy(integers_[half], integers, [](std::int32_t v) { return static_cast<std::int64_t>(v); });
  copy(booleans_[half], booleans, [](std::int32_t v) { return static_cast<std::uint8_t>(v != 0 ? 1 : 0); });
  head_.steps.store(n + 1, std::memory_order_release);
}

}  // namespace qbopcua
