// The state of the delay() operators of one model instance.
//
// Each delay() expression keeps a history of (time, value) points in ascending time; the
// generated code stores a sample after every accepted step, asks for delayed values and for a
// zero-crossing function that flips when a recorded discontinuity has passed the delayed time.
// The state is saved into and restored from an FMU state as 8-byte words:
//   start time, number of buffers, then per buffer its length L and L (time, value) pairs.
// Everything runs on the thread that evaluates the model; a state belongs to one instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "quarbel_solvers/throw_hook.hpp"
#include "quarbel_solvers/words.hpp"

namespace quarbel_solvers::delay {

// The messages of bad delays go to the hook, which may return (eval then gives the current
// value) or leave by a non-local jump.
using quarbel_solvers::ThrowHook;

// Process-wide, unset at start; installed once during set-up. Without a hook the messages are
// logged as errors on LOG_STDOUT.
extern std::atomic<ThrowHook> THROW_HOOK;

void set_throw_hook(ThrowHook hook);

struct Point {
  double time;
  double value;
  bool operator==(const Point&) const = default;
};

// The history of one expression, oldest point at the front.
using Buffer = std::deque<Point>;

// The largest index whose point time is at or before TIME; 0 when TIME lies before the first
// point (or is NaN). BUFFER must not be empty.
std::size_t find_time(const Buffer& buffer, double time);

// When STREAM is active: "Printing ring buffer:" opening a block, one "(time,value)" line per
// point in %e layout, then closes the block.
void print_buffer(int stream, const Buffer& buffer);

class DelayState {
 public:
  // COUNT empty buffers, one per delay() expression.
  DelayState(std::size_t count, double start_time);

  // Records the value of expression I at the accepted time T; MAX_DELAY is the largest delay
  // the expression can be asked for. Points later than T are dropped first (a step repeated
  // from an earlier time); points older than T - MAX_DELAY are pruned, keeping the newest one
  // at or before that time. An I out of range is ignored.
  void store(std::size_t i, double t, double value, double max_delay);

  // The value of expression I at T - DELAY, where VALUE is its current value at T: linear
  // interpolation in the history (towards (T, VALUE) after the newest point; the first stored
  // value before the start). A negative delay, one below 1e-13 or one above MAX_DELAY is
  // reported through THROW_HOOK (or logged) and, when the hook returns, gives VALUE. An I out of
  // range gives VALUE.
  double eval(std::size_t i, double t, double value, double delay, double max_delay);

  // VALUE, or -VALUE when the history of expression I up to T - DELAY holds two points closer
  // than 1e-12 in time (a discontinuity recorded at an event has passed the delayed time).
  double zc(std::size_t i, double t, double delay, double value) const;

  // Appends the word layout to WORDS.
  void to_words(std::vector<double>& words) const;

  // Reads the word layout from SOURCE; none when it ends before the layout is complete. Counts
  // are converted with saturation and must fit in the words that remain, so a damaged count
  // neither reserves memory nor reads past the end.
  static std::optional<DelayState> from_words(WordReader& source);

  double start_time() const { return start_time_; }
  const std::vector<Buffer>& buffers() const { return buffers_; }

 private:
  std::vector<Buffer> buffers_;
  double start_time_;
};

}  // namespace quarbel_solvers::delay
