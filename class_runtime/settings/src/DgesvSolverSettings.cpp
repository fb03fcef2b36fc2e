#include "class_settings/DgesvSolverSettings.hpp"

bool DgesvSolverSettings::getUseSparseFormat() { return _useSparseFormat; }
void DgesvSolverSettings::setUseSparseFormat(bool value) { _useSparseFormat = value; }
void DgesvSolverSettings::load(std::string) {}
