/*
 * The functions of the FMI 2.0 interface: for each one the function type fmi2<Name>TYPE, which an
 * importer uses for the pointer it looks up in an FMU's shared object, and the declaration of the
 * function fmi2<Name> itself, which an FMU defines and exports (QBX_FMI2_EXPORT gives it default
 * visibility in an FMU built with hidden visibility).
 */
#ifndef QBX_FMI_HEADERS_FMI2_FUNCTIONS_H
#define QBX_FMI_HEADERS_FMI2_FUNCTIONS_H

#include "fmi_headers/fmi2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QBX_FMI2_EXPORT
#define QBX_FMI2_EXPORT __attribute__((visibility("default")))
#endif

/* Declares the function type NAME##TYPE returning RET and the exported function NAME. */
#define QBX_FMI2_DECLARE(RET, NAME, ARGS) \
  typedef RET NAME##TYPE ARGS;            \
  QBX_FMI2_EXPORT NAME##TYPE NAME;

/* Inquiry, logging, creation and destruction. */
QBX_FMI2_DECLARE(const char*, fmi2GetTypesPlatform, (void))
QBX_FMI2_DECLARE(const char*, fmi2GetVersion, (void))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetDebugLogging,
                 (fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                  const fmi2String categories[]))
QBX_FMI2_DECLARE(fmi2Component, fmi2Instantiate,
                 (fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                  fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions,
                  fmi2Boolean visible, fmi2Boolean loggingOn))
QBX_FMI2_DECLARE(void, fmi2FreeInstance, (fmi2Component c))

/* Initialization, termination and reset. */
QBX_FMI2_DECLARE(fmi2Status, fmi2SetupExperiment,
                 (fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                  fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime))
QBX_FMI2_DECLARE(fmi2Status, fmi2EnterInitializationMode, (fmi2Component c))
QBX_FMI2_DECLARE(fmi2Status, fmi2ExitInitializationMode, (fmi2Component c))
QBX_FMI2_DECLARE(fmi2Status, fmi2Terminate, (fmi2Component c))
QBX_FMI2_DECLARE(fmi2Status, fmi2Reset, (fmi2Component c))

/* Getters and setters. */
QBX_FMI2_DECLARE(fmi2Status, fmi2GetReal,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetInteger,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  fmi2Integer value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetBoolean,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  fmi2Boolean value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetString,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  fmi2String value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetReal,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  const fmi2Real value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetInteger,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  const fmi2Integer value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetBoolean,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  const fmi2Boolean value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetString,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  const fmi2String value[]))

/* FMU states. */
QBX_FMI2_DECLARE(fmi2Status, fmi2GetFMUstate, (fmi2Component c, fmi2FMUstate* FMUstate))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetFMUstate, (fmi2Component c, fmi2FMUstate FMUstate))
QBX_FMI2_DECLARE(fmi2Status, fmi2FreeFMUstate, (fmi2Component c, fmi2FMUstate* FMUstate))
QBX_FMI2_DECLARE(fmi2Status, fmi2SerializedFMUstateSize,
                 (fmi2Component c, fmi2FMUstate FMUstate, size_t* size))
QBX_FMI2_DECLARE(fmi2Status, fmi2SerializeFMUstate,
                 (fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[],
                  size_t size))
QBX_FMI2_DECLARE(fmi2Status, fmi2DeSerializeFMUstate,
                 (fmi2Component c, const fmi2Byte serializedState[], size_t size,
                  fmi2FMUstate* FMUstate))

/* Partial derivatives. */
QBX_FMI2_DECLARE(fmi2Status, fmi2GetDirectionalDerivative,
                 (fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,
                  const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[],
                  fmi2Real dvUnknown[]))

/* Model exchange. */
QBX_FMI2_DECLARE(fmi2Status, fmi2EnterEventMode, (fmi2Component c))
QBX_FMI2_DECLARE(fmi2Status, fmi2NewDiscreteStates,
                 (fmi2Component c, fmi2EventInfo* fmi2eventInfo))
QBX_FMI2_DECLARE(fmi2Status, fmi2EnterContinuousTimeMode, (fmi2Component c))
QBX_FMI2_DECLARE(fmi2Status, fmi2CompletedIntegratorStep,
                 (fmi2Component c, fmi2Boolean noSetFMUStatePriorToCurrentPoint,
                  fmi2Boolean* enterEventMode, fmi2Boolean* terminateSimulation))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetTime, (fmi2Component c, fmi2Real time))
QBX_FMI2_DECLARE(fmi2Status, fmi2SetContinuousStates,
                 (fmi2Component c, const fmi2Real x[], size_t nx))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetDerivatives,
                 (fmi2Component c, fmi2Real derivatives[], size_t nx))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetEventIndicators,
                 (fmi2Component c, fmi2Real eventIndicators[], size_t ni))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetContinuousStates, (fmi2Component c, fmi2Real x[], size_t nx))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetNominalsOfContinuousStates,
                 (fmi2Component c, fmi2Real x_nominal[], size_t nx))

/* Co-simulation. */
QBX_FMI2_DECLARE(fmi2Status, fmi2SetRealInputDerivatives,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  const fmi2Integer order[], const fmi2Real value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetRealOutputDerivatives,
                 (fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                  const fmi2Integer order[], fmi2Real value[]))
QBX_FMI2_DECLARE(fmi2Status, fmi2DoStep,
                 (fmi2Component c, fmi2Real currentCommunicationPoint,
                  fmi2Real communicationStepSize, fmi2Boolean noSetFMUStatePriorToCurrentPoint))
QBX_FMI2_DECLARE(fmi2Status, fmi2CancelStep, (fmi2Component c))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetStatus,
                 (fmi2Component c, const fmi2StatusKind s, fmi2Status* value))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetRealStatus,
                 (fmi2Component c, const fmi2StatusKind s, fmi2Real* value))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetIntegerStatus,
                 (fmi2Component c, const fmi2StatusKind s, fmi2Integer* value))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetBooleanStatus,
                 (fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value))
QBX_FMI2_DECLARE(fmi2Status, fmi2GetStringStatus,
                 (fmi2Component c, const fmi2StatusKind s, fmi2String* value))

#undef QBX_FMI2_DECLARE

#ifdef __cplusplus
}
#endif

#endif /* QBX_FMI_HEADERS_FMI2_FUNCTIONS_H */
