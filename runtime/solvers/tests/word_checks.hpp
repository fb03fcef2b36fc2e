// Checks shared by the tests of the operator-state word readers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "quarbel_solvers/words.hpp"

namespace quarbel_solvers::test_support {

// Every proper prefix of WORDS is refused by State::from_words. Each prefix is an exact-size
// copy, so that a read past its end is caught by the address sanitizer.
template <class State>
void expect_every_short_prefix_refused(const std::vector<double>& words) {
  for (std::size_t n = 0; n < words.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<double> prefix(words.begin(), words.begin() + n);
    WordReader source(prefix);
    EXPECT_FALSE(State::from_words(source).has_value());
  }
}

}  // namespace quarbel_solvers::test_support
