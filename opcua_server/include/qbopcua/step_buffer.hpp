// The model values clients read (reals, integers, booleans and the time), buffered between the
// simulation thread, which publishes one output step at a time, and readers on other threads.
//
// Three buffers: the published one, one the simulation fills, and one a reader may still be
// reading from. A reader marks the published buffer as read (a count per buffer), checks that it
// is still the published one (else it unmarks it and starts again), copies its value and
// unmarks it. The simulation fills a buffer that is neither published nor marked, with a plain
// copy, and then publishes it. The counts and the readers' loads of the index are sequentially
// consistent; the simulation stores the index with release order and puts a sequentially
// consistent fence before it next looks at the counts, which orders the two as a sequentially
// consistent store would, without making the step wait for the readers' cores to give up the
// index's line. So a reader that passed its check holds a buffer the simulation does not choose
// until the reader has unmarked it, no value is ever read while it is written and no read mixes
// steps. The simulation never waits for a reader (with one reader thread a free buffer always
// exists; several readers that mark both other buffers delay it for one value's copy), and a
// reader never waits for the simulation. What readers do cost a step is the cache lines they
// share with it: the index, the counts it checks, and the lines of the values they read, which
// the next fill of that buffer takes back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qbopcua {

class StepBuffer {
 public:
  // Sizes the buffers (zeros, time 0); before any reader starts. The first publish follows.
  void reset(std::size_t reals, std::size_t integers, std::size_t booleans);

  // Simulation thread only: copies one step's values (booleans as 0 or 1) into a free buffer and
  // publishes it. The arrays hold at least the counts given to reset.
  void publish(double time, const double* reals, const std::int32_t* integers, const std::int32_t* booleans);

  // Any thread: one value of the step published last (or of a later one, published while the
  // call ran). Indices must be below the counts given to reset.
  double real(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  bool boolean(std::size_t i) const;
  double time() const;

 private:
  static constexpr int buffers = 3;
  // Each on cache lines of its own. The vectors (read by every reader, written only by reset)
  // and the time (stored with each fill) keep apart, so that a fill does not take away the line
  // through which readers find the values.
  struct alignas(64) Buffer {
    std::vector<double> reals;
    std::vector<std::int64_t> integers;
    std::vector<std::uint8_t> booleans;
    alignas(64) double time = 0;
  };
  // A reader count on a cache line of its own.
  struct alignas(64) Readers {
    mutable std::atomic<std::uint32_t> count{0};
  };

  template <class Take>
  auto read(Take take) const {
    for (;;) {
      const int p = published_.load();
      readers_[p].count.fetch_add(1);
      if (published_.load() == p) {
        const auto v = take(buffers_[p]);
        readers_[p].count.fetch_sub(1);
        return v;
      }
      readers_[p].count.fetch_sub(1);
    }
  }

  alignas(64) std::atomic<int> published_{0};
  Readers readers_[buffers];
  // Allocated once by reset; readers only load through these vectors.
  Buffer buffers_[buffers];
};

inline double StepBuffer::real(std::size_t i) const {
  return read([&](const Buffer& b) { return b.reals[i]; });
}
inline std::int64_t StepBuffer::integer(std::size_t i) const {
  return read([&](const Buffer& b) { return b.integers[i]; });
}
inline bool StepBuffer::boolean(std::size_t i) const {
  return read([&](const Buffer& b) { return b.booleans[i] != 0; });
}
inline double StepBuffer::time() const {
  return read([](const Buffer& b) { return b.time; });
}

}  // namespace qbopcua
