// The integration loop of the integrator core: passes ended by sample times, due clocks and
// state events, the event handling between passes and the chatter detection.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_EVENTS;
using quarbel_solvers::LOG_SOLVER;
using quarbel_solvers::LOG_STDOUT;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::string_view ASSERTION_TEXT = "assertion failed";

// The assertion hold is suspended while the integrator runs and restored on every way out.
class HoldSuspension {
 public:
  // Only the values 1 and 2 are suspended. Any other hold value is left alone here and in the
  // destructor, so a hold set by the enclosed code would survive the scope in that case.
  HoldSuspension() : saved_(assert_hold()) {
    if (saved_ == 1 || saved_ == 2) set_assert_hold(0);
  }
  ~HoldSuspension() {
    if (saved_ == 1 || saved_ == 2) set_assert_hold(saved_);
  }
  // A copy would run the destructor a second time and write the saved hold back at the wrong
  // moment, so copying is ruled out.
  HoldSuspension(const HoldSuspension&) = delete;
  HoldSuspension& operator=(const HoldSuspension&) = delete;

 private:
  std::uint8_t saved_;
};

// Reads the time of the last evaluated row and forgets it in one go. NaN compares unequal to every
// number, so a later test of the form last_row_time != time holds until a new row time is
// recorded, which forces a fresh evaluation.
double take_last_row(ResCtx& ctx) {
  const double v = ctx.last_row_time;
  ctx.last_row_time = NaN;
  return v;
}

// The pending spatialDistribution event check after a model evaluation.
quarbel::Status spatial_check(SimEngine& engine) {
  if (engine.spatial_history(1)) return quarbel::fail(std::string(ASSERTION_TEXT));
  return {};
}

// Stores the delay history first and the spatial distribution second, then checks for a spatial
// event. Models without such operators return at once, and a model that lacks one of the two
// functions skips that call.
quarbel::Status store_histories(SimEngine& engine, const Layout& layout) {
  if (!layout.options.has_operators) return {};
  if (auto s = engine.call1_if_present("functionStoreDelayed", 0); !s) return s;
  if (auto s = engine.call1_if_present("functionStoreSpatialDistribution", 0); !s) return s;
  return spatial_check(engine);
}

// The model at the current state: DAE residuals (stage 2) in DAE mode, else the continuous
// equations.
quarbel::Status evaluate_model(SimEngine& engine, const Layout& layout) {
  if (layout.options.dae_mode) return engine.call2("evaluateDAEResiduals", 0, 2);
  return engine.call_continuous(0);
}

// Decides whether an event is processed inside the loop or handed back to the caller. With target
// 1.0 and threshold 1 - 1e-10, STOP_AT_TARGET_EVENTS handles an event at 0.5 and returns one at
// 1.0. Any policy other than the two named here returns every event.
bool may_handle(std::uint8_t policy, double event_time, double threshold) {
  if (policy == HANDLE_ALL_EVENTS) return true;
  if (policy == STOP_AT_TARGET_EVENTS) return event_time < threshold;
  return false;
}

quarbel::Status write_discrete_word(SimEngine& engine, const Layout& layout) {
  return write_i32(engine, layout.discrete_eval_off, 0);
}

// The view points into meta.zc_names, so meta has to outlive it. An index past the table gives an
// empty name instead of reading out of range.
std::string_view zc_name(const SimMeta& meta, std::uint32_t zc) {
  return zc < meta.zc_names.size() ? std::string_view(meta.zc_names[zc]) : std::string_view();
}

}  // namespace

// Records the event time t in a ring and compares the time spanned by the latest events with a
// small bound. The report is made once per chatter_reported flag. An error comes back only if
// chatter_abort is set, so otherwise the simulation goes on after the message.
quarbel::Status SolverCore::note_chatter(const SimMeta& meta, std::uint32_t zc) {
  ring[ring_pos] = t;
  ring_fill = std::min<std::uint64_t>(ring_fill + 1, CHATTER_RING);
  const auto advance = [this] { ring_pos = (ring_pos + 1) % CHATTER_RING; };
  // After the report the ring is still filled and moved on, but no window is tested any more.
  if (chatter_reported) {
    advance();
    return {};
  }
  const double step = meta.step_size();
  const double span = meta.stop_time - meta.start_time;
  const bool span_ok = std::isfinite(span) && std::isnormal(span) && span > 0.0;
  // The bound is the smaller of the step size and factor times the interval. With a step of 0.002
  // and an interval of 1, the factor 1e-6 gives min(0.002, 1e-6) = 1e-6. An unusable interval
  // leaves the step size alone, and a NaN on one side selects the other, since std::min would not
  // sort out NaN reliably.
  const auto bound_of = [&](double factor) {
    if (!span_ok) return step;
    const double b = factor * span;
    if (std::isnan(step)) return b;
    if (std::isnan(b)) return step;
    return std::min(step, b);
  };
  std::uint64_t count = 0;
  double oldest = 0.0, factor = 0.0, bound = 0.0;
  if (ring_fill >= CHATTER_RING) {
    // In a full ring the slot after the one just written holds the oldest entry, because it is the
    // next to be overwritten. This is why advance() must run after the window test and not before
    // it.
    oldest = ring[(ring_pos + 1) % CHATTER_RING];
    factor = 1e-6;
    bound = bound_of(factor);
    if (bound > t - oldest) count = 1000;
  } else if (ring_fill >= 100) {
    // Stepping 901 slots forward in a ring of 1000 is the same as stepping 99 back, which lands on
    // the first of the latest 100 events. With ring_pos 150 that is (150 + 901) % 1000 = 51, and
    // slots 51 to 150 hold 100 entries.
    oldest = ring[(ring_pos + 901) % CHATTER_RING];
    factor = 1e-9;
    bound = bound_of(factor);
    if (bound > t - oldest) count = 100;
  }
  advance();
  if (count == 0) return {};
  // Set before the log test, so the chattering counts as reported even when the stream is
  // inactive.
  chatter_reported = true;
  if (qbxlog::active(LOG_STDOUT)) {
    const std::string name =
        zc < meta.zc_names.size() ? meta.zc_names[zc] : std::string("<zero-crossing>");
    std::vector<std::int32_t> used;
    if (zc < meta.zc_equations.size()) {
      for (const std::uint32_t e : meta.zc_equations[zc]) used.push_back(static_cast<std::int32_t>(e));
    }
    qbxlog::info_used(
        LOG_STDOUT, false,
        fmt::format("Chattering detected around time {}..{} ({} state events in a row with a "
                    "total time delta less than {}, the smaller of the step size and {} times "
                    "the simulation interval). This can be a performance bottleneck. Use -lv "
                    "LOG_EVENTS for more information. The zero-crossing was: {}",
                    format_g(oldest, 12), format_g(t, 12), count, format_g(bound, 12),
                    format_g(factor, 6), name),
        used);
  }
  if (stores().chatter_abort) {
    qbxlog::debug(LOG_ASSERT, false,
                  "Aborting simulation due to chattering being detected and the simulation "
                  "flags requesting we do not continue further.");
    return quarbel::fail(std::string(CHATTER_ABORT));
  }
  return {};
}

// Fires the clocks due at time and returns 2 if none is due, 1 if the model asked to terminate,
// and 0 otherwise. The caller treats 0 as a handled event. at_end is only ever raised here, so a
// value set earlier in the call is kept.
quarbel::Result<int> SolverCore::fire_due_clocks(SimEngine& engine, const SimMeta& meta,
                                                 ResCtx& ctx, double time, double target,
                                                 sync::Sync& clocks, bool& at_end) {
  const Layout& lay = meta.layout;
  if (!meta.base_clocks.empty()) {
    if (auto s = write_f64(engine, time_addr, time); !s) return std::unexpected(s.error());
    if (auto s = clocks.take_fired(engine, time); !s) return std::unexpected(s.error());
  }
  // The 1e-14 margin lets a clock fire when rounding puts it slightly after the stop: at time 0.5
  // a clock at 0.5 + 5e-15 is due, one at 0.5 + 1e-12 is not.
  if (time + 1e-14 < clocks.next_time()) return 2;
  // The model is evaluated only if the last row was not taken at exactly this time. The row time
  // is consumed either way, so the next check cannot rely on values from before the clocks fired.
  if (take_last_row(ctx) != time) {
    if (auto s = write_discrete_word(engine, lay); !s) return std::unexpected(s.error());
    if (auto s = evaluate_model(engine, lay); !s) return std::unexpected(s.error());
    if (lay.options.has_spatial) {
      if (auto s = spatial_check(engine); !s) return std::unexpected(s.error());
    }
    if (auto s = store_histories(engine, lay); !s) return std::unexpected(s.error());
  }
  auto fired = fire_clocks(engine, clocks, meta, time_addr, time);
  if (!fired) return std::unexpected(fired.error());
  if (!*fired) return 0;
  auto term = terminated(engine, 0, lay);
  if (!term) return std::unexpected(term.error());
  if (*term) return 1;
  if (auto s = store_operators(engine, 0, lay); !s) return std::unexpected(s.error());
  // Clock equations may have changed the states, so the integrator's copy is read back and its
  // derivatives refreshed before the restart. Restarting first would continue from the old values.
  if (auto s = read_y(engine); !s) return std::unexpected(s.error());
  if (auto s = refresh_yp(engine); !s) return std::unexpected(s.error());
  if (auto s = restart(); !s) return std::unexpected(s.error());
  if (target - time < 1e-15) at_end = true;
  return 0;
}

// Handles zero crossings that were noticed by comparing saved values at an output point or at the
// end of the call, not located by the integrator as a root. Returns 1 if the model terminates and
// 0 if integration may go on with the states read back.
quarbel::Result<int> SolverCore::handle_zc_flips(SimEngine& engine, const SimMeta& meta,
                                                 ResCtx& ctx, Samples& samples,
                                                 sync::Sync& clocks,
                                                 std::span<const std::uint32_t> flips) {
  const Layout& lay = meta.layout;
  const bool marked = zc_save_mode != 0;
  ++state_events;
  // The event can change the model's values at this same time, so the row taken before it must not
  // be reused.
  ctx.last_row_time = NaN;
  log_state_event(flips, meta.zc_names, t);
  if (auto s = note_chatter(meta, flips.empty() ? 0 : flips[0]); !s) {
    return std::unexpected(s.error());
  }
  DaeRestart dae(*this, ctx);
  auto update = event_update_dae(engine, 0, lay, &samples, t, dae_restart_flag ? &dae : nullptr);
  if (!update) return std::unexpected(update.error());
  // A model event that is not later than t has been reached, so it is set to infinity and no
  // longer limits the coming passes.
  if (!(t < samples.next_model_event)) samples.next_model_event = INF;
  if (auto s = save_zero_crossings_after_event(engine, 0, lay, marked); !s) {
    return std::unexpected(s.error());
  }
  auto term = terminated(engine, 0, lay);
  if (!term) return std::unexpected(term.error());
  if (*term) return 1;
  if (auto f = fire_clocks(engine, clocks, meta, time_addr, t); !f) {
    return std::unexpected(f.error());
  }
  if (auto s = store_operators(engine, 0, lay); !s) return std::unexpected(s.error());
  qbxlog::close(LOG_EVENTS);
  // Termination is tested a second time because the clocks and the stored operators ran after the
  // first test.
  term = terminated(engine, 0, lay);
  if (!term) return std::unexpected(term.error());
  if (*term) return 1;
  if (auto s = read_states(engine); !s) return std::unexpected(s.error());
  if (auto s = restart(); !s) return std::unexpected(s.error());
  return 0;
}

// Each pass picks a stop time, steps there, then handles what it met: a state event found on the
// way, or clocks and samples due at the stop. The result is reached, stopped_at with the time of
// an event left to the caller, or terminated. progress is only set to true here, so the caller has
// to clear it beforehand.
quarbel::Result<IntegrateEnd> SolverCore::integrate_to(SimEngine& engine, const SimMeta& meta,
                                                       ResCtx& ctx, double target,
                                                       Samples& samples, sync::Sync& clocks,
                                                       std::uint8_t policy, bool& progress) {
  using Kind = IntegrateEnd::Kind;
  const Layout& lay = meta.layout;
  const bool marked = zc_save_mode != 0;
  const double span = meta.stop_time - meta.start_time;
  // Keeps the threshold margin in proportion for short simulations. With a span of 0.01 and target
  // 0.005 the margin is 1e-10 * 0.01 = 1e-12, while a span of 1 or more gives at least 1e-10.
  const double scale = span > 0.0 && span < 1.0 ? span : 1.0;
  const double threshold = target - 1e-10 * std::max(std::fabs(target), scale);
  // Shortest interval given to the integrator: a span of 10 gives 1e-12, and a span of 1 or less
  // stays at the floor of 1e-13.
  const double tiny = std::max(span * 1e-13, 1e-13);
  // Here 1e-14 is a ceiling, not a floor. A span of 1 gives 1e-14, a span of 1e-6 gives 1e-15.
  const double event_tol = std::min(std::fabs(span) * 1e-9, 1e-14);
  const bool no_grid =
      simflags::with([](const simflags::SimFlags& f) { return f.noEquidistantTimeGrid; });
  const auto fail_with = [](const quarbel::Error& e) -> quarbel::Result<IntegrateEnd> {
    return std::unexpected(e);
  };
  bool at_end = false, handled = false;
  DaeRestart dae(*this, ctx);
  AfterUpdate* const after = dae_restart_flag ? &dae : nullptr;
  // Leaves the event time in model memory and reports it to the caller. The at_end and handled
  // flags are returned as false even if earlier passes of this call handled events.
  const auto stopped = [&](double time) -> quarbel::Result<IntegrateEnd> {
    if (auto s = write_f64(engine, time_addr, time); !s) return fail_with(s.error());
    return IntegrateEnd{Kind::stopped_at, false, false, time};
  };
  const auto check_asserts_here = [&]() -> quarbel::Status {
    auto r = check_asserts(engine, 0, 1);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  double stop = t;
  bool repeated = false;  // the pass repeats after a retry, without a new log line
  for (;;) {
    // 1. The -alarm deadline.
    if (std::isfinite(stores().deadline) &&
        quarbel_solvers::clock::now_ms() >= stores().deadline) {
      return quarbel::fail(std::string(ALARM_ABORT));
    }
    // 2. Bookkeeping.
    if (lay.options.old_real && (state_count == 0 || lay.dae_residual_count == 0)) {
      if (auto s = save_old_real(engine, 0, lay); !s) return fail_with(s.error());
    }
    if (auto s = write_discrete_word(engine, lay); !s) return fail_with(s.error());
    // The sample times must be brought up to date for t before next_time() is read below, since
    // the stop of this pass is built from them.
    if (auto s = samples.refresh(engine, 0, t); !s) return fail_with(s.error());
    // 3. The pass's stop time.
    const double sample = samples.next_time();
    const double clock = clocks.next_time();
    // A clock that lies before t or after the target cannot end this pass, so the target takes its
    // place.
    const double candidate = clock < t || clock > target + 1e-14 ? target : clock;
    // The sample wins unless it lies behind t or clearly after the candidate. With t 0.2, target
    // 1.0, sample 0.5 and clock 0.7 the candidate is 0.7 and the stop is 0.5. If sample and clock
    // are both 0.7, the stop is the sample and both are handled in the same pass.
    stop = sample > candidate + event_tol || sample < t ? candidate : sample;
    next_event_bound = std::min(sample, clock);
    next_sample = sample;
    stop_bound = stop;
    // If the stop is a sample and every entry of samples.next lies after the model event, the stop
    // comes from that model event and the bound is relaxed to the target. An empty list also
    // passes the test.
    if (stop == sample && std::isfinite(samples.next_model_event) &&
        std::all_of(samples.next.begin(), samples.next.end(),
                    [&](double n) { return n > samples.next_model_event; })) {
      stop_bound = target;
    }
    bool state_event = false;
    if (stop - t <= tiny) {
      // 4. Too short for the integrator: one Euler step on the stored derivatives.
      if (t < stop) {
        const std::size_t m = std::min(y.size(), yp.size());
        // With y 2, yp 3 and a remaining 1e-14 the state becomes 2 + 3e-14. The loop runs over the
        // shorter of the two vectors. States and time are then written to the model before yp is
        // refreshed, so that the new derivatives belong to the new point.
        for (std::size_t i = 0; i < m; ++i) y[i] = y[i] + yp[i] * (stop - t);
        t = stop;
        if (auto s = write_states(engine); !s) return fail_with(s.error());
        if (auto s = write_f64(engine, time_addr, t); !s) return fail_with(s.error());
        if (auto s = refresh_yp(engine); !s) return fail_with(s.error());
        progress = true;
      }
    } else {
      // 5. An integrator pass.
      if (!repeated && qbxlog::active(LOG_SOLVER)) {
        qbxlog::info_fmt(LOG_SOLVER, true, "call solver from {} to {} (stepSize: {})",
                         format_g(t, 6), format_g(stop, 6), format_g(stop - t, 15));
      }
      const double limit = lay.options.has_spatial ? std::min(stop, sample) : sample;
      bool retry = false, output_point = false;
      StepCode code = StepCode::reached;
      for (;;) {
        // The lambda limits the suspension to the step itself. The hold is back in place before
        // the result is examined and before the model evaluations below.
        quarbel::Result<StepCode> r = [&] {
          HoldSuspension hold;
          return step(engine, ctx, stop, limit);
        }();
        // The counters are copied before the error test, so they are current even when the step
        // failed.
        calls = ctx.calls;
        jacobians = ctx.jacobians;
        progress = true;
        if (!r) return fail_with(r.error());
        code = *r;
        if (lay.options.has_spatial) {
          if (ctx.error_stage_addr != 0) {
            if (auto s = write_i32(engine, ctx.error_stage_addr + 4, 1); !s) {
              return fail_with(s.error());
            }
          }
          if (auto s = spatial_check(engine); !s) return fail_with(s.error());
        }
        // Moving from an optional leaves it engaged with a moved-from string, so the reset is what
        // really empties it. Without it the next step would seem to have a pending error.
        std::optional<std::string> pending = std::move(ctx.pending_error);
        ctx.pending_error.reset();
        // An error noted during the step ends the call even if the integrator itself reports
        // success. Only model_failed is treated apart, because its text is chosen below.
        if (code != StepCode::model_failed && pending) return quarbel::fail(*pending);
        if (code == StepCode::model_failed) {
          const std::string text = pending ? *pending : std::string(ASSERTION_TEXT);
          if (qbxlog::active(LOG_SOLVER)) {
            qbxlog::info_fmt(LOG_SOLVER, false, "finished solver step {}", format_g(t, 6));
            qbxlog::close(LOG_SOLVER);
          }
          clear_stage_hit(engine, ctx.error_stage_addr);
          // The continuous equations are evaluated once more after the failure, with the stage
          // mark cleared first to see whether this evaluation sets it. An error from the
          // evaluation takes precedence over the text of the step, and the mark is settled before
          // either is returned.
          const quarbel::Status eval = eval_continuous(engine, 0, lay);
          if (text == ASSERTION_TEXT && !stage_hit(engine, ctx.error_stage_addr)) {
            mark_stage_hit(engine, ctx.error_stage_addr);
          }
          if (!eval) return fail_with(eval.error());
          return quarbel::fail(text);
        }
        if (code == StepCode::retry) {
          retry = true;
          break;
        }
        if (code == StepCode::integrator_failed) {
          if (auto s = write_states(engine); !s) return fail_with(s.error());
          return quarbel::fail(std::string(INTEGRATOR_FAILED));
        }
        if (code == StepCode::intermediate) {
          // Without an equidistant grid each intermediate step ends the pass as an output point.
          // With a grid the inner loop simply steps on towards the same stop.
          if (no_grid) {
            output_point = true;
            break;
          }
          // The variants that watch the zero crossings themselves see every step.
          const bool watches = tag() == SolverTag::daskr ||
                               ((tag() == SolverTag::cvode || tag() == SolverTag::ida) &&
                                lay.zc_count > 0);
          // The spatial history is extended at each intermediate step, which needs the model
          // evaluated at the state and time just reached. Hence states and time are written first
          // and the store comes after the evaluation.
          if (lay.options.has_spatial && watches) {
            if (auto s = write_states(engine); !s) return fail_with(s.error());
            if (auto s = write_f64(engine, time_addr, t); !s) return fail_with(s.error());
            if (auto s = lay.options.dae_mode ? engine.call2("evaluateDAEResiduals", 0, 2)
                                              : engine.call_step(0, 0);
                !s) {
              return fail_with(s.error());
            }
            if (auto s = engine.call1_if_present("functionStoreSpatialDistribution", 0); !s) {
              return fail_with(s.error());
            }
            if (auto s = spatial_check(engine); !s) return fail_with(s.error());
          }
          continue;
        }
        break;
      }
      repeated = retry;
      // A retry goes back to the top of the pass, so deadline, samples and stop time are worked
      // out again. The log block opened for the first attempt stays open, which is why the
      // repeated pass does not open another.
      if (retry) continue;
      if (qbxlog::active(LOG_SOLVER)) {
        qbxlog::info_fmt(LOG_SOLVER, false, "finished solver step {}", format_g(t, 6));
        qbxlog::close(LOG_SOLVER);
      }
      if (auto s = write_states(engine); !s) return fail_with(s.error());
      if (output_point) {
        if (auto s = write_discrete_word(engine, lay); !s) return fail_with(s.error());
        if (auto s = write_f64(engine, time_addr, t); !s) return fail_with(s.error());
        if (auto s = evaluate_model(engine, lay); !s) return fail_with(s.error());
        if (lay.options.has_spatial) {
          if (auto s = spatial_check(engine); !s) return fail_with(s.error());
        }
        if (auto s = store_histories(engine, lay); !s) return fail_with(s.error());
        auto flips = save_zero_crossings(engine, 0, lay, marked);
        if (!flips) return fail_with(flips.error());
        if (!flips->empty()) {
          progress = true;
          if (!may_handle(policy, t, threshold)) {
            log_state_event(*flips, meta.zc_names, t);
            return stopped(t);
          }
          auto h = handle_zc_flips(engine, meta, ctx, samples, clocks, *flips);
          if (!h) return fail_with(h.error());
          if (*h == 1) return IntegrateEnd{Kind::terminated};
          handled = true;
        }
        if (auto s = check_asserts_here(); !s) return fail_with(s.error());
        // An output point lies on the way to the stop, so the clock and sample handling below is
        // skipped and a new pass starts from t.
        continue;
      }
      // A root that coincides with a sample is left to the time event, which checks the zero
      // crossings itself. With stop and sample at 0.5, a root at 0.3 is a state event and a root
      // at 0.5 is not.
      if (code == StepCode::root) state_event = !(stop == sample && t >= sample);
    }
    if (state_event) {
      // 7. A state event found by the integrator.
      ctx.last_row_time = NaN;
      std::vector<std::uint32_t> fired;
      if (tag() == SolverTag::euler) {
        // The left limit of the event the step located, then its time and states.
        const std::span<const double> states(y.data(), state_count);
        if (auto s = eval_event_left(engine, 0, lay, state_addr, states, t, false); !s) {
          return fail_with(s.error());
        }
        if (auto s = write_f64(engine, time_addr, t); !s) return fail_with(s.error());
        if (auto s = write_states(engine); !s) return fail_with(s.error());
      }
      if (!lay.options.has_spatial) {
        if (auto s = store_operators_at(engine, 0, lay, t); !s) return fail_with(s.error());
      }
      // The Euler variant has already recorded which crossing it located, with index 0 standing in
      // if its list is empty. For the others the model is evaluated at the event and the saved
      // crossings are compared to find those that flipped.
      if (const auto* e = std::get_if<EulerVariant>(&solver)) {
        if (!e->events.empty()) fired.push_back(e->events[0]);
        else fired.push_back(0);
      } else {
        if (auto s = eval_pre(engine, 0, lay, t); !s) return fail_with(s.error());
        if (auto s = lay.options.dae_mode ? engine.call2("evaluateDAEResiduals", 0, 4)
                                          : engine.call_step(2, 0);
            !s) {
          return fail_with(s.error());
        }
        auto flips = save_zero_crossings(engine, 0, lay, marked && !lay.options.left_ode_only);
        if (!flips) return fail_with(flips.error());
        fired = std::move(*flips);
      }
      // A root without a flipped crossing is no event. The integrator is not restarted and the
      // next pass goes on from t. With left_ode_only the full model is evaluated first, since the
      // assertion check follows.
      if (fired.empty()) {
        if (lay.options.left_ode_only) {
          if (auto s = evaluate_model(engine, lay); !s) return fail_with(s.error());
          if (auto s = spatial_check(engine); !s) return fail_with(s.error());
        }
        if (auto s = check_asserts_here(); !s) return fail_with(s.error());
        continue;
      }
      log_state_event(fired, meta.zc_names, t);
      // An event returned to the caller is logged but neither counted nor entered in the chatter
      // ring here.
      const bool here = may_handle(policy, t, threshold);
      if (here) {
        ++state_events;
        if (auto s = note_chatter(meta, fired[0]); !s) return fail_with(s.error());
      }
      // The other variants saved their crossings while looking for the flips. Euler took its index
      // from the solver, so the saving is made up here, before the possible return.
      if (tag() == SolverTag::euler) {
        if (auto f = save_zero_crossings(engine, 0, lay, marked); !f) return fail_with(f.error());
      }
      if (!here) return stopped(t);
      if (lay.options.has_spatial) {
        if (auto s = store_operators_at(engine, 0, lay, t); !s) return fail_with(s.error());
      }
      auto update = event_update_dae(engine, 0, lay, &samples, t, after);
      if (!update) return fail_with(update.error());
      if (auto s = save_zero_crossings_after_event(engine, 0, lay, marked); !s) {
        return fail_with(s.error());
      }
      if (auto s = check_asserts_here(); !s) return fail_with(s.error());
      auto term = terminated(engine, 0, lay);
      if (!term) return fail_with(term.error());
      if (*term) return IntegrateEnd{Kind::terminated};
      if (auto f = fire_clocks(engine, clocks, meta, time_addr, t); !f) {
        return fail_with(f.error());
      }
      if (auto s = store_histories(engine, lay); !s) return fail_with(s.error());
      qbxlog::close(LOG_EVENTS);
      term = terminated(engine, 0, lay);
      if (!term) return fail_with(term.error());
      if (*term) return IntegrateEnd{Kind::terminated};
      // The event may have set new state values, so they are read back before the integrator
      // restarts from them.
      if (auto s = read_states(engine); !s) return fail_with(s.error());
      if (auto s = restart(); !s) return fail_with(s.error());
      if (target - t < 1e-15) at_end = true;
      handled = true;
      // Starts a new pass without testing the threshold. If the event lay on the target, that pass
      // is too short for the integrator and the loop ends through the test at its bottom.
      continue;
    }
    // 6. Due clocks and time events.
    auto clocks_out = fire_due_clocks(engine, meta, ctx, stop, target, clocks, at_end);
    if (!clocks_out) return fail_with(clocks_out.error());
    if (*clocks_out == 1) return IntegrateEnd{Kind::terminated};
    if (*clocks_out == 0) progress = handled = true;
    if (sample <= stop + event_tol) {
      progress = true;
      log_time_event(engine, samples, meta.sample_indices, sample);
      // After a row taken at exactly the sample time the model is up to date, and a second
      // evaluation is saved.
      if (take_last_row(ctx) != sample) {
        if (auto s = store_operators_at(engine, 0, lay, sample); !s) return fail_with(s.error());
      }
      auto flips = save_zero_crossings(engine, 0, lay, marked);
      if (!flips) return fail_with(flips.error());
      if (qbxlog::active(LOG_EVENTS)) {
        for (auto it = flips->rbegin(); it != flips->rend(); ++it) {
          qbxlog::info_fmt(LOG_EVENTS, false, "[{}] {}", *it + 1, zc_name(meta, *it));
        }
      }
      // The test comes before the event fires, so a sample at the target is still pending when the
      // caller receives it.
      if (!may_handle(policy, sample, threshold)) {
        qbxlog::close(LOG_EVENTS);
        return stopped(sample);
      }
      if (auto s = fire_time_event(engine, samples, 0, lay, after, sample); !s) {
        return fail_with(s.error());
      }
      engine.clean_nls_history(sample);
      ++time_events;
      // A time event without flips breaks the run of state events, so the chatter count starts
      // afresh. Only ring_fill is cleared: the windows look back from ring_pos and are not used
      // until enough new entries have been written.
      if (flips->empty()) {
        ring_fill = 0;
      } else {
        ++state_events;
        if (auto s = note_chatter(meta, (*flips)[0]); !s) return fail_with(s.error());
      }
      if (auto s = save_zero_crossings_after_event(engine, 0, lay, marked); !s) {
        return fail_with(s.error());
      }
      if (auto s = store_histories(engine, lay); !s) return fail_with(s.error());
      qbxlog::close(LOG_EVENTS);
      auto term = terminated(engine, 0, lay);
      if (!term) return fail_with(term.error());
      if (*term) return IntegrateEnd{Kind::terminated};
      if (auto s = read_y(engine); !s) return fail_with(s.error());
      if (auto s = refresh_yp(engine); !s) return fail_with(s.error());
      if (auto s = restart(); !s) return fail_with(s.error());
      if (target - sample < 1e-15) at_end = true;
      handled = true;
      // The clocks are asked again because the time event has changed the model and one may still
      // be due at this stop. The row time was consumed above, so a due clock gets a fresh
      // evaluation unless a new row was recorded meanwhile.
      clocks_out = fire_due_clocks(engine, meta, ctx, stop, target, clocks, at_end);
      if (!clocks_out) return fail_with(clocks_out.error());
      if (*clocks_out == 1) return IntegrateEnd{Kind::terminated};
      if (*clocks_out == 0) progress = handled = true;
    }
    // With target 1.0 a stop at 0.5 leads to another pass, while a stop within about 1e-10 of the
    // target ends the loop. Written as a negation, the test also ends the loop for a NaN stop.
    if (!(stop < threshold)) break;
  }

  // 8. The end of the call.
  if (ctx.last_row_time != t) {
    if (lay.options.has_spatial) {
      if (auto s = write_f64(engine, time_addr, t); !s) return fail_with(s.error());
      if (auto s = eval_continuous(engine, 0, lay); !s) return fail_with(s.error());
      if (auto s = engine.call1_if_present("functionStoreDelayed", 0); !s) {
        return fail_with(s.error());
      }
    } else if (auto s = store_operators_at(engine, 0, lay, t); !s) {
      return fail_with(s.error());
    }
    // For spatial models the crossings are saved between the delay store and the spatial store, so
    // the flips are judged against the spatial history as it was before this point is added.
    auto flips = save_zero_crossings(engine, 0, lay, marked);
    if (!flips) return fail_with(flips.error());
    if (lay.options.has_spatial) {
      if (auto s = engine.call1_if_present("functionStoreSpatialDistribution", 0); !s) {
        return fail_with(s.error());
      }
      if (auto s = spatial_check(engine); !s) return fail_with(s.error());
    }
    if (!flips->empty()) {
      if (!may_handle(policy, t, threshold)) return stopped(t);
      auto h = handle_zc_flips(engine, meta, ctx, samples, clocks, *flips);
      if (!h) return fail_with(h.error());
      if (*h == 1) return IntegrateEnd{Kind::terminated};
      handled = true;
    }
  }
  // The time field is 0.0 because it carries a value only for stopped_at. handled tells whether
  // any pass of this call, or the final check, processed an event.
  return IntegrateEnd{Kind::reached, at_end, handled, 0.0};
}

}  // namespace quarbel_sim_meta::driver
