// The driver's event machinery for one instance: the event update at a time point, the discrete
// fixed-point iteration, the sample() time events, the relation and zero-crossing copies in
// model memory, the evaluations around an event and the event logs.
//
// Every operation takes the engine and the instance's time address `base` (Layout offsets are
// added to it) and reaches model memory only through the access functions of memory.hpp. Errors
// are the engine's texts, passed on unchanged unless said otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/thread_state.hpp"

namespace quarbel_sim_meta::driver {

// Stage codes of evaluateDAEResiduals.
inline constexpr std::int32_t EVAL_DYNAMIC = 1;
inline constexpr std::int32_t EVAL_ALGEBRAIC = 2;
inline constexpr std::int32_t EVAL_ZEROCROSS = 4;
inline constexpr std::int32_t EVAL_DISCRETE = 8;

// Raised by every event update, time-event firing, sample firing, clock event and discrete
// iteration. Process-wide: an increment by another instance only costs an extra
// functionNextTimeEvent call in Samples::refresh, never a different result.
extern std::atomic<std::uint32_t> DISCRETE_EPOCH;

// Work run after every successful model evaluation of the discrete iteration (the FMU layer's
// explicit DAE solve).
class AfterUpdate {
 public:
  virtual ~AfterUpdate() = default;
  virtual quarbel::Status run(SimEngine& engine) = 0;
};

// The sample() time events of one instance.
struct Samples {
  std::vector<double> next;      // next firing time of each sample
  std::vector<double> start;
  std::vector<double> interval;
  bool refreshed = false;        // next_model_event was computed by refresh
  std::uint32_t refresh_epoch = 0;
  // The next time event announced by functionNextTimeEvent; +infinity for none.
  double next_model_event = std::numeric_limits<double>::infinity();
  // Announcements at or beyond it are ignored.
  double horizon = std::numeric_limits<double>::infinity();
  std::uint32_t flags_address = 0;  // absolute address of the sample-active flags

  // The table of the Layout's sample definitions at start time t0: a sample that started at or
  // before t0 next fires at the first multiple of its interval from its start not before t0.
  static quarbel::Result<Samples> load(SimEngine& engine, std::uint32_t base,
                                       const Layout& layout, double t0);
  // Fires every sample due at t (t + 1e-14 >= its next time): active flags 1 while the model's
  // discrete equations run, then 0, and the next times advanced by whole intervals.
  quarbel::Status fire(SimEngine& engine, std::uint32_t base, const Layout& layout, double t);
  // Asks the model for its next time event (functionNextTimeEvent, with the model time at t and
  // put back afterwards) when the answer may have changed since the last refresh.
  quarbel::Status refresh(SimEngine& engine, std::uint32_t base, double t);
  // The earliest of the next model event and the next times; a NaN never wins over a number.
  double next_time() const;
};

// The outcome of an event update. `next` means nothing when has_next is false.
struct EventResult {
  bool has_next = false;
  double next = 0.0;
  bool states_changed = false;
  bool terminate = false;
};

// The full event update at time t (error stage 4 while it runs, restored afterwards; on error
// stores().throw_past_step is set).
quarbel::Result<EventResult> event_update_dae(SimEngine& engine, std::uint32_t base,
                                              const Layout& layout, Samples* samples, double t,
                                              AfterUpdate* after);
quarbel::Result<EventResult> event_update(SimEngine& engine, std::uint32_t base,
                                          const Layout& layout, Samples* samples, double t);

// A time event: relations refreshed, samples fired, discrete iteration, relations stored.
quarbel::Status fire_time_event(SimEngine& engine, Samples& samples, std::uint32_t base,
                                const Layout& layout, AfterUpdate* after, double t);

// The discrete fixed-point iteration: the model's discrete part is evaluated until the discrete
// snapshot stops changing, at most -mei + 1 times (21 without the flag); beyond that it fails
// with ASSERTION_FAILED after a debug message on LOG_ASSERT. `seed` copies the live values into
// the pre() store before the first evaluation as well.
quarbel::Status iterate_discrete_from(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                      bool seed, AfterUpdate* after);

// The discrete update outside an event (used by the step retry).
quarbel::Status update_discrete_system(SimEngine& engine, std::uint32_t base,
                                       const Layout& layout);

// Relation copies (nothing to copy without relations).
quarbel::Status refresh_relations(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status update_relations_pre(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status store_relations(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status discard_relations_outside(SimEngine& engine, std::uint32_t base,
                                          const Layout& layout);
quarbel::Status update_relations_settled(SimEngine& engine, std::uint32_t base,
                                         const Layout& layout);
quarbel::Status zero_crossings_marked(SimEngine& engine, std::uint32_t base,
                                      const Layout& layout);

// Zero crossings.
quarbel::Status save_zc_pre(SimEngine& engine, std::uint32_t base, const Layout& layout);
// The indices whose sign class (positive, negative, neither: zero or NaN) changed between the
// pre values and freshly evaluated current values, in increasing order.
quarbel::Result<std::vector<std::uint32_t>> save_zero_crossings(SimEngine& engine,
                                                                std::uint32_t base,
                                                                const Layout& layout,
                                                                bool marked);
quarbel::Status save_zero_crossings_after_event(SimEngine& engine, std::uint32_t base,
                                                const Layout& layout, bool marked);
quarbel::Status read_zero_crossings(SimEngine& engine, std::uint32_t base,
                                    std::uint32_t array_offset, std::uint32_t word_offset,
                                    std::span<double> output);
quarbel::Status read_zero_crossings_marked(SimEngine& engine, std::uint32_t base,
                                           const Layout& layout, std::span<double> output);
quarbel::Status update_zero_crossings(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                      std::span<double> output, double t, bool keep_warnings,
                                      bool marked);
// The indices, over the shorter length, where exactly one of previous < 0 and current < 0
// holds.
std::vector<std::uint32_t> zc_crossed_idx(std::span<const double> previous,
                                          std::span<const double> current);

// Evaluations around events.
// DAE mode evaluateDAEResiduals(2), else call_continuous; then, with has_spatial, a pending
// spatialDistribution mark fails with ASSERTION_FAILED.
quarbel::Status eval_continuous(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status eval_pre(SimEngine& engine, std::uint32_t base, const Layout& layout, double t);
quarbel::Status eval_event_left(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                std::uint32_t states_address, std::span<const double> states,
                                double t, bool store_operators);
quarbel::Status eval_zc_equations(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status store_operators(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status store_operators_at(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                   double t);
quarbel::Status commit_spatial(SimEngine& engine, std::uint32_t base);
quarbel::Status seed_pre_from_live(SimEngine& engine, std::uint32_t base, const Layout& layout);
quarbel::Status save_old_real(SimEngine& engine, std::uint32_t base, const Layout& layout);

// The zero-crossing hysteresis: max(tol, 1e-12) * 1e-4 for tol > 0, else 1e-10, logged on
// LOG_EVENTS_V and written to the Layout's tolerance word.
quarbel::Status set_zc_tolerance(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                 double tolerance);

// Event logs. The time-event and state-event blocks are left open for the caller.
void log_time_event(SimEngine& engine, const Samples& samples,
                    std::span<const std::uint32_t> indices, double t);
void log_state_event(std::span<const std::uint32_t> crossed,
                     std::span<const std::string> names, double t);
// The relations and zero crossings with their pre values on the stream (when it is active);
// only a failing read of the time is returned.
quarbel::Status log_event_status(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                 int stream);

namespace event_dump_store {
// Replaces the thread's dump.
void set(EventDump dump);
}  // namespace event_dump_store

// EventDump::create, then event_dump_store::set.
void install_event_dump(const SimMeta& meta);

// The discrete snapshot of an instance: the bytes of the current relations (4 per relation, at
// base + relation_off), followed, for each discrete range of the thread's EventDump in order,
// by the range's bytes (at base + the range's offset). An empty dump gives the relations alone.
// A read error of the engine is returned unchanged.
quarbel::Result<std::vector<std::byte>> discrete_snapshot(SimEngine& engine, std::uint32_t base,
                                                          const Layout& layout);

}  // namespace quarbel_sim_meta::driver
