/*
 * The FMI 2.0 entry points of the runtime, which an FMU's fmi2* functions forward to: each has the
 * C signature of the FMI 2.0 function of its name without the prefix qbx_. Beside them the
 * next-sample query of generated code.
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_FMI2_ENTRIES_H
#define QUARBEL_SIMULATION_RUNTIME_FMI2_ENTRIES_H

#include "fmi_headers/fmi2_functions.h"
#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

fmi2InstantiateTYPE qbx_fmi2Instantiate;
fmi2FreeInstanceTYPE qbx_fmi2FreeInstance;
fmi2SetDebugLoggingTYPE qbx_fmi2SetDebugLogging;
fmi2SetupExperimentTYPE qbx_fmi2SetupExperiment;
fmi2ResetTYPE qbx_fmi2Reset;

fmi2CancelStepTYPE qbx_fmi2CancelStep;
fmi2GetStatusTYPE qbx_fmi2GetStatus;
fmi2GetRealStatusTYPE qbx_fmi2GetRealStatus;
fmi2GetIntegerStatusTYPE qbx_fmi2GetIntegerStatus;
fmi2GetBooleanStatusTYPE qbx_fmi2GetBooleanStatus;
fmi2GetStringStatusTYPE qbx_fmi2GetStringStatus;

/*
 * The time of the model's next sample: 1 with the time written to *nextSampleTime (and logged on
 * LOG_EVENTS), or 0 without writing when the model has no time events and no sample is pending.
 */
int getNextSampleTimeFMU(SIM_DATA* data, double* nextSampleTime);

#ifdef __cplusplus
}
#endif

#endif /* QUARBEL_SIMULATION_RUNTIME_FMI2_ENTRIES_H */
