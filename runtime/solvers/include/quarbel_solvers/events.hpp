// State-event location over one integration step.
//
// A Bracket keeps the two ends of a step (time, states, zero-crossing values). When a
// zero-crossing function changes sign over the step, close() narrows the step down to the
// crossing by bisection over time, the states between the ends linearly interpolated (never
// re-integrated). Everything runs on the caller's thread and reads the calling thread's
// simulation flags (-mbi, -noRootFinding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers {

// Number of bisection rounds for an interval: the calling thread's -mbi value when it is
// greater than 0, else ceil(log2(|interval| / tolerance)) + 1. A NaN quotient gives 1; the
// result is 0 or negative when |interval| is below the tolerance (and saturates at the limits of
// the type for infinite quotients).
std::int64_t bisection_iterations(double interval, double tolerance);

namespace events {

// Width of the final bracket, in the model's time unit.
inline constexpr double bracket_width = 1e-12;

// The ends of one step of a model with n states and m zero-crossing functions.
struct Bracket {
  // n zero states, m zero crossings, t_left 0, nothing crossed.
  Bracket(std::size_t n, std::size_t m);

  std::vector<double> x_left;         // n states at the left end
  std::vector<double> x_right;        // n states at the right end
  std::vector<double> z;              // m zero crossings; after close(), those of the right end
  std::vector<double> z_left;         // m zero crossings at the left end
  std::vector<double> z_right_saved;  // m zero crossings of the right end, during bisection
  std::vector<std::size_t> crossed;   // zero crossings that changed sign over the step, ascending
  double t_left = 0.0;                // time of the left end

  struct Closed {
    std::optional<double> event_time;  // the right end of the final bracket, when a sign changed
    bool derivatives_ready;            // xdot holds f at the returned end (from the model's accept)
  };

  // Closes the step [t_left, t_right] ending in X_NEW. Before the call the caller has put the
  // states at t_left into x_left and their zero crossings into z. Accepts the end with the model
  // (or evaluates its zero crossings), lists the crossings whose sign (negative, zero, positive)
  // changed, and, unless -noRootFinding is set, bisects down to a bracket of width 1e-12 (or
  // -mbi rounds). The event time is the right end of the final bracket, where the crossings
  // have changed sign; x_right holds the interpolated states there. X_NEW and XDOT hold at least
  // n values. A model error is returned as its text.
  quarbel::Result<Closed> close(Ode& model, std::span<const double> x_new, double t_left,
                                double t_right, std::span<double> xdot);
};

}  // namespace events
}  // namespace quarbel_solvers
