// Feeds word vectors to the two readers of operator state in an FMU state: DelayState and
// SpatialState from_words. Whatever the words, a reader must give a state or none without
// reading past the end, and a state it gives must write back the words it read (up to the
// saturated counts) and survive the operations of a simulation step.
//
// Input: the first byte chooses the reader (even: delay, odd: spatial); then each byte below
// 0x80 is a small word (byte - 8), and 0x80 or above is followed by 8 raw bytes of a double,
// so that mutated inputs often hold plausible counts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace {

using namespace quarbel_solvers;

struct Raised {};
void throwing_hook(const char*, std::size_t) {
  throw Raised{};
}

std::vector<double> decode(const std::uint8_t* data, std::size_t size) {
  std::vector<double> words;
  for (std::size_t k = 1; k < size;) {
    const std::uint8_t tag = data[k++];
    if (tag < 0x80) {
      words.push_back(static_cast<double>(tag) - 8.0);
    } else if (size - k >= 8) {
      double word;
      std::memcpy(&word, data + k, 8);
      k += 8;
      words.push_back(word);
    } else {
      break;
    }
  }
  return words;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// A state written, read back and written again gives the same words, bit for bit (NaN words
// included).
template <class State>
void check_round_trip(const State& state) {
  std::vector<double> first;
  state.to_words(first);
  WordReader reread(first);
  const std::optional<State> copy = State::from_words(reread);
  check(copy.has_value() && reread.remaining() == 0);
  std::vector<double> second;
  copy->to_words(second);
  check(first.size() == second.size() &&
        std::memcmp(first.data(), second.data(), first.size() * sizeof(double)) == 0);
}

void exercise_delay(const std::vector<double>& words) {
  WordReader source(words);
  std::optional<delay::DelayState> state = delay::DelayState::from_words(source);
  if (!state) return;
  check_round_trip(*state);
  for (std::size_t i = 0; i < state->buffers().size() && i < 4; ++i) {
    state->eval(i, 1.0, 2.0, 0.5, 1.0);
    state->zc(i, 1.0, 0.5, 1.0);
    state->store(i, 0.75, 3.0, 1.0);
  }
}

void exercise_spatial(const std::vector<double>& words) {
  WordReader source(words);
  std::optional<spatial::SpatialState> state = spatial::SpatialState::from_words(source);
  if (!state) return;
  check_round_trip(*state);
  for (std::size_t i = 0; i < state->operators().size() && i < 4; ++i) {
    // Restored profiles may be inconsistent; the operations must then refuse them, not misread.
    for (bool positive : {true, false}) {
      try {
        state->zc(i, positive, 0.25, 1.0);
        state->value(i, positive, 1, 0.0, 0.25);
        state->store(i, positive, false, 0.0, 1.0, 2.0, 0.25);
        state->store(i, positive, false, 0.1, 1.0, 2.0, positive ? 0.5 : 0.0);
      } catch (const Raised&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  spatial::set_throw_hook(throwing_hook);
  const std::vector<double> words = decode(data, size);
  if (data[0] % 2 == 0) {
    exercise_delay(words);
  } else {
    exercise_spatial(words);
  }
  return 0;
}
