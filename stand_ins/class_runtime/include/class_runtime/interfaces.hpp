// Interfaces of the class-based simulation runtime that its settings, event and monitor classes
// implement or call. Only the operations those classes use are declared, in the runtime's slot
// order; the runtime's solvers and models implement the rest.
#pragma once

#include <string>

// The simulation's global settings, as far as the solver settings read them.
class IGlobalSettings {
 public:
  virtual ~IGlobalSettings() = default;
  // The global tolerance of the simulation.
  virtual double getTolerance() = 0;
};

// Settings of a time-integration solver.
class ISolverSettings {
 public:
  virtual ~ISolverSettings() = default;
  virtual double gethInit() = 0;
  virtual void sethInit(double h) = 0;
  virtual double getLowerLimit() = 0;
  virtual void setLowerLimit(double limit) = 0;
  virtual double getUpperLimit() = 0;
  virtual void setUpperLimit(double limit) = 0;
  virtual double getEndTimeTol() = 0;
  virtual void setEndTimeTol(double tol) = 0;
  virtual bool getDenseOutput() = 0;
  virtual void setDenseOutput(bool dense) = 0;
  virtual double getATol() = 0;
  virtual void setATol(double atol) = 0;
  virtual double getRTol() = 0;
  virtual void setRTol(double rtol) = 0;
  virtual IGlobalSettings* getGlobalSettings() = 0;
  virtual void load(std::string xml_file) = 0;
};

// Settings of a nonlinear (Newton-type) solver. The base holds the global-settings pointer.
class INonLinSolverSettings {
 public:
  virtual ~INonLinSolverSettings() = default;
  virtual long int getNewtMax() = 0;
  virtual void setNewtMax(long int max) = 0;
  virtual double getRtol() = 0;
  virtual void setRtol(double rtol) = 0;
  virtual double getAtol() = 0;
  virtual void setAtol(double atol) = 0;
  virtual double getDelta() = 0;
  virtual void setDelta(double delta) = 0;
  virtual void load(std::string xml_file) = 0;
  virtual void setContinueOnError(bool value) = 0;
  virtual bool getContinueOnError() = 0;
  virtual void setGlobalSettings(IGlobalSettings* settings) = 0;
  virtual IGlobalSettings* getGlobalSettings() { return _globalSettings; }

 protected:
  IGlobalSettings* _globalSettings = nullptr;
};

// Settings of a linear solver.
class ILinSolverSettings {
 public:
  virtual ~ILinSolverSettings() = default;
  virtual bool getUseSparseFormat() = 0;
  virtual void setUseSparseFormat(bool value) = 0;
  virtual void load(std::string xml_file) = 0;
};

// A system with zero-crossing conditions.
class IEvent {
 public:
  virtual ~IEvent() = default;
  // Number of zero-crossing conditions.
  virtual int getDimZeroFunc() = 0;
  // Number of clocks of the system.
  virtual int getDimClock() = 0;
  // Copies the current condition values, one byte per condition.
  virtual void getConditions(bool* conditions) = 0;
  // Checks the conditions; true also requests another event iteration.
  virtual bool checkConditions() = 0;
};

// A system with continuous equations.
class IContinuous {
 public:
  virtual ~IContinuous() = default;
  // Evaluates the system's equations; command 0 evaluates all of them. True when the state
  // changed and the solver must restart.
  virtual bool evaluateAll(int command) = 0;
};

// A system with mixed (discrete and continuous) algebraic subsystems.
class IMixedSystem {
 public:
  virtual ~IMixedSystem() = default;
};
