// Settings of a time-integration solver of the class-based runtime.
#pragma once

#include <string>

#include "class_runtime/interfaces.hpp"

class SolverSettings : public ISolverSettings {
 public:
  // The global settings are borrowed, never owned; they may be null.
  explicit SolverSettings(IGlobalSettings* globalSettings);
  ~SolverSettings() override = default;

  double gethInit() override;
  void sethInit(double h) override;
  double getLowerLimit() override;
  void setLowerLimit(double limit) override;
  double getUpperLimit() override;
  void setUpperLimit(double limit) override;
  double getEndTimeTol() override;
  void setEndTimeTol(double tol) override;
  bool getDenseOutput() override;
  void setDenseOutput(bool dense) override;
  double getATol() override;
  void setATol(double atol) override;
  double getRTol() override;
  void setRTol(double rtol) override;
  IGlobalSettings* getGlobalSettings() override;
  // The values come from the constructor and the setters alone: loading changes nothing.
  void load(std::string xml_file) override;

 private:
  double _hInit = 0.001;
  double _lowerLimit = 10.0 * 0x1p-52;  // ten times the f64 machine epsilon
  double _upperLimit = 0.001;
  double _endTimeTol = 1e-7;
  double _rtol = 1e-6;
  double _atol = 1e-6;
  IGlobalSettings* _globalSettings;
  bool _denseOutput = false;
};
