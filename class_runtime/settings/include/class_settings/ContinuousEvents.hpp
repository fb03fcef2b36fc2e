// One pass of the class-based runtime's event iteration: evaluates the continuous system and
// reports whether the zero-crossing conditions changed.
#pragma once

#include <cstdint>
#include <map>

#include "class_runtime/interfaces.hpp"

class ContinuousEvents {
 public:
  ContinuousEvents() = default;
  virtual ~ContinuousEvents();
  ContinuousEvents(const ContinuousEvents&) = delete;
  ContinuousEvents& operator=(const ContinuousEvents&) = delete;

  // Takes the event system (borrowed) and sizes the condition arrays from its counts; a zero
  // count leaves the matching arrays absent. A null system counts as one without conditions.
  void initialize(IEvent* system);

  // Runs one pass: evaluates the continuous view (restart receives its result) and checks the
  // conditions. True when the check asks for another iteration, when a condition changed, or
  // when the evaluation failed with a standard exception (written to the logger).
  bool startEventIteration(bool& restart);

  // The condition arrays (null when absent), one byte per condition.
  const bool* conditionsBefore() const { return _conditions0; }
  const bool* conditionsAfter() const { return _conditions1; }
  // The clock arrays (null when absent), one byte per clock of the event system.
  const bool* clocksBefore() const { return _clocks0; }
  const bool* clocksAfter() const { return _clocks1; }

 private:
  void release();

  IEvent* _event_system = nullptr;
  std::map<double, std::uint64_t> _time_events;
  IContinuous* _continuous_system = nullptr;
  IMixedSystem* _mixed_system = nullptr;
  bool* _conditions0 = nullptr;
  bool* _conditions1 = nullptr;
  bool* _clocks0 = nullptr;
  bool* _clocks1 = nullptr;
};
