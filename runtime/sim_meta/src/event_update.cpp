// The event update, the discrete iteration, samples, relation and zero-crossing copies, the
// evaluations around events and the event logs.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta {

namespace {
// Joins a range to the last one when it starts exactly where that ends: offsets 100 and 104 of
// length 4 become {100, 8}, while 112 then opens a new range. Since no earlier range is looked at,
// neighbours merge only if they arrive in ascending order.
void add_range(std::vector<driver::DiscreteRange>& ranges, std::uint32_t offset,
               std::uint32_t length) {
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
    ranges.back().length += length;
    return;
  }
  ranges.push_back({offset, length});
}
}  // namespace

// Gathers name, value offset and pre-value offset of each variable marked discrete, as the change
// log needs them. The offsets are relative to the model base, so the dump does not depend on where
// an instance lies in memory.
driver::EventDump driver::EventDump::create(const SimMeta& meta) {
  const Layout& l = meta.layout;
  const SotiVars& soti = meta.soti;
  EventDump dump;
  dump.relation_names = meta.relation_names;
  dump.zc_names = meta.zc_names;
  // The mark list may be shorter than the variable list; a missing mark means not discrete.
  const auto marked = [](const std::vector<bool>& marks, std::size_t i) {
    return i < marks.size() && marks[i];
  };
  for (std::size_t i = 0; i < soti.reals.size(); ++i) {
    if (!marked(soti.real_discrete, i)) continue;
    // The position counts all reals, not just the discrete ones, because skipped variables occupy
    // memory as well: index 3 lies 24 bytes into the block.
    const auto at = static_cast<std::uint32_t>(8u * i);
    dump.reals.push_back({soti.reals[i], l.real_off + at, l.pre_real_off + at});
  }
  for (std::size_t i = 0; i < soti.ints.size(); ++i) {
    if (!marked(soti.int_discrete, i)) continue;
    const auto at = static_cast<std::uint32_t>(4u * i);
    dump.ints.push_back({soti.ints[i].first, l.int_var_off + at, l.pre_int_off + at});
  }
  for (std::size_t i = 0; i < soti.bools.size(); ++i) {
    if (!marked(soti.bool_discrete, i)) continue;
    const auto at = static_cast<std::uint32_t>(4u * i);
    dump.bools.push_back({soti.bools[i].first, l.bool_var_off + at, l.pre_bool_off + at});
  }
  // Within each list the offsets ascend, which is what add_range needs to join neighbours.
  for (const DumpEntry& e : dump.bools) add_range(dump.ranges, e.value, 4);
  for (const DumpEntry& e : dump.ints) add_range(dump.ranges, e.value, 4);
  for (const DumpEntry& e : dump.reals) add_range(dump.ranges, e.value, 8);
  // All real names are kept, because a reinit is looked up by its position among all reals,
  // discrete or not.
  dump.all_real_names = soti.reals;
  dump.reals_offset = l.real_off;
  return dump;
}

}  // namespace quarbel_sim_meta

namespace quarbel_sim_meta::driver {

namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_EVENTS;
using quarbel_solvers::LOG_EVENTS_V;

// Raised at each point where discrete values may change. Samples::refresh compares it with the
// value at its last query to tell whether the known next model event still holds.
std::atomic<std::uint32_t> DISCRETE_EPOCH{0};

namespace event_dump_store {
void set(EventDump dump) { stores().event_dump = std::move(dump); }
}  // namespace event_dump_store

// Replaces the dump from which the change, reinit and status logs take their names.
void install_event_dump(const SimMeta& meta) { event_dump_store::set(EventDump::create(meta)); }

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::unexpected<quarbel::Error> failed(quarbel::Error e) { return std::unexpected(std::move(e)); }

// Copies length bytes of model memory from one span to another (through a buffer, so that both
// direct and slow spans are handled by the access functions).
quarbel::Status copy_mem(SimEngine& engine, std::uint32_t from, std::uint32_t to,
                         std::size_t length) {
  // An empty block returns before any memory access, so its addresses need not be valid.
  if (length == 0) return {};
  std::vector<std::byte> buffer(length);
  if (quarbel::Status s = mem_read(engine, from, buffer); !s) return s;
  return mem_write(engine, to, buffer);
}

// A relation takes one 4-byte word. The live values are the source for each of the copies: pre and
// stored.
quarbel::Status copy_relations(SimEngine& engine, std::uint32_t base, const Layout& l,
                               std::uint32_t to_off) {
  return copy_mem(engine, base + l.relation_off, base + to_off, 4u * std::size_t{l.relation_count});
}

// The parameters follow the variables, so the distance between the two offsets is the size of the
// variable block. Dividing and multiplying by 4 cuts it to whole words, 22 bytes becoming 20.
std::size_t int_bytes(const Layout& l) { return (l.int_param_off - l.int_var_off) / 4u * 4u; }
std::size_t bool_bytes(const Layout& l) { return (l.bool_param_off - l.bool_var_off) / 4u * 4u; }

// The model's discrete part: evaluateDAEResiduals(8) in DAE mode, else functionDAE.
quarbel::Status eval_discrete(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (l.options.dae_mode) return engine.call2("evaluateDAEResiduals", base, EVAL_DISCRETE);
  return engine.call1("functionDAE", base);
}

// A true answer from spatial_history(1) counts as a failed assertion; models without spatial
// operators are not asked.
quarbel::Status check_spatial(SimEngine& engine, const Layout& l) {
  if (l.options.has_spatial && engine.spatial_history(1)) {
    return quarbel::fail(std::string(ASSERTION_FAILED));
  }
  return {};
}

// The event-iteration limit message (the en dash before "mei" is the flag's own spelling).
std::string too_many_iterations(std::int32_t limit) {
  return fmt::format(
      "Simulation terminated due to too many, i.e. {}, event iterations.\n"
      "                     This could either indicate an inconsistent system or an undersized "
      "limit of                      event iterations.\n"
      "The limit of event iterations can be specified using the                      runtime "
      "flag '\u2013mei=<value>'.",
      limit);
}

// Sets the error stage to 4 for an event phase and gives it back (also on error, marking the
// failure for the step driver) when it ends.
class EventPhase {
 public:
  // The old stage comes back in finish, not in a destructor, so every path must send its status
  // through finish. Phases may nest: a time event within an event update saves the outer phase's 4
  // and gives back that.
  explicit EventPhase(SimEngine& engine)
      : engine_(engine), address_(engine.error_stage_addr()),
        previous_(set_error_stage(engine, address_, 4)) {}
  // Hands the status through unchanged. The stage is restored first, whatever the outcome.
  quarbel::Status finish(quarbel::Status status) {
    (void)took_error_stage(engine_, address_, previous_);
    if (!status) stores().throw_past_step = true;
    return status;
  }

 private:
  SimEngine& engine_;
  std::uint32_t address_;
  StagePair previous_;
  rtclock::EventTimer timer_;
};

// Time, discrete-evaluation word 1, nonlinear-solver failure word 0.
quarbel::Status enter_event(SimEngine& engine, std::uint32_t base, const Layout& l, double t) {
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (quarbel::Status s = write_i32(engine, base + l.discrete_eval_off, 1); !s) return s;
  return write_i32(engine, base + l.failed_nls_off, 0);
}

// The order matters. Relations are brought to time t before the samples fire, and fire evaluates
// the model once with the due sample flags on. The iteration then starts with seed true, so the
// sampled results become the pre-values of its first pass, which runs with the flags off again.
// Relations are stored only after the iteration has settled.
quarbel::Status time_event_body(SimEngine& engine, Samples& samples, std::uint32_t base,
                                const Layout& l, AfterUpdate* after, double t) {
  if (quarbel::Status s = enter_event(engine, base, l, t); !s) return s;
  if (quarbel::Status s = refresh_relations(engine, base, l); !s) return s;
  if (quarbel::Status s = samples.fire(engine, base, l, t); !s) return s;
  if (quarbel::Status s = iterate_discrete_from(engine, base, l, true, after); !s) return s;
  if (quarbel::Status s = store_relations(engine, base, l); !s) return s;
  return check_nls(engine, base, l.failed_nls_off);
}

quarbel::Result<std::vector<double>> read_f64s(SimEngine& engine, std::uint32_t address,
                                               std::size_t count) {
  std::vector<double> values(count);
  if (quarbel::Status s = mem_read(engine, address, std::as_writable_bytes(std::span(values)));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return values;
}

// Carries out one event at time t, either as a time event or as a state event, then brings
// derivatives, old values and the next event time up to date. An error leaves at once and without
// rollback; the caller's EventPhase marks it.
quarbel::Result<EventResult> event_update_body(SimEngine& engine, std::uint32_t base,
                                               const Layout& l, Samples* samples, double t,
                                               AfterUpdate* after) {
  stores().event_while_held = true;
  // Makes the refresh of the samples further down ask the model again, as its next event time may
  // depend on what this event changes.
  DISCRETE_EPOCH.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t n = l.state_count;
  // The states before the event, compared at the end to detect a reinit.
  auto saved = read_f64s(engine, base + l.real_off, n);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (quarbel::Status s = enter_event(engine, base, l, t); !s) return failed(s.error());
  bool time_event = false;
  // The tolerance absorbs rounding and is the same as in Samples::fire, so a sample that leads
  // into this branch is also found due there. With t = 0.3 and a next instant of
  // 0.30000000000000004 the event fires.
  if (samples != nullptr && samples->next_time() <= t + 1e-14) {
    if (quarbel::Status s = fire_time_event(engine, *samples, base, l, after, t); !s) {
      return failed(s.error());
    }
    time_event = true;
  } else {
    // State event: just the reals are copied to their pre-values. Integers and Booleans keep
    // theirs, and seed false below leaves them so for the first pass, which can thus see a change
    // against the values before the event.
    if (quarbel::Status s =
            copy_mem(engine, base + l.real_off, base + l.pre_real_off, l.real_block_bytes());
        !s) {
      return failed(s.error());
    }
    if (quarbel::Status s = refresh_relations(engine, base, l); !s) return failed(s.error());
    if (quarbel::Status s = iterate_discrete_from(engine, base, l, false, after); !s) {
      return failed(s.error());
    }
    if (quarbel::Status s = store_relations(engine, base, l); !s) return failed(s.error());
    if (quarbel::Status s = check_nls(engine, base, l.failed_nls_off); !s) {
      return failed(s.error());
    }
  }
  EventResult result;
  auto now = read_f64s(engine, base + l.real_off, n);
  if (!now) return std::unexpected(std::move(now.error()));
  for (std::uint32_t i = 0; i < n; ++i) {
    // Written as a negated equality so that a NaN state counts as changed.
    if (!((*now)[i] == (*saved)[i])) {
      result.states_changed = true;
      break;
    }
  }
  // Derivatives computed from the old states no longer fit after a reinit, so outside a time event
  // the dynamic part runs once more.
  if (result.states_changed && !time_event) {
    const quarbel::Status s = l.options.dae_mode
                                  ? engine.call2("evaluateDAEResiduals", base, EVAL_DYNAMIC)
                                  : engine.call_step(0, base);
    if (!s) return failed(s.error());
  }
  engine.clean_nls_history(t);
  if (quarbel::Status s = save_old_real(engine, base, l); !s) return failed(s.error());
  if (samples != nullptr) {
    // Has to follow all discrete changes, because the model computes its next event time from the
    // current values.
    if (quarbel::Status s = samples->refresh(engine, base, t); !s) return failed(s.error());
    result.next = samples->next_time();
    // An infinite time means that no further time event is known.
    result.has_next = std::isfinite(result.next);
  }
  quarbel::Result<bool> term = terminated(engine, base, l);
  if (!term) return std::unexpected(std::move(term.error()));
  result.terminate = *term;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event update

quarbel::Result<EventResult> event_update_dae(SimEngine& engine, std::uint32_t base,
                                              const Layout& layout, Samples* samples, double t,
                                              AfterUpdate* after) {
  // Opened before the body, so that all evaluations of the update run in the event stage.
  EventPhase phase(engine);
  quarbel::Result<EventResult> result =
      event_update_body(engine, base, layout, samples, t, after);
  // finish takes a status, so a failed result is reduced to its error here and a good one is kept
  // aside to be returned.
  if (quarbel::Status s = phase.finish(result ? quarbel::Status{} : failed(result.error())); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return result;
}

// Passing null for the hook means that nothing runs between a discrete evaluation and its
// convergence test.
quarbel::Result<EventResult> event_update(SimEngine& engine, std::uint32_t base,
                                          const Layout& layout, Samples* samples, double t) {
  return event_update_dae(engine, base, layout, samples, t, nullptr);
}

// Opens a phase of its own and can therefore be called alone as well as from within an event
// update.
quarbel::Status fire_time_event(SimEngine& engine, Samples& samples, std::uint32_t base,
                                const Layout& layout, AfterUpdate* after, double t) {
  EventPhase phase(engine);
  return phase.finish(time_event_body(engine, samples, base, layout, after, t));
}

// ---------------------------------------------------------------------------------------------
// Discrete iteration

namespace {

// Each list runs parallel to the dump's list of the same kind, so equal indices denote the same
// variable.
struct OldValues {
  std::vector<double> reals;
  std::vector<std::int32_t> ints;
  std::vector<std::int32_t> bools;
};

// The current values of the dump's entries at their pre-value (`pre`) or value addresses; an
// entry that cannot be read keeps NaN or 0.
OldValues dump_values(SimEngine& engine, std::uint32_t base, const EventDump& dump, bool pre) {
  OldValues v;
  for (const DumpEntry& e : dump.reals) {
    quarbel::Result<double> x = read_f64(engine, base + (pre ? e.pre : e.value));
    v.reals.push_back(x ? *x : std::numeric_limits<double>::quiet_NaN());
  }
  for (const DumpEntry& e : dump.ints) {
    quarbel::Result<std::int32_t> x = read_i32(engine, base + (pre ? e.pre : e.value));
    v.ints.push_back(x ? *x : 0);
  }
  for (const DumpEntry& e : dump.bools) {
    quarbel::Result<std::int32_t> x = read_i32(engine, base + (pre ? e.pre : e.value));
    v.bools.push_back(x ? *x : 0);
  }
  return v;
}

// Compares the values taken before an evaluation with the live ones and logs a line for each
// difference. It reads the time before it opens the log block, so an error return leaves no block
// open.
quarbel::Status log_discrete_changes(SimEngine& engine, std::uint32_t base,
                                     const OldValues& old) {
  quarbel::Result<double> t = read_f64(engine, base);
  if (!t) return failed(t.error());
  const EventDump& dump = stores().event_dump;
  qbxlog::info(LOG_EVENTS_V, true,
               fmt::format("check for discrete changes at time={}", format_g(*t, 12)));
  const OldValues now = dump_values(engine, base, dump, false);
  for (std::size_t i = 0; i < dump.reals.size() && i < old.reals.size(); ++i) {
    // NaN differs from itself, so a real that is NaN or could not be read is listed as changed.
    if (old.reals[i] == now.reals[i]) continue;
    qbxlog::info(LOG_EVENTS_V, false,
                 fmt::format("discrete var changed: {} from {} to {}", dump.reals[i].name,
                             format_g(old.reals[i], 6), format_g(now.reals[i], 6)));
  }
  for (std::size_t i = 0; i < dump.ints.size() && i < old.ints.size(); ++i) {
    if (old.ints[i] == now.ints[i]) continue;
    qbxlog::info(LOG_EVENTS_V, false,
                 fmt::format("discrete var changed: {} from {} to {}", dump.ints[i].name,
                             old.ints[i], now.ints[i]));
  }
  // Any nonzero word prints as true, but the comparison below works on the raw words: 1 and 2
  // count as different.
  const auto text = [](std::int32_t b) { return b != 0 ? "true" : "false"; };
  for (std::size_t i = 0; i < dump.bools.size() && i < old.bools.size(); ++i) {
    if (old.bools[i] == now.bools[i]) continue;
    qbxlog::info(LOG_EVENTS_V, false,
                 fmt::format("discrete var changed: {} from {} to {}", dump.bools[i].name,
                             text(old.bools[i]), text(now.bools[i])));
  }
  qbxlog::close(LOG_EVENTS_V);
  return {};
}

void log_reinits(const std::vector<Reinit>& reinits) {
  if (!qbxlog::active(LOG_EVENTS)) return;
  const EventDump& dump = stores().event_dump;
  for (const Reinit& r : reinits) {
    // Turns a memory offset into a position among the reals: with the block at 64, offset 88 gives
    // (88 - 64) / 8 = 3. A position beyond the known names logs an empty name.
    const std::size_t index =
        r.offset < dump.reals_offset ? 0 : (r.offset - dump.reals_offset) / 8u;
    const std::string_view name =
        index < dump.all_real_names.size() ? std::string_view(dump.all_real_names[index]) : "";
    qbxlog::info(LOG_EVENTS, false, fmt::format("reinit {} = {}", name, format_g(r.value, 6)));
  }
}

}  // namespace

// Repeats the discrete evaluation until a pass leaves the snapshot as it was. Between passes the
// live values become the pre-values, so each pass reacts to the result of the one before. seed
// decides whether that copy also precedes the first pass; after, if given, runs behind each
// evaluation.
quarbel::Status iterate_discrete_from(SimEngine& engine, std::uint32_t base, const Layout& l,
                                      bool seed, AfterUpdate* after) {
  if (rtclock::Clocks* c = rtclock::enabled()) {
    c->start[rtclock::DISCRETE] = rtclock::now();
    ++c->count[rtclock::DISCRETE];
  }
  DISCRETE_EPOCH.fetch_add(1, std::memory_order_seq_cst);
  // Without the flag the limit is 20.
  const std::int32_t limit = quarbel_solvers::simflags::with(
      [](const quarbel_solvers::simflags::SimFlags& f) { return f.mei.value_or(20); });
  // Taken before the first pass, so an event that changes nothing discrete ends after one
  // evaluation.
  quarbel::Result<std::vector<std::byte>> snapshot = discrete_snapshot(engine, base, l);
  if (!snapshot) return failed(snapshot.error());
  for (std::int64_t i = 0;; ++i) {
    // An unseeded first pass keeps the older pre-values, as the change against them is what the
    // event must react to. Copying here would hide it.
    if (i > 0 || seed) {
      if (quarbel::Status s = seed_pre_from_live(engine, base, l); !s) return s;
    }
    // Unlike the variables, the relations are copied in the first pass too, whatever seed says.
    if (quarbel::Status s = update_relations_pre(engine, base, l); !s) return s;
    if (i > 0) {
      if (quarbel::Status s = log_event_status(engine, base, l, LOG_EVENTS_V); !s) return s;
    }
    const bool verbose = qbxlog::active(LOG_EVENTS_V);
    OldValues old;
    // Read from the pre-value addresses before the evaluation. In a seeded pass they equal the
    // live values, so the log shows what this pass alone changed.
    if (verbose) old = dump_values(engine, base, stores().event_dump, true);
    if (quarbel::Status s = eval_discrete(engine, base, l); !s) return s;
    // Placed ahead of the snapshot, so that what the hook changes counts towards convergence.
    if (after != nullptr) {
      if (quarbel::Status s = after->run(engine); !s) return s;
    }
    // Takes the pending reinits in every pass, even with the log off, so that none is carried into
    // the next one.
    log_reinits(engine.take_pending_reinits());
    if (verbose) {
      if (quarbel::Status s = log_discrete_changes(engine, base, old); !s) return s;
    }
    quarbel::Result<std::vector<std::byte>> next = discrete_snapshot(engine, base, l);
    if (!next) return failed(next.error());
    if (*next == *snapshot) return {};
    // With a limit of 20 the first 20 passes may each change something. If the 21st still does, i
    // is 20, 21 <= 20 fails and the iteration is given up.
    if (i + 1 <= limit) {
      snapshot = std::move(next);
      continue;
    }
    // The full text goes to the log, while the caller gets the general assertion error.
    qbxlog::debug(LOG_ASSERT, false, too_many_iterations(limit));
    return quarbel::fail(std::string(ASSERTION_FAILED));
  }
}

// Runs the discrete iteration at the current time without opening an event phase. Errors are held
// back instead of returned at once, so that the discrete-evaluation word goes back to 0 after a
// failure too. If that write fails itself, its error is the one returned.
quarbel::Status update_discrete_system(SimEngine& engine, std::uint32_t base, const Layout& l) {
  quarbel::Status result = write_i32(engine, base + l.discrete_eval_off, 1);
  if (result) result = refresh_relations(engine, base, l);
  if (result) result = iterate_discrete_from(engine, base, l, false, nullptr);
  if (result) result = store_relations(engine, base, l);
  if (quarbel::Status s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return s;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Samples

quarbel::Result<Samples> Samples::load(SimEngine& engine, std::uint32_t base, const Layout& l,
                                       double t0) {
  Samples samples;
  for (std::uint32_t i = 0; i < l.sample_count; ++i) {
    // Each sample takes 16 bytes: its start, then its interval.
    const std::uint32_t at = base + l.sample_off + 16u * i;
    quarbel::Result<double> s = read_f64(engine, at);
    if (!s) return std::unexpected(std::move(s.error()));
    quarbel::Result<double> h = read_f64(engine, at + 8u);
    if (!h) return std::unexpected(std::move(h.error()));
    double next = *s;
    // Moves a start that is not after t0 to the first instant at or after t0. Start 0, interval
    // 0.5 and t0 = 1.2 give ceil(2.4) = 3, hence 1.5; t0 = 1.0 gives 1.0 itself. A start after t0
    // is kept, as is one whose interval is not positive.
    if (!(*s > t0) && !(*h <= 0.0)) next = *s + std::ceil((t0 - *s) / *h) * *h;
    samples.start.push_back(*s);
    samples.next.push_back(next);
    samples.interval.push_back(*h);
  }
  samples.flags_address = base + l.sample_active_off;
  return samples;
}

// Evaluates the model once with the flags of all due samples raised, then lowers them and advances
// their instants. With nothing due the evaluation still takes place, which serves an event that
// the model itself announced.
quarbel::Status Samples::fire(SimEngine& engine, std::uint32_t base, const Layout& l, double t) {
  stores().event_while_held = true;
  DISCRETE_EPOCH.fetch_add(1, std::memory_order_seq_cst);
  // An announced event that has been reached is used up here; refresh looks for the one after it.
  if (t >= next_model_event) next_model_event = kInf;
  std::vector<std::uint32_t> due;
  for (std::size_t i = 0; i < next.size(); ++i) {
    // Instants a rounding error ahead of t are due as well. The negated form leaves out a NaN
    // instant.
    if (!(t + 1e-14 >= next[i])) continue;
    due.push_back(static_cast<std::uint32_t>(i));
    if (quarbel::Status s = write_i32(engine, flags_address + 4u * static_cast<std::uint32_t>(i), 1);
        !s) {
      return s;
    }
  }
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (quarbel::Status s = eval_discrete(engine, base, l); !s) return s;
  // Lowered right after the evaluation, or the iteration that follows would sample again in each
  // pass.
  for (const std::uint32_t i : due) {
    if (quarbel::Status s = write_i32(engine, flags_address + 4u * i, 0); !s) return s;
    const double h = interval[i];
    // Counts whole intervals from the start instead of adding h to the last instant, so rounding
    // does not build up. Start 0, interval 0.5 and instant 1.5 give floor(3.5) + 1 = 4, hence 2.0.
    // Adding 0.5 before floor rounds a quotient such as 2.9999 to 3. Without a positive interval
    // the sample fires once and then never.
    next[i] = h > 0.0 ? (std::floor((next[i] - start[i]) / h + 0.5) + 1.0) * h + start[i] : kInf;
  }
  return {};
}

// Asks the model for its next time event after t. The query is skipped if the known event lies
// ahead and no discrete change has been announced since the last one.
quarbel::Status Samples::refresh(SimEngine& engine, std::uint32_t base, double t) {
  // An event due exactly now is left in place for fire to consume; asking again would replace it
  // by a later one.
  if (next_model_event == t) return {};
  const std::uint32_t epoch = DISCRETE_EPOCH.load(std::memory_order_seq_cst);
  if (!(next_model_event <= t) && refreshed && epoch == refresh_epoch) return {};
  quarbel::Result<double> saved = read_f64(engine, base);
  if (!saved) return failed(saved.error());
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  // The function takes its input from and leaves its answer in the word that holds the time. So t
  // goes in first, the answer is read next, and the saved time is put back before either result is
  // tested. If nothing is written there, t itself is read back and counts as no event below.
  const quarbel::Status call = engine.call1_if_present_raw("functionNextTimeEvent");
  const quarbel::Result<double> answer = read_f64(engine, base);
  if (quarbel::Status s = write_f64(engine, base, *saved); !s) return s;
  if (!call) return call;
  if (!answer) return failed(answer.error());
  // An answer at or beyond the horizon, or not later than t, counts as no event. Capping with
  // DBL_MAX turns that value into none even if the horizon is infinite.
  const double limit = std::min(horizon, DBL_MAX);
  next_model_event = *answer > t && *answer < limit ? *answer : kInf;
  refreshed = true;
  // Stores the epoch read before the call, so a change made during the query leads to a new one
  // next time.
  refresh_epoch = epoch;
  return {};
}

// The smaller of the model's own event and the earliest sample, or infinity if there is neither. A
// NaN among the samples is passed over, and a NaN start value gives way to the first sample.
double Samples::next_time() const {
  double best = next_model_event;
  for (const double v : next) {
    if (std::isnan(best) || v < best) best = v;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Relations

quarbel::Status refresh_relations(SimEngine& engine, std::uint32_t base, const Layout& l) {
  // Computes the live relations, then makes pre and stored equal to them, so that an event begins
  // with all three alike.
  if (quarbel::Status s = engine.call1("functionUpdateRelations", base); !s) return s;
  if (quarbel::Status s = copy_relations(engine, base, l, l.relation_pre_off); !s) return s;
  return copy_relations(engine, base, l, l.relation_stored_off);
}

// Leaves the stored copy alone, which therefore keeps its values while an iteration is still
// moving.
quarbel::Status update_relations_pre(SimEngine& engine, std::uint32_t base, const Layout& l) {
  return copy_relations(engine, base, l, l.relation_pre_off);
}

// Called after an iteration has settled. The stored copy is what update_relations_settled later
// compares with the settled values.
quarbel::Status store_relations(SimEngine& engine, std::uint32_t base, const Layout& l) {
  return copy_relations(engine, base, l, l.relation_stored_off);
}

// Sets each marked word to -1, all bits set, which matches neither 0 nor 1, and switches marking
// off. A relation that is not marked afterwards thus cannot agree with a stored truth value.
quarbel::Status discard_relations_outside(SimEngine& engine, std::uint32_t base,
                                          const Layout& l) {
  const std::vector<std::byte> all(4u * std::size_t{l.relation_count}, std::byte{0xFF});
  if (!all.empty()) {
    if (quarbel::Status s = mem_write(engine, base + l.relation_marked_off, all); !s) return s;
  }
  return write_i32(engine, base + l.relation_mark_off, 0);
}

namespace {

// A buffer of `count` values: on the stack up to N of them, else allocated.
template <class T, std::size_t N>
class Scratch {
 public:
  explicit Scratch(std::size_t count) : count_(count) {
    if (count > N) heap_.resize(count);
  }
  // The span points into this object, so the object has to stay in scope, and in place, as long as
  // the span is used.
  std::span<T> values() { return count_ > N ? std::span<T>(heap_) : std::span<T>(stack_.data(), count_); }

 private:
  std::size_t count_;
  std::array<T, N> stack_{};
  std::vector<T> heap_;
};

}  // namespace

// Brings the settled relations up to date from the last marked zero-crossing evaluation. Where
// stored and settled differ, the stored value is adopted only if that evaluation found the same
// value; otherwise the relation becomes -1, neither true nor false.
quarbel::Status update_relations_settled(SimEngine& engine, std::uint32_t base,
                                         const Layout& l) {
  quarbel::Result<std::int32_t> mark = read_i32(engine, base + l.relation_mark_off);
  if (!mark) return failed(mark.error());
  // The old word is kept in mark and cleared at once, so one interrupted evaluation affects one
  // update only. This happens even if there are no relations.
  if (quarbel::Status s = write_i32(engine, base + l.relation_mark_off, 0); !s) return s;
  const std::size_t r = l.relation_count;
  if (r == 0) return {};
  // Stored, settled and marked follow each other (pre lies before them): one read of the three.
  Scratch<std::int32_t, 3 * 85> scratch(3 * r);
  const std::span<std::int32_t> all = scratch.values();
  if (quarbel::Status s = mem_read(engine, base + l.relation_stored_off, std::as_writable_bytes(all.first(r)));
      !s) {
    return s;
  }
  if (quarbel::Status s = mem_read(engine, base + l.relation_settled_off,
                                   std::as_writable_bytes(all.subspan(r, r)));
      !s) {
    return s;
  }
  if (quarbel::Status s = mem_read(engine, base + l.relation_marked_off,
                                   std::as_writable_bytes(all.subspan(2 * r, r)));
      !s) {
    return s;
  }
  const std::span<const std::int32_t> stored = all.first(r);
  const std::span<std::int32_t> settled = all.subspan(r, r);
  const std::span<const std::int32_t> marked = all.subspan(2 * r, r);
  for (std::size_t i = 0; i < r; ++i) {
    if (stored[i] == settled[i]) continue;
    // A nonzero mark means that a marked evaluation did not end normally, so its values are not
    // used. Stored 1, settled 0, marked 1 and mark 0 give 1; with marked at -1, or with mark 1,
    // the result is -1.
    settled[i] = *mark == 0 && stored[i] == marked[i] ? stored[i] : -1;
  }
  return mem_write(engine, base + l.relation_settled_off, std::as_bytes(settled));
}

// Runs the zero-crossing function with the mark word at 1. If the call fails the word stays 1, and
// that is how update_relations_settled learns not to rely on the marked values.
quarbel::Status zero_crossings_marked(SimEngine& engine, std::uint32_t base, const Layout& l) {
  const bool relations = l.relation_count > 0;
  if (relations) {
    // Clears old marks first, so that a relation not touched by this call shows -1 and not a value
    // from an earlier one.
    if (quarbel::Status s = discard_relations_outside(engine, base, l); !s) return s;
    if (quarbel::Status s = write_i32(engine, base + l.relation_mark_off, 1); !s) return s;
  }
  if (quarbel::Status s = engine.call_zc(base, base + l.zc_off); !s) return s;
  if (relations) return write_i32(engine, base + l.relation_mark_off, 0);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Zero crossings

quarbel::Status save_zc_pre(SimEngine& engine, std::uint32_t base, const Layout& l) {
  return copy_mem(engine, base + l.zc_off, base + l.zc_pre_off, 8u * std::size_t{l.zc_count});
}

namespace {
// Zero is a class of its own, and NaN falls into it because both comparisons fail.
int sign_class(double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }
}  // namespace

quarbel::Result<std::vector<std::uint32_t>> save_zero_crossings(SimEngine& engine,
                                                                std::uint32_t base,
                                                                const Layout& l, bool marked) {
  const std::size_t z = l.zc_count;
  std::vector<std::uint32_t> crossed;
  if (z == 0) return crossed;
  // The settled update needs the marks of the previous evaluation, which zero_crossings_marked
  // wipes, so it has to come first. The old crossing values must likewise be saved before the call
  // overwrites them.
  if (marked) {
    if (quarbel::Status s = update_relations_settled(engine, base, l); !s) return failed(s.error());
    if (quarbel::Status s = save_zc_pre(engine, base, l); !s) return failed(s.error());
    if (quarbel::Status s = zero_crossings_marked(engine, base, l); !s) return failed(s.error());
  } else {
    if (quarbel::Status s = save_zc_pre(engine, base, l); !s) return failed(s.error());
    if (quarbel::Status s = engine.call_zc(base, base + l.zc_off); !s) return failed(s.error());
  }
  // The first half holds the previous values and the second the new ones, so both[i] and both[z +
  // i] belong to the same crossing.
  Scratch<double, 2 * 64> scratch(2 * z);
  const std::span<double> both = scratch.values();
  if (quarbel::Status s = mem_read(engine, base + l.zc_pre_off, std::as_writable_bytes(both.first(z)));
      !s) {
    return failed(s.error());
  }
  if (quarbel::Status s = mem_read(engine, base + l.zc_off, std::as_writable_bytes(both.subspan(z)));
      !s) {
    return failed(s.error());
  }
  for (std::size_t i = 0; i < z; ++i) {
    // Reaching and leaving zero both count: -1 to 0 is reported, and so is 0 to 2.
    if (sign_class(both[i]) != sign_class(both[z + i])) {
      crossed.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return crossed;
}

quarbel::Status save_zero_crossings_after_event(SimEngine& engine, std::uint32_t base,
                                                const Layout& l, bool marked) {
  if (l.zc_count == 0) return {};
  if (marked) {
    // The reverse of the order in save_zero_crossings: here the settled relations are to follow
    // the values just marked, which already reflect the event.
    if (quarbel::Status s = zero_crossings_marked(engine, base, l); !s) return s;
    if (quarbel::Status s = update_relations_settled(engine, base, l); !s) return s;
  } else if (quarbel::Status s = engine.call_zc(base, base + l.zc_off); !s) {
    return s;
  }
  // With the values after the event saved as the previous ones, a jump made by the event itself is
  // not taken for a new crossing.
  return save_zc_pre(engine, base, l);
}

// Reads as many values as output holds, so output must not be longer than the array in memory. The
// word is cleared before the call, as the function is to see it as 0.
quarbel::Status read_zero_crossings(SimEngine& engine, std::uint32_t base,
                                    std::uint32_t array_offset, std::uint32_t word_offset,
                                    std::span<double> output) {
  if (quarbel::Status s = write_i32(engine, base + word_offset, 0); !s) return s;
  if (quarbel::Status s = engine.call_zc(base, base + array_offset); !s) return s;
  return mem_read(engine, base + array_offset, std::as_writable_bytes(output));
}

// Wraps read_zero_crossings in the same marking as zero_crossings_marked. On an error the mark
// word stays 1 and so invalidates the marks.
quarbel::Status read_zero_crossings_marked(SimEngine& engine, std::uint32_t base,
                                           const Layout& l, std::span<double> output) {
  const bool relations = l.relation_count > 0;
  if (relations) {
    if (quarbel::Status s = discard_relations_outside(engine, base, l); !s) return s;
    if (quarbel::Status s = write_i32(engine, base + l.relation_mark_off, 1); !s) return s;
  }
  if (quarbel::Status s = read_zero_crossings(engine, base, l.zc_off, l.discrete_eval_off, output);
      !s) {
    return s;
  }
  if (relations) return write_i32(engine, base + l.relation_mark_off, 0);
  return {};
}

// Evaluates the continuous part at t with the states already in memory and then the crossings. The
// caller must have written the states; only the time is set here.
quarbel::Status update_zero_crossings(SimEngine& engine, std::uint32_t base, const Layout& l,
                                      std::span<double> output, double t, bool keep_warnings,
                                      bool marked) {
  // Uses the marks of the last evaluation, so it has to run before the marked read at the end
  // replaces them.
  if (marked) {
    if (quarbel::Status s = update_relations_settled(engine, base, l); !s) return s;
  }
  if (quarbel::Result<bool> held = drain_asserts(engine, base, 1, true); !held) {
    return failed(held.error());
  }
  if (quarbel::Status s = write_i32(engine, base + l.failed_nls_off, 0); !s) return s;
  if (quarbel::Status s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return s;
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (quarbel::Status s = eval_continuous(engine, base, l); !s) return s;
  // Takes the pending warnings out of the engine and drops them, for callers that evaluate points
  // they may not keep.
  if (!keep_warnings) (void)engine.take_pending_warnings();
  // Shortened to the number of crossings, or the read would run past the end of their array. Any
  // surplus elements of output stay as they were.
  if (output.size() > l.zc_count) output = output.first(l.zc_count);
  if (marked) return read_zero_crossings_marked(engine, base, l, output);
  return read_zero_crossings(engine, base, l.zc_off, l.discrete_eval_off, output);
}

// Compares two crossing vectors as negative against not negative, so zero sides with positive: -1
// to 0 is reported, 0 to 2 is not, unlike in save_zero_crossings. Elements beyond the shorter
// vector are ignored.
std::vector<std::uint32_t> zc_crossed_idx(std::span<const double> previous,
                                          std::span<const double> current) {
  std::vector<std::uint32_t> out;
  const std::size_t n = std::min(previous.size(), current.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((previous[i] < 0.0) != (current[i] < 0.0)) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Evaluations around events

quarbel::Status eval_continuous(SimEngine& engine, std::uint32_t base, const Layout& l) {
  // Both branches leave derivatives and algebraic variables for the time and states in memory. The
  // spatial check follows only if the evaluation succeeded.
  const quarbel::Status s = l.options.dae_mode
                                ? engine.call2("evaluateDAEResiduals", base, EVAL_ALGEBRAIC)
                                : engine.call_continuous(base);
  if (!s) return s;
  return check_spatial(engine, l);
}

// Where the layout says that the ODE part is enough on the left side, just that part runs. DAE
// mode has no such split and takes the full continuous evaluation.
quarbel::Status eval_pre(SimEngine& engine, std::uint32_t base, const Layout& l, double t) {
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (l.options.left_ode_only && !l.options.dae_mode) return engine.call_step(0, base);
  return eval_continuous(engine, base, l);
}

// Puts the model at the left side of an event: time and states are written, the equations
// evaluated and the live relations copied to pre, so that the event then sees changes relative to
// this side. store decides whether the point also enters the operator history.
quarbel::Status eval_event_left(SimEngine& engine, std::uint32_t base, const Layout& l,
                                std::uint32_t states_address, std::span<const double> states,
                                double t, bool store) {
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (quarbel::Status s = mem_write(engine, states_address, std::as_bytes(states)); !s) return s;
  // Operators need the full evaluation, because the history is stored from its results; the
  // shorter eval_pre may leave some of them out of date.
  if (l.options.has_operators) {
    if (quarbel::Status s = eval_continuous(engine, base, l); !s) return s;
    if (store) {
      if (quarbel::Status s = store_operators(engine, base, l); !s) return s;
    }
  } else if (quarbel::Status s = eval_pre(engine, base, l, t); !s) {
    return s;
  }
  return update_relations_pre(engine, base, l);
}

quarbel::Status eval_zc_equations(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (l.options.dae_mode) return engine.call2("evaluateDAEResiduals", base, EVAL_ZEROCROSS);
  return engine.call_step(2, base);
}

// Stores from what model memory holds now, so the point must have been evaluated beforehand. Does
// nothing for a model without operators.
quarbel::Status store_operators(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (!l.options.has_operators) return {};
  if (quarbel::Status s = engine.call1_if_present("functionStoreDelayed", base); !s) return s;
  return commit_spatial(engine, base);
}

// For callers that have not evaluated yet: sets the time and evaluates with the states in memory,
// so that what is stored belongs to t.
quarbel::Status store_operators_at(SimEngine& engine, std::uint32_t base, const Layout& l,
                                   double t) {
  if (!l.options.has_operators) return {};
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (quarbel::Status s = eval_continuous(engine, base, l); !s) return s;
  return store_operators(engine, base, l);
}

// A model may lack the store function, but the history is checked either way, and a true answer
// fails the step.
quarbel::Status commit_spatial(SimEngine& engine, std::uint32_t base) {
  if (quarbel::Status s = engine.call1_if_present("functionStoreSpatialDistribution", base); !s) {
    return s;
  }
  if (engine.spatial_history(1)) return quarbel::fail(std::string(ASSERTION_FAILED));
  return {};
}

// Makes every variable's pre-value equal to its live value. The engine may do it all itself, which
// a true answer confirms; otherwise the real, integer and Boolean blocks are copied one by one and
// the strings, which are not plain blocks, are left to the engine. Parameters are not included in
// the integer and Boolean copies.
quarbel::Status seed_pre_from_live(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (engine.seed_pre_values()) return {};
  if (quarbel::Status s =
          copy_mem(engine, base + l.real_off, base + l.pre_real_off, l.real_block_bytes());
      !s) {
    return s;
  }
  if (quarbel::Status s =
          copy_mem(engine, base + l.int_var_off, base + l.pre_int_off, int_bytes(l));
      !s) {
    return s;
  }
  if (quarbel::Status s =
          copy_mem(engine, base + l.bool_var_off, base + l.pre_bool_off, bool_bytes(l));
      !s) {
    return s;
  }
  engine.store_pre_strings();
  return {};
}

// Models without the option are skipped before old_real_off is used.
quarbel::Status save_old_real(SimEngine& engine, std::uint32_t base, const Layout& l) {
  if (!l.options.old_real) return {};
  return copy_mem(engine, base + l.real_off, base + l.old_real_off, l.real_block_bytes());
}

quarbel::Status set_zc_tolerance(SimEngine& engine, std::uint32_t base, const Layout& l,
                                 double tolerance) {
  // The hysteresis is a ten-thousandth of the solver tolerance, which counts as at least 1e-12:
  // 1e-6 gives 1e-10, and 1e-14 gives 1e-16. A tolerance that is not positive, or NaN, also gives
  // 1e-10.
  const double value = tolerance > 0.0 ? std::max(tolerance, 1e-12) * 1e-4 : 1e-10;
  qbxlog::info(LOG_EVENTS_V, false,
               fmt::format("Set tolerance for zero-crossing hysteresis to: {}",
                           quarbel_solvers::format_e(value)));
  return write_f64(engine, base + l.zc_tolerance_off, value);
}

// ---------------------------------------------------------------------------------------------
// Event logs

void log_time_event(SimEngine& engine, const Samples& samples,
                    std::span<const std::uint32_t> indices, double t) {
  if (!qbxlog::active(LOG_EVENTS)) return;
  qbxlog::info(LOG_EVENTS, true, fmt::format("time event at time={}", format_g(t, 12)));
  for (std::size_t i = 0; i < samples.next.size(); ++i) {
    // The same test as in Samples::fire. It has to run before fire does, since that moves the due
    // instants on and nothing would be found here.
    if (!(t + 1e-14 >= samples.next[i])) continue;
    const auto entry = static_cast<std::uint32_t>(i);
    std::uint64_t number = i + 1;
    // The engine's own number for the sample comes first, then the one in indices, and failing
    // both the position counted from 1.
    if (const std::optional<std::uint32_t> index = engine.sample_index(entry)) {
      number = *index;
    } else if (i < indices.size()) {
      number = indices[i];
    }
    qbxlog::info(LOG_EVENTS, false,
                 fmt::format("[{}] sample({}, {})", number, format_g(samples.start[i], 6),
                             format_g(samples.interval[i], 6)));
  }
}

void log_state_event(std::span<const std::uint32_t> crossed, std::span<const std::string> names,
                     double t) {
  if (!qbxlog::active(LOG_EVENTS)) return;
  qbxlog::info(LOG_EVENTS, true, fmt::format("state event at time={}", format_g(t, 12)));
  // Goes from the last crossing to the first. Testing k before decrementing it lets the loop end
  // at 0 with an unsigned index, and an empty list runs no pass.
  for (std::size_t k = crossed.size(); k-- > 0;) {
    const std::uint32_t index = crossed[k];
    const std::string_view name = index < names.size() ? std::string_view(names[index]) : "";
    // Numbers are printed from 1; widening first keeps the addition from wrapping at the largest
    // 32-bit index.
    qbxlog::info(LOG_EVENTS, false, fmt::format("[{}] {}", std::uint64_t{index} + 1, name));
  }
}

// Logs each relation and zero crossing with its pre and current value. If the stream is off or
// there is nothing to show, it returns before touching model memory, so it costs little inside the
// event iteration.
quarbel::Status log_event_status(SimEngine& engine, std::uint32_t base, const Layout& l,
                                 int stream) {
  if (!qbxlog::active(stream)) return {};
  const std::uint32_t r = l.relation_count;
  const std::uint32_t z = l.zc_count;
  if (r == 0 && z == 0) return {};
  quarbel::Result<double> t = read_f64(engine, base);
  if (!t) return failed(t.error());
  const EventDump& dump = stores().event_dump;
  const auto name_of = [](const std::vector<std::string>& names, std::uint32_t j) {
    return j < names.size() ? std::string_view(names[j]) : std::string_view();
  };
  if (r > 0) {
    qbxlog::info(stream, true,
                 fmt::format("status of relations at time={}", format_g(*t, 12)));
    const auto text = [&](std::uint32_t address) {
      quarbel::Result<std::int32_t> v = read_i32(engine, address);
      // The leading blank gives both words the same width and keeps the columns aligned. A word
      // that cannot be read prints as false.
      return v && *v != 0 ? " true" : "false";
    };
    for (std::uint32_t j = 0; j < r; ++j) {
      qbxlog::info(stream, false,
                   fmt::format("[{}] (pre: {}) {} = {}", std::uint64_t{j} + 1,
                               text(base + l.relation_pre_off + 4u * j),
                               text(base + l.relation_off + 4u * j), name_of(dump.relation_names, j)));
    }
    qbxlog::close(stream);
  }
  if (z > 0) {
    qbxlog::info(stream, true,
                 fmt::format("status of zero crossings at time={}", format_g(*t, 12)));
    const auto text = [&](std::uint32_t address) {
      quarbel::Result<double> v = read_f64(engine, address);
      // A crossing is shown as a truth value: positive is true, while zero, negative and
      // unreadable values are false.
      return v && *v > 0.0 ? " true" : "false";
    };
    for (std::uint32_t j = 0; j < z; ++j) {
      qbxlog::info(stream, false,
                   fmt::format("[{}] (pre: {}) {} = {}", std::uint64_t{j} + 1,
                               text(base + l.zc_pre_off + 8u * j), text(base + l.zc_off + 8u * j),
                               name_of(dump.zc_names, j)));
    }
    qbxlog::close(stream);
  }
  return {};
}

}  // namespace quarbel_sim_meta::driver
