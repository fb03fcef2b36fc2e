// The engine-generic FMU instance: one value per FMU instance, created by the instance set-up
// from the engine and the model metadata, driven by the FMI 2 and FMI 3 entry points. Its
// operations are the FMI 3 operations; the FMI 2 entries map onto them.
//
// The instance does not check the FMI call sequence (the entry points do); it keeps its own
// coarse phase and refuses every mutating operation once an error has been recorded. Each
// operation takes the instance's exclusive borrow for its whole run; a call that finds the
// borrow held (a host re-entering from one of its callbacks) is refused with Error and never
// reaches the state.
//
// Results: an Answer whose status is GO_ON carries the value; any other status is the FMI
// status of the call. Operations that return a plain status return an FMI status (OK on
// success).
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_fmi3_wasm/me_state.hpp"
#include "quarbel_sim_meta/stats.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflag_values.hpp"
#include "quarbel_solvers/simflags.hpp"

// The runtime's flag parser (the simulation runtime library, which compiles this template).
namespace quarbel_solvers::simflags {
quarbel::Result<SimFlags> parse(std::span<const std::string> arguments);
}

namespace quarbel_fmi3_wasm {

// The four solver-method selectors of the model's simulation state, as C method codes; none:
// the flag is not set and the selector keeps its value.
struct SolverSelectors {
  std::optional<std::int32_t> linear;
  std::optional<std::int32_t> sparse_linear;
  std::optional<std::int32_t> nonlinear;
  std::optional<std::int32_t> nonlinear_linear;
};

// The C method codes of the parsed flags.
SolverSelectors solver_selectors(const quarbel_solvers::simflags::SimFlags& flags);

struct DoStepOutcome {
  double last_successful_time = 0.0;
  bool event_handling_needed = false;
  bool terminate_simulation = false;
  bool early_return = false;
};

struct StepEnd {
  bool enter_event_mode = false;
  bool terminate_simulation = false;
};

struct DiscreteStates {
  bool discrete_states_need_update = false;
  bool terminate_simulation = false;
  bool nominals_of_continuous_states_changed = false;
  bool values_of_continuous_states_changed = false;
  std::optional<double> next_event_time;
};

inline constexpr std::string_view NO_OUTPUT_DERIVATIVE =
    "the model has no output derivative for this variable"
    "                          (an FMU exported with -d=fmuExperimental has them)";

// Engine-specific work of the creation: writes the solver selectors into the engine's model
// records.
template <class E>
using SelectorWriter = void (*)(E& engine, const SolverSelectors& selectors);

template <class E>
class Instance {
  enum class Class { Real, Integer, String };
  using PageMap = quarbel_sim_meta::driver::PageMap;

 public:
  // The instance of an engine and its metadata, or none (the engine and metadata are then
  // released): without a layout, with export flags that do not parse or are refused (logged as
  // "this FMU was exported with `{flags}`: {error}"), or with a parameter-dependency file that
  // cannot be read.
  static std::optional<Instance> create(std::unique_ptr<E> engine, quarbel_sim_meta::SimMeta meta,
                                        FmuExtras extras, SelectorWriter<E> write_selectors) {
    namespace sf = quarbel_solvers::simflags;
    namespace d = quarbel_sim_meta::driver;
    if (!engine || meta.layout.context_off == 0) return std::nullopt;
    std::vector<std::string> arguments{"model"};
    {
      std::size_t i = 0;
      const std::string& text = extras.export_flags;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) arguments.emplace_back(text.substr(i, j - i));
        i = j;
      }
    }
    quarbel::Result<sf::SimFlags> parsed = sf::parse(arguments);
    std::optional<std::string> refusal;
    if (!parsed) {
      refusal = parsed.error().message;
    } else if (auto checked = sf::check(*parsed, sf::fmu_capabilities()); !checked) {
      refusal = checked.error().message;
    }
    if (refusal) {
      quarbel_solvers::qbxlog::error_fmt(quarbel_solvers::LOG_STDOUT, false,
                                         "this FMU was exported with `{}`: {}",
                                         extras.export_flags, *refusal);
      return std::nullopt;
    }
    if (write_selectors != nullptr) write_selectors(*engine, solver_selectors(*parsed));
    sf::print_notices(*parsed);
    std::uint64_t mask = parsed->log_mask;
    sf::set_flags(std::move(*parsed));
    mask |= (std::uint64_t{1} << quarbel_solvers::LOG_STDOUT) |
            (std::uint64_t{1} << quarbel_solvers::LOG_ASSERT);
    mask &= ~(std::uint64_t{1} << quarbel_solvers::LOG_SUCCESS);
    quarbel_solvers::qbxlog::set_mask(mask);

    std::optional<Tunable> tunable = Tunable::create(extras.param_deps, meta.layout);
    if (!tunable) return std::nullopt;
    Instance out;
    MeState<E>& s = out.state_;
    s.pivots = d::init_state_pivots(meta.state_sets);
    s.tunable = std::move(*tunable);
    s.vrs = Vrs::create(std::move(meta.value_refs));
    meta.value_refs.clear();
    s.default_tolerance = meta.tolerance;
    s.layout = meta.layout;
    s.dae_mode_vr = meta.reserved_vr;
    s.event_marks = std::move(extras.event_marks);
    s.engine = std::move(engine);
    s.meta = std::move(meta);
    d::set_param_overrides({}, {}, {});
    if (auto seeded = d::seed_start_state(*s.engine, s.base, s.meta); !seeded) {
      err_status(seeded.error().message);
      return std::nullopt;
    }
    return out;
  }

  Instance(Instance&& other) noexcept
      : borrow_(other.borrow_), state_(std::move(other.state_)) {}
  Instance& operator=(Instance&&) = delete;
  Instance(const Instance&) = delete;
  ~Instance() {
    // The driver before the engine it drives.
    state_.cs_driver.reset();
  }

  // Runs `body(MeState&)` under the exclusive borrow; Error when the borrow is held.
  template <class F>
  auto with_state(F&& body) -> decltype(body(std::declval<MeState<E>&>())) {
    using R = decltype(body(std::declval<MeState<E>&>()));
    if (borrow_ != 0) {
      if constexpr (std::is_same_v<R, std::uint8_t>) {
        return fmi_types::Error;
      } else {
        R refused{};
        refused.status = fmi_types::Error;
        return refused;
      }
    }
    borrow_ = -1;
    struct Release {
      std::int64_t& b;
      ~Release() { b = 0; }
    } release{borrow_};
    return body(state_);
  }

  // Read access to the state for the set-up, tests and the FMU state; not under the borrow.
  const MeState<E>& state() const { return state_; }
  MeState<E>& state_for_setup() { return state_; }

  // Sets the event policy of a co-simulation instance (0 without event mode, 1 + early return
  // allowed with it).
  void set_event_policy(std::uint8_t policy) {
    state_.event_policy = policy;
    state_.cs_step_flag = policy;
  }

  // ---- Modes.

  std::uint8_t enter_initialization_mode(bool tolerance_defined, double tolerance,
                                         double start_time, bool stop_time_defined,
                                         double stop_time) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.phase == Phase::Failed) return s.not_after_error("EnterInitializationMode");
      s.stop_time = stop_time_defined ? std::optional<double>(stop_time) : std::nullopt;
      s.phase = Phase::Initializing;
      s.stale = 1;
      s.write_f64(0, start_time);
      const double tol = tolerance_defined ? tolerance : s.default_tolerance;
      s.meta.tolerance = tol;
      if (auto z = quarbel_sim_meta::driver::set_zc_tolerance(*s.engine, s.base, s.layout, tol);
          !z) {
        return err_status(z.error().message);
      }
      return fmi_types::OK;
    });
  }

  std::uint8_t exit_initialization_mode() {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      namespace d = quarbel_sim_meta::driver;
      if (s.phase != Phase::Initializing) {
        return err_status("ExitInitializationMode: only allowed in Initialization Mode");
      }
      if (const std::uint8_t st = s.update_if_needed(); st != GO_ON) {
        s.phase = Phase::Failed;
        return st;
      }
      if (s.layout.sample_count > 0 || s.layout.zc_count > 0) {
        auto loaded = d::Samples::load(*s.engine, s.base, s.layout, s.time());
        if (!loaded) {
          s.phase = Phase::Failed;
          return err_status(loaded.error().message);
        }
        s.samples = std::move(*loaded);
      }
      if (s.cs_step_flag != 0) {
        if (const std::uint8_t st = create_driver(s); st != GO_ON) {
          s.phase = Phase::Failed;
          return st;
        }
      }
      s.phase = Phase::Running;
      s.event_mode = 1;
      return fmi_types::OK;
    });
  }

  std::uint8_t enter_event_mode() {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.phase == Phase::Failed) return s.not_after_error("EnterEventMode");
      s.continuous_time = 0;
      s.event_mode = 1;
      s.assert_pending = 0;
      return fmi_types::OK;
    });
  }

  std::uint8_t enter_continuous_time_mode() {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.phase == Phase::Failed) return s.not_after_error("EnterContinuousTimeMode");
      s.continuous_time = 1;
      s.event_mode = 0;
      return fmi_types::OK;
    });
  }

  // ---- Model exchange.

  std::uint8_t set_time(double t) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.phase == Phase::Failed) return s.not_after_error("SetTime");
      s.write_f64(0, t);
      s.stale = 1;
      return fmi_types::OK;
    });
  }

  Answer<std::vector<double>> get_continuous_states() {
    return with_state([&](MeState<E>& s) {
      Answer<std::vector<double>> out;
      out.value.resize(s.layout.state_count);
      const std::optional<PageMap> map = s.page_map();
      const PageMap* const direct = map ? &*map : nullptr;
      s.read_f64s(direct, 8, out.value);
      return out;
    });
  }

  std::uint8_t set_continuous_states(std::span<const double> values) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.phase == Phase::Failed) return s.not_after_error("SetContinuousStates");
      if (values.size() != s.layout.state_count) return fmi_types::Error;
      const std::optional<PageMap> map = s.page_map();
      const PageMap* const direct = map ? &*map : nullptr;
      s.write_f64s(direct, 8, values);
      s.stale = 1;
      return fmi_types::OK;
    });
  }

  Answer<std::vector<double>> get_continuous_state_derivatives() {
    return with_state([&](MeState<E>& s) {
      Answer<std::vector<double>> out;
      if (const std::uint8_t st = derivatives_current(s); st != GO_ON) {
        out.status = st;
        return out;
      }
      out.value.resize(s.layout.state_count);
      read_derivatives(s, out.value);
      return out;
    });
  }

  // The same into the caller's array of n: the evaluation's refusal, else Error for an n other
  // than the state count or a null array with n not 0 (nothing written), else OK.
  std::uint8_t get_continuous_state_derivatives(double* out, std::size_t n) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (const std::uint8_t st = derivatives_current(s); st != GO_ON) return st;
      if (n != s.layout.state_count || (out == nullptr && n != 0)) return fmi_types::Error;
      read_derivatives(s, std::span<double>(out, n));
      return fmi_types::OK;
    });
  }

  Answer<std::vector<double>> get_event_indicators() {
    return with_state([&](MeState<E>& s) {
      Answer<std::vector<double>> out;
      const auto read = [&] {
        out.value.resize(s.layout.zc_count);
        const std::optional<PageMap> map = s.page_map();
        const PageMap* const direct = map ? &*map : nullptr;
        s.read_f64s(direct, s.layout.zc_off, out.value);
      };
      if (s.phase == Phase::Failed) {
        read();
        return out;
      }
      if (s.stale != 0) {
        if (const std::uint8_t st = s.eval_ode(); st != GO_ON) {
          out.status = st;
          return out;
        }
        s.stale = 0;
      }
      if (s.layout.zc_count == 0) return out;
      const std::uint8_t st = s.guarded([&]() -> quarbel::Status {
        quarbel::Status r = s.layout.options.dae_mode != 0
                                ? s.engine->call2("evaluateDAEResiduals", s.base, 4)
                                : s.engine->call_step(2, s.base);
        if (!r) return r;
        return s.engine->call_zc(s.base, s.base + s.layout.zc_off);
      });
      if (st != GO_ON) {
        out.status = st;
        return out;
      }
      read();
      return out;
    });
  }

  Answer<StepEnd> completed_integrator_step() {
    return with_state([&](MeState<E>& s) {
      Answer<StepEnd> out;
      if (s.phase == Phase::Failed) {
        out.status = s.not_after_error("CompletedIntegratorStep");
        return out;
      }
      if (const std::uint8_t st = s.guarded([&] { return s.eval(); }); st != GO_ON) {
        out.status = st;
        return out;
      }
      if (s.layout.options.has_operators != 0) {
        quarbel::Status stored = s.engine->call1_if_present("functionStoreDelayed", s.base);
        if (stored) stored = s.store_spatial();
        if (!stored) {
          out.status = err_status(quarbel_sim_meta::driver::ASSERTION_FAILED);
          return out;
        }
      }
      s.stale = 1;
      auto selection = s.pivots.run(*s.engine, s.base, s.meta.state_sets, true, true);
      if (!selection) {
        out.status = err_status(selection.error().message);
        return out;
      }
      out.value.enter_event_mode = *selection || s.assert_pending != 0;
      s.assert_pending = 0;
      out.value.terminate_simulation = s.read_i32(s.layout.terminate_off) != 0;
      return out;
    });
  }

  Answer<DiscreteStates> update_discrete_states() {
    return with_state([&](MeState<E>& s) {
      namespace d = quarbel_sim_meta::driver;
      Answer<DiscreteStates> out;
      if (s.phase == Phase::Failed) {
        out.status = s.not_after_error("UpdateDiscreteStates");
        return out;
      }
      const double t = s.time();
      auto snapshot = d::discrete_snapshot(*s.engine, s.base, s.layout);
      if (!snapshot) {
        out.status = s.model_error(snapshot.error().message);
        return out;
      }
      d::set_assert_quiet(s.assert_quiet != 0);
      d::open_assert_window();
      quarbel::Result<EventUpdate> update = s.run_event_update(t);
      d::set_assert_quiet(false);
      if (!update) {
        auto held = d::take_suppressed_assert(*s.engine, s.base, s.assert_quiet == 0);
        if (held && *held) s.assert_quiet = 0;
        out.status = s.model_error(update.error().message);
        return out;
      }
      auto settled = d::settle_event_asserts(*s.engine, s.base, s.layout, *snapshot, true,
                                             s.assert_quiet == 0);
      if (!settled) {
        out.status = s.model_error(settled.error().message);
        return out;
      }
      if (*settled) s.assert_quiet = 0;
      if (s.layout.options.dae_mode != 0) s.stale = 1;
      out.value.terminate_simulation = update->terminate;
      out.value.nominals_of_continuous_states_changed =
          update->selection_changed || update->tunable_applied;
      out.value.values_of_continuous_states_changed =
          update->states_changed || update->clocks_changed || update->selection_changed;
      out.value.next_event_time = update->next_event_time;
      return out;
    });
  }

  // df/dx applied to the seed: unknowns must be state derivatives and knowns states.
  Answer<std::vector<double>> get_directional_derivative(std::span<const std::uint32_t> unknowns,
                                                         std::span<const std::uint32_t> knowns,
                                                         std::span<const double> seed) {
    return with_state([&](MeState<E>& s) {
      Answer<std::vector<double>> out;
      if (knowns.size() != seed.size()) {
        out.status = fmi_types::Error;
        return out;
      }
      if (const std::uint8_t st = s.update_if_needed(); st != GO_ON) {
        out.status = st;
        return out;
      }
      const std::uint64_t n = s.layout.state_count;
      // The slot of a plain present real entry at an address of the real block.
      const auto slot = [&](std::uint32_t vr) -> std::optional<std::uint64_t> {
        if (vr >= s.vrs.entries.size()) return std::nullopt;
        const VrEntry& e = s.vrs.entries[vr];
        if (e.empty() || e.alias_sign != 0 || e.address < 8) return std::nullopt;
        return (e.address - 8) / 8;
      };
      std::vector<std::uint64_t> rows, columns;
      for (const std::uint32_t vr : unknowns) {
        auto k = slot(vr);
        if (!k || *k < n || *k >= 2 * n) {
          out.status = fmi_types::Error;
          return out;
        }
        rows.push_back(*k - n);
      }
      for (const std::uint32_t vr : knowns) {
        auto k = slot(vr);
        if (!k || *k >= n) {
          out.status = fmi_types::Error;
          return out;
        }
        columns.push_back(*k);
      }
      if (s.jacobian_valid == 0) {
        if (!s.meta.jac_a || !s.meta.jac_a->sym || s.meta.jac_a->size != n) {
          out.status = fmi_types::Error;
          return out;
        }
        if (!s.fill_jacobian()) {
          out.status = fmi_types::Error;
          return out;
        }
        s.jacobian_valid = 1;
      }
      out.value.reserve(rows.size());
      for (const std::uint64_t r : rows) {
        double sum = -0.0;
        for (std::size_t k = 0; k < columns.size(); ++k) sum += seed[k] * s.jacobian[r + columns[k] * n];
        out.value.push_back(sum);
      }
      return out;
    });
  }

  // The first derivatives of outputs; only order 1 is offered.
  Answer<std::vector<double>> get_output_derivatives(
      std::span<const std::pair<std::uint32_t, std::int32_t>> pairs) {
    return with_state([&](MeState<E>& s) {
      Answer<std::vector<double>> out;
      if (const std::uint8_t st = s.update_if_needed(); st != GO_ON) {
        out.status = st;
        return out;
      }
      for (const auto& [vr, order] : pairs) {
        const bool present = vr < s.vrs.entries.size() && !s.vrs.entries[vr].empty() &&
                             s.vrs.entries[vr].derivative_address != 0;
        if (!present || order != 1) {
          out.value.clear();
          out.status = err_status(NO_OUTPUT_DERIVATIVE);
          return out;
        }
        out.value.push_back(s.read_f64(s.vrs.entries[vr].derivative_address));
      }
      return out;
    });
  }

  // ---- Co-simulation.

  Answer<DoStepOutcome> do_step(double t, double h) {
    return with_state([&](MeState<E>& s) {
      namespace d = quarbel_sim_meta::driver;
      using quarbel_solvers::format_g;
      Answer<DoStepOutcome> out;
      if (s.phase == Phase::Failed) {
        out.status = s.not_after_error("DoStep");
        return out;
      }
      if (s.phase != Phase::Running) {
        out.status = err_status("DoStep: only allowed after Initialization Mode");
        return out;
      }
      double end = t + h;
      if (s.stop_time) {
        const double stop = *s.stop_time;
        const double above = std::nextafter(stop, std::numeric_limits<double>::infinity());
        if (end > above) {
          out.status = err_status("DoStep: The step from " + format_g(t, 16) + " with size " +
                                  format_g(h, 16) + " ends " + format_g(end - stop, 16) +
                                  " after the stop time " + format_g(stop, 16) + ".");
          return out;
        }
        if (end > stop) end = stop;
      }
      const double t0 = s.time();
      if (!s.cs_driver) {
        if (const std::uint8_t st = create_driver(s); st != GO_ON) {
          out.status = st;
          return out;
        }
      }
      auto applied = s.apply_tunable();
      if (!applied) {
        out.status = s.model_error(applied.error().message);
        return out;
      }
      if (s.tunable.applied_mark != 0 || s.inputs_changed != 0) {
        auto update = s.run_event_update(t0);
        if (!update) {
          out.status = s.model_error(update.error().message);
          return out;
        }
      }
      std::vector<std::pair<std::uint32_t, double>> inputs;
      inputs.reserve(s.input_derivatives.size());
      for (const InputDerivative& in : s.input_derivatives) {
        inputs.emplace_back(in.address, s.read_f64(in.address));
      }
      s.event_mode = 0;
      auto step = s.cs_driver->step_to(*s.engine, s.meta, s.event_policy, end, s.pivots);
      // A step that starts at the event the previous step stopped at, and stops again right
      // there, has found the event the host has just handled (its indicator leaving zero): the
      // driver handles that one inside the step and goes on.
      const bool after_event = s.returned_event && *s.returned_event == t0;
      const double same = 1e-10 * std::max(std::abs(t0), 1.0);
      for (int again = 0; again < 2 && after_event && step && step->code == d::STEP_EVENT &&
                          step->time - t0 <= same;
           ++again) {
        auto update = s.cs_driver->do_event_update(*s.engine, s.meta, step->time);
        if (!update) {
          step = std::unexpected(update.error());
          break;
        }
        step = s.cs_driver->step_to(*s.engine, s.meta, s.event_policy, end, s.pivots);
      }
      s.returned_event.reset();
      const double t_driver = s.time();
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        s.write_f64(inputs[k].first,
                    inputs[k].second + s.input_derivatives[k].derivative * (t_driver - t0));
      }
      s.stale = 1;
      if (!step) {
        s.cs_step_flag = 0;
        out.status = s.model_error(step.error().message);
        return out;
      }
      s.cs_step_flag = step->code == d::STEP_REACHED ? 1 : 0;
      switch (step->code) {
        case d::STEP_REACHED:
          out.value.last_successful_time = t_driver;
          break;
        case d::STEP_EVENT: {
          const double te = step->time;
          out.value.last_successful_time = te;
          out.value.event_handling_needed = true;
          s.returned_event = te;
          out.value.early_return = end > te + 1e-10 * std::max(std::abs(end), 1.0);
          break;
        }
        case d::STEP_TERMINATED:
          out.value.last_successful_time = t_driver;
          out.value.terminate_simulation = true;
          break;
        default:
          out.status = fmi_types::Discard;
          break;
      }
      return out;
    });
  }

  std::uint8_t terminate() {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.phase == Phase::Failed) return s.not_after_error("Terminate");
      if (s.cs_driver && quarbel_solvers::qbxlog::active(quarbel_solvers::LOG_STATS)) {
        quarbel_sim_meta::SolveStats stats;
        s.cs_driver->fill_stats(stats);
        stdio::print(quarbel_sim_meta::stats::log_stats_block(stats));
      }
      if (s.destructors_called == 0) {
        s.destructors_called = 1;
        (void)s.engine->call1_if_present("callExternalObjectDestructors", s.base);
      }
      return fmi_types::OK;
    });
  }

  // ---- Typed access.

  Answer<std::vector<double>> get_float64(std::span<const std::uint32_t> vrs) {
    return read_values<double, Class::Real>(vrs, "fmi3GetFloat64", "a Float64 variable",
                                            RealRead{});
  }

  // The same into the caller's array of n (read_values_into): the answer's status, Error for
  // another count than the values read or a null array, else OK.
  std::uint8_t get_float64(std::span<const std::uint32_t> vrs, double* out, std::size_t n) {
    return read_values_into<double, Class::Real>(vrs, out, n, "fmi3GetFloat64",
                                                 "a Float64 variable", RealRead{});
  }

  Answer<std::vector<std::int32_t>> get_int32(std::span<const std::uint32_t> vrs) {
    return read_values<std::int32_t, Class::Integer>(vrs, "fmi3GetInt32", "an Int32 variable",
                                                     IntegerRead{});
  }

  Answer<std::vector<bool>> get_boolean(std::span<const std::uint32_t> vrs) {
    return read_values<bool, Class::Integer>(
        vrs, "fmi3GetBoolean", "a Boolean variable",
        [](MeState<E>& s, std::uint32_t address, std::uint8_t sign, const PageMap* map,
           auto plain) { return integer<decltype(plain)::value>(s, address, sign, map) != 0; });
  }

  Answer<std::vector<std::string>> get_string(std::span<const std::uint32_t> vrs) {
    return read_values<std::string, Class::String>(
        vrs, "fmi3GetString", "a String variable",
        [](MeState<E>& s, std::uint32_t address, std::uint8_t, const PageMap*, auto) {
          auto text = s.engine->string_at(s.base + address);
          return text ? std::move(*text) : std::string();
        });
  }

  std::uint8_t set_float64(std::span<const std::uint32_t> vrs, std::span<const double> values) {
    return write_values<double>(
        vrs, values, "fmi3SetFloat64", "a settable Float64 variable", Class::Real,
        [](MeState<E>& s, const VrEntry& e, const double& v, const PageMap* map) {
          if (s.phase == Phase::Running) {
            if (change_marks_inputs(s, e.address, s.read_f64(map, e.address), v)) {
              s.inputs_changed = 1;
            }
          }
          s.write_f64(map, e.address, v);
          if (s.phase != Phase::Running) {
            if (e.start_key != 0) {
              record(s.start_overrides, e.start_key, 1, v);
            } else {
              record(s.param_overrides, e.address, 1, v);
            }
          }
        });
  }

  std::uint8_t set_int32(std::span<const std::uint32_t> vrs, std::span<const std::int32_t> values) {
    return write_values<std::int32_t>(
        vrs, values, "fmi3SetInt32", "a settable Int32 variable", Class::Integer,
        [](MeState<E>& s, const VrEntry& e, const std::int32_t& v, const PageMap* map) {
          if (s.phase == Phase::Running &&
              change_marks_inputs(s, e.address, s.read_i32(map, e.address), v)) {
            s.inputs_changed = 1;
          }
          s.write_i32(map, e.address, v);
          if (s.phase != Phase::Running) record(s.param_overrides, e.address, 0, v);
        });
  }

  std::uint8_t set_boolean(std::span<const std::uint32_t> vrs, std::span<const bool> values) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      const std::vector<std::uint32_t> expanded = s.vrs.expand(vrs);
      if (values.size() != expanded.size()) {
        return err_status("fmi3SetBoolean: " + std::to_string(values.size()) +
                          " values for " + std::to_string(expanded.size()) +
                          " value references");
      }
      bool wrote = false;
      for (std::size_t k = 0; k < expanded.size(); ++k) {
        const std::uint32_t vr = expanded[k];
        const bool v = values[k];
        if (s.dae_mode_vr != 0 && vr == s.dae_mode_vr) {
          if (s.configuration_mode == 0) {
            if (wrote) s.stale = 1;
            return err_status(
                "fmi-ls-dae: the DAE-mode parameter can only be set in Configuration Mode");
          }
          s.dae_mode = v ? 1 : 0;
          wrote = true;
          continue;
        }
        const VrEntry* e = entry(s, vr, Class::Integer, true);
        const std::uint8_t st =
            e == nullptr ? std::uint8_t{bad_vr("fmi3SetBoolean", vr, "a settable Boolean variable")}
                         : s.check_set("fmi3SetBoolean", vr, e->address);
        if (st != GO_ON) {
          if (wrote) s.stale = 1;
          return st;
        }
        const std::int32_t stored = s.read_i32(e->address);
        if (s.phase == Phase::Running && (stored != 0) != v) s.inputs_changed = 1;
        s.write_i32(e->address, v ? 1 : 0);
        if (s.phase != Phase::Running) record(s.param_overrides, e->address, 0, v ? 1.0 : 0.0);
        wrote = true;
      }
      s.stale = 1;
      return fmi_types::OK;
    });
  }

  std::uint8_t set_string(std::span<const std::uint32_t> vrs,
                          std::span<const std::string> values) {
    return write_values<std::string>(
        vrs, values, "fmi3SetString", "a settable String variable", Class::String,
        [](MeState<E>& s, const VrEntry& e, const std::string& v, const PageMap*) {
          if (s.phase == Phase::Running) {
            auto old = s.engine->string_at(s.base + e.address);
            if (!old || *old != v) s.inputs_changed = 1;
          }
          (void)s.engine->set_string(s.base + e.address, v);
          if (s.phase != Phase::Running) {
            std::erase_if(s.string_overrides,
                          [&](const StringOverride& o) { return o.address == e.address; });
            s.string_overrides.push_back({e.address, v});
          }
        });
  }

 private:
  Instance() = default;

  // A real and an integer read with the alias sign applied (none for a plain read).
  struct RealRead {
    template <class Plain>
    double operator()(MeState<E>& s, std::uint32_t address, std::uint8_t sign,
                      const PageMap* map, Plain) const {
      const double v = s.read_f64(map, address);
      if constexpr (Plain::value) {
        return v;
      } else {
        return sign == 1 ? -v : sign == 2 ? 1.0 - v : v;
      }
    }
  };
  struct IntegerRead {
    template <class Plain>
    std::int32_t operator()(MeState<E>& s, std::uint32_t address, std::uint8_t sign,
                            const PageMap* map, Plain) const {
      return integer<Plain::value>(s, address, sign, map);
    }
  };

  // An integer read with its alias sign applied (none for a plain read).
  template <bool Plain>
  static std::int32_t integer(MeState<E>& s, std::uint32_t address, std::uint8_t sign,
                              const PageMap* map) {
    const std::int32_t v = s.read_i32(map, address);
    if constexpr (!Plain) {
      if (sign == 1) return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v));
      if (sign == 2) return v == 0 ? 1 : 0;
    }
    return v;
  }

  // Whether the entry holds a variable of the class.
  static bool of_class(const VrEntry& e, Class c) {
    if (e.empty()) return false;
    if ((e.kind & 1) != 0) return c == Class::String;
    return c != Class::String && ((e.real & 1) != 0) == (c == Class::Real);
  }

  // The entry of `vr` when it is present and of the class (and plain, for `plain`).
  static const VrEntry* entry(MeState<E>& s, std::uint32_t vr, Class c, bool plain) {
    if (vr >= s.vrs.entries.size()) return nullptr;
    const VrEntry& e = s.vrs.entries[vr];
    if (!of_class(e, c) || (plain && e.alias_sign != 0)) return nullptr;
    return &e;
  }

  // The number of scalar value references that `vr` stands for, as Vrs::expand expands it: an
  // array's elements, 1 for a scalar or a VR without a variable, 0 when the elements would pass
  // the largest u32.
  static std::uint32_t scalars_of(std::span<const VrEntry> entries, std::uint32_t vr) {
    std::uint64_t count = 1;
    if (vr < entries.size() && !entries[vr].empty()) {
      count = std::max<std::uint64_t>(entries[vr].length, 1);
    }
    if (std::uint64_t{vr} + count > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(count);
  }

  static void record(std::vector<Override>& list, std::uint32_t key, std::uint32_t kind,
                     double value) {
    for (Override& o : list) {
      if (o.key == key) {
        o.value = value;
        return;
      }
    }
    list.push_back({key, kind, value});
  }

  // Evaluates the derivatives when they are stale and may be evaluated now: GO_ON or the
  // evaluation's refusal.
  static std::uint8_t derivatives_current(MeState<E>& s) {
    if (s.stale != 0 && s.phase != Phase::Failed &&
        (s.phase == Phase::Initializing || s.dae_mode == 0)) {
      return s.eval_ode();
    }
    return GO_ON;
  }

  // The state count's derivatives into `out` (of that size).
  static void read_derivatives(MeState<E>& s, std::span<double> out) {
    const std::optional<PageMap> map = s.page_map();
    const PageMap* const direct = map ? &*map : nullptr;
    s.read_f64s(direct, 8 + 8 * s.layout.state_count, out);
  }

  // The length of the run of value references vrs[k], vrs[k] + 1, ... from position k on, at
  // most `run` (the table's run at vrs[k], at least 1).
  static std::size_t run_at(std::span<const std::uint32_t> vrs, std::size_t k, std::uint32_t run) {
    const std::uint32_t vr = vrs[k];
    const std::size_t limit = std::min<std::size_t>(vrs.size() - k, run);
    const std::uint32_t* const at = vrs.data() + k;
    std::size_t m = 1;
    // Eight at a time without a branch per value, then one by one.
    while (m + 8 <= limit) {
      std::uint32_t differ = 0;
      for (std::size_t j = 0; j < 8; ++j) {
        differ |= at[m + j] ^ static_cast<std::uint32_t>(vr + m + j);
      }
      if (differ != 0) break;
      m += 8;
    }
    while (m < limit && at[m] == vr + m) ++m;
    return m;
  }

  // Reads the m plain scalars of one table run from `vr` on into to[k ...] (an iterator of a
  // vector or a pointer): one block copy when the run lies directly in one page (each value then
  // would too), else value by value.
  template <class T, Class C, class Out, class Read>
  static void read_run(MeState<E>& s, std::span<const VrRead> table, std::uint32_t vr,
                       std::size_t m, const PageMap* map, Out to, std::size_t k, Read& read) {
    constexpr std::size_t width = C == Class::Real ? 8 : 4;
    const std::byte* p =
        map == nullptr
            ? nullptr
            : quarbel_sim_meta::driver::direct_span(*map, s.base + table[vr].address, m * width);
    if constexpr (!std::is_same_v<T, bool>) {
      static_assert(sizeof(T) == width);
      if (p != nullptr) {
        std::memcpy(std::to_address(to) + k, p, m * width);
        return;
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      to[k + i] = read(s, table[vr + i].address, 0, map, std::true_type{});
    }
  }

  // The typed reads. The common request, plain scalars of the class, is checked through the
  // packed read table while its values are read, in one pass over the runs of consecutive value
  // references that the table's runs allow, each read as one block where it can be (reading has
  // no effect on the instance, so a request found wanting is simply answered again below). Any
  // other request is checked whole first: every scalar value reference must name a variable of
  // the class (get_boolean also answers the DAE-mode value reference), and the first that does
  // not is refused with no values returned; the values are then read into a result of the
  // checked size. The page map is fetched once for the call.
  template <class T, Class C, class Read>
  Answer<std::vector<T>> read_values(std::span<const std::uint32_t> vrs, std::string_view function,
                                     std::string_view expected, Read&& read) {
    return with_state(
        [&](MeState<E>& s) { return read_values_of<T, C>(s, vrs, function, expected, read); });
  }

  // The same into the caller's array of n: a request of plain scalars with n values is read
  // straight into it, run by run; any other goes through read_values_of and is copied as the
  // entries copy an answer (its refusal, Error for another length or a null array, else OK).
  // Nothing is written into the array unless the answer is OK.
  template <class T, Class C, class Read>
  std::uint8_t read_values_into(std::span<const std::uint32_t> vrs, T* to, std::size_t n,
                                std::string_view function, std::string_view expected,
                                Read&& read) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      if (s.stale != 0) {
        if (const std::uint8_t st = s.update_if_needed(); st != GO_ON) return st;
      }
      if (n == vrs.size() && to != nullptr && all_plain_scalars(s, vrs, C)) {
        const std::optional<PageMap> map = s.engine->direct_map();
        const PageMap* const direct = map ? &*map : nullptr;
        for (std::size_t k = 0; k < n;) {
          const std::uint32_t vr = vrs[k];
          const std::size_t m = run_at(vrs, k, s.vrs.runs[vr]);
          read_run<T, C>(s, s.vrs.reads, vr, m, direct, to, k, read);
          k += m;
        }
        return fmi_types::OK;
      }
      const Answer<std::vector<T>> a = read_values_of<T, C>(s, vrs, function, expected, read);
      if (!a.ok()) return a.status;
      if (a.value.size() != n || (to == nullptr && n != 0)) return fmi_types::Error;
      if (n != 0) std::memcpy(to, a.value.data(), n * sizeof(T));
      return fmi_types::OK;
    });
  }

  template <class T, Class C, class Read>
  static Answer<std::vector<T>> read_values_of(MeState<E>& s, std::span<const std::uint32_t> vrs,
                                               std::string_view function,
                                               std::string_view expected, Read& read) {
    {
      Answer<std::vector<T>> out;
      if (s.stale != 0) {
        if (const std::uint8_t st = s.update_if_needed(); st != GO_ON) {
          out.status = st;
          return out;
        }
      }
      const std::optional<PageMap> map = s.engine->direct_map();
      const PageMap* const direct = map ? &*map : nullptr;
      const std::uint32_t dae_vr = std::is_same_v<T, bool> ? s.dae_mode_vr : 0;
      if constexpr (C != Class::String) {
        constexpr std::uint32_t plain_scalar =
            C == Class::Real ? VrRead::READ_REAL : VrRead::READ_INTEGER;
        const std::span<const VrRead> table = s.vrs.reads;
        const std::span<const std::uint32_t> runs = s.vrs.runs;
        const std::size_t limit = std::min(table.size(), runs.size());
        const std::size_t n = vrs.size();
        out.value.resize(n);
        bool common = true;
        for (std::size_t k = 0; k < n;) {
          const std::uint32_t vr = vrs[k];
          if (vr >= limit || table[vr].code != plain_scalar) {
            common = false;
            break;
          }
          const std::size_t m = run_at(vrs, k, runs[vr]);
          if constexpr (std::is_same_v<T, bool>) {
            if (dae_vr != 0 && dae_vr >= vr && dae_vr - vr < m) {
              common = false;
              break;
            }
          }
          read_run<T, C>(s, table, vr, m, direct, out.value.begin(), k, read);
          k += m;
        }
        if (common) return out;
        out.value.clear();
      }
      const std::span<const VrEntry> entries = s.vrs.entries;
      std::size_t count = 0;
      bool plain = true;
      for (const std::uint32_t first : vrs) {
        const std::uint32_t n = scalars_of(entries, first);
        for (std::uint32_t k = 0; k < n; ++k) {
          const std::uint32_t vr = first + k;
          if (dae_vr != 0 && vr == dae_vr) continue;
          if (vr >= entries.size() || !of_class(entries[vr], C)) {
            out.status = bad_vr(function, vr, expected);
            return out;
          }
          plain = plain && entries[vr].alias_sign == 0;
        }
        count += n;
      }
      out.value.resize(count);
      const auto fill = [&](auto plain_request) {
        auto to = out.value.begin();
        for (const std::uint32_t first : vrs) {
          const std::uint32_t n = scalars_of(entries, first);
          for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t vr = first + k;
            if constexpr (std::is_same_v<T, bool>) {
              if (dae_vr != 0 && vr == dae_vr) {
                *to++ = s.dae_mode != 0;
                continue;
              }
            }
            const VrEntry& e = entries[vr];
            *to++ = read(s, e.address, e.alias_sign, direct, plain_request);
          }
        }
      };
      if (plain) {
        fill(std::true_type{});
      } else {
        fill(std::false_type{});
      }
      return out;
    }
  }

  // The typed writes: counts checked before anything is written, then per value the entry, the
  // mode check and the write. A write that fails at the k-th value keeps the values before it,
  // and the instance is stale whenever at least one value was written. The numeric writes get
  // the page map fetched once for the call (their writes leave the engine's structure alone);
  // the string writes, which may move strings, get none.
  template <class T, class Write>
  std::uint8_t write_values(std::span<const std::uint32_t> vrs, std::span<const T> values,
                            std::string_view function, std::string_view expected, Class c,
                            Write&& write) {
    return with_state([&](MeState<E>& s) -> std::uint8_t {
      const auto count_error = [&](std::size_t scalars) {
        return err_status(std::string(function) + ": " + std::to_string(values.size()) +
                          " values for " + std::to_string(scalars) + " value references");
      };
      if constexpr (!std::is_same_v<T, std::string>) {
        if (s.phase == Phase::Running && all_plain_scalars(s, vrs, c)) {
          if (values.size() != vrs.size()) return count_error(vrs.size());
          return write_runs(s, vrs, values, function, write);
        }
      }
      const std::vector<std::uint32_t> expanded = s.vrs.expand(vrs);
      if (values.size() != expanded.size()) return count_error(expanded.size());
      std::optional<PageMap> map;
      if constexpr (!std::is_same_v<T, std::string>) map = s.page_map();
      const PageMap* const direct = map ? &*map : nullptr;
      for (std::size_t k = 0; k < expanded.size(); ++k) {
        const std::uint32_t vr = expanded[k];
        const VrEntry* e = entry(s, vr, c, c != Class::String);
        const std::uint8_t st =
            e == nullptr ? std::uint8_t{bad_vr(function, vr, expected)}
                         : s.check_set(function, vr, e->address);
        if (st != GO_ON) {
          if (k > 0) s.stale = 1;
          return st;
        }
        write(s, *e, values[k], direct);
      }
      s.stale = 1;
      return fmi_types::OK;
    });
  }

  // Whether every value reference of `vrs` names a plain scalar of class `c` (a real or an
  // integer): then the request is its own expansion.
  static bool all_plain_scalars(MeState<E>& s, std::span<const std::uint32_t> vrs, Class c) {
    const std::uint32_t code = c == Class::Real ? VrRead::READ_REAL : VrRead::READ_INTEGER;
    const std::span<const VrRead> table = s.vrs.reads;
    const std::size_t limit =
        std::min({table.size(), s.vrs.runs.size(), s.vrs.entries.size()});
    for (std::size_t k = 0; k < vrs.size();) {
      const std::uint32_t vr = vrs[k];
      if (vr >= limit || table[vr].code != code) return false;
      k += run_at(vrs, k, s.vrs.runs[vr]);  // the run's further entries are of the same code
    }
    return true;
  }

  // Whether a value written after initialization over `old` at `address` asks for an event
  // update.
  static bool change_marks_inputs(MeState<E>& s, std::uint32_t address, double old, double v) {
    return !(old == v) && s.change_needs_event(address);
  }
  static bool change_marks_inputs(MeState<E>&, std::uint32_t, std::int32_t old, std::int32_t v) {
    return old != v;
  }

  // Sets inputs_changed when one of the n values at `to` (a run of the table from `vr` on, in
  // place) differs from the value `from` writes over it in a way that asks for an event update:
  // four at a time, one by one only inside a group holding a difference.
  template <class T>
  static void mark_changed_inputs(MeState<E>& s, std::span<const VrRead> table, std::uint32_t vr,
                                  const std::byte* to, const T* from, std::size_t n) {
    const auto old_at = [to](std::size_t i) {
      T old;
      std::memcpy(&old, to + i * sizeof(T), sizeof(T));
      return old;
    };
    for (std::size_t i = 0; i < n; i += 4) {
      const std::size_t end = std::min(n, i + 4);
      bool any = false;
      for (std::size_t j = i; j < end; ++j) any |= !(old_at(j) == from[j]);
      if (!any) continue;
      for (std::size_t j = i; j < end; ++j) {
        if (change_marks_inputs(s, table[vr + j].address, old_at(j), from[j])) {
          s.inputs_changed = 1;
          return;
        }
      }
    }
  }

  // The numeric writes after initialization of plain scalars (all_plain_scalars), run by run:
  // the value references of a run are checked first (once for the run when the instance has no
  // dependency table, as check_set then refuses nothing), and a run that lies directly in one
  // page is tested for a change and written as one block; else value by value as `write` does.
  // A refusal keeps the values before it, as value by value, and the instance is stale whenever
  // at least one value was written.
  template <class T, class Write>
  std::uint8_t write_runs(MeState<E>& s, std::span<const std::uint32_t> vrs,
                          std::span<const T> values, std::string_view function, Write& write) {
    constexpr std::size_t width = sizeof(T);
    static_assert(width == 8 || width == 4);
    const std::span<const VrRead> table = s.vrs.reads;
    const std::optional<PageMap> map = s.page_map();
    const PageMap* const direct = map ? &*map : nullptr;
    for (std::size_t k = 0; k < vrs.size();) {
      const std::uint32_t vr = vrs[k];
      const std::size_t m = run_at(vrs, k, s.vrs.runs[vr]);
      std::size_t allowed = m;
      std::uint8_t refusal = GO_ON;
      if (s.tunable.deps) {
        for (std::size_t i = 0; i < m; ++i) {
          refusal = s.check_set(function, static_cast<std::uint32_t>(vr + i),
                                table[vr + i].address);
          if (refusal != GO_ON) {
            allowed = i;
            break;
          }
        }
      }
      std::byte* p = direct == nullptr || allowed == 0
                         ? nullptr
                         : quarbel_sim_meta::driver::direct_span(
                               *direct, s.base + table[vr].address, allowed * width);
      if (p != nullptr) {
        if (s.inputs_changed == 0) mark_changed_inputs(s, table, vr, p, values.data() + k, allowed);
        std::memcpy(p, values.data() + k, allowed * width);
      } else {
        for (std::size_t i = 0; i < allowed; ++i) {
          write(s, s.vrs.entries[vr + i], values[k + i], direct);
        }
      }
      if (refusal != GO_ON) {
        if (k + allowed > 0) s.stale = 1;
        return refusal;
      }
      k += m;
    }
    s.stale = 1;
    return fmi_types::OK;
  }

  // Creates the co-simulation driver at the model time with the clock set moved in.
  static std::uint8_t create_driver(MeState<E>& s) {
    std::optional<quarbel_sim_meta::sync::Sync> clocks = std::move(s.sync);
    s.sync.reset();
    auto made = quarbel_sim_meta::driver::CsDriver::create(*s.engine, s.meta, s.base,
                                                          std::move(clocks), s.time());
    if (!made) return err_status(made.error().message);
    s.cs_driver.emplace(std::move(*made));
    return GO_ON;
  }

  std::int64_t borrow_ = 0;
  MeState<E> state_;
};

}  // namespace quarbel_fmi3_wasm
