// The driver's per-instance thread state.
//
// While one FMU call runs, the state of its instance lives in the thread-locals below; between
// calls it is parked in the instance's ThreadState. Every FMU entry point calls
// ThreadState::swap on entry, installing the instance's values in the calling thread, and again
// before it returns, giving the thread its previous values back. An instance is created by
// building a default ThreadState, swapping it in, building the instance and swapping it out.
// The driver's part of that state is one record (Stores) reached through the thread-local pointer
// STORES, so that entering exchanges one pointer for all of it; a thread that never ran an FMU
// call makes its own default record on first use.
//
// swap runs only between driver operations: no driver operation holds a reference into these
// thread-locals while it runs.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarbel_nls/flags.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel/tls.hpp"

namespace quarbel_sim_meta {

namespace driver {

// A parameter or start-value override: offset from the time address, value kind, value. A real
// entry is written as an 8-byte float, every other kind as a 32-bit integer.
struct Override {
  std::uint32_t offset = 0;
  WTy type = WTy::Real;
  double value = 0.0;
};

// A string override: offset of the string slot, text.
struct StringOverride {
  std::uint32_t offset = 0;
  std::string text;
};

// Imported start values.
struct StartImports {
  bool outside = false;  // the initialization time lies outside the file's time range
  double range_start = 0.0;
  double range_end = 0.0;
  std::string file;
  // (running index over the import roster, value), ordered by running index.
  std::vector<std::pair<std::uint32_t, double>> values;
  double time = 0.0;  // the initialization time at which the values were taken
};

// One assertion.
struct AssertInfo {
  std::string message;
  std::string file;
  std::int32_t start_line = 0;
  std::int32_t start_column = 0;
  std::int32_t end_line = 0;
  std::int32_t end_column = 0;
  std::int32_t equation = 0;  // 0 or less: none
  bool read_only = false;
  std::string condition;
};

// The real-time pacing state, six 64-bit words.
struct RtSyncState {
  std::uint64_t state = 0;  // 1 running; anything else paces nothing
  double scale = 0.0;       // wall-clock seconds per model second
  double model_start = 0.0;
  double wall_start = 0.0;  // milliseconds of the pacing time source
  double step = 0.0;        // model-time step from which the allowed lateness is derived
  std::int64_t max_lateness = 0;  // nanoseconds
};

// A variable shown by the event logs: name, value address and pre-value address (Layout
// offsets).
struct DumpEntry {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t pre = 0;
};

// A run of discrete values in model memory: Layout offset and byte length.
struct DiscreteRange {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// The names and slots of the variables that the event logs show.
struct EventDump {
  std::vector<std::string> relation_names;
  std::vector<std::string> zc_names;
  std::vector<DumpEntry> reals;
  std::vector<DumpEntry> ints;
  std::vector<DumpEntry> bools;
  // The value addresses of the boolean, then integer, then real entries merged into ranges.
  std::vector<DiscreteRange> ranges;
  std::vector<std::string> all_real_names;
  std::uint32_t reals_offset = 0;  // Layout offset of the real variables

  // The dump of a model: its relation and zero-crossing names, and one entry per scalar whose
  // discrete mark is set in the initialization report's lists (events.cpp).
  static EventDump create(const SimMeta& meta);
};

}  // namespace driver

namespace profiling {

// Per-equation profiling rows.
struct Profiler {
  std::vector<double> reals;
  std::vector<std::int32_t> ints;
  std::int32_t rows = 0;
  std::uint32_t entries = 0;
};

}  // namespace profiling

namespace driver {

// The driver's thread state, kept together in one heap record so that entering an instance
// exchanges one pointer for all of it. A default record holds the defaults of a fresh thread.
struct Stores {
  std::vector<Override> param_overrides;  // parameter overrides
  std::vector<Override> start_overrides;  // start-value overrides
  std::vector<StringOverride> string_overrides;
  std::optional<StartImports> imports;  // none before an import
  // The first error-level assertion held since the hold window opened.
  std::optional<AssertInfo> pending_assert;
  // The text of the first held assertion.
  std::optional<std::string> held_reason;
  EventDump event_dump;
  std::optional<profiling::Profiler> profiler;  // the instance's profiler; none for a new one

  // Wall-clock deadline of -alarm; +infinity without one.
  double deadline = std::numeric_limits<double>::infinity();
  // Time at which the integrator last failed; NaN before.
  double solver_fail_at = std::numeric_limits<double>::quiet_NaN();
  bool chatter_abort = false;       // chattering abort requested
  bool terminate_reported = false;  // the terminate report has been made
  bool steady_reported = false;     // the steady-state report has been made
  bool event_while_held = false;    // an event update ran since the hold window opened
  bool noted_while_held = false;    // an assertion was noted while held
  RtSyncState rt_sync;              // the real-time pacing state
  rtclock::Record timers;           // the instance's timer record; none: disabled
  // The assertion state of the instance (asserts.hpp tells what each means). They belong to the
  // instance like the lists above, so two instances on two threads never see each other's hold.
  std::uint8_t assert_hold = 0;  // 0 throw, 1 hold and note, 2 hold
  bool assert_quiet = false;
  bool runtime_error = false;
  bool throw_past_step = false;
  bool init_notice_logged = false;
};

// The calling thread's record; null until the thread first needs one.
QUARBEL_TLS extern thread_local constinit Stores* STORES;

// Makes the calling thread's own default record (owned by the thread, freed when it ends) and
// installs it in STORES.
Stores& thread_stores();

// The calling thread's record (made on first use).
inline Stores& stores() {
  Stores* s = STORES;
  return s != nullptr ? *s : thread_stores();
}

// One Stores record on the heap, never empty (copy copies, moved-from holds a default record).
class StoresBox {
 public:
  StoresBox() : record_(std::make_unique<Stores>()) {}
  StoresBox(const StoresBox& other) : record_(std::make_unique<Stores>(*other.record_)) {}
  StoresBox(StoresBox&& other) : StoresBox() { record_.swap(other.record_); }
  StoresBox& operator=(const StoresBox& other) {
    if (this != &other) *record_ = *other.record_;
    return *this;
  }
  StoresBox& operator=(StoresBox&& other) noexcept {
    record_.swap(other.record_);
    return *this;
  }

  Stores& operator*() noexcept { return *record_; }
  const Stores& operator*() const noexcept { return *record_; }
  Stores* operator->() noexcept { return record_.get(); }
  const Stores* operator->() const noexcept { return record_.get(); }

  // Exchanges the boxed record with the thread's (made first when it has none).
  void swap_with_thread() noexcept { quarbel::swap_with_thread(STORES, record_); }

 private:
  std::unique_ptr<Stores> record_;
};

// One instance's driver record, its flag set and the nonlinear solver's thread state. A
// default-constructed ThreadState holds the defaults of a fresh thread. It owns everything in it.
struct ThreadState {
  StoresBox stores;  // the driver's record, exchanged with STORES as one pointer
  quarbel_solvers::simflags::FlagsBox flags;  // the flag set, boxed: a swap moves one pointer
  quarbel_nls::ThreadState nls;

  // Exchanges the driver record with the thread's (one pointer), then the flag set
  // (simflags::swap_flags) and last the nonlinear solver's state
  // (quarbel_nls::ThreadState::swap). Calling it twice restores both sides. Never fails.
  void swap() noexcept;
};

}  // namespace driver
}  // namespace quarbel_sim_meta
