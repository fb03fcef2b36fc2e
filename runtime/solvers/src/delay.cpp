#include "quarbel_solvers/delay.hpp"

#include <cmath>
#include <string>

#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_solvers::delay {

std::atomic<ThrowHook> THROW_HOOK{nullptr};

void set_throw_hook(ThrowHook hook) {
  THROW_HOOK.store(hook, std::memory_order_relaxed);
}

namespace {

// Points closer than this in time mark a discontinuity recorded at an event.
constexpr double discontinuity_gap = 1e-12;
// A stored point this close to a new sample in time and value makes the sample a repeat.
constexpr double repeat_tolerance = 1e-10;
// Smallest delay the operator supports.
constexpr double min_delay = 1e-13;
constexpr double machine_epsilon = 2.220446049250313e-16;

// The message handed to the throw hook lives here, so that no frame between the hook and the
// generated code owns it when the hook leaves by a non-local jump.
thread_local std::string MESSAGE;

void raise_message() {
  if (ThrowHook hook = THROW_HOOK.load(std::memory_order_relaxed)) {
    hook(MESSAGE.data(), MESSAGE.size());
    return;
  }
  qbxlog::error(LOG_STDOUT, false, MESSAGE);
}

// Reports a delay outside (1e-13, max_delay] and tells whether there was one.
bool report_bad_delay(double delay, double max_delay) {
  if (delay < 0.0) {
    MESSAGE = fmt::format("Negative delay requested: delayTime = {}", format_g(delay, 6));
  } else if (delay < min_delay) {
    MESSAGE =
        "delayImpl: delayTime is zero or too small.\n"
        "Quarbel doesn't support delay operator with zero delay time.";
  } else if (delay > max_delay) {
    MESSAGE = fmt::format("Too large delay requested: delayTime = {}, delayMax = {}",
                          format_g(delay, 6), format_g(max_delay, 6));
  } else {
    return false;
  }
  raise_message();
  return true;
}

// Whether some pair of consecutive points, the earlier at or before CUTOFF, is closer than the
// discontinuity gap.
bool has_discontinuity_before(const Buffer& buffer, double cutoff) {
  for (std::size_t j = 0; j + 1 < buffer.size() && buffer[j].time <= cutoff; ++j) {
    if (buffer[j + 1].time - buffer[j].time < discontinuity_gap) {
      return true;
    }
  }
  return false;
}

void drop_front(Buffer& buffer, std::size_t k) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(k));
}

}  // namespace

std::size_t find_time(const Buffer& buffer, double time) {
  const std::size_t size = buffer.size();
  if (size == 0 || !(time >= buffer[0].time)) {
    return 0;
  }
  // Gallop: probes 1, 3, 7, 15, ... until a point lies after TIME or the buffer ends.
  std::size_t lo = 0;
  std::size_t probe = 1;
  while (probe < size && buffer[probe].time <= time) {
    lo = probe;
    probe = 2 * probe + 1;
  }
  std::size_t hi = probe < size ? probe : size;  // buffer[hi] lies after TIME, or hi == size
  // Binary search in (lo, hi) for the last point at or before TIME.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (buffer[mid].time <= time) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void print_buffer(int stream, const Buffer& buffer) {
  if (!qbxlog::active(stream)) {
    return;
  }
  qbxlog::info(stream, true, "Printing ring buffer:");
  for (const Point& point : buffer) {
    qbxlog::info_fmt(stream, false, "({},{})", format_e(point.time), format_e(point.value));
  }
  qbxlog::close(stream);
}

DelayState::DelayState(std::size_t count, double start_time)
    : buffers_(count), start_time_(start_time) {}

void DelayState::store(std::size_t i, double t, double value, double max_delay) {
  if (i >= buffers_.size()) {
    return;
  }
  Buffer& buffer = buffers_[i];
  while (!buffer.empty() && buffer.back().time > t) {
    buffer.pop_back();
  }
  if (!buffer.empty() && std::fabs(buffer.back().time - t) <= repeat_tolerance &&
      std::fabs(buffer.back().value - value) <= repeat_tolerance) {
    drop_front(buffer, find_time(buffer, t - max_delay + repeat_tolerance));
    return;
  }
  buffer.push_back({t, value});
  const double cutoff = t - max_delay + machine_epsilon;
  const std::size_t k = find_time(buffer, cutoff);
  if (k > 0) {
    if (has_discontinuity_before(buffer, cutoff)) {
      print_buffer(LOG_DEBUG, buffer);
    } else {
      drop_front(buffer, k);
    }
  }
  if (qbxlog::active(LOG_DELAY)) {
    qbxlog::info_fmt(LOG_DELAY, false, "storeDelayed[{}] ({},{}) position={}", i, format_g(t, 6),
                     format_g(value, 6), buffer.size());
    print_buffer(LOG_DELAY, buffer);
  }
}

double DelayState::eval(std::size_t i, double t, double value, double delay, double max_delay) {
  if (qbxlog::active(LOG_DELAY)) {
    qbxlog::info_fmt(LOG_DELAY, false,
                     "delayImpl: exprNumber = {}, exprValue = {}, time = {}, delayTime = {}", i,
                     format_g(value, 6), format_g(t, 6), format_g(delay, 6));
  }
  if (report_bad_delay(delay, max_delay)) {
    return value;
  }
  if (i >= buffers_.size() || start_time_ >= t) {
    return value;
  }
  const Buffer& buffer = buffers_[i];
  if (buffer.empty()) {
    if (qbxlog::active(LOG_EVENTS)) {
      qbxlog::info_fmt(LOG_EVENTS, false,
                       "delayImpl: Missing initial value, using argument value {} instead.",
                       format_g(value, 6));
    }
    return value;
  }
  if (start_time_ + delay >= t) {
    return buffer.front().value;
  }
  const double tau = t - delay;
  const Point& newest = buffer.back();
  if (tau > newest.time) {
    if (t == tau) {
      return value;
    }
    return newest.value + (value - newest.value) * (tau - newest.time) / (t - newest.time);
  }
  const std::size_t k = find_time(buffer, tau);
  const Point& left = buffer[k];
  if (k + 1 == buffer.size()) {
    return left.value;
  }
  const Point& right = buffer[k + 1];
  if (left.time == tau) {
    return left.value;
  }
  if (right.time == tau) {
    return right.value;
  }
  // Two points at one time (a discontinuity at the first point) give no line to extrapolate
  // along; the history before them is the earlier value.
  if (right.time == left.time) {
    return left.value;
  }
  return left.value + (right.value - left.value) * (tau - left.time) / (right.time - left.time);
}

double DelayState::zc(std::size_t i, double t, double delay, double value) const {
  if (i >= buffers_.size()) {
    return value;
  }
  const Buffer& buffer = buffers_[i];
  const double tau = t - delay;
  if (buffer.empty() || buffer.front().time > tau) {
    return value;
  }
  for (std::size_t j = 1; j < buffer.size(); ++j) {
    if (buffer[j].time - buffer[j - 1].time < discontinuity_gap) {
      print_buffer(LOG_DEBUG, buffer);
      return -value;
    }
    if (!(buffer[j].time <= tau)) {
      break;
    }
  }
  return value;
}

void DelayState::to_words(std::vector<double>& words) const {
  words.push_back(start_time_);
  words.push_back(static_cast<double>(buffers_.size()));
  for (const Buffer& buffer : buffers_) {
    words.push_back(static_cast<double>(buffer.size()));
    for (const Point& point : buffer) {
      words.push_back(point.time);
      words.push_back(point.value);
    }
  }
}

std::optional<DelayState> DelayState::from_words(WordReader& source) {
  const std::optional<double> start_time = source.next();
  const std::optional<double> count_word = source.next();
  if (!start_time || !count_word) {
    return std::nullopt;
  }
  const std::uint64_t count = saturate_count(*count_word);
  // Every buffer takes at least its length word.
  if (count > source.remaining()) {
    return std::nullopt;
  }
  DelayState state(static_cast<std::size_t>(count), *start_time);
  for (Buffer& buffer : state.buffers_) {
    const std::optional<double> length_word = source.next();
    if (!length_word) {
      return std::nullopt;
    }
    const std::uint64_t length = saturate_count(*length_word);
    if (length > source.remaining() / 2) {
      return std::nullopt;
    }
    for (std::uint64_t k = 0; k < length; ++k) {
      const double time = *source.next();
      const double value = *source.next();
      buffer.push_back({time, value});
    }
  }
  return state;
}

}  // namespace quarbel_solvers::delay
