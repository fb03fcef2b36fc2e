// The per-instance state behind an FMU instance: the engine, the metadata, the co-simulation
// driver once there is one, the value-reference and tunable-parameter tables, and the flags that
// decide when the model must be evaluated again.
//
// Evaluation is lazy: setters write into model memory and mark the state stale; the next read
// evaluates once. The first read in Initialization Mode runs the model's initialization from the
// values set so far (kept as overrides); in Running it re-applies changed tunable parameters and
// evaluates the model.
//
// Status bytes: GO_ON (255) means nothing to report; any other value is an FMI status for the
// caller to return. Every error text reaches the host through err_status (lib.hpp).
//
// Generic over the engine type E (a quarbel_sim_meta::driver::SimEngine); the simulation runtime
// compiles it for its native engine. Used only under the instance's exclusive borrow, on the
// thread that entered the instance, with that instance's driver thread state swapped in.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_fmi3_wasm/param_deps.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/cs_driver.hpp"
#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/initialization.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/start_values.hpp"
#include "quarbel_sim_meta/state_selection.hpp"
#include "quarbel_sim_meta/sync.hpp"

namespace quarbel_fmi3_wasm {

// No status: the caller goes on.
inline constexpr std::uint8_t GO_ON = 255;

enum class Phase : std::uint8_t { Instantiated = 0, Initializing = 1, Running = 2, Failed = 3 };

// A value set before initialization: the key is the start key of the variable when it has one
// (then the override is a start override), else its address; kind 1 real, 0 integer or boolean.
struct Override {
  std::uint32_t key = 0;
  std::uint32_t kind = 0;
  double value = 0.0;
};

// The derivative of a real input given by an FMI 2 host.
struct InputDerivative {
  std::uint32_t address = 0;
  double derivative = 0.0;
};

// A string value set before initialization.
struct StringOverride {
  std::uint32_t address = 0;
  std::string text;
};

// What an FMU carries beside the engine's metadata: the export flags of the model, the bytes of
// its parameter-dependency file, and one byte per 8-byte slot of the real block (states first):
// a byte other than 1 says that a change of that real after initialization needs no event
// update before the next step (no byte: every change needs one).
struct FmuExtras {
  std::string export_flags;
  std::vector<std::uint8_t> param_deps;
  std::vector<std::uint8_t> event_marks;
};

// The result of an event update.
struct EventUpdate {
  std::optional<double> next_event_time;
  bool states_changed = false;
  bool terminate = false;
  bool selection_changed = false;
  bool clocks_changed = false;
  bool tunable_applied = false;
};

// A status byte or a value.
template <class T>
struct Answer {
  std::uint8_t status = GO_ON;  // GO_ON: `value` holds the answer
  T value{};
  bool ok() const { return status == GO_ON; }
};

template <class E>
struct MeState {
  std::unique_ptr<E> engine;
  std::optional<double> stop_time;
  std::optional<quarbel_sim_meta::driver::CsDriver> cs_driver;
  quarbel_sim_meta::SimMeta meta;
  Vrs vrs;
  std::vector<InputDerivative> input_derivatives;
  std::vector<Override> param_overrides;
  std::vector<Override> start_overrides;
  std::vector<StringOverride> string_overrides;
  std::vector<double> jacobian;
  quarbel_sim_meta::driver::StateSelection pivots;
  Tunable tunable;
  std::optional<quarbel_sim_meta::driver::Samples> samples;
  std::optional<quarbel_sim_meta::sync::Sync> sync;
  std::vector<std::uint8_t> event_marks;
  double default_tolerance = 0.0;
  quarbel_sim_meta::Layout layout;
  std::uint32_t base = 0;
  std::uint32_t dae_mode_vr = 0;
  std::uint8_t continuous_time = 0;
  std::uint8_t dae_mode = 0;
  std::uint8_t configuration_mode = 0;
  std::uint8_t stale = 1;
  std::uint8_t inputs_changed = 0;
  std::uint8_t destructors_called = 0;
  std::uint8_t event_mode = 0;
  std::uint8_t assert_pending = 0;
  std::uint8_t assert_quiet = 0;
  std::uint8_t jacobian_valid = 0;
  // The co-simulation step flag: the event policy of the set-up, then 1 after a completed step
  // and 0 after any other; it selects the rows of check_set.
  std::uint8_t cs_step_flag = 0;
  // The event policy every co-simulation step runs with: 0 handle every event inside the step,
  // 1 return an event at the step's end, 2 return at every event (early return).
  std::uint8_t event_policy = 0;
  Phase phase = Phase::Instantiated;
  // The time of the event the last co-simulation step stopped at (none after any other end).
  std::optional<double> returned_event;

  // ---- Model-memory access (a failed read gives 0, a failed write is ignored).

  double read_f64(std::uint32_t address) {
    auto v = quarbel_sim_meta::driver::read_f64(*engine, base + address);
    return v ? *v : 0.0;
  }
  std::int32_t read_i32(std::uint32_t address) {
    auto v = quarbel_sim_meta::driver::read_i32(*engine, base + address);
    return v ? *v : 0;
  }
  void write_f64(std::uint32_t address, double value) {
    (void)quarbel_sim_meta::driver::write_f64(*engine, base + address, value);
  }
  void write_i32(std::uint32_t address, std::int32_t value) {
    (void)quarbel_sim_meta::driver::write_i32(*engine, base + address, value);
  }
  // The model time, in place when the page map serves it.
  double time() {
    const std::optional<quarbel_sim_meta::driver::PageMap> map = page_map();
    return read_f64(map ? &*map : nullptr, 0);
  }
  // Reads through a page map fetched once for a run of reads (the map stays valid while nothing
  // changes the engine structurally; null: there is none): in place when the value is direct,
  // else as above.
  double read_f64(const quarbel_sim_meta::driver::PageMap* map, std::uint32_t address) {
    if (map != nullptr) {
      if (const std::byte* p = quarbel_sim_meta::driver::direct_span(*map, base + address, 8)) {
        double v;
        std::memcpy(&v, p, 8);
        return v;
      }
    }
    return read_f64(address);
  }
  void write_f64(const quarbel_sim_meta::driver::PageMap* map, std::uint32_t address,
                 double value) {
    if (map != nullptr) {
      if (std::byte* p = quarbel_sim_meta::driver::direct_span(*map, base + address, 8)) {
        std::memcpy(p, &value, 8);
        return;
      }
    }
    write_f64(address, value);
  }
  // A run of n f64 values from `address` on (the state, derivative and event-indicator arrays):
  // one block copy when the whole run lies directly in one page (each value then would too),
  // else value by value as above.
  void read_f64s(const quarbel_sim_meta::driver::PageMap* map, std::uint32_t address,
                 std::span<double> out) {
    if (map != nullptr && !out.empty()) {
      if (const std::byte* p =
              quarbel_sim_meta::driver::direct_span(*map, base + address, 8 * out.size())) {
        std::memcpy(out.data(), p, 8 * out.size());
        return;
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = read_f64(map, static_cast<std::uint32_t>(address + 8 * i));
    }
  }
  void write_f64s(const quarbel_sim_meta::driver::PageMap* map, std::uint32_t address,
                  std::span<const double> values) {
    if (map != nullptr && !values.empty()) {
      if (std::byte* p =
              quarbel_sim_meta::driver::direct_span(*map, base + address, 8 * values.size())) {
        std::memcpy(p, values.data(), 8 * values.size());
        return;
      }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      write_f64(map, static_cast<std::uint32_t>(address + 8 * i), values[i]);
    }
  }
  // The page map of the engine for a run of accesses; null when there is none.
  std::optional<quarbel_sim_meta::driver::PageMap> page_map() { return engine->direct_map(); }
  std::int32_t read_i32(const quarbel_sim_meta::driver::PageMap* map, std::uint32_t address) {
    return quarbel_sim_meta::driver::word_or_zero(*engine, map, base + address);
  }
  void write_i32(const quarbel_sim_meta::driver::PageMap* map, std::uint32_t address,
                 std::int32_t value) {
    quarbel_sim_meta::driver::put_word(*engine, map, base + address, value);
  }

  // A model error as the FMU layer reports it: the pending assertion's text added.
  std::uint8_t model_error(std::string text) {
    const bool at_init = phase == Phase::Initializing;
    const double t = time();
    return err_status(
        quarbel_sim_meta::driver::enrich_trap_impl(*engine, std::move(text), at_init, true, t, t));
  }

  std::uint8_t not_after_error(std::string_view function) {
    return err_status(std::string(function) + ": not allowed after an error");
  }

  // ---- Guarded evaluation.

  // Runs `evaluate` (returning quarbel::Status) with the nonlinear-solver failure word cleared,
  // the FMI error-stage window open in Continuous-Time Mode and assertions held outside
  // Initialization and Event Mode. A model error goes to the host; an error taken in the window
  // or a solver failure gives Discard in Continuous-Time Mode and Error otherwise, silently.
  // The words around the call are read and written through the page map, fetched before the
  // call and again after it (the call may rebuild the map).
  template <class F>
  std::uint8_t guarded(F&& evaluate) {
    namespace d = quarbel_sim_meta::driver;
    const bool window = continuous_time != 0;
    const std::uint32_t stage_address = window ? engine->error_stage_addr() : 0;
    d::StagePair previous;
    {
      const std::optional<quarbel_sim_meta::driver::PageMap> map = page_map();
      const quarbel_sim_meta::driver::PageMap* const direct = map ? &*map : nullptr;
      write_i32(direct, layout.failed_nls_off, 0);
      previous = d::set_error_stage(*engine, direct, stage_address, 5);
    }
    const bool hold = !(phase == Phase::Initializing || event_mode != 0);
    if (hold) {
      d::set_assert_quiet(assert_quiet != 0);
      d::open_assert_window();
    }
    quarbel::Status result = evaluate();
    std::optional<std::uint8_t> hold_error;
    if (hold) {
      d::set_assert_quiet(false);
      auto held = d::take_suppressed_assert(*engine, base, assert_quiet == 0);
      if (!held) {
        hold_error = err_status(held.error().message);
      } else if (*held) {
        assert_pending = 1;
        assert_quiet = 1;
      }
    }
    bool took = false;
    bool nls_failed = false;
    {
      const std::optional<quarbel_sim_meta::driver::PageMap> map = page_map();
      const quarbel_sim_meta::driver::PageMap* const direct = map ? &*map : nullptr;
      took = d::took_error_stage(*engine, direct, stage_address, previous);
      nls_failed = read_i32(direct, layout.failed_nls_off) != 0 &&
                   d::take_nls_failure(*engine, base, layout);
    }
    if (hold_error) return *hold_error;
    if (!result) return model_error(result.error().message);
    if (took || nls_failed) return continuous_time ? fmi_types::Discard : fmi_types::Error;
    return GO_ON;
  }

  // ---- Evaluations.

  quarbel::Status eval() {
    if (layout.options.dae_mode != 0) {
      if (layout.dae_residual_count > 0 && dae_mode == 0) {
        if (!meta.dae) return quarbel::fail("fmi3: DAE-mode model without DAE metadata");
        if (auto s = quarbel_sim_meta::driver::dae_solve_explicit(*engine, base, layout, *meta.dae);
            !s) {
          return s;
        }
      }
      return engine->call2("evaluateDAEResiduals", base, 3);
    }
    if (auto s = engine->call1("functionODE", base); !s) return s;
    return engine->call1("functionOutputs", base);
  }

  std::uint8_t eval_ode() {
    if (layout.options.dae_mode != 0) return update_if_needed();
    return guarded([&] { return engine->call1("functionODE", base); });
  }

  // Re-runs the parameter-update blocks that depend on changed tunable parameters, in one masked
  // call; true when parameters were re-applied.
  quarbel::Result<bool> apply_tunable() {
    if (!tunable.deps || tunable.changed_mark == 0) return false;
    tunable.changed_mark = 0;
    tunable.applied_mark = 1;
    std::vector<std::uint8_t> mask;
    const std::uint64_t selected = tunable.deps->select(tunable.changed, mask);
    std::fill(tunable.changed.begin(), tunable.changed.end(), std::uint8_t{0});
    jacobian_valid = 0;
    if (selected > 0) {
      if (auto s = engine->update_tunable_parameters(base, mask.data()); !s) {
        return std::unexpected(s.error());
      }
    }
    return true;
  }

  std::uint8_t update_if_needed() {
    namespace d = quarbel_sim_meta::driver;
    if (stale == 0 || (phase != Phase::Initializing && phase != Phase::Running)) return GO_ON;
    jacobian_valid = 0;
    if (phase == Phase::Initializing) {
      std::vector<quarbel_sim_meta::driver::Override> params, starts;
      auto convert = [](const Override& o) {
        return quarbel_sim_meta::driver::Override{
            o.key, o.kind == 1 ? quarbel_sim_meta::WTy::Real : quarbel_sim_meta::WTy::Integer,
            o.value};
      };
      for (const Override& o : param_overrides) params.push_back(convert(o));
      for (const Override& o : start_overrides) starts.push_back(convert(o));
      d::set_param_overrides(std::move(params), std::move(starts), {});
      const double t = time();
      d::install_event_dump(meta);
      auto selection =
          d::run_initialization(*engine, base, layout, meta.input_vars, t, meta.state_sets);
      if (!selection) return model_error(selection.error().message);
      pivots = std::move(*selection);
      if (!meta.base_clocks.empty()) {
        auto clocks = quarbel_sim_meta::sync::Sync::create(*engine, meta, base);
        if (!clocks) return model_error(clocks.error().message);
        if (auto s = clocks->take_fired(*engine, t); !s) return model_error(s.error().message);
        sync = std::move(*clocks);
      }
      for (const StringOverride& s : string_overrides) {
        (void)engine->set_string(base + s.address, s.text);
      }
      string_overrides.clear();
      stale = 0;
      return GO_ON;
    }
    const std::uint8_t status = guarded([&]() -> quarbel::Status {
      auto applied = apply_tunable();
      if (!applied) return std::unexpected(applied.error());
      return eval();
    });
    if (status == GO_ON) stale = 0;
    return status;
  }

  // Fires the due clocks of model exchange; true when values changed.
  quarbel::Result<bool> fire_clocks(double t) {
    quarbel_sim_meta::sync::Sync clocks = std::move(*sync);
    sync.reset();
    auto fired = quarbel_sim_meta::driver::fire_clocks(*engine, clocks, meta, base, t);
    sync = std::move(clocks);
    return fired;
  }

  quarbel::Status store_spatial() {
    return engine->call1_if_present("functionStoreSpatialDistribution", base);
  }

  quarbel::Result<EventUpdate> run_event_update(double t) {
    namespace d = quarbel_sim_meta::driver;
    EventUpdate out;
    inputs_changed = 0;
    auto applied = apply_tunable();
    if (!applied) return std::unexpected(applied.error());
    out.tunable_applied = tunable.applied_mark != 0;
    tunable.applied_mark = 0;
    const bool me = !cs_driver;
    const bool spatial = layout.options.has_spatial != 0;
    if (me && spatial) {
      write_i32(layout.discrete_eval_off, 0);
      if (auto s = eval(); !s) return std::unexpected(s.error());
      if (auto s = store_spatial(); !s) return std::unexpected(s.error());
    }
    if (me && sync && !sync->timers.empty() && t + 1e-14 >= sync->timers.front().time) {
      write_i32(layout.discrete_eval_off, 0);
      quarbel::Status continuous = layout.options.dae_mode != 0
                                       ? engine->call2("evaluateDAEResiduals", base, 2)
                                       : engine->call_continuous(base);
      if (!continuous) return std::unexpected(continuous.error());
      auto fired = fire_clocks(t);
      if (!fired) return std::unexpected(fired.error());
      out.clocks_changed = *fired;
    }
    quarbel::Result<d::EventResult> update = [&]() -> quarbel::Result<d::EventResult> {
      if (!me) return cs_driver->do_event_update(*engine, meta, t);
      const bool after = layout.options.dae_mode != 0 && layout.dae_residual_count > 0 &&
                         dae_mode == 0 && meta.dae.has_value();
      return event_update_ode(*engine, base, layout, samples ? &*samples : nullptr, t,
                              after ? &*meta.dae : nullptr);
    }();
    if (!update) return std::unexpected(update.error());
    if (update->has_next) out.next_event_time = update->next;
    out.states_changed = update->states_changed;
    out.terminate = update->terminate;
    write_i32(layout.discrete_eval_off, 0);
    auto selection = pivots.run(*engine, base, meta.state_sets, true, true);
    if (!selection) return std::unexpected(selection.error());
    out.selection_changed = *selection;
    if (*selection) stale = 1;
    if (me && sync) {
      auto fired = fire_clocks(t);
      if (!fired) return std::unexpected(fired.error());
      out.clocks_changed = out.clocks_changed || *fired;
      const double tc = sync->next_time();
      if (std::isfinite(tc)) {
        out.next_event_time =
            out.next_event_time ? std::min(tc, *out.next_event_time) : tc;
      }
    }
    if (me && spatial) {
      if (auto s = eval(); !s) return std::unexpected(s.error());
      if (auto s = store_spatial(); !s) return std::unexpected(s.error());
    }
    return out;
  }

  // Whether a value at `address` (value reference `vr`) may be set now: GO_ON, or the status of
  // the refusal (sent to the host).
  std::uint8_t check_set(std::string_view function, std::uint32_t vr, std::uint32_t address) {
    if (phase == Phase::Failed) return not_after_error(function);
    if (!tunable.deps) return GO_ON;
    const std::optional<std::uint32_t> slot = param_deps::slot_of(layout, address);
    std::uint8_t bits = 0;
    bool free_real = false;
    if (slot) {
      if (*slot < tunable.bits.size()) bits = tunable.bits[*slot];
      if (*slot % 8 == 0 && dae_mode != 0) free_real = !param_deps::is_param(layout, address);
    }
    const bool is_state = address >= 8 && (address - 8) / 8 < layout.state_count;
    bool allowed = false;
    if (!slot) {
      allowed = false;
    } else if (phase == Phase::Instantiated) {
      allowed = (bits & 7) != 0;
    } else if (phase == Phase::Initializing) {
      allowed = (bits & 5) != 0;
    } else if (free_real) {
      allowed = true;
    } else if (continuous_time != 0) {
      allowed = is_state || ((bits & 4) != 0 && (bits & 8) != 0);
    } else if (cs_step_flag == 0 || event_mode != 0) {
      allowed = (bits & 20) != 0;
    } else {
      allowed = (bits & 4) != 0 && (bits & 8) != 0;
    }
    if (!allowed) return bad_vr(function, vr, "a variable that can be set now");
    if (phase == Phase::Running) {
      if ((bits & Tunable::TUNABLE_BIT) != 0 && *slot < tunable.changed.size()) {
        tunable.changed[*slot] = 1;
        tunable.changed_mark = 1;
      }
    } else if (param_deps::is_param(layout, address) && *slot < tunable.initial_changed.size()) {
      tunable.initial_changed[*slot] = 1;
    }
    return GO_ON;
  }

  // The base-clock indices of `refs`, in their order. The n base clocks own the n value
  // references just below the first one whose entry is present at address 0 (the time):
  // reference v with t - n <= v < t is clock v - (t - n). The first reference that names no clock
  // (every reference, when no entry lies at the time or it has fewer than n references below it)
  // ends the call: "{function}: value reference {v} is not a Clock of this FMU" through
  // err_status, no indices. Reads nothing but the tables.
  Answer<std::vector<std::uint32_t>> clock_indices(std::span<const std::uint32_t> refs,
                                                   std::string_view function) const {
    Answer<std::vector<std::uint32_t>> out;
    std::optional<std::uint32_t> time_vr;
    for (std::size_t v = 0; v < vrs.entries.size(); ++v) {
      if (!vrs.entries[v].empty() && vrs.entries[v].address == 0) {
        time_vr = static_cast<std::uint32_t>(v);
        break;
      }
    }
    const std::uint32_t n = layout.base_clock_count;
    out.value.reserve(refs.size());
    for (const std::uint32_t v : refs) {
      if (!time_vr || n > *time_vr || v >= *time_vr || v < *time_vr - n) {
        out.value.clear();
        out.status = bad_vr(function, v, "a Clock");
        return out;
      }
      out.value.push_back(v - (*time_vr - n));
    }
    return out;
  }

  // Whether a change of the real at `address` after initialization needs an event update.
  bool change_needs_event(std::uint32_t address) const {
    const std::uint32_t start = layout.real_off;
    const std::uint32_t end = start + layout.real_block_bytes();
    if (address < start || address >= end) return true;
    const std::uint64_t index = (address - start) / 8;
    return index >= event_marks.size() || event_marks[index] == 1;
  }

  // The dense ODE Jacobian (column-major, n x n) of the current values.
  quarbel::Status fill_jacobian() {
    const std::uint32_t n = layout.state_count;
    jacobian.assign(std::size_t{n} * n, 0.0);
    const quarbel_sim_meta::driver::EntrySink sink =
        [this, n](std::uint64_t r, std::uint64_t c, std::uint64_t, double v) {
          if (r < n && c < n) jacobian[r + c * n] = v;
        };
    // Coloured when the description has colour groups; else one column at a time.
    const bool coloured = !meta.jac_a->colour_groups.empty();
    return quarbel_sim_meta::driver::eval_sym_jacobian(*engine, base, *meta.jac_a,
                                                       engine->context_addr(), coloured, sink);
  }
};

}  // namespace quarbel_fmi3_wasm
