// Helpers shared by the SUNDIALS adapter tests: trajectories of one run compared between the
// adapters and SUNDIALS called directly, counter sums, and a log capture on chosen streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/sundials.hpp>
#include <string>
#include <vector>

namespace sundials_test_support {

namespace sun = quarbel_solvers::sundials;
namespace qbxlog = quarbel_solvers::qbxlog;

// Outputs of one run: the state (and for IDA its derivative) at every output time, the reached
// times, the root times, and the counters.
struct Trajectory {
  std::vector<std::vector<double>> y, yp;
  std::vector<double> reached, root_times;
  sun::SundialsCounts counts;
};

// Two runs that must agree to the bit: same states, times, roots and counters.
inline void expect_identical(const Trajectory& a, const Trajectory& b) {
  ASSERT_EQ(a.y.size(), b.y.size());
  ASSERT_EQ(a.yp.size(), b.yp.size());
  for (std::size_t k = 0; k < a.y.size(); ++k) {
    EXPECT_EQ(a.reached[k], b.reached[k]) << "output " << k;
    EXPECT_EQ(a.y[k], b.y[k]) << "output " << k;
    if (k < a.yp.size()) {
      EXPECT_EQ(a.yp[k], b.yp[k]) << "output " << k;
    }
  }
  EXPECT_EQ(a.root_times, b.root_times);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_GT(a.counts.steps, 0u);
  EXPECT_GT(a.counts.evals, 0u);
}

inline void add_counts(sun::SundialsCounts& total, const sun::SundialsCounts& more) {
  total.steps += more.steps;
  total.evals += more.evals;
  total.jac_evals += more.jac_evals;
  total.error_test_fails += more.error_test_fails;
  total.conv_fails += more.conv_fails;
}

inline constexpr std::uint64_t solver_mask = std::uint64_t{1} << quarbel_solvers::LOG_SOLVER;

// Captures the calling thread's log with the given mask for the life of the object.
class CapturedLog {
 public:
  explicit CapturedLog(std::uint64_t mask) : saved_(qbxlog::mask()) {
    qbxlog::set_mask(mask);
    qbxlog::start_capture();
  }
  ~CapturedLog() {
    qbxlog::take_capture();
    qbxlog::set_mask(saved_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // The text captured so far; capturing goes on.
  std::string take() {
    std::string text = qbxlog::take_capture();
    qbxlog::start_capture();
    return text;
  }

 private:
  std::uint64_t saved_;
};

// The two columns of a text log line.
inline std::string columns(std::string stream, std::string type) {
  stream.resize(17, ' ');
  type.resize(7, ' ');
  return stream + " | " + type + " | ";
}

}  // namespace sundials_test_support
