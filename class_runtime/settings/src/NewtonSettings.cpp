#include "class_settings/NewtonSettings.hpp"

#include <algorithm>

long int NewtonSettings::getNewtMax() { return _newtMax; }
void NewtonSettings::setNewtMax(long int max) { _newtMax = max; }
double NewtonSettings::getRtol() { return _rtol; }
void NewtonSettings::setRtol(double rtol) { _rtol = rtol; }
double NewtonSettings::getAtol() { return _atol; }
void NewtonSettings::setAtol(double atol) { _atol = atol; }
double NewtonSettings::getDelta() { return _delta; }
void NewtonSettings::setDelta(double delta) { _delta = delta; }
void NewtonSettings::load(std::string) {}
void NewtonSettings::setContinueOnError(bool value) { _continueOnError = value; }
bool NewtonSettings::getContinueOnError() { return _continueOnError; }

void NewtonSettings::setGlobalSettings(IGlobalSettings* settings) {
  _globalSettings = settings;
  if (settings == nullptr) return;  // nothing to take the tolerance from
  const double tol = std::max(1e-12, 0.01 * settings->getTolerance());
  _rtol = tol;
  _atol = tol;
}

IGlobalSettings* NewtonSettings::getGlobalSettings() {
  return INonLinSolverSettings::getGlobalSettings();
}
