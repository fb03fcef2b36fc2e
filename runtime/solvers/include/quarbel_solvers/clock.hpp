// The millisecond clock behind every timing of the runtime.
//
// now_ms counts from START, the instant of the first read anywhere in the process, taken from
// the platform's monotonic clock. CLOCK replaces the time source when set; nothing in the
// runtime sets it, tests do to make timings deterministic.
#pragma once

#include <atomic>

namespace quarbel_solvers::clock {

// A replacement time source: milliseconds as a 64-bit float.
using ClockFn = double (*)();

// Process-wide, unset at start. Read on every now_ms call without a lock.
extern std::atomic<ClockFn> CLOCK;

// Milliseconds: CLOCK's result when it is set, else the time elapsed since START as
// (whole seconds + nanoseconds / 1e9) * 1000. The first call in the process returns a value
// close to 0. Safe to call from any thread.
double now_ms();

// Stores FN in CLOCK (a null function restores the monotonic clock).
void set_clock(ClockFn fn);

}  // namespace quarbel_solvers::clock
