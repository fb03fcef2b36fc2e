#include "quarbel_sim_meta/rtclock.hpp"

#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/clock.hpp"

namespace quarbel_sim_meta::rtclock {

std::atomic<TimerFn> TIMER{nullptr};

double now() {
  if (const TimerFn fn = TIMER.load(std::memory_order_acquire)) return fn();
  return quarbel_solvers::clock::now_ms();
}

Clocks* enabled() {
  Clocks* c = driver::stores().timers.get();
  return c != nullptr && c->enabled ? c : nullptr;
}

void enable(bool on) {
  if (!on) {
    driver::stores().timers.reset();
    return;
  }
  auto record = std::make_unique<Clocks>();
  record->enabled = true;
  driver::stores().timers.reset(std::move(record));
}

void tick() { start(TOTAL); }

void accumulate(int slot) {
  if (Clocks* c = enabled(); c != nullptr && slot >= 0 && slot < SLOT_COUNT) {
    c->accumulated[slot] += now() - c->start[slot];
  }
}

void start(int slot) {
  if (Clocks* c = enabled(); c != nullptr && slot >= 0 && slot < SLOT_COUNT) {
    c->start[slot] = now();
    ++c->count[slot];
  }
}

EventTimer::EventTimer() {
  Clocks* c = enabled();
  if (c == nullptr || c->event_running) return;
  c->event_running = true;
  c->start[EVENTS] = now();
  ++c->count[EVENTS];
  started_ = true;
}

EventTimer::~EventTimer() {
  if (!started_) return;
  // The record may have been swapped away or disabled meanwhile: only the one running is stopped.
  Clocks* c = enabled();
  if (c == nullptr || !c->event_running) return;
  c->accumulated[EVENTS] += now() - c->start[EVENTS];
  c->event_running = false;
}

}  // namespace quarbel_sim_meta::rtclock
