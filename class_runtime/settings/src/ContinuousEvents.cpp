#include "class_settings/ContinuousEvents.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "class_runtime/logger.hpp"

namespace {

bool events_debug_on() {
  return Logger::_instance && Logger::_instance->_isEnabled &&
         Logger::_instance->_settings.modes[LC_EVENTS] >= LL_DEBUG;
}

std::string conditions_text(const bool* conditions, int n) {
  std::string text = "conditions";
  text += " = {";
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ", ";
    text += conditions[i] ? '1' : '0';
  }
  text += "}";
  return text;
}

}  // namespace

ContinuousEvents::~ContinuousEvents() {
  _time_events.clear();
  release();
}

void ContinuousEvents::release() {
  delete[] _conditions0;
  delete[] _conditions1;
  delete[] _clocks0;
  delete[] _clocks1;
  _conditions0 = _conditions1 = _clocks0 = _clocks1 = nullptr;
}

void ContinuousEvents::initialize(IEvent* system) {
  _event_system = system;
  const int n = system ? system->getDimZeroFunc() : 0;
  const int m = system ? system->getDimClock() : 0;
  _continuous_system = dynamic_cast<IContinuous*>(system);
  _mixed_system = dynamic_cast<IMixedSystem*>(system);
  release();
  if (n > 0) {
    _conditions0 = new bool[n]();
    _conditions1 = new bool[n]();
  }
  if (m > 0) {
    _clocks0 = new bool[m]();
    _clocks1 = new bool[m]();
  }
}

bool ContinuousEvents::startEventIteration(bool& restart) {
  if (_event_system == nullptr) return false;
  const int n = _event_system->getDimZeroFunc();
  _event_system->getConditions(_conditions0);
  try {
    if (_continuous_system == nullptr)
      throw std::logic_error("the event system has no continuous equations");
    restart = _continuous_system->evaluateAll(0);
    const bool check = _event_system->checkConditions();
    _event_system->getConditions(_conditions1);
    if (n == 0) return check;
    if (events_debug_on()) Logger::write(conditions_text(_conditions1, n), LC_EVENTS, LL_DEBUG);
    return check || !std::equal(_conditions0, _conditions0 + n, _conditions1);
  } catch (const std::exception& e) {
    if (events_debug_on())
      Logger::write(std::string("Failed evaluating event conditions: ") + e.what(), LC_EVENTS,
                    LL_DEBUG);
    return true;
  }
}
