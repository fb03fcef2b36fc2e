#include "class_settings/SimulationMonitor.hpp"

#include <chrono>

std::int64_t SimulationMonitor::system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SimulationMonitor::initialize() {
  _interrupt = false;
  _startTime = clock();
}

void SimulationMonitor::setTimeOut(unsigned int seconds) { _timeOut = seconds; }

void SimulationMonitor::stop() { _interrupt = true; }

void SimulationMonitor::checkTimeout() {
  const std::int64_t elapsed_s = (clock() - _startTime) / 1000000000;
  if (_timeOut > 0 && elapsed_s >= _timeOut) _interrupt = true;
}
