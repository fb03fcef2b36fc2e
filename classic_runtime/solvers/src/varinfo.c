/* Variable information (see varinfo.h). */
#include "classic_equation_solvers/varinfo.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>

#include "classic_runtime/solver_services.h"

const char* const var_kind_names[4] = {"unknown", "state", "variable", "parameter"};
const char* const var_type_names[5] = {"unknown", "real", "integer", "boolean", "string"};

void printErrorEqSyst(int kind, EQUATION_INFO equation, double value) {
  const int indexes[2] = {1, equation.id};
  switch (kind) {
    case 0:
      warningStreamPrintWithEquationIndexes(LOG_NLS, 0, indexes, qbx_dummyFileInfo,
                                            "Error solving nonlinear system %d at time %g",
                                            equation.id, value);
      break;
    case 1:
      warningStreamPrintWithEquationIndexes(
          LOG_NLS, 0, indexes, qbx_dummyFileInfo,
          "Solving nonlinear system %d: iteration not making progress, trying with different "
          "starting points (+%g)",
          equation.id, value);
      break;
    case 2:
      warningStreamPrintWithEquationIndexes(
          LOG_NLS, 0, indexes, qbx_dummyFileInfo,
          "Solving nonlinear system %d: iteration not making progress, trying to decrease factor "
          "to %g",
          equation.id, value);
      break;
    case 3:
      warningStreamPrintWithEquationIndexes(
          LOG_NLS, 0, indexes, qbx_dummyFileInfo,
          "improper input parameters to nonlinear eq. syst: %d at time %g", equation.id, value);
      break;
    default:
      warningStreamPrintWithEquationIndexes(LOG_NLS, 0, indexes, qbx_dummyFileInfo,
                                            "Unknown equation system error: %d %d %g", kind,
                                            equation.id, value);
      break;
  }
}

void freeVarInfo(VarInfo* info) {
  free((void*)info->fileInfo.sourceFile);
  free((void*)info->name);
  free((void*)info->comment);
  info->fileInfo.sourceFile = NULL;
  info->name = NULL;
  info->comment = NULL;
}

void normalizeNominal(STATIC_REAL_DATA* attributes, const char* name) {
  const int64_t n = base_array_nr_of_elements(attributes->nominal);
  if (attributes->nominalSign.elements == NULL ||
      base_array_nr_of_elements(attributes->nominalSign) != n) {
    qbx_array_release(&attributes->nominalSign);
    simple_alloc_1d_real_array(&attributes->nominalSign, (int)n);
  }
  double* nominal = attributes->nominal.elements;
  double* sign = attributes->nominalSign.elements;
  int warned = 0;
  for (int64_t k = 0; k < n; ++k) {
    const double v = nominal[k];
    const double magnitude = fabs(v);
    sign[k] = v < 0 ? -1.0 : 1.0;
    if (magnitude >= DBL_MIN && magnitude <= DBL_MAX) {
      nominal[k] = magnitude;
      continue;
    }
    nominal[k] = 1.0;
    if (attributes->useNominal && !warned) {
      warningStreamPrint(LOG_STDOUT, 0,
                         "The nominal value of %s is %g, but it must be nonzero and finite. The "
                         "solvers use 1.0 instead.",
                         name != NULL ? name : "", v);
      warned = 1;
    }
  }
}
