// Settings of the class-based runtime's dense linear solver.
#pragma once

#include <string>

#include "class_runtime/interfaces.hpp"

class DgesvSolverSettings : public ILinSolverSettings {
 public:
  DgesvSolverSettings() = default;
  ~DgesvSolverSettings() override = default;

  bool getUseSparseFormat() override;
  void setUseSparseFormat(bool value) override;
  // The value comes from the constructor and the setter alone: loading changes nothing.
  void load(std::string xml_file) override;

 private:
  bool _useSparseFormat = false;
};
