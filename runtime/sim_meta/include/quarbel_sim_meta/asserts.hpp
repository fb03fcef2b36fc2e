// Assertions, error stages and termination.
//
// A model that fails an assertion, raises a runtime error, fails an algebraic system or calls
// terminate() stops inside a protected call of the engine, which answers ASSERTION_FAILED. This
// module is what the driver does around that:
//  - the error-stage pair in model memory (stage word, then hit word 4 bytes after it, at
//    SimEngine::error_stage_addr; address 0 means the model has none), which tells the model's
//    error handling in which phase it runs: 1 integrator callbacks, 3 a co-simulation step
//    attempt, 4 event handling, 5 an FMI call of the host. The engine sets the hit word to 1
//    when a model call fails while the stage is 1, 2 or 3;
//  - holding assertions while an event is searched and throwing them only when no event is
//    found;
//  - turning a caught model error into the driver's error and logging the assertion behind it;
//  - the nonlinear-solver failure word, the terminate and steady-state checks and their
//    reports, and the reporter hooks through which the FMU layer receives held assertions and
//    terminate reports.
//
// The hold state, the quiet flag, the runtime-error flag, the past-step flag and the
// initialization notice are per instance (thread_state.hpp); the hold hook and the three
// reporters are process-wide, installed during set-up.
//
// Reads of the stage pair never fail an operation (an unreadable word counts as 0); reads of
// the terminate word, terminate record, time and state values do, with the engine's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/thread_state.hpp"

namespace quarbel_sim_meta::driver {

// ---------------------------------------------------------------------------------------------
// Error stages

// The stage and hit words of the error-stage pair.
struct StagePair {
  std::int32_t stage = 0;
  std::int32_t hit = 0;
  bool operator==(const StagePair&) const = default;
};

// Opens a phase: reads the pair, writes the new stage and a hit word of 0, returns the previous
// pair. Address 0: nothing happens, (0, 0). Write errors are ignored.
StagePair set_error_stage(SimEngine& engine, std::uint32_t address, std::int32_t stage);

// Closes a phase: reads the hit word, writes the previous pair back, and answers whether the
// hit word read was nonzero (false for address 0 or an unreadable word).
bool took_error_stage(SimEngine& engine, std::uint32_t address, StagePair previous);

// The same through a page map fetched for the call (null: there is none), the words in place
// where they are direct.
StagePair set_error_stage(SimEngine& engine, const PageMap* map, std::uint32_t address,
                          std::int32_t stage);
bool took_error_stage(SimEngine& engine, const PageMap* map, std::uint32_t address,
                      StagePair previous);

// set_error_stage(error_stage_addr, 5) and took_error_stage around an FMI call.
StagePair open_fmi_call_region(SimEngine& engine);
bool close_fmi_call_region(SimEngine& engine, StagePair previous);

// Write 1, respectively 0, into the hit word (address + 4); nothing for address 0.
void mark_stage_hit(SimEngine& engine, std::uint32_t address);
void clear_stage_hit(SimEngine& engine, std::uint32_t address);
// Whether the hit word is nonzero (false for address 0 or an unreadable word).
bool stage_hit(SimEngine& engine, std::uint32_t address);

// ---------------------------------------------------------------------------------------------
// Model errors

// The text is exactly ASSERTION_FAILED, or a runtime error is pending.
bool is_model_throw(std::string_view text);

// Used by the integrator callbacks: takes the engine's pending assertion; answers false when
// the text is not ASSERTION_FAILED, no runtime error is pending and no assertion was pending.
// Otherwise clears the runtime-error and past-step flags, logs the pending assertion (when `log`
// and there is one) with log_assert_block at `time`, and answers true.
bool caught_model_throw(SimEngine& engine, std::string_view text, bool log, double time);

// Called by the FMU layer when a model-exchange or co-simulation call fails: clears the
// past-step flag and takes the runtime-error flag. Without a runtime error: takes the engine's
// pending assertion; without one the text is returned unchanged (after the initialization
// notice when it is ASSERTION_FAILED and `at_init`); with one the assertion is logged (at
// initialization with `time_at_init`, followed by the notice; otherwise only when `log`, with
// `time`) and the result is ASSERTION_FAILED. With a runtime error: the notice at
// initialization, and ASSERTION_FAILED.
std::string enrich_trap_impl(SimEngine& engine, std::string text, bool at_init, bool log,
                             double time_at_init, double time);

// enrich_trap_impl without logging: ASSERTION_FAILED when a runtime error was pending or the
// engine had a pending assertion, else the text unchanged.
std::string enrich_trap(SimEngine& engine, std::string text, double time);

// The info message "simulation terminated by an assertion at initialization" on LOG_ASSERT, at
// most once until stores().init_notice_logged is cleared (when the next initialization starts).
void log_init_notice();

// ---------------------------------------------------------------------------------------------
// Assertion texts

// The AssertInfo of a raw record: its three runtime strings read (memory.hpp) and its numbers
// copied; a read error is returned.
quarbel::Result<AssertInfo> assert_info(SimEngine& engine, const RawAssert& raw);
quarbel::Result<AssertInfo> assert_info(SimEngine& engine, const RawWarning& raw);

// The message itself when the condition is empty; else
// "The following assertion has been violated [during initialization ]at time <t>\n(<condition>)
// --> \"<message>\"" with t in fixed notation with six decimals.
std::string assert_text(const AssertInfo& info, std::string_view condition, bool during_init,
                        double time);

// "[file:startLine:startColumn-endLine:endColumn:readonly|writable]\n" + assert_text when the
// file name is not empty, else assert_text.
std::string assert_block(const AssertInfo& info, std::string_view condition, bool during_init,
                         double time);

// Logs assert_block on LOG_ASSERT, naming the equation index as used index when it is above 0:
// an error when the condition is empty or the file name is known, else a warning (shown when
// LOG_ASSERT is active or every warning is shown).
void log_assert_block(const AssertInfo& info, std::string_view condition, bool during_init,
                      double time);

// "file:startLine: " + assert_text when the file name is not empty and the start line not 0,
// else assert_text.
std::string assert_logger_text(const AssertInfo& info, std::string_view condition,
                               bool during_init, double time);

// "file:line: message" when the file is not empty and the line not 0, else the message.
std::string ext_assert_message(std::string_view file, std::int32_t line,
                               std::string_view message);

// ---------------------------------------------------------------------------------------------
// Held assertions

// Called with the new hold value whenever it changes (1 when a hold window opens, 0 when it
// closes, 2 and then the restored value around a root-function evaluation). Process-wide;
// nothing in the system installs one.
using AssertHoldHook = void (*)(std::uint8_t value);
extern std::atomic<AssertHoldHook> ASSERT_HOLD_HOOK;

// Sets the calling thread's hold value and calls the hook with it.
void set_assert_hold(std::uint8_t value);
// Opens the hold window: set_assert_hold(1).
void open_assert_window();
// The hold value: 0, 1 or 2 (any other stored value reads as 0).
std::uint8_t assert_hold();
bool assert_quiet();
void set_assert_quiet(bool quiet);

// Whether an assertion is held instead of thrown: false when nothing is held; with hold 1 the
// assertion is noted (stores().noted_while_held) and the answer is true; with 2 true without a note.
bool note_no_throw_assert();

// Keeps the text of an assertion held inside a model call as the reason of the hold window;
// the first text wins, later ones are dropped.
void note_held_assert(std::string text);

// Takes the engine's queued records and, when there is one, reads the time at base (with no
// complete record the answer is false, nothing read). For each record it builds the
// AssertInfo and its assert_block at that time. An error-level record (kind 1) is logged as info
// on LOG_ASSERT when `log_held` and the stream is active, its assert_logger_text goes to
// note_held_assert, it becomes the pending assertion unless one is pending, and the result is
// true. A warning is logged as info on LOG_ASSERT (only when active) when the level is not 2 and
// its condition is not empty, otherwise as a warning on LOG_ASSERT. A read error ends the
// operation with that error. An incomplete trailing record is ignored.
quarbel::Result<bool> drain_asserts(SimEngine& engine, std::uint32_t base, std::int32_t level,
                                    bool log_held);

// call_step(3) (functionCheckAsserts), then drain_asserts(level, log_held = true).
quarbel::Result<bool> check_asserts(SimEngine& engine, std::uint32_t base, std::int32_t level);

// Closes the hold window (hold 0), drains the queue at level 1 (its error is returned), takes
// the pending assertion and clears the event and noted flags; true when an assertion was
// pending, the drain held one, or one had been noted.
quarbel::Result<bool> take_suppressed_assert(SimEngine& engine, std::uint32_t base,
                                             bool log_held);

// The end of an event search: take_suppressed_assert; false when nothing was held. Otherwise the
// reason is taken; without an event the discrete snapshot is taken again and, when it equals
// `snapshot`, "No event found, but assert was triggered. Throwing now!" is logged as an error on
// LOG_ASSERT, the reason goes to report_held_assert and the result is ASSERTION_FAILED. With an
// event or a changed snapshot, "Found event, previous asserts are ignored." is logged as info on
// LOG_ASSERT, the reason dropped, and the answer is true.
quarbel::Result<bool> settle_event_asserts(SimEngine& engine, std::uint32_t base,
                                           const Layout& layout,
                                           const std::vector<std::byte>& snapshot,
                                           bool event_found, bool log_held);

// Hands the text to HELD_ASSERT_REPORTER when one is installed.
void report_held_assert(std::string_view reason);

// ---------------------------------------------------------------------------------------------
// Reporters (process-wide, installed by the FMU layer; the last setter call wins)

using TextReporter = void (*)(std::string_view text);
using TerminateReporter = void (*)(const TerminateRecord& record);

// Stored for errors raised outside the model; no driver path calls it.
extern std::atomic<TextReporter> EXT_ERROR_REPORTER;
// Receives terminate reports instead of the driver's own log lines.
extern std::atomic<TerminateReporter> TERMINATE_REPORTER;
// Receives the text of a held assertion that is thrown.
extern std::atomic<TextReporter> HELD_ASSERT_REPORTER;

void set_ext_error_reporter(TextReporter reporter);
void set_terminate_reporter(TerminateReporter reporter);
void set_held_assert_reporter(TextReporter reporter);

// ---------------------------------------------------------------------------------------------
// Nonlinear-solver failures (the failure word holds the failed system's index + 1)

// When the word at base + word_offset reads k + 1 (nonzero), logs as debug on LOG_ASSERT
// "Solving non-linear system <k> failed at time=<t>.\nFor more information please use -lv
// LOG_NLS." with t as %.15g (0 when the time cannot be read). An unreadable word logs nothing.
void report_nls_failure_at(SimEngine& engine, std::uint32_t base, std::uint32_t word_offset);

// A nonzero word: the report and ASSERTION_FAILED (the word stays set); a read error is returned.
quarbel::Status check_nls(SimEngine& engine, std::uint32_t base, std::uint32_t word_offset);

// A nonzero failure word (Layout::failed_nls_off): the report, the word cleared (a write error
// is ignored), true. Otherwise, or when the word cannot be read, false.
bool take_nls_failure(SimEngine& engine, std::uint32_t base, const Layout& layout);

// ---------------------------------------------------------------------------------------------
// Termination

// After every event update and accepted step: a nonzero terminate word gives report_terminate
// (not at initialization) and true. Otherwise, with -steadyState, the largest
// |der(x_i) / nominal(x_i)| over the states (a NaN ratio does not raise it) below the tolerance
// (-steadyStateTol, else 0.001; a NaN tolerance counts as reached) logs the steady-state report
// on LOG_STDOUT and gives true; a model without states fails with "No states in model. Flag
// -steadyState can only be used if states are present.". Otherwise false. Read errors are
// returned.
quarbel::Result<bool> terminated(SimEngine& engine, std::uint32_t base, const Layout& layout);

// Reports the terminate() call once after initialization (stores().terminate_reported is tested and set
// first). The record comes from the engine's terminate_info, else from model memory at base +
// record_offset (message handle, file handle, four positions, read-only flag). With a
// TERMINATE_REPORTER it receives the record and nothing is logged. Otherwise the line
// "[file:sl:sc-el:ec:readonly|writable]\n" goes straight to the log sink on LOG_STDOUT as info
// whatever the active streams (only when the file name is not empty), then
// "Simulation call terminate() at [initialization (time <t>)|time <t>]\nMessage : <message>" is
// logged as info on LOG_STDOUT, t in fixed notation with six decimals. Read errors are returned.
quarbel::Status report_terminate(SimEngine& engine, std::uint32_t base,
                                 std::uint32_t record_offset, bool at_init);

}  // namespace quarbel_sim_meta::driver
