// The profiling timers of the driver: 18 slots of start time, accumulated time and call count.
//
// The timer record belongs to the instance: it lives behind a pointer in the calling thread
// while one FMU call runs and is exchanged with the instance by ThreadState::swap, so that two
// instances never mix their timings. A thread without a record, or with a record whose enabled
// flag is clear, times nothing: every operation here then does nothing. Nothing in the system
// enables the timers; an embedding (or a test) installs an enabled record with `enable`.
//
// The time source is TIMER when set, else quarbel_solvers::clock::now_ms (which itself answers
// clock::CLOCK when that is set). All times are milliseconds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include "quarbel/tls.hpp"

namespace quarbel_sim_meta::rtclock {

inline constexpr int SLOT_COUNT = 18;

// Slot numbers.
enum Slot : int {
  TOTAL = 0,
  INIT = 1,
  STEPS = 2,
  OUTPUT = 3,
  EVENTS = 4,
  JACOBIAN = 5,
  PRE_INIT = 6,
  OVERHEAD = 7,
  ODE = 8,
  ODE_RESIDUAL = 9,
  ALGEBRAICS = 10,
  ZERO_CROSSINGS = 11,
  SOLVER = 12,
  INIT_BIN = 13,
  INFO_XML = 14,
  DAE = 15,
  ZC_EQUATIONS = 16,
  DISCRETE = 17,
};

struct Clocks {
  std::array<double, SLOT_COUNT> start{};
  std::array<double, SLOT_COUNT> accumulated{};
  std::array<std::uint64_t, SLOT_COUNT> count{};
  std::array<double, SLOT_COUNT> cumulative{};
  std::array<double, SLOT_COUNT> maximum{};
  std::array<std::uint64_t, SLOT_COUNT> cumulative_count{};
  bool event_running = false;
  bool enabled = false;
};

// An owned timer record, or none; copying copies the record (so that a ThreadState stays a
// value), swapping only exchanges the pointers.
class Record {
 public:
  Record() = default;
  Record(const Record& other)
      : ptr_(other.ptr_ ? std::make_unique<Clocks>(*other.ptr_) : nullptr) {}
  Record(Record&&) noexcept = default;
  Record& operator=(const Record& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<Clocks>(*other.ptr_) : nullptr;
    return *this;
  }
  Record& operator=(Record&&) noexcept = default;
  Clocks* get() const { return ptr_.get(); }
  void reset(std::unique_ptr<Clocks> p = nullptr) { ptr_ = std::move(p); }
  friend void swap(Record& a, Record& b) noexcept { a.ptr_.swap(b.ptr_); }

 private:
  std::unique_ptr<Clocks> ptr_;
};

// Replacement clock of the timers (milliseconds); process-wide, unset at start.
using TimerFn = double (*)();
extern std::atomic<TimerFn> TIMER;

// The timers' time source.
double now();

// The current instance's record when it is enabled, else null.
Clocks* enabled();

// Installs a zeroed record with the enabled flag in the calling thread (replacing one held),
// or removes it (`on` false).
void enable(bool on);

// Slot 0's start := now, its count + 1.
void tick();
// The slot's accumulated time += now - its start.
void accumulate(int slot);
// The slot's start := now, its count + 1.
void start(int slot);

// The event timer (slot 4): started only when it is not running; the call that started it
// stops it, adding the elapsed time. Inactive while the timers are disabled.
class EventTimer {
 public:
  EventTimer();
  ~EventTimer();
  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

 private:
  bool started_ = false;
};

}  // namespace quarbel_sim_meta::rtclock
