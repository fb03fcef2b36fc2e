// The co-simulation step driver: building the driver, the step with its rollback and retry, the
// attempt with its settling of held assertions, the walk of a model without states and the
// event update of model exchange.
#include "quarbel_sim_meta/cs_driver.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daskr/auxiliary.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/callbacks.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/solver_method.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::format_plain;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_EVENTS;

namespace {

// Stands for "no step size": create() stores it when the Euler solver has no positive step, and
// integrate() then skips the communication grid and goes to the end of the pass in one call.
constexpr double INF = std::numeric_limits<double>::infinity();

using Outcome = quarbel::Result<StepOutcome>;

Outcome failed(quarbel::Error error) { return std::unexpected(std::move(error)); }

// A model failure is told from other errors by its message text alone, so code that raises one
// must use ASSERTION_FAILED unchanged. Together with the runtime_error flag, this decides whether
// step_to() may roll back.
bool is_assertion(const Outcome& r) { return !r && r.error().message == ASSERTION_FAILED; }

// Keeps a callback context in RES_CTX while it lives and clears it on every way out.
class Published {
 public:
  // The context is held by address and must outlive this object, so declare it first. Scopes must
  // not nest: the destructor sets RES_CTX to null rather than to the value it had before.
  explicit Published(ResCtx& ctx) { RES_CTX = &ctx; }
  ~Published() { RES_CTX = nullptr; }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
};

quarbel::Status spatial_check(SimEngine& engine) {
  // A pending spatialDistribution event is reported as an assertion failure, which lets attempt()
  // recognize it, ask spatial_history(1) again and halve the span.
  if (engine.spatial_history(1)) return quarbel::fail(std::string(ASSERTION_FAILED));
  return {};
}

// With the operators flag: the delay() and spatialDistribution() histories stored, and a pending
// spatialDistribution event is a model failure.
quarbel::Status store_histories(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (!l.options.has_operators) return {};
  if (auto s = engine.call1_if_present("functionStoreDelayed", base); !s) return s;
  if (auto s = engine.call1_if_present("functionStoreSpatialDistribution", base); !s) return s;
  return spatial_check(engine);
}

// The model evaluated for a clock event at the current time, with the spatialDistribution tests.
quarbel::Status evaluate_for_clocks(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (auto s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return s;
  if (auto s = l.options.dae_mode ? engine.call2("evaluateDAEResiduals", base, EVAL_ALGEBRAIC)
                                  : engine.call_continuous(base);
      !s) {
    return s;
  }
  // Testing here, ahead of store_histories(), keeps a pending event from being found only after
  // the histories have taken in this evaluation.
  if (l.options.has_spatial) {
    if (auto s = spatial_check(engine); !s) return s;
  }
  return store_histories(engine, base, l);
}

quarbel::Status read_zc_values(SimEngine& engine, std::uint32_t base, const Layout& l,
                               std::vector<double>& values) {
  // Without zero crossings the vector stays untouched; otherwise it is resized to exactly zc_count
  // before the read.
  if (l.zc_count == 0) return {};
  values.resize(l.zc_count);
  return read_zero_crossings(engine, base, l.zc_off, l.discrete_eval_off, values);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

quarbel::Result<CsDriver> CsDriver::create(SimEngine& engine, const SimMeta& meta,
                                           std::uint32_t time_address,
                                           std::optional<sync::Sync> clocks, double time) {
  const auto fail = [](quarbel::Error e) -> quarbel::Result<CsDriver> {
    return std::unexpected(std::move(e));
  };
  // DASKR prints no messages of its own while this flag is 0.
  daskr::auxiliary::MESFLG.store(0);
  const Layout& l = meta.layout;
  // A solver named for co-simulation wins over the general solver_method, which is only the
  // fallback for an empty name.
  const std::string_view name = !meta.cs_solver.empty() ? meta.cs_solver : meta.solver_method;
  quarbel::Result<std::string> method = resolve_solver_method(name, l.dae_residual_count != 0);
  if (!method) return fail(method.error());
  if (l.relation_count > 0) {
    if (auto s = store_relations(engine, time_address, l); !s) return fail(s.error());
  }
  quarbel::Result<Samples> samples = Samples::load(engine, time_address, l, time);
  if (!samples) return fail(samples.error());
  // Clocks handed in are used as they are. Only newly created ones collect what has fired at the
  // start time, so a caller passing clocks must have them ready for that time.
  if (!clocks) {
    quarbel::Result<sync::Sync> made = sync::Sync::create(engine, meta, time_address);
    if (!made) return fail(made.error());
    if (auto s = made->take_fired(engine, time); !s) return fail(s.error());
    clocks = std::move(*made);
  }
  quarbel::Result<SolverCore> core = SolverCore::create(meta, engine, *method);
  if (!core) return fail(core.error());

  CsDriver d;
  d.core = std::move(*core);
  d.core.t = time;
  d.samples = std::move(*samples);
  d.sync = std::move(*clocks);
  d.time_address = time_address;
  // fixed_step is set for Euler alone. Its mere presence makes integrate() re-evaluate the model
  // first, while a finite value also cuts the step at grid points.
  if (d.core.tag() == SolverTag::euler) {
    const double step = meta.step_size();
    d.fixed_step = step > 0.0 ? step : INF;
  }
  d.zc_values.assign(l.zc_count, 0.0);
  // walk() compares new crossing values with zc_values, so a model without states needs real
  // values before its first step. With states, the zeros stay.
  if (l.state_count == 0) {
    if (auto s = read_zc_values(engine, time_address, l, d.zc_values); !s) return fail(s.error());
  }
  // The first step needs a snapshot to roll back to. It is taken after samples, sync and
  // time_address are set, because both the schedule and the model memory go into it.
  if (auto s = d.store_snapshot(engine, l); !s) return fail(s.error());
  d.restart_mode = 2;
  return d;
}

// ---------------------------------------------------------------------------------------------
// The step

Outcome CsDriver::step_to(SimEngine& engine, const SimMeta& meta, std::uint8_t policy,
                          double target, StateSelection& selection) {
  // A step is tried whole first. After a model failure it is tried again in two halves, and after
  // a failure in the second half it is given up as discarded. From a snapshot at 1.0 with target
  // 1.2, the retry runs to 1.1 and then to 1.2.
  const Layout& l = meta.layout;
  // Every successful outcome, an event stop or a termination included, becomes the new rollback
  // point before the caller sees it.
  const auto stored = [&](Outcome r) -> Outcome {
    if (auto s = store_snapshot(engine, l); !s) return failed(s.error());
    return r;
  };
  // Rolls back after a model failure: the snapshot time, or none when the retry is declined.
  const auto roll_back = [&]() -> quarbel::Result<std::optional<double>> {
    quarbel::Result<std::optional<double>> t0 = retry.undo(engine, time_address, l, 0);
    // An empty time means that the retry was declined; the callers below then return the failure
    // they already hold.
    if (!t0 || !t0->has_value()) return t0;
    restore_schedule();
    if (auto s = resync(engine, l, **t0); !s) return std::unexpected(s.error());
    return t0;
  };

  Outcome r = attempt(engine, meta, policy, target, selection);
  if (r) return stored(r);
  // Errors that are neither an assertion nor marked by runtime_error go straight to the caller
  // without a rollback.
  if (!is_assertion(r) && !stores().runtime_error) return r;
  quarbel::Result<std::optional<double>> t0 = roll_back();
  if (!t0) return failed(t0.error());
  if (!t0->has_value()) return r;

  // The halving starts from the snapshot time, which can lie later than the start of the step,
  // because attempt() stores snapshots of its own after a shortened pass.
  r = attempt(engine, meta, policy, **t0 + 0.5 * (target - **t0), selection);
  if (!r) return r;
  // An event or termination in the first half ends the step early, and the second half is not run.
  if (r->code != STEP_REACHED) return stored(r);
  // With the midpoint stored, a failure in the second half loses only that half.
  if (auto s = store_snapshot(engine, l); !s) return failed(s.error());
  r = attempt(engine, meta, policy, target, selection);
  if (r) return stored(r);
  if (!is_assertion(r) && !stores().runtime_error) return r;
  quarbel::Result<std::optional<double>> t1 = roll_back();
  if (!t1) return failed(t1.error());
  if (!t1->has_value()) return r;
  // By now the driver is back at its latest snapshot, at the midpoint or later, so the progress of
  // the first half is kept although the step is reported as discarded.
  if (auto s = store_snapshot(engine, l); !s) return failed(s.error());
  return StepOutcome{STEP_DISCARDED, target};
}

quarbel::Status CsDriver::store_snapshot(SimEngine& engine, const Layout& layout) {
  // The model memory and the schedule are captured together. A rollback must restore both, or
  // samples and clocks would belong to another time than the model.
  if (auto s = retry.store(engine, time_address, layout); !s) return s;
  snapshot_schedule = schedule_words();
  return {};
}

void CsDriver::restore_schedule() {
  // Words that do not fit the present clocks are ignored, and the schedule then stays as it is.
  if (schedule_words_fit(snapshot_schedule)) (void)set_schedule_words(snapshot_schedule);
}

quarbel::Status CsDriver::resync(SimEngine& engine, const Layout& layout, double time) {
  // retry.undo() has already restored the model memory; here the solver follows it. The time is
  // set, the states are read and the solver restarts, so that it does not go on from the failed
  // pass.
  core.t = time;
  if (auto s = core.read_states(engine); !s) return s;
  if (auto s = core.restart(); !s) return s;
  // The states have just been read and the solver restarted, so integrate() need not do it again.
  restart_mode = 2;
  if (layout.state_count == 0) return read_zc_values(engine, time_address, layout, zc_values);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The attempt

Outcome CsDriver::attempt(SimEngine& engine, const SimMeta& meta, std::uint8_t policy,
                          double target, StateSelection& selection) {
  // Runs passes up to sub, which starts as the target and shrinks only for spatialDistribution
  // events. The loop ends when a pass reaches the target, stops early, fails for another cause or
  // has its retry declined.
  const Layout& l = meta.layout;
  double sub = target;
  for (;;) {
    // The retry state, the error stage and the assert window are set up afresh for each pass,
    // because settle() uses them up at the end of the previous one.
    retry.mode = RETRY_SINGLE;
    (void)engine.spatial_history(2);
    retry.armed = true;
    retry.forced = false;
    stores().throw_past_step = false;
    retry.stage = set_error_stage(engine, engine.error_stage_addr(), 3);
    open_assert_window();
    // The end of a shortened pass is not the caller's target, so events there are handled on the
    // spot instead of stopping the step as target events would.
    const std::uint8_t pass_policy =
        policy == STOP_AT_TARGET_EVENTS && target > sub ? HANDLE_ALL_EVENTS : policy;
    Outcome r = core.state_count != 0 ? integrate(engine, meta, pass_policy, sub, selection)
                                      : walk(engine, meta, pass_policy, sub);
    r = settle(engine, l, std::move(r));

    if ((is_assertion(r) || stores().runtime_error) && engine.spatial_history(1)) {
      // A pending spatialDistribution event: back to the snapshot, half the span.
      retry.mode = RETRY_HALVING;
      // The failed span is measured from the snapshot. With a snapshot at 2.0 and a pass to 3.0 it
      // is 1.0, and the next pass goes to 2.5.
      retry.span = sub - retry.time;
      quarbel::Result<std::optional<double>> t0 =
          retry.undo(engine, time_address, l, core.zc_save_mode);
      if (!t0) return failed(t0.error());
      if (!t0->has_value()) return r;
      restore_schedule();
      if (auto s = resync(engine, l, **t0); !s) return failed(s.error());
      sub = **t0 + 0.5 * (sub - **t0);
      continue;
    }
    // A shortened pass that succeeded is secured by a snapshot, then the whole rest is tried at
    // once. After halving 1.0 to 0.5 and to 0.25, the pass following 0.25 aims at 1.0 again.
    if (r && r->code == STEP_REACHED && sub < target) {
      if (auto s = store_snapshot(engine, l); !s) return failed(s.error());
      sub = target;
      continue;
    }
    return r;
  }
}

Outcome CsDriver::settle(SimEngine& engine, const Layout& l, Outcome r) {
  // Turns the raw outcome of a pass into the final one. Assertions held during the pass are
  // dropped if it stopped at an event and become a failure if it did not.
  if (r && r->code == STEP_EVENT) {
    if (l.options.has_spatial) {
      // The event time is taken from model memory, where the pass has left it, so the operators
      // are stored at the time of the event rather than at the target.
      quarbel::Result<double> t = read_f64(engine, time_address);
      quarbel::Status s = t ? store_operators_at(engine, time_address, l, *t)
                            : quarbel::Status(std::unexpected(t.error()));
      if (!s) r = failed(s.error());
    }
    // Set before the held assertions are judged below: this flag is what excuses them.
    stores().event_while_held = true;
    DISCRETE_EPOCH.fetch_add(1, std::memory_order_seq_cst);
  }
  set_assert_hold(0);
  bool text = false;
  const quarbel::Result<bool> drained = drain_asserts(engine, time_address, 1, true);
  if (!drained) {
    // An outcome that has already failed keeps its own error; a failed drain replaces only a
    // success.
    if (r) r = failed(drained.error());
  } else {
    text = *drained;
  }
  // The hold window ends here in every case: what it kept must not reach the next attempt.
  std::optional<AssertInfo> pending = std::exchange(stores().pending_assert, std::nullopt);
  std::optional<std::string> reason = std::exchange(stores().held_reason, std::nullopt);
  const bool event = std::exchange(stores().event_while_held, false);
  const bool noted = std::exchange(stores().noted_while_held, false);
  if (!text && (pending || noted)) {
    if (event) {
      qbxlog::info(LOG_ASSERT, false, "Found event, previous asserts are ignored.");
    } else {
      qbxlog::error(LOG_ASSERT, false, "No event found, but assert was triggered. Throwing now!");
      if (reason) report_held_assert(*reason);
      (void)engine.take_pending_assert();
      text = true;
    }
  }
  // A model call of the attempt's own that raised while the stage was 3 (the integrator
  // callbacks keep windows of their own) leaves only the hit word: the engine reports such a
  // failure there instead of as an error, and the step must not pass as reached. With
  // spatialDistribution operators every integrator pass sets the hit word itself, so there it
  // tells nothing.
  if (!text && r && retry.armed && !l.options.has_spatial &&
      stage_hit(engine, engine.error_stage_addr())) {
    text = true;
  }
  if (text) {
    if (retry.armed) {
      retry.armed = false;
      if (took_error_stage(engine, engine.error_stage_addr(), retry.stage)) retry.forced = true;
    }
    // Only a success is turned into an assertion failure here. An earlier error keeps its message,
    // which step_to() needs for its choice to retry.
    if (r) r = quarbel::fail(std::string(ASSERTION_FAILED));
  }
  return r;
}

Outcome CsDriver::integrate(SimEngine& engine, const SimMeta& meta, std::uint8_t policy,
                            double sub, StateSelection& selection) {
  const Layout& l = meta.layout;
  const std::uint32_t base = time_address;
  // With Euler the model is evaluated and its states are read before every call, whatever
  // restart_mode says.
  if (fixed_step) {
    if (auto s = engine.call_step(0, base); !s) return failed(s.error());
    if (auto s = core.read_states(engine); !s) return failed(s.error());
  }
  IntegrateEnd end;
  {
    // The context is declared before Published, so it is destroyed after it. The block closes
    // before the evaluations at the end of the step, which therefore run without a published
    // context.
    ResCtx ctx = core.res_ctx(engine, l);
    const Published published(ctx);
    // do_event_update() leaves the mode: 0 after a state event reads the states, 1 after a sample
    // or clock event reads y and refreshes yp, and both restart the solver. Mode 2 means that
    // there is nothing to take over.
    if (restart_mode == 0) {
      if (auto s = core.read_states(engine); !s) return failed(s.error());
      if (auto s = core.restart(); !s) return failed(s.error());
    } else if (restart_mode == 1) {
      if (auto s = core.read_y(engine); !s) return failed(s.error());
      if (auto s = core.refresh_yp(engine); !s) return failed(s.error());
      if (auto s = core.restart(); !s) return failed(s.error());
    }
    restart_mode = 2;
    const double span = meta.stop_time - meta.start_time;
    // Runs shorter than one time unit get tighter tolerances: a span of 0.01 gives a scale of
    // 0.01, while spans of 1 or more, or not above 0, use 1.
    const double scale = span > 0.0 && span < 1.0 ? span : 1.0;
    for (;;) {
      double pass = sub;
      if (fixed_step && std::isfinite(*fixed_step)) {
        // The next point of the communication grid, one step further when t lies on it.
        const double h = *fixed_step;
        const double start = meta.start_time;
        // With start 0 and h 0.1, t = 0.25 gives k = 3 and next = 0.3. At t = 0.29999999999
        // rounding also gives 0.3, but that lies within the tolerance, so 0.4 is taken and no tiny
        // pass is made.
        const double k = std::floor((core.t - start) / h) + 1.0;
        double next = start + k * h;
        if (std::fabs(next - core.t) <= 1e-10 * std::max(std::fabs(core.t), scale)) {
          next = start + (k + 1.0) * h;
        }
        pass = std::min(next, sub);
      }
      const double before = core.t;
      bool progress = false;
      quarbel::Result<IntegrateEnd> e =
          core.integrate_to(engine, meta, ctx, pass, samples, sync, policy, progress);
      if (!e) return failed(e.error());
      end = *e;
      // Rounding in the grid sum may leave pass a hair below sub, hence the tolerance. An event or
      // a termination also ends the loop before sub.
      if (pass >= sub - 1e-12 * std::max(std::fabs(sub), 1.0) ||
          end.kind != IntegrateEnd::Kind::reached) {
        break;
      }
      // Without this test, a solver that returns without advancing would be sent to the same grid
      // point forever.
      if (!(core.t > before)) {
        return quarbel::fail(fmt::format("the integrator made no progress at t={} toward {}",
                                         format_plain(core.t), format_plain(pass)));
      }
    }
  }
  switch (end.kind) {
    case IntegrateEnd::Kind::stopped_at:
      return StepOutcome{STEP_EVENT, end.time};
    case IntegrateEnd::Kind::terminated:
      return StepOutcome{STEP_TERMINATED, 0.0};
    case IntegrateEnd::Kind::reached:
      break;
    default:
      return quarbel::fail(std::string(CS_STEP_UNEXPECTED));
  }
  // The end of the step: the model evaluated at the target, the state selection refreshed.
  if (auto s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return failed(s.error());
  // The time is written as sub itself, so the closing evaluation takes place at the target even if
  // the solver's own time differs by rounding.
  if (auto s = write_f64(engine, base, sub); !s) return failed(s.error());
  if (l.options.dae_mode) {
    if (auto s = eval_continuous(engine, base, l); !s) return failed(s.error());
  } else {
    if (auto s = engine.call_step(0, base); !s) return failed(s.error());
    if (auto s = engine.call1_if_present("functionAlgebraics", base); !s) return failed(s.error());
  }
  quarbel::Result<bool> changed = selection.run(engine, base, meta.state_sets, true, true);
  if (!changed) return failed(changed.error());
  // After a new state selection the solver's states and history no longer match the model, so it
  // is evaluated again, the states are read anew and the solver restarts.
  if (*changed) {
    if (auto s = engine.call_step(0, base); !s) return failed(s.error());
    if (auto s = core.read_states(engine); !s) return failed(s.error());
    if (auto s = core.restart(); !s) return failed(s.error());
  }
  quarbel::Result<bool> term = terminated(engine, base, l);
  if (!term) return failed(term.error());
  return StepOutcome{*term ? STEP_TERMINATED : STEP_REACHED, 0.0};
}

// ---------------------------------------------------------------------------------------------
// The walk of a model without states

Outcome CsDriver::walk(SimEngine& engine, const SimMeta& meta, std::uint8_t policy, double sub) {
  // With no states to integrate, time jumps straight to the next stop. Each round picks a sample,
  // a clock or the target, looks for zero crossings on the way there, handles one event and starts
  // over from the new time.
  const Layout& l = meta.layout;
  const std::uint32_t base = time_address;
  const double span = meta.stop_time - meta.start_time;
  const double scale = span > 0.0 && span < 1.0 ? span : 1.0;
  const double event_tol = std::min(std::fabs(span) * 1e-9, 1e-14);
  const double min_advance = 1e-10 * std::max(std::fabs(sub), scale);
  const bool marked = core.zc_save_mode != 0;
  const std::optional<std::int32_t> bisections =
      simflags::with([](const simflags::SimFlags& f) { return f.mbi; });
  // HANDLE_ALL_EVENTS never stops, STOP_AT_TARGET_EVENTS stops only for events within min_advance
  // of sub or beyond it, and other policies stop at each event.
  const auto stops = [&](double when) {
    return policy != HANDLE_ALL_EVENTS &&
           (policy != STOP_AT_TARGET_EVENTS || when >= sub - min_advance);
  };
  const auto stop_at = [&](double when) -> Outcome {
    // settle() reads this time back from model memory, so it must be written before the stop is
    // returned.
    if (auto s = write_f64(engine, base, when); !s) return failed(s.error());
    return StepOutcome{STEP_EVENT, when};
  };
  // terminated() after an event: true ends the walk.
  const auto ended = [&]() -> quarbel::Result<bool> { return terminated(engine, base, l); };
  const std::size_t zc = l.zc_count;
  std::vector<double> now(zc), mid(zc), left(zc);
  // A reference, so every assignment to t moves the driver's own time, also when the walk returns
  // early.
  double& t = core.t;
  for (;;) {
    if (l.options.old_real) {
      if (auto s = save_old_real(engine, base, l); !s) return failed(s.error());
    }
    if (auto s = samples.refresh(engine, base, t); !s) return failed(s.error());
    const double ts = samples.next_time();
    double tc = sync.next_time();
    const double reach = std::max(sub, t);
    // A clock counts only between t and reach. With t = 1.0 and sub = 2.0, a clock at 1.5 gives te
    // = 1.5, while one at 2.5 or 0.5 leaves te at 2.0.
    const double te = tc > reach + 1e-14 || tc < t ? reach : tc;
    // The small slack for samples is given only if no finite model event comes before all samples;
    // otherwise a sample must not lie beyond te at all.
    const bool ahead =
        !std::isfinite(samples.next_model_event) ||
        std::any_of(samples.next.begin(), samples.next.end(),
                    [&](double n) { return n <= samples.next_model_event; });
    const double slack = ahead ? event_tol : 0.0;
    // A sample time before t never stops the walk.
    const bool sample_here = !(ts > te + slack || ts < t);
    const double stop = sample_here ? ts : te;

    // If stop is practically at t, no search is made, which also keeps the bisection from running
    // on an interval of no length.
    if (zc > 0 && stop - t > min_advance) {
      if (auto s = update_zero_crossings(engine, base, l, now, stop, true, marked); !s) {
        return failed(s.error());
      }
      std::vector<std::uint32_t> crossed = zc_crossed_idx(zc_values, now);
      if (!crossed.empty()) {
        // Bisection of [t, stop] on the crossings found.
        double a = t, b = stop;
        left = zc_values;
        const double d = std::fabs(b - a);
        // Without a nonzero mbi the count follows from the width: for d = 1, log2(1 / 2e-12) is
        // about 38.9, which rounds up to 39 and with one more gives 40 halvings.
        const std::int64_t halvings =
            bisections && *bisections != 0
                ? *bisections
                : static_cast<std::int64_t>(std::ceil(std::log2(d / (1e-12 * d + 1e-12)))) + 1;
        for (std::int64_t i = 0; i < halvings && b - a > 1e-12; ++i) {
          const double m = a + 0.5 * (b - a);
          if (auto s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return failed(s.error());
          if (auto s = write_f64(engine, base, m); !s) return failed(s.error());
          if (auto s = eval_zc_equations(engine, base, l); !s) return failed(s.error());
          if (auto s = read_zero_crossings(engine, base, l.zc_off, l.discrete_eval_off, mid); !s) {
            return failed(s.error());
          }
          // Zero counts as non-negative here. If any crossing found changes sign in the left half,
          // b moves to the middle; otherwise a moves and takes its values along. The interval thus
          // closes in on the earliest crossing.
          const bool in_left = std::any_of(crossed.begin(), crossed.end(), [&](std::uint32_t z) {
            return (left[z] < 0.0) != (mid[z] < 0.0);
          });
          if (in_left) {
            b = m;
          } else {
            a = m;
            left = mid;
          }
        }
        // The left side of the event is evaluated at a before the right side at b, so that the
        // event finds the values from just before it.
        if (auto s = eval_event_left(engine, base, l, base + l.real_off, {}, a, false); !s) {
          return failed(s.error());
        }
        if (auto s = update_zero_crossings(engine, base, l, now, b, true, marked); !s) {
          return failed(s.error());
        }
        t = b;
        // The crossings are determined again at b, since some of those found at stop may come
        // later.
        crossed = zc_crossed_idx(zc_values, now);
        log_state_event(crossed, meta.zc_names, t);
        // The stop comes before event_update_dae(), so the event itself is still to be processed
        // when the caller gets control.
        if (stops(t)) return stop_at(t);
        if (auto s = core.note_chatter(meta, crossed.empty() ? 0 : crossed[0]); !s) {
          return failed(s.error());
        }
        if (auto u = event_update_dae(engine, base, l, &samples, t, nullptr); !u) {
          return failed(u.error());
        }
        ++core.state_events;
        quarbel::Result<bool> term = ended();
        if (!term) return failed(term.error());
        if (*term) return StepOutcome{STEP_TERMINATED, 0.0};
        // This refreshes zc_values. Without it the next round would compare with the values from
        // before the event and find the same crossing again.
        if (auto s = after_walk_event(engine, l); !s) return failed(s.error());
        continue;
      }
    }

    if (!meta.base_clocks.empty()) {
      // The time goes into model memory before the fired clocks are collected, and tc is read
      // again afterwards because that collection may change the next clock time.
      if (auto s = write_f64(engine, base, stop); !s) return failed(s.error());
      if (auto s = sync.take_fired(engine, stop); !s) return failed(s.error());
      tc = sync.next_time();
    }
    if (tc <= stop + 1e-14) {
      // A clock at the stop.
      t = stop;
      if (stops(stop)) return stop_at(stop);
      if (auto s = evaluate_for_clocks(engine, base, l); !s) return failed(s.error());
      quarbel::Result<bool> fired = fire_clocks(engine, sync, meta, base, stop);
      if (!fired) return failed(fired.error());
      if (*fired) {
        quarbel::Result<bool> term = ended();
        if (!term) return failed(term.error());
        if (*term) return StepOutcome{STEP_TERMINATED, 0.0};
        if (auto s = after_walk_event(engine, l); !s) return failed(s.error());
      }
      // A sample due at the same stop falls through and is handled in this round, after the
      // clocks. Otherwise the walk goes on from the new time.
      if (!sample_here) continue;
    }
    if (sample_here) {
      // A time event at the sample time.
      t = ts;
      log_time_event(engine, samples, meta.sample_indices, ts);
      if (stops(ts)) return stop_at(ts);
      // The operator histories take in the values from before the sample event, ahead of the
      // changes it makes.
      if (auto s = store_operators_at(engine, base, l, ts); !s) return failed(s.error());
      if (auto s = fire_time_event(engine, samples, base, l, nullptr, ts); !s) {
        return failed(s.error());
      }
      engine.clean_nls_history(ts);
      ++core.time_events;
      core.ring_fill = 0;
      quarbel::Result<bool> term = ended();
      if (!term) return failed(term.error());
      if (*term) return StepOutcome{STEP_TERMINATED, 0.0};
      if (auto s = after_walk_event(engine, l); !s) return failed(s.error());
      continue;
    }

    // No event before the target.
    t = sub;
    if (auto s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return failed(s.error());
    if (auto s = write_f64(engine, base, sub); !s) return failed(s.error());
    if (auto s = l.options.dae_mode ? eval_continuous(engine, base, l)
                                    : engine.call1_if_present("functionAlgebraics", base);
        !s) {
      return failed(s.error());
    }
    quarbel::Result<bool> term = ended();
    if (!term) return failed(term.error());
    if (*term) return StepOutcome{STEP_TERMINATED, 0.0};
    if (auto s = store_operators(engine, base, l); !s) return failed(s.error());
    if (zc > 0) {
      // The values at the target become the reference for the next walk, which would otherwise
      // look for crossings against older ones.
      if (auto s = read_zc_values(engine, base, l, zc_values); !s) return failed(s.error());
      if (auto s = save_zc_pre(engine, base, l); !s) return failed(s.error());
    }
    return StepOutcome{STEP_REACHED, 0.0};
  }
}

quarbel::Status CsDriver::after_walk_event(SimEngine& engine, const Layout& layout) {
  // Runs after every handled event of the walk, so that the histories and the crossing reference
  // hold the values after the event.
  if (auto s = store_histories(engine, time_address, layout); !s) return s;
  if (layout.zc_count > 0) {
    if (auto s = read_zc_values(engine, time_address, layout, zc_values); !s) return s;
    if (auto s = save_zc_pre(engine, time_address, layout); !s) return s;
  }
  qbxlog::close(LOG_EVENTS);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The event update of model exchange

quarbel::Result<EventResult> CsDriver::do_event_update(SimEngine& engine, const SimMeta& meta,
                                                       double time) {
  const auto fail = [](quarbel::Error e) -> quarbel::Result<EventResult> {
    return std::unexpected(std::move(e));
  };
  const Layout& l = meta.layout;
  const std::uint32_t base = time_address;
  // Both tests allow 1e-14 past the given time, as time_event_due() does, so that an event
  // announced there is also treated as due here.
  const bool sample_due = samples.next_time() <= time + 1e-14;
  const bool clock_due = sync.next_time() <= time + 1e-14;
  if (sample_due) ++core.time_events;
  // An event with neither a sample nor a clock due is counted as a state event.
  if (!sample_due && !clock_due) ++core.state_events;
  bool fired = false;
  if (clock_due) {
    if (auto s = evaluate_for_clocks(engine, base, l); !s) return fail(s.error());
    quarbel::Result<bool> f = fire_clocks(engine, sync, meta, base, time);
    if (!f) return fail(f.error());
    fired = *f;
  }
  quarbel::Result<EventResult> update = [&] {
    // The context and the restart helper live only for this call and only when dae_restart_flag is
    // set; the lambda ends their scope, which clears RES_CTX again.
    if (!core.dae_restart_flag) return event_update_dae(engine, base, l, &samples, time, nullptr);
    ResCtx ctx = core.res_ctx(engine, l);
    const Published published(ctx);
    DaeRestart restart(core, ctx);
    return event_update_dae(engine, base, l, &samples, time, &restart);
  }();
  if (!update) return fail(update.error());
  // Clocks fire a second time, whether or not one was due before, because the update itself may
  // have triggered some.
  quarbel::Result<bool> again = fire_clocks(engine, sync, meta, base, time);
  if (!again) return fail(again.error());
  fired = fired || *again;

  EventResult result = *update;
  const double timer = sync.next_time();
  if (std::isfinite(timer)) {
    // The earlier of the two times is reported: a next event at 2.0 and a clock at 1.5 give 1.5.
    // Without another event the clock time stands alone.
    result.next = result.has_next ? std::min(result.next, timer) : timer;
    result.has_next = true;
  }
  // What a clock tick changed is not in the update's own result, so the states are reported as
  // changed whenever one fired.
  if (fired) result.states_changed = true;

  if (l.zc_count > 0) {
    // The crossings are evaluated after the event before they are saved as previous values, so
    // that the event's own jump is not taken for a new crossing.
    if (auto s = engine.call_zc(base, base + l.zc_off); !s) return fail(s.error());
    if (auto s = save_zc_pre(engine, base, l); !s) return fail(s.error());
  }
  if (auto s = store_histories(engine, base, l); !s) return fail(s.error());
  if (l.state_count == 0) {
    if (auto s = read_zc_values(engine, base, l, zc_values); !s) return fail(s.error());
  }
  qbxlog::close(LOG_EVENTS);
  // The next integrate() acts on this: a sample or clock event gives mode 1, even if a state event
  // falls at the same time, and a pure state event gives mode 0.
  restart_mode = sample_due || clock_due ? 1 : 0;
  if (l.options.has_spatial) {
    // With spatialDistribution operators a later rollback must land behind this event, not in
    // front of it.
    if (auto s = store_snapshot(engine, l); !s) return fail(s.error());
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Schedule, clocks and statistics

std::vector<double> CsDriver::schedule_words() const {
  return driver::schedule_words(&samples, &sync);
}

bool CsDriver::schedule_words_fit(std::span<const double> words) const {
  return driver::schedule_words_fit(&sync, words);
}

bool CsDriver::set_schedule_words(std::span<const double> words) {
  // If the words are refused, the stored schedule is left alone as well.
  if (!driver::set_schedule_words(&samples, &sync, words)) return false;
  // A restored schedule belongs to the snapshot taken at the same model time.
  snapshot_schedule = schedule_words();
  return true;
}

bool CsDriver::time_event_due(double time) const {
  return samples.next_time() <= time + 1e-14 || sync.next_time() <= time + 1e-14;
}

void CsDriver::fill_stats(SolveStats& stats) const {
  core.fill_stats(stats);
  // The tag's number is the index into the name table, so the enumeration and the table must keep
  // the same order.
  stats.solver = std::string(SOLVER_METHOD_NAMES[static_cast<std::size_t>(core.tag())]);
}

// Callable only on a driver that is given up; the clocks moved out can be handed to create() for
// the next one.
sync::Sync CsDriver::into_sync() && { return std::move(sync); }

}  // namespace quarbel_sim_meta::driver
