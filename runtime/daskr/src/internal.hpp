// Routines shared by the parts of the integrator that are not part of its interface.
#pragma once

#include <cstdint>

namespace daskr::solver::detail {

// Solves with the LINPACK factors of the direct method's iteration matrix in place of delta.
void dslvd(int32_t neq, double* delta, const double* wm, const int32_t* iwm);

}  // namespace daskr::solver::detail
