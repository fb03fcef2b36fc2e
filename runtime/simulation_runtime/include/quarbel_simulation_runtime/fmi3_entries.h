/*
 * The FMI 3.0 entry points of the runtime, which an FMU's fmi3* functions forward to: each has the
 * C signature of the FMI 3.0 function of its name without the prefix qbx_ and returns the FMI
 * status. Instantiation, the modes, model exchange, co-simulation, scheduled execution, debug
 * logging, reset and the Float64 variables.
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_FMI3_ENTRIES_H
#define QUARBEL_SIMULATION_RUNTIME_FMI3_ENTRIES_H

#include "fmi_headers/fmi3_functions.h"

#ifdef __cplusplus
extern "C" {
#endif

fmi3InstantiateModelExchangeTYPE qbx_fmi3InstantiateModelExchange;
fmi3InstantiateCoSimulationTYPE qbx_fmi3InstantiateCoSimulation;
fmi3InstantiateScheduledExecutionTYPE qbx_fmi3InstantiateScheduledExecution;
fmi3FreeInstanceTYPE qbx_fmi3FreeInstance;
fmi3SetDebugLoggingTYPE qbx_fmi3SetDebugLogging;
fmi3ResetTYPE qbx_fmi3Reset;

fmi3EnterInitializationModeTYPE qbx_fmi3EnterInitializationMode;
fmi3ExitInitializationModeTYPE qbx_fmi3ExitInitializationMode;
fmi3TerminateTYPE qbx_fmi3Terminate;

fmi3GetFloat64TYPE qbx_fmi3GetFloat64;
fmi3SetFloat64TYPE qbx_fmi3SetFloat64;

#ifdef __cplusplus
}
#endif

#endif /* QUARBEL_SIMULATION_RUNTIME_FMI3_ENTRIES_H */
