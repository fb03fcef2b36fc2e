// Event latching: sign changes of the zero-crossing functions over an accepted step and their
// location by bisection over the step's dense output.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "quarbel_solvers/events.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {
namespace {

bool positive(double v) { return v > 0.0; }
bool negative(double v) { return v < 0.0; }

bool sign_changed(double now, double before) {
  if (positive(now)) return !positive(before);
  if (negative(now)) return !negative(before);
  return positive(before) || negative(before);
}

bool strictly_opposite(double a, double b) {
  return (positive(a) && negative(b)) || (negative(a) && positive(b));
}

}  // namespace

std::vector<std::size_t> Gbode::changed_crossings() const {
  std::vector<std::size_t> out;
  const std::size_t count = std::min(zc.size(), zc_left.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (sign_changed(zc[i], zc_left[i])) {
      if (out.empty()) out.reserve(4);
      out.push_back(i);
    }
  }
  return out;
}

void Gbode::latch_event_left(bool from_fast, double at) {
  t_event = at;
  if (from_fast) {
    two_rate_state(y_event, at);
  } else {
    interpolate_step(y_event, at);
  }
}

quarbel::Result<std::pair<double, double>> Gbode::bisect_crossing(Ode& ode, double t_lo,
                                                                  double t_hi, bool from_fast) {
  // The opposite-sign test compares each midpoint with the values at the interval's left end:
  // a midpoint where a function is exactly 0 moves t_a there but must not become the reference,
  // or no later midpoint would show the crossing.
  const std::vector<double> zc_start = zc_left;
  double t_a = t_lo, t_b = t_hi;
  const double dt = std::fabs(t_hi - t_lo);
  const std::int64_t budget = bisection_iterations(dt, 1e-12 * dt + 1e-12);
  zc_right = zc;
  if (dt > 1e-12 && budget > 0) {
    for (std::int64_t round = 0; round < budget; ++round) {
      const double t_m = 0.5 * (t_a + t_b);
      if (from_fast) {
        two_rate_state(y_cmp, t_m);
      } else {
        interpolate_step(y_cmp, t_m);
      }
      if (auto r = ode.eval_zc(t_m, y_cmp, zc); !r) return std::unexpected(r.error());
      const bool left_half = std::any_of(crossed.begin(), crossed.end(), [&](std::size_t i) {
        return strictly_opposite(zc_start[i], zc[i]);
      });
      if (left_half) {
        t_b = t_m;
        zc_right = zc;
      } else {
        t_a = t_m;
        zc_left = zc;
        zc = zc_right;
      }
      if (std::fabs(t_b - t_a) <= 1e-12) break;
    }
  }
  return std::pair{t_a, t_b};
}

quarbel::Result<std::optional<double>> Gbode::find_event(Ode& ode) {
  std::optional<double> event;
  zc_left = zc;
  if (auto r = ode.eval_zc(t_right, y_right, zc); !r) return std::unexpected(r.error());
  crossed = changed_crossings();
  if (!crossed.empty()) {
    const bool no_root_finding =
        simflags::with([](const simflags::SimFlags& f) { return f.noRootFinding; });
    if (no_root_finding) {
      latch_event_left(false, t_right);
      event = t_right;
    } else {
      auto bracket = bisect_crossing(ode, t_left, t_right, false);
      if (!bracket) return std::unexpected(bracket.error());
      latch_event_left(false, bracket->first);
      event = bracket->second;
    }
  }
  zc = zc_left;
  ode.restore_zc(zc);
  return event;
}

}  // namespace quarbel_solvers::gbode
