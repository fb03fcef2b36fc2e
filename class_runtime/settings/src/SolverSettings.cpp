#include "class_settings/SolverSettings.hpp"

SolverSettings::SolverSettings(IGlobalSettings* globalSettings) : _globalSettings(globalSettings) {}

double SolverSettings::gethInit() { return _hInit; }
void SolverSettings::sethInit(double h) { _hInit = h; }
double SolverSettings::getLowerLimit() { return _lowerLimit; }
void SolverSettings::setLowerLimit(double limit) { _lowerLimit = limit; }
double SolverSettings::getUpperLimit() { return _upperLimit; }
void SolverSettings::setUpperLimit(double limit) { _upperLimit = limit; }
double SolverSettings::getEndTimeTol() { return _endTimeTol; }
void SolverSettings::setEndTimeTol(double tol) { _endTimeTol = tol; }
bool SolverSettings::getDenseOutput() { return _denseOutput; }
void SolverSettings::setDenseOutput(bool dense) { _denseOutput = dense; }
double SolverSettings::getATol() { return _atol; }
void SolverSettings::setATol(double atol) { _atol = atol; }
double SolverSettings::getRTol() { return _rtol; }
void SolverSettings::setRTol(double rtol) { _rtol = rtol; }
IGlobalSettings* SolverSettings::getGlobalSettings() { return _globalSettings; }
void SolverSettings::load(std::string) {}
