// Watchdog of the class-based runtime: flags a simulation that ran longer than its time-out.
#pragma once

#include <cstdint>

class SimulationMonitor {
 public:
  // The clock the monitor reads: nanoseconds of the system clock. Tests install their own.
  using Clock = std::int64_t (*)();
  static std::int64_t system_clock_ns();
  static inline Clock clock = &system_clock_ns;

  // Clears the interrupt and starts timing now.
  void initialize();
  // Whole seconds after `initialize` at which `checkTimeout` interrupts; 0 means never.
  void setTimeOut(unsigned int seconds);
  // Interrupts the simulation.
  void stop();
  // Interrupts the simulation when its time-out has passed. Only `initialize` clears it.
  void checkTimeout();
  bool isInterrupted() const { return _interrupt; }

 private:
  std::int64_t _timeOut = 0;
  bool _interrupt = false;
  std::int64_t _startTime = 0;
};
