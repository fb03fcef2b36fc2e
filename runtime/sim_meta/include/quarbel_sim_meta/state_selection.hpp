// Dynamic state selection.
//
// A state set lets a number of candidate variables compete for fewer state slots. Per set the
// driver keeps a pivot order that records the current choice: the column pivot is a permutation
// of the candidates, whose first `rows` positions hold the dummy candidates and whose remaining
// positions hold the selected states; the row pivot orders the rows of the set's Jacobian. A run
// computes each set's Jacobian through the model ("functionStateSetJacobians", one evaluation
// per candidate column through the seed variables), eliminates it with full pivoting starting
// from the pivot order it holds, and, when the selected candidates change, writes the new
// selection matrix and copies the selected candidates' values into the state slots.
//
// An exchange needs a pivot more than 1.125 times as large as the current diagonal element, so
// a choice is kept until another candidate is clearly better.
//
// Addresses of a StateSetInfo are offsets from the instance's time address `base`, added in
// 32-bit unsigned arithmetic. Errors of the engine and of model memory are returned unchanged.
// Logging goes to LOG_DSS and LOG_DSS_JAC of the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_sim_meta::driver {

// "singular Jacobian for dynamic state selection": the error of a run with report-singular set
// when a set's Jacobian leaves no non-zero pivot.
inline constexpr std::string_view SINGULAR_STATE_SET_JACOBIAN =
    "singular Jacobian for dynamic state selection";

// The pivot order of one state set: `columns` is a permutation of the candidates (positions 0
// to rows - 1 are the dummy candidates, the others the selected states), `rows` one of the
// Jacobian's rows.
struct StateSetPivot {
  std::vector<std::uint64_t> columns;
  std::vector<std::uint64_t> rows;
};

// The pivots of every state set of an instance, in the metadata's order. Owned by the instance
// for its whole life.
class StateSelection {
 public:
  std::vector<StateSetPivot> pivots;

  // The fresh pivots of the metadata's state sets (init_state_pivots).
  static StateSelection create(const SimMeta& meta);

  // Re-selects the states of the first min(pivots, sets) sets; true when the selection of at
  // least one set differs from the one its pivots held before.
  //
  // With report_singular a Jacobian that leaves no non-zero pivot is logged (a warning on
  // LOG_DSS with the candidate names, an error on LOG_STDOUT) and fails with
  // SINGULAR_STATE_SET_JACOBIAN; without it the elimination of that set ends there and the
  // order reached counts. With apply a changed set gets its new selection matrix and state
  // values, and every set keeps the pivot order its elimination reached; without apply only the
  // seeds are written and the pivots are put back.
  //
  // A set without rows is skipped. Any other set whose lists or pivots do not match its counts
  // fails with "state set {k} does not match its candidate, state and row counts" before
  // anything of that set is read or written.
  // Any error ends the run; sets handled before it keep what the run did to them, and seeds may
  // be left non-zero after an engine error. A set that fails before its new selection is
  // written keeps the pivots it had before the run, so that they still describe the selection
  // last written into model memory.
  quarbel::Result<bool> run(SimEngine& engine, std::uint32_t base,
                            std::span<const StateSetInfo> sets, bool report_singular, bool apply);

  // Whether a reselection would change the states: run with report_singular and without apply.
  quarbel::Result<bool> would_change(SimEngine& engine, std::uint32_t base, const SimMeta& meta);

  // run with report_singular and apply.
  quarbel::Result<bool> reselect(SimEngine& engine, std::uint32_t base, const SimMeta& meta);
};

// Fresh pivots: per set the column pivot candidates - 1, ..., 0 (the first candidates - rows
// candidates are the states) and the row pivot 0, ..., rows - 1.
StateSelection init_state_pivots(std::span<const StateSetInfo> sets);

// Logs a set's Jacobian (rows x candidates, column-major; entries missing from the span are left
// out): "jacobian {rows}x{candidates} [id: {set_number}]", then per row a line of its entries,
// each as %.5e followed by a blank. As a warning it ends with the candidate names, one per line,
// and is written when the stream is active or every warning is shown; as an info when the
// stream is active. Other message types are not written.
void log_state_set_jacobian(quarbel_solvers::MessageType type, int stream, const StateSetInfo& set,
                            std::span<const double> jacobian, std::uint32_t set_number);

// Logs on LOG_DSS how many states the set selects from how many candidates, the candidates and
// the currently selected ones (read from the selection words). A failing read is returned; a
// set whose selection words do not cover states x candidates fails with "state set does not
// match its candidate, state and row counts" before anything is read.
quarbel::Status print_state_selection_info(SimEngine& engine, std::uint32_t base,
                                           const StateSetInfo& set);

}  // namespace quarbel_sim_meta::driver
