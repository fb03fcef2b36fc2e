// Reading operator state back from the 8-byte words of an FMU state.
//
// The words come from outside (a state blob handed in by the host): every count read from them
// is converted with saturation and checked against the words that remain before it is used.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quarbel_solvers {

// A cursor over a sequence of words; never reads past the end.
class WordReader {
 public:
  explicit WordReader(std::span<const double> words) : words_(words) {}

  // The next word, or none when the source is exhausted.
  std::optional<double> next() {
    if (pos_ >= words_.size()) {
      return std::nullopt;
    }
    return words_[pos_++];
  }

  // Words not yet read.
  std::size_t remaining() const { return words_.size() - pos_; }

  // Words read so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const double> words_;
  std::size_t pos_ = 0;
};

// A count stored as a float, as an unsigned integer with saturation: negative values and NaN
// give 0, values at or above 2^64 give the largest count, others are truncated.
inline std::uint64_t saturate_count(double word) {
  if (!(word > 0.0)) {
    return 0;
  }
  if (word >= 18446744073709551616.0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(word);
}

}  // namespace quarbel_solvers
