// The assembly of one instance: Jacobian and clock initialisation, the layout with its fit
// check, the value-reference list and the string starts (see engine_and_meta.hpp).
#include "quarbel_simulation_runtime/engine_and_meta.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_simulation_runtime/data.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/meta.hpp"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/sync.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_simulation_runtime::fmi {

namespace {

namespace sf = quarbel_solvers::simflags;
using quarbel_sim_meta::FmiVr;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;

// The error stage of the calls the assembly makes into generated code.
constexpr std::int32_t ASSEMBLY_STAGE = 6;

// A count at or above this is too large for any layout; counts are clamped to it before they
// are multiplied, so that no 64-bit sum can wrap.
constexpr std::uint64_t HUGE_COUNT = std::uint64_t{1} << 33;

// Counts in the model data are signed. A negative one is taken as 0, so that the cast to unsigned
// can't turn it into a huge number.
std::uint64_t nonneg(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0u; }
std::uint64_t clamp(std::uint64_t n) { return std::min(n, HUGE_COUNT); }
// A 64-bit count as a u32 field, saturated: a saturated value is refused by the fit check.
std::uint32_t sat32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// The outcome of one call into generated code.
struct Called {
  bool failed = false;  // it jumped out or left an error pending
  int rc = 0;
  // Both parts are needed: a function that jumps out never stores its return value, so rc is still
  // 0 after it.
  bool ok() const { return !failed && rc == 0; }
};

// An initialisation function of a Jacobian, run under the assembly's own frame.
struct InitCall {
  int (*fn)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*);
  SIM_DATA* data;
  THREAD_DATA* td;
  JACOBIAN_DATA* jac;
  int rc;
};

// Calls fn so that a jump out of it ends here and comes back as failed, with its return code kept
// apart in rc. Callers choose which of the two matters: failed alone for Jacobians A, F and H, and
// ok() for the adjoint and for B, C and D under linearization.
Called run_init(int (*fn)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*), SIM_DATA* data,
                THREAD_DATA* td, JACOBIAN_DATA* jac) {
  InitCall call{fn, data, td, jac, 0};
  // With no thread data there is no frame to absorb a jump, so the function is called directly.
  // failed is then false whatever happens, and the return code is the one sign of trouble.
  if (td == nullptr) return {false, fn(data, td, jac)};
  const int jumped = qbx_run_absorbing_jump(
      td,
      [](void* p) {
        // The lambda captures nothing, so that it converts to a plain function pointer. Arguments
        // and return code therefore travel through the InitCall behind p.
        auto* c = static_cast<InitCall*>(p);
        c->rc = c->fn(c->data, c->td, c->jac);
      },
      &call, ASSEMBLY_STAGE);
  // Taken in a statement of its own, so that it also runs after a jump. Inside the || below it
  // would be skipped then, and the error would still be pending at the next call.
  const bool pending = qbx_error_take(td) != 0;
  return {jumped != 0 || pending, call.rc};
}

// The simulation flags the assembly depends on, as plain values. They are copied out so that no
// reference to the flags outlives the callback that provides them.
struct Flags {
  sf::JacobianMethod::Code jacobian;
  bool linearize;
  bool reconcile;
  sf::SolverKind::Code solver;
};

Flags thread_flags() {
  return sf::with([](const sf::SimFlags& f) {
    // linearize tells whether the l flag was given at all, not what value it has. Any one of the
    // three reconciliation flags turns reconcile on.
    return Flags{f.jacobian, f.l.has_value(),
                 f.reconcile || f.reconcileBoundaryConditions || f.reconcileState, f.s};
  });
}

// n (n + m + p) + m p for n states, m inputs and p outputs, clamped.
std::uint64_t lin_values(const MODEL_DATA* m) {
  const std::uint64_t n = clamp(nonneg(m->stateScalarCount));
  const std::uint64_t i = clamp(nonneg(m->numberOfInputVariables));
  const std::uint64_t o = clamp(nonneg(m->numberOfOutputVariables));
  // With 2 states, 1 input and 1 output this gives 2 * (2 + 1 + 1) + 1 = 9, the entries of a 2x2,
  // a 2x1, a 1x2 and a 1x1 matrix. Without states it is the product of inputs and outputs, so it
  // is 0 if either is missing.
  return clamp(n * (n + i + o) + i * o);
}

// A solver set by flag decides alone, even when the model's own method is "optimization". The
// method string is read only while the flag is unset, and a null string means no.
bool solver_is_optimization(const SIM_DATA* data, sf::SolverKind::Code solver) {
  if (solver != sf::SolverKind::unset) return solver == sf::SolverKind::optimization;
  const char* method = data->state->solverMethod;
  return method != nullptr && std::string_view(method) == "optimization";
}

// One word per column for the seeds and one per row for the results: 3 columns and 4 rows give 7.
// If the Jacobian or either vector is absent the result is 0, so an uninitialised Jacobian takes
// no room in the layout.
std::uint64_t vector_words(const JACOBIAN_DATA* j) {
  if (j == nullptr || j->forwardSeeds == nullptr || j->forwardResults == nullptr) return 0;
  return clamp(j->columnCount) + clamp(j->rowCount);
}

// The adjoint Jacobian's colouring over its pattern, whose columns are the Jacobian's rows.
void colour_adjoint(JACOBIAN_DATA* adj) {
  SPARSE_PATTERN_DATA* pattern =
      adj->reversePattern != nullptr ? adj->reversePattern : adj->forwardPattern;
  // The colouring takes a signed 32-bit column count and an unsigned 32-bit row count. A larger
  // Jacobian is left uncoloured, since the casts below would cut its sizes short.
  if (pattern == nullptr || adj->columnCount > INT32_MAX || adj->rowCount > UINT32_MAX) return;
  computeColumnColoring(pattern, static_cast<std::int32_t>(adj->columnCount),
                        static_cast<std::uint32_t>(adj->rowCount));
}

bool dae_mode(const SIM_DATA* data) {
  const DAE_MODE_DATA* dae = data->state->daeData;
  // The tests run from left to right, so the evaluator is looked up only once dae is known not to
  // be null. instance_layout relies on this: a true result lets it read daeData without a check of
  // its own.
  return compiledInDAEMode != 0 && dae != nullptr && dae->evaluateDAEResiduals != nullptr;
}

}  // namespace

// ---- Jacobians.

InstanceWords init_jacobians(SIM_DATA* data, THREAD_DATA* td) {
  // The order matters: Jacobian A comes first because the adjoint is only looked at when A exists,
  // and B, C and D are only initialised when A is usable. F and H depend on the reconciliation
  // flags alone. A failure here is recorded in the returned words and doesn't end the assembly.
  InstanceWords w;
  const CALLBACKS* cb = data->callbacks;
  if (cb == nullptr) return w;
  const Flags flags = thread_flags();
  const MODEL_DATA* m = data->model;

  JACOBIAN_DATA* a = data::jacobian_at(data, cb->odeJacobianIndex);
  if (a != nullptr) {
    if (cb->jacobianInitA != nullptr) {
      // Only a jump or a pending error marks A as failed; a nonzero return code alone does not.
      // The mark is used three times later: a_usable below, the size of A in instance_layout, and
      // the metadata in engine_and_meta.
      w.jacobian_a_failed = run_init(cb->jacobianInitA, data, td, a).failed;
    }
    JACOBIAN_DATA* adj = data::jacobian_at(data, cb->adjointJacobianIndex);
    // The adjoint is initialised only for the two methods named here. With another method its
    // fields stay as they are, and the size test further down goes by what they hold.
    if (adj != nullptr && (flags.jacobian == sf::JacobianMethod::coloredSymbolicalAdjoint ||
                           flags.jacobian == sf::JacobianMethod::bicoloredSymbolical)) {
      const bool ready = cb->jacobianInitAdjoint != nullptr &&
                         run_init(cb->jacobianInitAdjoint, data, td, adj).ok();
      if (ready) {
        colour_adjoint(adj);
      } else {
        // Clearing the function makes the size test below fail, so an adjoint that couldn't be
        // initialised gets no words in the layout.
        adj->reverseColumnFunction = nullptr;
      }
    }
    if (adj != nullptr && adj->reverseSeeds != nullptr && adj->reverseResults != nullptr &&
        adj->reverseColumnFunction != nullptr) {
      // The adjoint needs room for its temporaries as well as its seeds and results: 3 columns, 4
      // rows and 5 temporaries give 12 words.
      w.sizes.adjoint_words =
          sat32(clamp(adj->columnCount) + clamp(adj->rowCount) + clamp(adj->reverseTmpCount));
    }
  }

  const bool a_usable = a != nullptr && !w.jacobian_a_failed && a->forwardColumnFunction != nullptr;
  if (flags.linearize && lin_values(m) != 0 && a_usable) {
    const std::array<std::int32_t, 3> index = {cb->optJacobianIndexB, cb->optJacobianIndexC,
                                               cb->optJacobianIndexD};
    const std::array<int (*)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*), 3> init = {
        cb->jacobianInitB, cb->jacobianInitC, cb->jacobianInitD};
    // Bit 0 stands for A and also tells init_optimization that this block has run. Bits 1 to 3
    // follow for B, C and D.
    w.sym_mask = 1;
    for (std::size_t k = 0; k < 3; ++k) {
      JACOBIAN_DATA* j = data::jacobian_at(data, index[k]);
      if (j == nullptr || init[k] == nullptr) continue;
      // Here a nonzero return code counts as failure too. 2u << k gives 2, 4 and 8 for B, C and D,
      // so the mask is 15 when all four are usable and 11 when C is missing or failed.
      if (run_init(init[k], data, td, j).ok()) w.sym_mask |= static_cast<std::uint8_t>(2u << k);
    }
  }

  if (flags.reconcile) {
    const std::array<std::int32_t, 2> index = {cb->reconJacobianIndexF, cb->reconJacobianIndexH};
    const std::array<int (*)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*), 2> init = {
        cb->jacobianInitF, cb->jacobianInitH};
    for (std::size_t k = 0; k < 2; ++k) {
      JACOBIAN_DATA* j = data::jacobian_at(data, index[k]);
      if (j == nullptr || init[k] == nullptr) continue;
      // As with A, a return code alone doesn't rule the Jacobian out; its size and vectors are
      // tested next.
      if (run_init(init[k], data, td, j).failed) continue;
      if (j->columnCount > 0 && j->forwardSeeds != nullptr && j->forwardResults != nullptr) {
        // Stored as columns, then rows. instance_layout multiplies the pair, so a shape of 3 and 4
        // asks for 12 words. A skipped Jacobian keeps the default shape.
        w.sizes.recon_shape[k] = {sat32(j->columnCount), sat32(j->rowCount)};
      }
    }
  }
  return w;
}

// Must run after init_jacobians, whose sym_mask it reads, and before instance_layout, which uses
// the sizes it writes. It does nothing unless the solver is the optimization.
void init_optimization(SIM_DATA* data, THREAD_DATA* td, InstanceWords& words) {
  const CALLBACKS* cb = data->callbacks;
  if (cb == nullptr || !solver_is_optimization(data, thread_flags().solver)) return;
  const std::array<std::int32_t, 3> index = {cb->optJacobianIndexB, cb->optJacobianIndexC,
                                             cb->optJacobianIndexD};
  const std::array<int (*)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*), 3> init = {
      cb->jacobianInitB, cb->jacobianInitC, cb->jacobianInitD};
  // With -l the linearization has initialised them already (its bits say how that went): each
  // initialisation runs once, as a second one would drop the vectors of the first.
  const bool done = (words.sym_mask & 1u) != 0;
  for (std::size_t k = 0; k < 3; ++k) {
    JACOBIAN_DATA* j = data::jacobian_at(data, index[k]);
    bool failed = false;
    if (j != nullptr && init[k] != nullptr && !done) failed = run_init(init[k], data, td, j).failed;
    // When the linearization has done the initialisation, failed stays false and the size depends
    // on whether the vectors exist. A missing Jacobian also gives 0, through vector_words.
    words.sizes.optimization_words[k] = failed ? 0u : sat32(vector_words(j));
  }
  // Makes instance_layout count the reals a second time, as bounded reals.
  words.optimization_asked = true;
}

// ---- Clocks.

quarbel::Status init_clocks(SIM_DATA* data, THREAD_DATA* td) {
  // Without base clocks there is nothing to run, yet the clocks are still marked as initialised
  // below. Initialisation goes through the same absorbing frame as the Jacobians, because it may
  // jump out.
  bool failed = false;
  if (data->model->numberOfBaseClocks > 0) {
    if (td == nullptr) {
      sync::init_clocks(data, td);
    } else {
      struct Body {
        SIM_DATA* data;
        THREAD_DATA* td;
      } body{data, td};
      failed = qbx_run_absorbing_jump(
                   td,
                   [](void* p) {
                     auto* b = static_cast<Body*>(p);
                     sync::init_clocks(b->data, b->td);
                   },
                   &body, ASSEMBLY_STAGE) != 0;
      // The error is taken on the left of the ||, so that it is also cleared when the call has
      // already failed by a jump.
      failed = (qbx_error_take(td) != 0) || failed;
      sync::fire_flags(data);
    }
  }
  // Reached on success, on failure and for a model without clocks alike; a failure is reported
  // only afterwards.
  sync::set_initialised(data);
  if (failed) return quarbel::fail("the synchronous clocks could not be initialised");
  return {};
}

// ---- The layout and its fit check.

namespace {

// One group of model memory: the count it grows with and the bytes per unit of that count.
struct Term {
  std::string_view name;
  std::uint64_t count;  // clamped
  std::uint64_t bytes;
  std::uint64_t shown;  // the value the message names
};

// The term of a count of MODEL_DATA.
Term model_term(std::string_view name, std::int64_t count, std::uint64_t bytes) {
  // The sum uses the clamped count, while the message shows the model's own number, however large.
  return {name, clamp(nonneg(count)), bytes, nonneg(count)};
}
Term derived(std::string_view name, std::uint64_t count, std::uint64_t bytes) {
  // For counts worked out here rather than read from the model. The value is used as given, both
  // in the sum and in the message.
  return {name, count, bytes, count};
}

// The bytes of the fixed words of a layout and its alignment gaps, a bound.
constexpr std::uint64_t FIXED_BYTES = 256;

}  // namespace

// Works in two steps: it adds up the bytes of the memory groups in 64 bits and refuses what
// doesn't fit in 32-bit addresses, then narrows the counts for Layout::build. It reads vector
// pointers that the Jacobian initialisations may set, so it must follow them. The model and the
// state must not be null; the callbacks may be.
quarbel::Result<Layout> instance_layout(const SIM_DATA* data, const InstanceWords& words) {
  const MODEL_DATA* m = data->model;
  const SIM_STATE* s = data->state;
  const CALLBACKS* cb = data->callbacks;
  const Flags flags = thread_flags();

  const std::uint64_t n = clamp(nonneg(m->stateScalarCount));
  const std::uint64_t reals = clamp(nonneg(m->realScalarCount));
  std::uint64_t state_set_jac = 0;
  if (s->stateSets != nullptr) {
    for (std::int64_t i = 0; i < m->numberOfStateSets; ++i) {
      const JACOBIAN_DATA* j = data::jacobian_at(data, s->stateSets[i].jacobianIndex);
      // Clamped after each addition, so that the running sum stays bounded however many state sets
      // there are. Sets without a Jacobian add nothing.
      if (j != nullptr) state_set_jac = clamp(state_set_jac + clamp(j->columnCount) + clamp(j->rowCount));
    }
  }
  const JACOBIAN_DATA* a = cb != nullptr ? data::jacobian_at(data, cb->odeJacobianIndex) : nullptr;
  // A failed A may still have its vectors, so the failure is tested before they are counted.
  const std::uint64_t jac_a = words.jacobian_a_failed ? 0u : vector_words(a);
  const bool dae = dae_mode(data);
  std::uint64_t subclocks = 0;
  if (s->baseClocks != nullptr) {
    for (std::int64_t i = 0; i < m->numberOfBaseClocks; ++i) {
      subclocks = clamp(subclocks + clamp(nonneg(s->baseClocks[i].subClockCount)));
    }
  }

  // Two reals per state are charged to stateScalarCount in the table below; this is what remains.
  // 10 reals with 3 states leave 4. The comparison keeps the unsigned subtraction from wrapping
  // when there are fewer than two per state.
  const std::uint64_t other = reals > 2 * n ? reals - 2 * n : 0;
  // The variables beyond the parameters: 5 variables and 2 parameters give 3, and equal counts
  // give 0.
  const std::uint64_t sens =
      m->numberOfSensitivityVariables > m->numberOfSensitivityParameters
          ? clamp(static_cast<std::uint64_t>(m->numberOfSensitivityVariables) -
                  nonneg(m->numberOfSensitivityParameters))
          : 0;
  // The slots are read in the order 0, 2, 1, because this array holds the residuals, then the
  // auxiliary values, then the algebraic variables. The terms and the layout counts below index it
  // in that order.
  const std::uint64_t dae_counts[3] = {dae ? clamp(s->daeData->reserved0[0]) : 0,
                                       dae ? clamp(s->daeData->reserved0[2]) : 0,
                                       dae ? clamp(s->daeData->reserved0[1]) : 0};
  const std::uint64_t lin = flags.linearize ? lin_values(m) : 0;
  const std::uint64_t bounded = words.optimization_asked ? reals : 0;
  const auto& sz = words.sizes;
  // One factor is widened before the product, which would otherwise be taken in 32 bits: 70000
  // columns by 70000 rows are 4900000000 words, more than a u32 holds.
  const std::uint64_t recon_f = std::uint64_t{sz.recon_shape[0][0]} * sz.recon_shape[0][1];
  const std::uint64_t recon_h = std::uint64_t{sz.recon_shape[1][0]} * sz.recon_shape[1][1];

  // Every group, with what it takes per unit: the real block, its pre values, its old copy, its
  // start and nominal values and the state attributes for the states; the areas behind the
  // layout; the profiling entries of the engine's block.
  const Term terms[] = {
      model_term("stateScalarCount", m->stateScalarCount, 16 + 16 + 16 + 32 + 24),
      {"realScalarCount", other, 8 + 8 + 8 + 16, nonneg(m->realScalarCount)},
      model_term("realParamScalarCount", m->realParamScalarCount, 8),
      model_term("integerScalarCount", m->integerScalarCount, 8),
      model_term("integerParamScalarCount", m->integerParamScalarCount, 4),
      model_term("booleanScalarCount", m->booleanScalarCount, 8),
      model_term("booleanParamScalarCount", m->booleanParamScalarCount, 4),
      model_term("stringScalarCount", m->stringScalarCount, 4),
      model_term("stringParamScalarCount", m->stringParamScalarCount, 4),
      model_term("numberOfExternalObjects", m->numberOfExternalObjects, 4),
      model_term("numberOfTimeEvents", m->numberOfTimeEvents, 20),
      model_term("numberOfEventIndicators", m->numberOfEventIndicators, 24),
      model_term("numberOfRelations", m->numberOfRelations, 20),
      derived("the state-set Jacobian words", state_set_jac, 8),
      derived("the words of Jacobian A", jac_a, 8),
      model_term("numberOfMathEvents", m->numberOfMathEvents, 8),
      derived("numberOfSensitivityVariables", sens, 8),
      derived("the DAE residuals", dae_counts[0], 8),
      derived("the DAE auxiliary values", dae_counts[1], 8),
      derived("the DAE algebraic variables", dae_counts[2], 8),
      model_term("numberOfBaseClocks", m->numberOfBaseClocks, 44),
      derived("the sub-clocks", subclocks, 24),
      derived("the linearization values", lin, 8),
      derived("the bounded reals", bounded, 28),
      model_term("numberOfInputVariables", m->numberOfInputVariables, 8),
      model_term("numberOfOutputVariables", m->numberOfOutputVariables, 8),
      model_term("numberOfDataReconciliationVariables", m->numberOfDataReconciliationVariables, 8),
      model_term("numberOfSetcVariables", m->numberOfSetcVariables, 8),
      model_term("numberOfSetbVariables", m->numberOfSetbVariables, 8),
      derived("the words of the reconciliation Jacobian F", recon_f, 8),
      derived("the words of the reconciliation Jacobian H", recon_h, 8),
      derived("the words of the optimization Jacobian B", sz.optimization_words[0], 8),
      derived("the words of the optimization Jacobian C", sz.optimization_words[1], 8),
      derived("the words of the optimization Jacobian D", sz.optimization_words[2], 8),
      derived("the words of the adjoint Jacobian", sz.adjoint_words, 8),
      derived("the profiling entries", clamp(engine::profile_entries(m)), 40),
  };
  std::uint64_t total = FIXED_BYTES;
  // Tracks the group with the most bytes, not the highest count, because the message should name
  // what fills the memory. On a tie the earlier entry of the table stays.
  const Term* largest = &terms[0];
  for (const Term& t : terms) {
    total += t.count * t.bytes;
    if (t.count * t.bytes > largest->count * largest->bytes) largest = &t;
  }
  // The limit is 4 GiB, and a total of exactly that passes. A state takes 16 + 16 + 16 + 32 + 24 =
  // 104 bytes, so 50 million states come to 5.2 billion bytes and are refused; if no group is
  // larger, the message ends in "stateScalarCount = 50000000".
  if (total > (std::uint64_t{1} << 32)) {
    return quarbel::fail(std::string(TOO_LARGE) + std::string(largest->name) + " = " +
                         std::to_string(largest->shown));
  }

  // A count added here needs a term in the table above as well, or the fit check won't see its
  // bytes.
  LayoutCounts c;
  c.states = sat32(n);
  c.other_reals = sat32(other);
  c.real_params = sat32(nonneg(m->realParamScalarCount));
  c.int_vars = sat32(nonneg(m->integerScalarCount));
  c.int_params = sat32(nonneg(m->integerParamScalarCount));
  c.bool_vars = sat32(nonneg(m->booleanScalarCount));
  c.bool_params = sat32(nonneg(m->booleanParamScalarCount));
  c.string_vars = sat32(nonneg(m->stringScalarCount));
  c.string_params = sat32(nonneg(m->stringParamScalarCount));
  c.ext_objects = sat32(nonneg(m->numberOfExternalObjects));
  c.samples = sat32(nonneg(m->numberOfTimeEvents));
  c.zero_crossings = sat32(nonneg(m->numberOfEventIndicators));
  c.relations = sat32(nonneg(m->numberOfRelations));
  c.state_set_jac = sat32(state_set_jac);
  c.jac_a = sat32(jac_a);
  c.math_events = sat32(nonneg(m->numberOfMathEvents));
  c.sens_values = sat32(sens);
  c.dae_residuals = sat32(dae_counts[0]);
  c.dae_extra = sat32(dae_counts[1]);
  c.dae_algebraic = sat32(dae_counts[2]);
  c.base_clocks = sat32(nonneg(m->numberOfBaseClocks));
  c.subclocks = sat32(subclocks);
  c.lin_values = sat32(lin);
  c.bounded_reals = sat32(bounded);
  c.attr_values = 0;
  c.removed_init = cb != nullptr && cb->functionRemovedInitialEquations != nullptr ? 1 : 0;

  LayoutOptions o;
  if (cb != nullptr) {
    // Only the low byte counts, and a value of 5 or more becomes 1, the same mode as without
    // callbacks. 3 stays 3, 7 becomes 1, and 0x102 becomes 2.
    const std::uint32_t mode = static_cast<std::uint32_t>(cb->homotopyMode) & 0xffu;
    o.homotopy_mode = static_cast<std::uint8_t>(mode < 5 ? mode : 1);
    o.has_lambda0 = cb->functionInitialEquations_lambda0 != nullptr;
  } else {
    o.homotopy_mode = 1;
  }
  o.left_ode_only = 0;
  if (s->nonlinearSystems != nullptr) {
    for (std::int64_t i = 0; i < m->numberOfNonLinearSystems; ++i) {
      // One capable system is enough. The option is never cleared here, so the other systems can't
      // undo it.
      if (s->nonlinearSystems[i].homotopyCapable != 0) o.has_homotopy = 1;
    }
  }
  o.has_operators = m->numberOfDelayExpressions > 0 || m->numberOfSpatialDistributions > 0;
  o.has_spatial = 0;
  o.old_real = 1;
  o.dae_mode = dae;
  return Layout::build(c, o);
}

// ---- Value references.

namespace {

// The scalars of one kind in their value-reference order: variables, parameters, aliases.
struct Kind {
  // value_refs fills this struct by position, so the order of the fields matters: a field moved or
  // inserted here must move in all four initialisers too. Counts are in scalars, whereas the
  // record vectors further down have one entry per variable record, which may span several
  // scalars.
  std::uint64_t vars, params, aliases;          // scalar counts
  std::uint32_t var_off, param_off, element;    // areas and element size
  // negation is the code an entry gets when its alias is negated: 1 for reals and integers, 2 for
  // booleans, 0 for strings, whose entries thus never show a negation.
  std::uint8_t negation, real, string;          // the negation of this kind, flags
  // First scalar positions and scalar lengths of the variable and parameter records.
  const std::int64_t* var_starts;
  std::vector<std::uint64_t> var_lengths;
  const std::int64_t* param_starts;
  std::vector<std::uint64_t> param_lengths;
  // The alias records: start positions (may be null), count, target table (may be null).
  const std::int64_t* alias_starts;
  // Set to 0 when the model has no alias records, which leaves the alias scalars without an owner
  // and so without entries.
  std::int64_t alias_records;
  const std::int32_t* targets;
  // Per alias scalar: the alias record holding it (-1: none), from owners().
  std::vector<std::int64_t> alias_owner;
};

template <class Record>
std::vector<std::uint64_t> lengths(const Record* records, std::int64_t count) {
  // An empty result, from null records, is valid: first_counts then leaves each scalar with a
  // count of 1.
  std::vector<std::uint64_t> out;
  if (records == nullptr) return out;
  out.reserve(static_cast<std::size_t>(nonneg(count)));
  // A record with a length of 0 or less still counts as one scalar.
  for (std::int64_t r = 0; r < count; ++r) out.push_back(std::max<std::int64_t>(records[r].scalarCount, 1));
  return out;
}

// Element counts of one group: the record's scalar length at each record's first scalar, else 1.
std::vector<std::uint32_t> first_counts(std::uint64_t scalars, const std::int64_t* starts,
                                        const std::vector<std::uint64_t>& record_lengths) {
  // Records of 3 and 2 scalars over 5 scalars give 3, 1, 1, 2, 1: the first scalar of an array
  // carries its length, and the others can still be reached one by one.
  std::vector<std::uint32_t> counts(scalars, 1u);
  std::uint64_t running = 0;
  for (std::size_t r = 0; r < record_lengths.size(); ++r) {
    // Without start positions the records are taken to lie end to end, so the sum of the earlier
    // lengths is the start.
    const std::int64_t at = starts != nullptr ? starts[r] : static_cast<std::int64_t>(running);
    // A start outside the group is skipped, as it would write beyond the vector.
    if (at >= 0 && static_cast<std::uint64_t>(at) < scalars) counts[at] = sat32(record_lengths[r]);
    running += record_lengths[r];
  }
  return counts;
}

// The alias record holding alias scalar j and j's offset from its first scalar.
// The alias record of every alias scalar: the record with the greatest start position at or
// below the scalar (the last such record when several start there); with no start positions
// alias scalar i is alias record i.
std::vector<std::int64_t> owners(const Kind& k) {
  // Works in two passes: the records mark their first scalar, then the gaps are filled from the
  // left. Starts 0 and 2 over 5 scalars first give 0, -1, 1, -1, -1 and then 0, 0, 1, 1, 1. This
  // takes time in proportion to scalars plus records, with no search per scalar.
  std::vector<std::int64_t> owner(k.aliases, -1);
  const std::uint64_t records = nonneg(k.alias_records);
  if (k.alias_starts == nullptr) {
    // Alias scalars beyond the number of records keep -1.
    for (std::uint64_t j = 0; j < std::min(records, k.aliases); ++j) {
      owner[j] = static_cast<std::int64_t>(j);
    }
    return owner;
  }
  for (std::uint64_t r = 0; r < records; ++r) {
    const std::int64_t at = k.alias_starts[r];
    if (at >= 0 && static_cast<std::uint64_t>(at) < k.aliases) {
      // A later record with the same start overwrites the earlier one, which is how the last of
      // them wins.
      owner[static_cast<std::size_t>(at)] = static_cast<std::int64_t>(r);
    }
  }
  for (std::uint64_t j = 1; j < k.aliases; ++j) {
    // Scalars ahead of the lowest start have nothing to copy and stay at -1.
    if (owner[j] < 0) owner[j] = owner[j - 1];
  }
  return owner;
}

// The alias record holding alias scalar j and j's offset from its first scalar.
std::optional<std::pair<std::int64_t, std::uint64_t>> alias_record(const Kind& k, std::uint64_t j) {
  // Needs alias_owner to be filled first; while that is empty, no scalar has a record.
  if (j >= k.alias_owner.size() || k.alias_owner[j] < 0) return std::nullopt;
  const std::int64_t r = k.alias_owner[j];
  // An owner never starts after its scalar, so j - start can't wrap. Without start positions the
  // record's own index is its start, and the offset is 0.
  const std::uint64_t start = k.alias_starts != nullptr
                                  ? static_cast<std::uint64_t>(k.alias_starts[r])
                                  : static_cast<std::uint64_t>(r);
  return std::pair{r, j - start};
}

// The variable or parameter scalar that alias scalar j stands for, and its negation.
std::optional<std::pair<std::uint64_t, std::uint8_t>> resolve(const Kind& k, std::uint64_t j) {
  if (k.targets == nullptr) return std::nullopt;
  // Targets index one sequence: variables, then parameters, then aliases. An index below this
  // bound is a real storage place; one at or above it is another alias to follow.
  const std::uint64_t direct = k.vars + k.params;
  std::uint8_t negation = 0;
  // A chain without a loop visits an alias scalar at most once, so this many hops are enough. A
  // chain that runs in a circle uses them up and ends with no result.
  for (std::uint64_t hop = 0; hop < k.aliases; ++hop) {
    const auto record = alias_record(k, j);
    if (!record) return std::nullopt;
    const std::int32_t t = k.targets[record->first];
    // A negative target means negation, and two along one chain cancel each other out.
    if (t < 0) negation = negation != 0 ? 0 : k.negation;
    // The target is held as its complement when negated, so that index 0 can be negated too: -1
    // means 0 and -4 means 3. The offset then selects the matching scalar of the target, so the
    // third scalar of an alias array lands two places after the target's first.
    const std::int64_t index = static_cast<std::int64_t>(t < 0 ? ~t : t) +
                               static_cast<std::int64_t>(record->second);
    if (index < 0 || static_cast<std::uint64_t>(index) >= direct + k.aliases) return std::nullopt;
    if (static_cast<std::uint64_t>(index) < direct) {
      return std::pair{static_cast<std::uint64_t>(index), negation};
    }
    // The target is an alias itself; its position among the aliases becomes the next j, and the
    // negation found so far is kept.
    j = static_cast<std::uint64_t>(index) - direct;
  }
  return std::nullopt;
}

// The alias record lengths from the start positions (1 each without them).
std::vector<std::uint64_t> alias_lengths(const Kind& k) {
  std::vector<std::uint64_t> out(nonneg(k.alias_records), 1);
  if (k.alias_starts == nullptr) return out;
  for (std::size_t r = 0; r < out.size(); ++r) {
    const std::int64_t at = k.alias_starts[r];
    const std::int64_t next = r + 1 < out.size() ? k.alias_starts[r + 1]
                                                 : static_cast<std::int64_t>(k.aliases);
    // A record reaches up to the start of the next, and the last one to the end of the aliases:
    // starts 0 and 2 over 5 scalars give 2 and 3. Where the next start isn't greater, the length
    // is 1.
    out[r] = next > at ? static_cast<std::uint64_t>(next - at) : 1;
  }
  return out;
}

}  // namespace

// Numbers the scalars in one sequence: the four kinds in turn, then room for external objects and
// clocks, time, the zero crossings, one reserved number and the DAE residuals. The addresses come
// from the layout, so this has to be the one the engine is built with.
ValueRefs value_refs(const SIM_DATA* data, const Layout& layout) {
  const MODEL_DATA* m = data->model;
  const SIM_STATE* s = data->state;
  const CALLBACKS* cb = data->callbacks;
  const auto table = [cb](int k) -> const std::int32_t* {
    if (cb == nullptr) return nullptr;
    const std::int32_t* p = nullptr;
    // The slot holds a table pointer in a field of another type. Copying its bytes reads it
    // without breaking the aliasing rules. Slots 0 to 3 belong to reals, integers, booleans and
    // strings.
    std::memcpy(&p, &cb->setupEntries[k], sizeof p);
    return p;
  };
  // The order of the kinds fixes the numbering: reals, integers, booleans, strings. Changing it
  // would change the value references of the model.
  Kind kinds[4] = {
      {nonneg(m->realScalarCount), nonneg(m->realParamScalarCount),
       nonneg(m->realAliasScalarCount), layout.real_off, layout.real_param_off, 8, 1, 1, 0,
       s->realScalarOffsets, lengths(m->realVarInfo, m->numberOfRealVariables),
       s->realParamScalarOffsets, lengths(m->realParamInfo, m->numberOfRealParameters),
       s->realAliasScalarOffsets, m->realAliasInfo != nullptr ? m->numberOfRealAliases : 0,
       table(0), {}},
      {nonneg(m->integerScalarCount), nonneg(m->integerParamScalarCount),
       nonneg(m->integerAliasScalarCount), layout.int_var_off, layout.int_param_off, 4, 1, 0, 0,
       s->integerScalarOffsets, lengths(m->integerVarInfo, m->numberOfIntegerAlgebraicVariables),
       s->integerParamScalarOffsets, lengths(m->integerParamInfo, m->numberOfIntegerParameters),
       s->integerAliasScalarOffsets,
       m->integerAliasInfo != nullptr ? m->numberOfIntegerAliases : 0, table(1), {}},
      {nonneg(m->booleanScalarCount), nonneg(m->booleanParamScalarCount),
       nonneg(m->booleanAliasScalarCount), layout.bool_var_off, layout.bool_param_off, 4, 2, 0, 0,
       s->booleanScalarOffsets, lengths(m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables),
       s->booleanParamScalarOffsets, lengths(m->booleanParamInfo, m->numberOfBooleanParameters),
       s->booleanAliasScalarOffsets,
       m->booleanAliasInfo != nullptr ? m->numberOfBooleanAliases : 0, table(2), {}},
      {nonneg(m->stringScalarCount), nonneg(m->stringParamScalarCount),
       nonneg(m->stringAliasScalarCount), layout.string_var_off, layout.string_param_off, 4, 0,
       0, 1, s->stringScalarOffsets,
       lengths(m->stringVarInfo, m->numberOfStringAlgebraicVariables),
       s->stringParamScalarOffsets, lengths(m->stringParamInfo, m->numberOfStringParameters),
       s->stringAliasScalarOffsets, m->stringAliasInfo != nullptr ? m->numberOfStringAliases : 0,
       table(3), {}},
  };

  // Derivative partners: the real position of "$<name>_der" for each real variable of one
  // scalar named <name>.
  // Only the few "$…_der" names are kept, by the name inside them, so that a large model is not
  // hashed twice over.
  std::unordered_map<std::uint64_t, std::uint64_t> partner;
  if (m->realVarInfo != nullptr && s->realScalarOffsets != nullptr) {
    // Arrays, unnamed records and negative positions take no part in the pairing.
    const auto single = [&](std::int64_t r) {
      const STATIC_REAL_DATA& v = m->realVarInfo[r];
      return v.scalarCount == 1 && v.info.name != nullptr && s->realScalarOffsets[r] >= 0;
    };
    std::unordered_map<std::string_view, std::uint64_t> by_inner_name;
    for (std::int64_t r = 0; r < m->numberOfRealVariables; ++r) {
      if (!single(r)) continue;
      const std::string_view name = m->realVarInfo[r].info.name;
      // 5 is the length of "$" and "_der" together, so the two can't overlap and the length passed
      // to substr can't wrap. "$x_der" has 6 characters and is kept under "x".
      if (name.size() >= 5 && name.starts_with('$') && name.ends_with("_der")) {
        // The keys are views into the model's names, not copies. If two records have the same
        // name, the first one stays.
        by_inner_name.emplace(name.substr(1, name.size() - 5),
                              static_cast<std::uint64_t>(s->realScalarOffsets[r]));
      }
    }
    // A second pass, because a variable may come before its partner in the list. It is skipped
    // when the first found no such name.
    for (std::int64_t r = 0; r < m->numberOfRealVariables && !by_inner_name.empty(); ++r) {
      if (!single(r)) continue;
      const auto found = by_inner_name.find(m->realVarInfo[r].info.name);
      if (found != by_inner_name.end()) {
        partner[static_cast<std::uint64_t>(s->realScalarOffsets[r])] = found->second;
      }
    }
  }

  ValueRefs out;
  // The value reference of the current kind's first scalar.
  std::uint64_t base = 0;
  for (Kind& k : kinds) {
    k.alias_owner = owners(k);
    const std::vector<std::uint32_t> var_counts = first_counts(k.vars, k.var_starts, k.var_lengths);
    const std::vector<std::uint32_t> param_counts =
        first_counts(k.params, k.param_starts, k.param_lengths);
    const std::vector<std::uint32_t> alias_counts =
        first_counts(k.aliases, k.alias_starts, alias_lengths(k));
    // The entry of the variable or parameter scalar i of the kind.
    const auto direct = [&](std::uint64_t i, std::uint8_t negation, std::uint32_t count) {
      FmiVr e;
      // For an alias this is the number of its target, which the alias loop replaces with the
      // alias's own.
      e.value_reference = sat32(base + i);
      e.element_count = count;
      e.negation = negation;
      e.real = k.real;
      e.string = k.string;
      if (i < k.vars) {
        e.address = static_cast<std::uint32_t>(k.var_off + k.element * i);
        if (k.real != 0) {
          // Only real variables get a second address, that of their start value; parameters and
          // the other kinds keep the default.
          e.second_address = static_cast<std::uint32_t>(layout.real_start_off + 8 * i);
          const auto p = partner.find(i);
          if (p != partner.end()) e.derivative_address = static_cast<std::uint32_t>(8 + 8 * p->second);
        }
      } else {
        e.address = static_cast<std::uint32_t>(k.param_off + k.element * (i - k.vars));
      }
      return e;
    };
    for (std::uint64_t i = 0; i < k.vars; ++i) out.list.push_back(direct(i, 0, var_counts[i]));
    for (std::uint64_t i = 0; i < k.params; ++i) {
      out.list.push_back(direct(k.vars + i, 0, param_counts[i]));
    }
    for (std::uint64_t j = 0; j < k.aliases; ++j) {
      const auto target = resolve(k, j);
      // An alias that leads nowhere gets no entry, but its number stays unused, since base grows
      // by the full alias count. The references after it don't shift.
      if (!target) continue;
      // The alias shares the address of its target and adds its negation. The element count is
      // that of the alias's own record, which can differ from the target's.
      FmiVr e = direct(target->first, target->second, alias_counts[j]);
      e.value_reference = sat32(base + k.vars + k.params + j);
      out.list.push_back(e);
    }
    base += k.vars + k.params + k.aliases;
  }

  // External objects and base clocks take up numbers but have no entries. With base 10, 1 external
  // object and 2 clocks, v is 13: time gets 13 and the zero crossings start at 14.
  const std::uint64_t v =
      base + nonneg(m->numberOfExternalObjects) + nonneg(m->numberOfBaseClocks);
  FmiVr time;
  time.value_reference = sat32(v);
  time.element_count = 1;
  time.real = 1;
  out.list.push_back(time);
  const std::uint64_t e = layout.zc_count;
  for (std::uint64_t i = 0; i < e; ++i) {
    FmiVr z;
    z.value_reference = sat32(v + 1 + i);
    z.address = static_cast<std::uint32_t>(layout.zc_off + 8 * i);
    z.element_count = 1;
    z.real = 1;
    out.list.push_back(z);
  }
  const std::uint64_t d = layout.dae_residual_count;
  // The number after the zero crossings is held back, and the residuals start one later. With v =
  // 13 and 3 zero crossings, 17 is reserved and the first residual is 18. It is also reported for
  // a model compiled in DAE mode that has no residuals.
  if (compiledInDAEMode != 0 || d != 0) out.reserved = sat32(v + e + 1);
  for (std::uint64_t i = 0; i < d; ++i) {
    FmiVr r;
    r.value_reference = sat32(v + e + 2 + i);
    r.address = static_cast<std::uint32_t>(layout.dae_residual_off + 8 * i);
    r.element_count = 1;
    r.real = 1;
    out.list.push_back(r);
  }
  // The list is handed over in ascending order of value reference. Numbers saturated by sat32 are
  // equal, and the stable sort keeps those in the order they were added.
  std::stable_sort(out.list.begin(), out.list.end(), [](const FmiVr& x, const FmiVr& y) {
    return x.value_reference < y.value_reference;
  });
  return out;
}

// ---- String starts.

void store_string_starts(SIM_DATA* data) {
  // Fills the string variables of the first slot only. It needs that slot to exist; without string
  // records or string storage it does nothing.
  const MODEL_DATA* m = data->model;
  const SIM_STATE* s = data->state;
  qbx_string_t* slots = data->slots[0]->stringValues;
  if (m->stringVarInfo == nullptr || slots == nullptr) return;
  const std::uint64_t scalars = nonneg(m->stringScalarCount);
  std::uint64_t running = 0;
  for (std::int64_t r = 0; r < m->numberOfStringAlgebraicVariables; ++r) {
    const STATIC_STRING_DATA& v = m->stringVarInfo[r];
    // Unlike lengths(), a record of length 0 isn't raised to 1 here, so it writes nothing.
    const std::uint64_t length = nonneg(v.scalarCount);
    const std::int64_t at = s->stringScalarOffsets != nullptr ? s->stringScalarOffsets[r]
                                                              : static_cast<std::int64_t>(running);
    // Added before the skip below, so that every record counts towards the positions of those
    // after it.
    running += length;
    if (at < 0) continue;
    // The second condition stops a record that reaches past the end of the string block: start 3
    // and length 4 in a block of 5 write positions 3 and 4.
    for (std::uint64_t k = 0; k < length && static_cast<std::uint64_t>(at) + k < scalars; ++k) {
      const qbx_string_t start = data::string_attribute(v.start, static_cast<std::int64_t>(k));
      qbx_string_slots_store(&slots[at + k], &start, 1);
    }
  }
}

// ---- The whole assembly.

quarbel::Result<EngineAndMeta> engine_and_meta(SIM_DATA* data, THREAD_DATA* td) {
  // Comes first, so that the parameters have their start values before the generated
  // initialisations run.
  setAllParamsToStart(data->state, data->model);
  InstanceWords words = init_jacobians(data, td);
  // A clock failure ends the assembly, unlike a failed Jacobian, which only takes that Jacobian
  // out of use.
  if (quarbel::Status clocks = init_clocks(data, td); !clocks) {
    return std::unexpected(clocks.error());
  }
  init_optimization(data, td, words);
  // The sizes in words are final from here on: the Jacobians of the linearization, the
  // reconciliation and the optimization have reported theirs. The engine, the metadata and the
  // value references below all take this one layout, so their addresses agree.
  quarbel::Result<Layout> layout = instance_layout(data, words);
  if (!layout) return std::unexpected(layout.error());

  EngineAndMeta out;
  const data::AssemblyWords& kept = words;
  out.engine = std::make_unique<engine::CEngine>(data, td, *layout, kept);
  out.meta = meta::build(data, td, model_data::InitXml{}, *layout, model_prefix(data->model), kept);
  // A Jacobian A whose initialisation failed is not used.
  if (words.jacobian_a_failed) out.meta.jac_a.reset();
  ValueRefs refs = value_refs(data, *layout);
  out.meta.value_refs = std::move(refs.list);
  out.meta.reserved_vr = refs.reserved;
  out.engine->sync_attributes();
  store_string_starts(data);
  return out;
}

}  // namespace quarbel_simulation_runtime::fmi
