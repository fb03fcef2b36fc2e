#include "quarbel_solvers/events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers {

namespace {

// The -mbi value when it is greater than 0.
std::optional<std::int64_t> fixed_rounds() {
  const std::optional<std::int32_t> mbi =
      simflags::with([](const simflags::SimFlags& f) { return f.mbi; });
  if (mbi && *mbi > 0) return *mbi;
  return std::nullopt;
}

bool root_finding_off() {
  return simflags::with([](const simflags::SimFlags& f) { return f.noRootFinding; });
}

// The three-valued sign: -1, 0 or 1 (0 for NaN).
int sign3(double v) {
  return (v > 0.0) - (v < 0.0);
}

bool strict_sign_change(double before, double after) {
  return (before > 0.0 && after < 0.0) || (before < 0.0 && after > 0.0);
}

quarbel::Status check_size(std::span<const double> values, std::size_t n) {
  if (values.size() < n) {
    return quarbel::fail("fewer state values than the model has states");
  }
  return {};
}

}  // namespace

std::int64_t bisection_iterations(double interval, double tolerance) {
  if (const std::optional<std::int64_t> rounds = fixed_rounds()) return *rounds;
  const double quotient = std::fabs(interval) / tolerance;
  if (std::isnan(quotient)) return 1;
  const double rounds = std::ceil(std::log(quotient) / 0.6931471805599453) + 1.0;
  // Infinite quotients saturate rather than overflow the conversion.
  if (rounds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounds);
}

namespace events {

Bracket::Bracket(std::size_t n, std::size_t m)
    : x_left(n), x_right(n), z(m), z_left(m), z_right_saved(m) {}

quarbel::Result<Bracket::Closed> Bracket::close(Ode& model, std::span<const double> x_new,
                                                double t_left, double t_right,
                                                std::span<double> xdot) {
  const std::size_t n = x_left.size();
  if (auto checked = check_size(x_new, n); !checked) return std::unexpected(checked.error());
  if (auto checked = check_size(xdot, n); !checked) return std::unexpected(checked.error());
  std::copy_n(x_new.begin(), n, x_right.begin());
  if (z.empty()) {
    return Closed{std::nullopt, false};
  }
  z_left = z;
  const quarbel::Result<bool> accepted = model.accept(t_right, x_right, xdot.first(n), z);
  if (!accepted) return std::unexpected(accepted.error());
  const bool ready = *accepted;
  if (!ready) {
    if (auto evaluated = model.eval_zc(t_right, x_right, z); !evaluated) {
      return std::unexpected(evaluated.error());
    }
  }
  crossed.clear();
  for (std::size_t k = 0; k < z.size(); ++k) {
    if (sign3(z[k]) != sign3(z_left[k])) crossed.push_back(k);
  }
  this->t_left = t_left;
  if (crossed.empty()) {
    return Closed{std::nullopt, ready};
  }
  if (root_finding_off()) {
    this->t_left = t_right;
    x_left = x_right;
    return Closed{t_right, ready};
  }
  const double width = std::fabs(t_right - t_left);
  // The tolerance is formed as 1e-12 * width + 1e-12: rounded otherwise, it can change the
  // round count by one.
  const std::int64_t iterations =
      bisection_iterations(width, bracket_width * width + bracket_width);
  z_right_saved = z;
  // Midpoints are compared with the values at the start of the step: a midpoint exactly on a
  // crossing moves the left end there, and comparing with that zero would then let the left end
  // run on to the end of the step.
  const std::vector<double> z_start = z_left;
  std::vector<double> x_mid(n);
  for (std::int64_t round = 0;
       std::fabs(t_right - this->t_left) > bracket_width && round < iterations; ++round) {
    const double t_mid = (this->t_left + t_right) * 0.5;
    for (std::size_t i = 0; i < n; ++i) x_mid[i] = (x_left[i] + x_right[i]) * 0.5;
    if (auto evaluated = model.eval_zc(t_mid, x_mid, z); !evaluated) {
      return std::unexpected(evaluated.error());
    }
    const bool in_left_half = std::any_of(crossed.begin(), crossed.end(), [&](std::size_t k) {
      return strict_sign_change(z_start[k], z[k]);
    });
    if (in_left_half) {
      x_right = x_mid;
      z_right_saved = z;
      t_right = t_mid;
    } else {
      x_left = x_mid;
      this->t_left = t_mid;
      z_left = z;
      z = z_right_saved;
    }
  }
  return Closed{t_right, false};
}

}  // namespace events
}  // namespace quarbel_solvers
