// Settings of the class-based runtime's Newton solver.
#pragma once

#include <string>

#include "class_runtime/interfaces.hpp"

class NewtonSettings : public INonLinSolverSettings {
 public:
  NewtonSettings() = default;
  ~NewtonSettings() override = default;

  long int getNewtMax() override;
  void setNewtMax(long int max) override;
  double getRtol() override;
  void setRtol(double rtol) override;
  double getAtol() override;
  void setAtol(double atol) override;
  double getDelta() override;
  void setDelta(double delta) override;
  // The values come from the constructor and the setters alone: loading changes nothing.
  void load(std::string xml_file) override;
  void setContinueOnError(bool value) override;
  bool getContinueOnError() override;
  // Stores the borrowed settings and sets both tolerances to max(1e-12, 0.01 × the global
  // tolerance). Null settings are stored and leave the tolerances as they are.
  void setGlobalSettings(IGlobalSettings* settings) override;
  IGlobalSettings* getGlobalSettings() override;

 private:
  long int _newtMax = 50;
  double _rtol = 1e-8;
  double _atol = 1e-8;
  double _delta = 1.0;
  bool _continueOnError = false;
};
