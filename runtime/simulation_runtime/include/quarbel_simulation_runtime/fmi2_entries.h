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

fmi2EnterInitializationModeTYPE qbx_fmi2EnterInitializationMode;
fmi2ExitInitializationModeTYPE qbx_fmi2ExitInitializationMode;
fmi2TerminateTYPE qbx_fmi2Terminate;

fmi2GetRealTYPE qbx_fmi2GetReal;
fmi2GetIntegerTYPE qbx_fmi2GetInteger;
fmi2GetBooleanTYPE qbx_fmi2GetBoolean;
/* The strings stay valid until the next fmi2GetString of the instance or its release. */
fmi2GetStringTYPE qbx_fmi2GetString;
fmi2SetRealTYPE qbx_fmi2SetReal;
fmi2SetIntegerTYPE qbx_fmi2SetInteger;
fmi2SetBooleanTYPE qbx_fmi2SetBoolean;
fmi2SetStringTYPE qbx_fmi2SetString;
fmi2GetDirectionalDerivativeTYPE qbx_fmi2GetDirectionalDerivative;

fmi2GetFMUstateTYPE qbx_fmi2GetFMUstate;
fmi2SetFMUstateTYPE qbx_fmi2SetFMUstate;
fmi2FreeFMUstateTYPE qbx_fmi2FreeFMUstate;
/* The FMI 3 SerializedFMUStateSize under its FMI 2 name (a saved state needs no instance). */
fmi2SerializedFMUstateSizeTYPE qbx_fmi2SerializedFMUstateSize;
fmi2SerializeFMUstateTYPE qbx_fmi2SerializeFMUstate;
fmi2DeSerializeFMUstateTYPE qbx_fmi2DeSerializeFMUstate;

fmi2EnterEventModeTYPE qbx_fmi2EnterEventMode;
fmi2NewDiscreteStatesTYPE qbx_fmi2NewDiscreteStates;
fmi2EnterContinuousTimeModeTYPE qbx_fmi2EnterContinuousTimeMode;
fmi2CompletedIntegratorStepTYPE qbx_fmi2CompletedIntegratorStep;
fmi2SetTimeTYPE qbx_fmi2SetTime;
fmi2SetContinuousStatesTYPE qbx_fmi2SetContinuousStates;
fmi2GetDerivativesTYPE qbx_fmi2GetDerivatives;
fmi2GetEventIndicatorsTYPE qbx_fmi2GetEventIndicators;
fmi2GetContinuousStatesTYPE qbx_fmi2GetContinuousStates;
fmi2GetNominalsOfContinuousStatesTYPE qbx_fmi2GetNominalsOfContinuousStates;

fmi2SetRealInputDerivativesTYPE qbx_fmi2SetRealInputDerivatives;
fmi2GetRealOutputDerivativesTYPE qbx_fmi2GetRealOutputDerivatives;
fmi2DoStepTYPE qbx_fmi2DoStep;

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
