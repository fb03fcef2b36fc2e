// The bouncing ball on the fake engine, for the tests of the integration loop and of the
// co-simulation step driver: h' = v, v' = -g; at h = 0 falling, v := -e v and h := |h|.
//
// The model fixture M has an `engine` (a FakeEngine or one derived from it), `meta` (SimMeta)
// and the addresses x(i) of state i and dx(i) of its derivative.
#pragma once

#include <cmath>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace ball_model {

inline constexpr double G = 9.81;

struct Ball {
  double h0 = 1.0, e = 0.8;
  std::vector<double> impacts;  // the times of the impacts the model saw
};

inline quarbel_sim_meta::LayoutCounts ball_counts() {
  quarbel_sim_meta::LayoutCounts c;
  c.states = 2;
  c.zero_crossings = 1;
  return c;
}

template <class M>
void define_ball(M& m, Ball& ball) {
  using quarbel_testkit::fake_engine::FakeEngine;
  m.engine.put_f64(m.x(0), ball.h0);
  m.engine.put_f64(m.x(1), 0.0);
  m.meta.zc_names = {"h <= 0.0"};
  m.engine.define("functionODE", [&m](FakeEngine& e) {
    e.put_f64(m.dx(0), e.get_f64(m.x(1)));
    e.put_f64(m.dx(1), -G);
    return true;
  });
  m.engine.define("functionZeroCrossings", [&m](FakeEngine& e) {
    e.put_f64(e.zc_target(), e.get_f64(m.x(0)));
    return true;
  });
  m.engine.define("functionDAE", [&m, &ball](FakeEngine& e) {
    const double h = e.get_f64(m.x(0)), v = e.get_f64(m.x(1));
    if (h <= 1e-6 && v < 0.0) {
      ball.impacts.push_back(e.get_f64(0));
      e.put_f64(m.x(1), -ball.e * v);
      e.put_f64(m.x(0), std::fabs(h));
    }
    return true;
  });
}

// The analytic impact times up to `until`.
inline std::vector<double> impact_times(const Ball& ball, double until) {
  const double t1 = std::sqrt(2.0 * ball.h0 / G);
  std::vector<double> times = {t1};
  double gap = 2.0 * t1;
  for (;;) {
    gap *= ball.e;
    if (times.back() + gap > until) break;
    times.push_back(times.back() + gap);
  }
  return times;
}

}  // namespace ball_model
