// The model values clients read (reals, integers, booleans and the time), double-buffered between
// the simulation thread, which publishes one output step at a time, and readers on other threads.
//
// The simulation fills the half that is not published and then advances the count of published
// steps; the count's parity names the published half. A reader takes the count, reads its value
// from the half the count names and takes the count again: when it has moved on, the simulation
// may be filling that half for a later step, and the reader reads again. Readers store nothing,
// so a step costs the simulation the same with readers as without them, and a reader never waits
// for the simulation nor the simulation for a reader. Every value is read and written as an
// atomic (release stores, acquire loads), so the overlap of a fill with a read that is then
// retried is no data race.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qbopcua {

class StepBuffer {
 public:
  // Sizes both halves (zeros, time 0); before any reader starts. The first publish follows.
  void reset(std::size_t reals, std::size_t integers, std::size_t booleans);

  // Simulation thread only: copies one step's values (booleans as 0 or 1) into the unpublished
  // half and publishes it. The arrays hold at least the counts given to reset.
  void publish(double time, const double* reals, const std::int32_t* integers, const std::int32_t* booleans);

  // Any thread: one value of the step published last (or of a later one, published while the
  // call ran). Indices must be below the counts given to reset.
  double real(std::size_t i) const { return read<double>([&](int h) -> const double& { return reals_[h][i]; }); }
  std::int64_t integer(std::size_t i) const {
    return read<std::int64_t>([&](int h) -> const std::int64_t& { return integers_[h][i]; });
  }
  bool boolean(std::size_t i) const {
    return read<std::uint8_t>([&](int h) -> const std::uint8_t& { return booleans_[h][i]; }) != 0;
  }
  double time() const { return read<double>([&](int h) -> const double& { return head_.time[h]; }); }

 private:
  template <class T>
  static T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
  }
  // `pick`(half) names the value in a half.
  template <class T, class Pick>
  T read(Pick pick) const {
    for (;;) {
      const std::uint64_t n = head_.steps.load(std::memory_order_acquire);
      const T v = load(pick(static_cast<int>(n & 1)));
      // The acquire load of the value keeps this load after it.
      if (head_.steps.load(std::memory_order_relaxed) == n) return v;
    }
  }

  // What the simulation stores every step besides the values, on a cache line of its own: the
  // count and the two halves' times.
  struct alignas(64) Head {
    std::atomic<std::uint64_t> steps{0};
    double time[2] = {0, 0};
  };
  Head head_;
  // The halves' storage is allocated once by reset; readers only load through these vectors.
  alignas(64) std::vector<double> reals_[2];
  std::vector<std::int64_t> integers_[2];
  std::vector<std::uint8_t> booleans_[2];
};

}  // namespace qbopcua
