// The metadata builder's second stage: Jacobians, state sets, samples, DAE mode, clocks,
// linearization, the task list, inputs, optimization, data reconciliation and profiling (see
// meta.hpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "quarbel_simulation_runtime/datarecon.hpp"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/optimization.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "meta_detail.hpp"

namespace quarbel_simulation_runtime::meta::detail {

namespace qsm = quarbel_sim_meta;
namespace log = quarbel_solvers::qbxlog;

namespace {

using NamesFn = void (*)(SIM_DATA* data, const char** names);

// The two halves are joined around an array's name by optimization(), which stores the text as the
// model's error.
constexpr std::string_view ARRAY_ERROR_HEAD = "Optimization does not support array variables, but ";
constexpr std::string_view ARRAY_ERROR_TAIL = " is an array. Use --simCodeScalarize=true.";

// Values too large for 32 bits stick at UINT32_MAX instead of wrapping round to a small number
// that would pass for a real size.
std::uint32_t u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// The word counts of the extra area in front of the adjoint part, each 0 when negative.
struct Extra {
  // The order here is the order in memory: inputs, outputs, reconciled variables, setc, setb, the
  // two reconciliation matrices, then the optimization words. Offsets elsewhere in Stage are sums
  // of leading fields, so moving a part means changing linearization() and reconciliation() as
  // well.
  std::uint32_t m, p, r, c, b, f, h, opt;
  // Gives the index of the first adjoint word, counted from the start of the extra area. A part
  // added to the struct has to be added here too, or the adjoint seeds would overlap it.
  std::uint32_t before_adjoint() const { return m + p + r + c + b + f + h + opt; }
};

// Five counts come from the model record. The matrix parts are products of their two dimensions,
// so a 2 by 3 shape takes 6 words, and the optimization part is the sum of three word counts.
Extra extra_counts(const MODEL_DATA* model, const data::ExtraSizes& sizes) {
  Extra e{};
  e.m = u32(count_of(model->numberOfInputVariables));
  e.p = u32(count_of(model->numberOfOutputVariables));
  e.r = u32(count_of(model->numberOfDataReconciliationVariables));
  e.c = u32(count_of(model->numberOfSetcVariables));
  e.b = u32(count_of(model->numberOfSetbVariables));
  e.f = sizes.recon_shape[0][0] * sizes.recon_shape[0][1];
  e.h = sizes.recon_shape[1][0] * sizes.recon_shape[1][1];
  e.opt = sizes.optimization_words[0] + sizes.optimization_words[1] + sizes.optimization_words[2];
  return e;
}

// The index of the real variable record that holds the information at p, or none.
std::optional<std::size_t> real_record_of(const MODEL_DATA* model, const void* p) {
  const std::size_t count = count_of(model->numberOfRealVariables);
  if (p == nullptr || model->realVarInfo == nullptr || count == 0) return std::nullopt;
  // The comparison is made on integers because p may point outside the record array, where
  // subtracting or ordering the pointers themselves would be undefined.
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto first = reinterpret_cast<std::uintptr_t>(model->realVarInfo);
  if (at < first) return std::nullopt;
  // Division rounds down, so a pointer to a field inside a record still finds that record: an
  // address 2 records and 16 bytes past the start gives 2. An address past the end is caught by
  // the count check below.
  const std::size_t i = (at - first) / sizeof(STATIC_REAL_DATA);
  if (i >= count) return std::nullopt;
  return i;
}

// The words the generated code fills beside the named fields of its records. A state set: the
// number of Jacobian rows used (the i32 after the state count), then, in its first two
// generated words, the arrays of pointers to the information of its state variables and of its
// candidates. A sub-clock: its first six words are the shift and the factor (numerator and
// denominator, i64 each), the solver text and the holdEvents word (i32). The DAE-mode record:
// the word after the residual function is its sparsity pattern.
std::int32_t set_rows(const STATE_SET_DATA& set) {
  // Copying the bytes reads the field as an i32 whatever its declared type, without breaking the
  // aliasing rules. The value is raw and may be negative, so state_sets() passes it through
  // count_of.
  std::int32_t rows = 0;
  std::memcpy(&rows, &set.generated2, sizeof rows);
  return rows;
}
// The generated word is a plain integer holding an address. A zero word becomes a null pointer,
// which state_sets() tests before its loop.
const VarInfo* const* set_states(const STATE_SET_DATA& set) {
  return reinterpret_cast<const VarInfo* const*>(static_cast<std::uintptr_t>(set.generated4[0]));
}
const VarInfo* const* set_candidates(const STATE_SET_DATA& set) {
  return reinterpret_cast<const VarInfo* const*>(static_cast<std::uintptr_t>(set.generated4[1]));
}
// Reads word k as a signed 64-bit number by copying its bytes. base_clocks() uses k from 0 to 3:
// shift numerator and denominator, then factor numerator and denominator.
std::int64_t sub_word(const SUBCLOCK_DATA& sub, int k) {
  std::int64_t v = 0;
  std::memcpy(&v, &sub.generated[k], sizeof v);
  return v;
}
// May be null when the word is zero, so the caller checks before comparing the text.
const char* sub_solver(const SUBCLOCK_DATA& sub) {
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(sub.generated[4]));
}
// The flag fills four bytes of an eight-byte word. Copying just those bytes keeps whatever lies in
// the other half out of the result.
std::int32_t sub_hold_events(const SUBCLOCK_DATA& sub) {
  std::int32_t v = 0;
  std::memcpy(&v, &sub.generated[5], sizeof v);
  return v;
}
// A missing record yields no pattern, which lets dae() pass its record on without a check of its
// own.
const SPARSE_PATTERN_DATA* dae_pattern(const DAE_MODE_DATA* record) {
  if (record == nullptr) return nullptr;
  return reinterpret_cast<const SPARSE_PATTERN_DATA*>(
      static_cast<std::uintptr_t>(record->reserved7[0]));
}

// Fills one SimMeta from the running model's records. It keeps references to the output, the
// layout and the assembly words, so these must outlive it, and it appends to the output's lists,
// so a second run() on the same output would double their entries.
class Stage {
 public:
  // Reads the model through data straight away, so data and its model must not be null. The state
  // and the callbacks may be null, and the steps that need them test for that.
  Stage(qsm::SimMeta& out, SIM_DATA* data, THREAD_DATA* td, const qsm::Layout& layout,
        const data::AssemblyWords& words)
      : out_(out), data_(data), td_(td), m_(data->model), s_(data->state),
        cb_(data->callbacks), layout_(layout), words_(words),
        extra_(extra_counts(data->model, words.sizes)) {
    // The extra area begins 16 bytes into the context block. The addresses made by extra_word()
    // count from here.
    c16_ = layout.context_off + 16u;
  }

  // Runs the steps in turn, each leaving its part of the output empty when the model has nothing
  // for it. The name table is taken by value so that the optimization step, its last reader, can
  // move it into the result.
  void run(std::vector<std::string> name_table, const std::string& version) {
    const quarbel_solvers::simflags::SimFlags flags = quarbel_solvers::simflags::flags();
    jacobian_a();
    state_sets();
    if (m_->sampleSpecs != nullptr) {
      for (std::size_t i = 0; i < count_of(m_->numberOfTimeEvents); ++i) {
        out_.sample_indices.push_back(static_cast<std::uint32_t>(m_->sampleSpecs[i].index));
      }
    }
    out_.linear_system_count = u32(count_of(m_->numberOfLinearSystems));
    dae();
    base_clocks();
    if (flags.l) linearization();
    lattix_tasks();
    // Must come before optimization(), which moves the name table away. Swapped, the input
    // variables would be matched against an empty table.
    inputs(name_table);
    if (words_.optimization_asked) optimization(std::move(name_table));
    // One of the three reconciliation flags is enough; they lead to the same description.
    if (flags.reconcile || flags.reconcileBoundaryConditions || flags.reconcileState) {
      reconciliation(version);
    }
    if (measure_time_flag != 0) profile();
  }

 private:
  // Turns a word index into a byte address, 8 bytes to the word: word 3 lies 24 bytes after the
  // start of the extra area.
  std::uint32_t extra_word(std::uint32_t k) const { return c16_ + 8u * k; }

  // Describes the ODE Jacobian in two steps: first its sparsity pattern, then, if the generated
  // column function fits the state count, the symbolic part with the addresses of its seeds and
  // results. Without a pattern there is no symbolic part.
  void jacobian_a() {
    if (cb_ == nullptr) return;
    const JACOBIAN_DATA* a = jacobian(data_, cb_->odeJacobianIndex);
    if (a == nullptr) return;
    const std::uint32_t n = layout_.state_count;
    if (const SPARSE_PATTERN_DATA* p = a->forwardPattern; p != nullptr &&
                                                          log::active(quarbel_solvers::LOG_SIMULATION)) {
      log::info(quarbel_solvers::LOG_SIMULATION, true, "Initialized Jacobian:");
      log::info_fmt(quarbel_solvers::LOG_SIMULATION, false, "columns: {} rows: {}", a->columnCount,
                    a->rowCount);
      log::info_fmt(quarbel_solvers::LOG_SIMULATION, false, "NNZ: {} colors: {}", p->nonZeroCount,
                    p->colorCount);
      log::close(quarbel_solvers::LOG_SIMULATION);
    }
    out_.jac_a = sparsity_info(a->forwardPattern, n);
    if (!out_.jac_a) return;
    // A Jacobian that is not n by n, or has no column function, keeps its pattern but gets no sym.
    // The addresses below assume exactly n seeds followed by n results.
    if (a->forwardColumnFunction == nullptr || a->columnCount != n || a->rowCount != n) return;
    qsm::JacSym& sym = out_.jac_a->sym.emplace();
    // Seeds come first and results directly after them. With n = 2 the seeds lie at offsets 0 and
    // 8 from jac_a_off and the results at 16 and 24.
    for (std::uint32_t j = 0; j < n; ++j) {
      sym.seeds.push_back(static_cast<std::int32_t>(layout_.jac_a_off + 8u * j));
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      sym.results.push_back(static_cast<std::int32_t>(layout_.jac_a_off + 8u * (n + i)));
    }
    // Records that a separate function for the constant part exists, so that a user of the
    // metadata knows there are equations to run besides the column function.
    sym.constant_eqns = a->forwardConstantFunction != nullptr;
    sym.adjoint = adjoint(n);
  }

  // Describes the reverse-mode evaluation, or gives nothing when a buffer, the function, the
  // pattern or the n by n shape is missing. The forward description in jacobian_a() stands either
  // way.
  std::optional<qsm::JacAdjoint> adjoint(std::uint32_t n) const {
    const JACOBIAN_DATA* j = jacobian(data_, cb_->adjointJacobianIndex);
    if (j == nullptr || j->reverseSeeds == nullptr || j->reverseResults == nullptr ||
        j->reverseColumnFunction == nullptr || j->reversePattern == nullptr ||
        j->columnCount != n || j->rowCount != n || j->reversePattern->colorCount == 0) {
      return std::nullopt;
    }
    // The grouping can fail even when a pattern is present, and then the whole adjoint is dropped,
    // since its seeds could not be set colour by colour.
    auto groups = colour_groups(j->reversePattern, n);
    if (!groups) return std::nullopt;
    qsm::JacAdjoint adj;
    adj.colour_groups = std::move(*groups);
    // The adjoint words follow the other extra parts: n seeds, n results, then t temporaries. With
    // e = 10, n = 2 and t = 3, seeds are words 10 and 11, results 12 and 13, and temporaries 14 to
    // 16.
    const std::uint32_t e = extra_.before_adjoint();
    const auto t = static_cast<std::uint32_t>(j->reverseTmpCount);
    for (std::uint32_t i = 0; i < n; ++i) {
      adj.seeds.push_back(static_cast<std::int32_t>(extra_word(e + i)));
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      adj.results.push_back(static_cast<std::int32_t>(extra_word(e + n + k)));
    }
    // The words to clear are the results and the temporaries together, words 12 to 16 in the
    // example above. Seeds are left out of this list.
    for (std::uint32_t k = 0; k < n + t; ++k) {
      adj.clear.push_back(static_cast<std::int32_t>(extra_word(e + n + k)));
    }
    adj.constant_eqns = j->reverseConstantFunction != nullptr;
    return adj;
  }

  // Resolves the generated pointers of each state set into addresses in the value arrays, and
  // gives the set's Jacobian its place in the shared block at state_set_jac_off.
  void state_sets() {
    if (s_ == nullptr || s_->stateSets == nullptr) return;
    const auto real_first = first_positions(s_->realScalarOffsets, m_->realVarInfo,
                                            count_of(m_->numberOfRealVariables));
    const auto int_first = first_positions(s_->integerScalarOffsets, m_->integerVarInfo,
                                           count_of(m_->numberOfIntegerAlgebraicVariables));
    // Turns a variable's information pointer into the address of its first real value. Position 0
    // lies at byte 8, position 3 at byte 32. A pointer outside the real records gives no address.
    const auto address = [&](const VarInfo* info) -> std::optional<std::uint32_t> {
      const auto i = real_record_of(m_, info);
      if (!i) return std::nullopt;
      return 8u + 8u * static_cast<std::uint32_t>(real_first[*i]);
    };
    // The running start of the next set's Jacobian words. It is carried from set to set, so the
    // sets must be visited in their stored order.
    std::uint32_t w = layout_.state_set_jac_off;
    for (std::size_t k = 0; k < count_of(m_->numberOfStateSets); ++k) {
      const STATE_SET_DATA& set = s_->stateSets[k];
      qsm::StateSetInfo info;
      info.candidates = u32(count_of(set.candidateCount));
      info.states = u32(count_of(set.stateCount));
      info.rows = u32(count_of(set_rows(set)));
      const VarInfo* const* candidates = set_candidates(set);
      const VarInfo* const* states = set_states(set);
      for (std::uint32_t i = 0; candidates != nullptr && i < info.candidates; ++i) {
        const VarInfo* v = candidates[i];
        if (const auto a = address(v)) info.candidate_addresses.push_back(*a);
        info.candidate_names.push_back(v != nullptr ? support::utf8_lossy(v->name) : "");
      }
      for (std::uint32_t i = 0; states != nullptr && i < info.states; ++i) {
        if (const auto a = address(states[i])) info.state_addresses.push_back(*a);
      }
      // The selection matrix is an integer variable, found by its distance from the first integer
      // record. Its elements lie one after another, 4 bytes each, so 3 candidates and 2 states
      // give 6 addresses from the variable's first position.
      if (set.selectionMatrixVar != nullptr && m_->integerVarInfo != nullptr) {
        const std::ptrdiff_t idx = set.selectionMatrixVar - m_->integerVarInfo;
        if (idx >= 0 && static_cast<std::size_t>(idx) < int_first.size()) {
          const auto a = static_cast<std::uint32_t>(int_first[static_cast<std::size_t>(idx)]);
          for (std::uint32_t i = 0; i < info.candidates * info.states; ++i) {
            info.selection_words.push_back(layout_.int_var_off + 4u * (a + i));
          }
        }
      }
      if (set.jacobianIndex >= 0) {
        if (const JACOBIAN_DATA* j = jacobian(data_, set.jacobianIndex)) {
          const auto columns = static_cast<std::uint32_t>(j->columnCount);
          const auto rows = static_cast<std::uint32_t>(j->rowCount);
          // The smaller count wins, so no address runs beyond the columns the Jacobian record has.
          // The results below are limited to its rows in the same way.
          for (std::uint32_t i = 0; i < std::min(info.candidates, columns); ++i) {
            info.seed_addresses.push_back(w + 8u * i);
          }
          for (std::uint32_t i = 0; i < std::min(info.rows, rows); ++i) {
            info.result_addresses.push_back(w + 8u * (columns + i));
          }
          // Moves on by the full columns plus rows, even if fewer addresses were listed. With 3
          // columns and 2 rows, seeds start at w, results at w + 24, and the next set at w + 40.
          w += 8u * (columns + rows);
        }
      }
      out_.state_sets.push_back(std::move(info));
    }
  }

  // A model without DAE residuals leaves out_.dae empty. Once there are residuals the entry is
  // made even if the record is missing, with no algebraic addresses then.
  void dae() {
    if (layout_.dae_residual_count == 0 || s_ == nullptr) return;
    qsm::DaeInfo& dae = out_.dae.emplace();
    const DAE_MODE_DATA* record = s_->daeData;
    if (record != nullptr && record->algebraicIndices != nullptr) {
      for (std::uint32_t i = 0; i < layout_.dae_algebraic_count; ++i) {
        // The stored indices count real values, and the first of these lies 8 bytes in, the same
        // rule as for the state sets.
        dae.algebraic_addresses.push_back(8u +
                                          8u * static_cast<std::uint32_t>(record->algebraicIndices[i]));
      }
    }
    dae.pattern = sparsity_info(dae_pattern(record), layout_.dae_residual_count);
  }

  // Copies the clocks and numbers their sub-clocks in one run across the model. Base clocks with 2
  // and then 3 sub-clocks get first_subclock 0 and 2.
  void base_clocks() {
    if (m_->numberOfBaseClocks <= 0 || s_ == nullptr || s_->baseClocks == nullptr) return;
    std::int32_t first = 0;
    for (std::size_t i = 0; i < count_of(m_->numberOfBaseClocks); ++i) {
      const BASECLOCK_DATA& clock = s_->baseClocks[i];
      qsm::BaseClockMeta meta;
      meta.first_subclock = first;
      meta.event_clock = clock.eventClock != 0;
      const std::size_t subs = clock.subClocks != nullptr ? count_of(clock.subClockCount) : 0;
      for (std::size_t j = 0; j < subs; ++j) {
        const SUBCLOCK_DATA& sub = clock.subClocks[j];
        qsm::SubClockMeta d;
        d.shift_numerator = sub_word(sub, 0);
        d.shift_denominator = sub_word(sub, 1);
        d.factor_numerator = sub_word(sub, 2);
        d.factor_denominator = sub_word(sub, 3);
        d.hold_events = sub_hold_events(sub) != 0;
        const char* solver = sub_solver(sub);
        // Needs the exact text "External", capital included. A null or different solver text
        // counts as not external.
        d.external_solver = solver != nullptr && std::strcmp(solver, "External") == 0;
        meta.subclocks.push_back(d);
      }
      first += static_cast<std::int32_t>(count_of(clock.subClockCount));
      out_.base_clocks.push_back(std::move(meta));
    }
  }

  // Inputs take the first extra words and outputs the words right after them. Both lists pair an
  // address with false.
  void linearization() {
    qsm::LinInfo& lin = out_.lin.emplace();
    for (std::uint32_t i = 0; i < extra_.m; ++i) lin.inputs.emplace_back(extra_word(i), false);
    for (std::uint32_t i = 0; i < extra_.p; ++i) lin.outputs.emplace_back(extra_word(extra_.m + i), false);
    const std::uint32_t s = u32(count_of(m_->stateScalarCount));
    // The first four entries are row counts and the last four the matching column counts, as for
    // the matrices A, B, C and D of a linear state-space model. With 3 states, 1 output and 2
    // inputs they read 3, 3, 1, 1, 3, 2, 3, 2.
    const std::uint32_t sizes[8] = {s, s, extra_.p, extra_.p, s, extra_.m, s, extra_.m};
    std::copy(std::begin(sizes), std::end(sizes), lin.sizes);
    lin.sym_mask = words_.sym_mask;
  }

  // Copies the loaded task list in its order, with the dependencies and the equation index of each
  // task. With no list loaded out_.lattix stays empty, which differs from a list that is loaded
  // but has no tasks.
  void lattix_tasks() {
    auto tasks = lattix::loaded_tasks(data_);
    if (!tasks) return;
    qsm::LattixInfo& info = out_.lattix.emplace();
    for (const auto& t : *tasks) {
      qsm::LattixTask task;
      for (const std::int32_t d : t.deps) task.dependencies.push_back(static_cast<std::uint32_t>(d));
      task.equation = static_cast<std::uint32_t>(t.eq_index);
      info.tasks.push_back(std::move(task));
    }
  }

  // Runs a generated name function in a protected call at error stage 6 that is the global
  // frame too; false when it jumped out or left an error pending (which is taken).
  bool protected_names(void (*fn)(SIM_DATA*, const char**), const char** names) {
    // Without thread data there is nowhere to catch a jump or keep an error, so the function runs
    // unprotected and counts as successful.
    if (td_ == nullptr) {
      fn(data_, names);
      return true;
    }
    SIM_DATA* data = data_;
    const int rc = support::protected_global_call(td_, [&] {
      return support::protected_call(td_, 6, [&] {
        fn(data, names);
        return 0;
      });
    });
    // Taken before the result is judged, so a pending error is cleared even after a jump and does
    // not show up in a later call.
    const bool pending = qbx_error_take(td_) != 0;
    return rc != -1 && !pending;
  }

  // Asks the generated code for the input names, then describes the inputs from them and the name
  // table. If the name function fails, out_.input_vars is left as it was.
  void inputs(const std::vector<std::string>& name_table) {
    const std::size_t m = count_of(m_->numberOfInputVariables);
    if (m == 0 || cb_ == nullptr || cb_->metadataEntry65 == nullptr) return;
    // Starts as null pointers, so a name the generated function leaves unset is null and not a
    // stray address.
    std::vector<const char*> names(m, nullptr);
    if (!protected_names(reinterpret_cast<NamesFn>(cb_->metadataEntry65), names.data())) return;
    out_.input_vars = input_vars(names.data(), m, name_table, layout_);
  }

  // The first record with dimensions among the variables, then the parameters.
  std::optional<std::string> first_array() const {
    std::optional<std::string> found;
    // Does nothing once a name is found, so the calls below can simply follow one another. Their
    // order decides which array the error names when the model has several.
    const auto look = [&](const auto* records, std::int64_t count) {
      if (found || records == nullptr) return;
      for (std::size_t i = 0; i < count_of(count); ++i) {
        if (records[i].dimensionCount != 0) {
          found = support::utf8_lossy(records[i].info.name);
          return;
        }
      }
    };
    look(m_->realVarInfo, m_->numberOfRealVariables);
    look(m_->integerVarInfo, m_->numberOfIntegerAlgebraicVariables);
    look(m_->booleanVarInfo, m_->numberOfBooleanAlgebraicVariables);
    look(m_->stringVarInfo, m_->numberOfStringAlgebraicVariables);
    look(m_->realParamInfo, m_->numberOfRealParameters);
    look(m_->integerParamInfo, m_->numberOfIntegerParameters);
    look(m_->booleanParamInfo, m_->numberOfBooleanParameters);
    look(m_->stringParamInfo, m_->numberOfStringParameters);
    return found;
  }

  // Builds the optimization description. A model with an array gets one holding just the names and
  // the error text, so that the problem travels with the metadata instead of stopping the build
  // here.
  void optimization(std::vector<std::string> name_table) {
    if (const auto array = first_array()) {
      qsm::OptInfo& info = out_.opt.emplace();
      info.names = std::move(name_table);
      std::string error(ARRAY_ERROR_HEAD);
      error += *array;
      error += ARRAY_ERROR_TAIL;
      info.error = std::move(error);
      return;
    }
    out_.opt = optimization::describe(data_, layout_, td_, words_.sizes);
    // The describing call may give nothing, and the names are then dropped with the table.
    if (out_.opt) out_.opt->names = std::move(name_table);
  }

  // n names from a generated name function, as datarecon::names gives them, the function run
  // protected: one that fails counts as absent.
  std::vector<std::string> recon_names(std::int64_t n, NamesFn fn) {
    const std::size_t count = count_of(n);
    if (fn == nullptr) return std::vector<std::string>(count);
    // At least one slot is reserved so that the generated function gets a real array even when the
    // count is 0.
    std::vector<const char*> names(std::max<std::size_t>(count, 1), nullptr);
    if (!protected_names(fn, names.data())) return std::vector<std::string>(count);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(support::utf8_lossy(names[i]));
    return out;
  }

  // Describes the reconciled variables and the matrices by walking the extra area past the inputs
  // and outputs. Each start is the sum of the parts before it, so these sums must follow the field
  // order of Extra.
  void reconciliation(const std::string& version) {
    qsm::ReconInfo& recon = out_.recon.emplace();
    const Extra& e = extra_;
    recon.vars = datarecon::describe(recon_names(m_->numberOfDataReconciliationVariables,
                                                 cb_ != nullptr ? cb_->reconNames : nullptr),
                                     extra_word(e.m + e.p), m_);
    // The setc entries have an address but no name: no name function is asked for them, unlike the
    // two lists beside them.
    for (std::uint32_t i = 0; i < e.c; ++i) {
      qsm::ReconVar v;
      v.address = extra_word(e.m + e.p + e.r + i);
      recon.setc.push_back(std::move(v));
    }
    recon.setb = datarecon::describe(
        recon_names(m_->numberOfSetbVariables, cb_ != nullptr ? cb_->setbNames : nullptr),
        extra_word(e.m + e.p + e.r + e.c), m_);
    recon.compiler_version = version;
    const auto& shape = words_.sizes.recon_shape;
    const std::uint32_t base = e.m + e.p + e.r + e.c + e.b;
    // The matrix is left out only if both dimensions are 0. The dimensions are handed over in
    // swapped order, so a 2 by 3 shape is stored as 3, 2; its 6 words then put the second matrix
    // at base + 6.
    if (shape[0][0] != 0 || shape[0][1] != 0) {
      recon.f = qsm::ReconMatrix{shape[0][1], shape[0][0], extra_word(base)};
    }
    if (shape[1][0] != 0 || shape[1][1] != 0) {
      recon.h = qsm::ReconMatrix{shape[1][1], shape[1][0], extra_word(base + e.f)};
    }
    recon.boundary_conditions = u32(count_of(m_->numberOfRelatedBoundaryConditions));
  }

  // Gathers the profiled variables, functions, equations and blocks. The equation information is
  // loaded first because the steps after it read what it fills.
  void profile() {
    qsm::ProfileInfo& info = out_.profile.emplace();
    info.flag = static_cast<std::uint8_t>(measure_time_flag & 0xFF);
    equation_info::load(m_);
    for (auto& v : equation_info::prof_info(m_)) {
      info.vars.push_back({std::move(v.name), std::move(v.comment),
                           static_cast<std::uint32_t>(v.id), 0});
    }
    // Held to the end of the function, since the shared table is read in place through a reference
    // and not copied first.
    const std::lock_guard guard(equation_info::TABLE.lock);
    const equation_info::Table& table = equation_info::TABLE;
    for (const std::string& name : table.secondList) info.fns.push_back({name, {}, {}});
    const std::int32_t blocks = std::max(table.profileBlockCount, 0);
    // Marks each block as having no equation yet. Zero could not serve here, because it is a real
    // equation index.
    info.block_equations.assign(static_cast<std::size_t>(blocks), -1);
    if (table.entries) {
      for (std::size_t i = 0; i < table.entries->size(); ++i) {
        const equation_info::Entry& entry = (*table.entries)[i];
        info.eqs.push_back({entry.var_texts, u32(i)});
        const std::int32_t b = entry.profileBlockIndex;
        // The first equation of a block wins and later ones are ignored; entries with an index
        // outside the blocks are skipped. For 3 blocks and entries with block indices -1, 1, 1 the
        // list becomes -1, 1, -1.
        if (b >= 0 && b < blocks && info.block_equations[static_cast<std::size_t>(b)] == -1) {
          info.block_equations[static_cast<std::size_t>(b)] = static_cast<std::int32_t>(i);
        }
      }
    }
    // Blocks that no equation claimed fall back to equation 0, so the example above ends as 0, 1,
    // 0.
    for (std::int32_t& first : info.block_equations) first = std::max(first, 0);
  }

  qsm::SimMeta& out_;
  SIM_DATA* data_;
  THREAD_DATA* td_;
  const MODEL_DATA* m_;
  const SIM_STATE* s_;
  const CALLBACKS* cb_;
  const qsm::Layout& layout_;
  const data::AssemblyWords& words_;
  Extra extra_;
  std::uint32_t c16_ = 0;
};

}  // namespace

// Builds a Stage for this one call and runs it. The results are left in out, and the name table is
// used up if the optimization step runs.
void second_stage(qsm::SimMeta& out, SIM_DATA* data, THREAD_DATA* td, const qsm::Layout& layout,
                  const data::AssemblyWords& words, std::vector<std::string> name_table,
                  const std::string& version) {
  Stage(out, data, td, layout, words).run(std::move(name_table), version);
}

}  // namespace quarbel_simulation_runtime::meta::detail
