/*
 * Fills the description record of an FMU from the access library's getters. update picks the FMI 2
 * or FMI 3 reader by component type, and both readers work in the same order: settle the interface
 * kind, replace the owned texts, then read the flags that belong to that kind. The kind is stored
 * first because the flag blocks test the stored value. Texts are array copies owned by the record,
 * replaced through set_text and released in the destructor.
 */
#include "qbz/FMUInfo.hpp"

#include "qbz/QBZString.hpp"
#include "qbz/log.hpp"

namespace qbz {

namespace {

// Replaces an owned text with a copy of `value` (an empty text for null).
void set_text(char*& field, const char* value) {
  // Copying before releasing keeps the old text intact if the allocation throws, and lets value
  // point into the field's own text.
  char* copy = allocateAndCopyString(value);
  delete[] field;
  field = copy;
}

// Co-simulation alone gives 2, model exchange alone 1, both 3 and neither 0; the readers treat 0
// as "keep the earlier kind".
int kind_of(bool cs, bool me) {
  if (cs && me) return FMUInfo::Both;
  if (cs) return FMUInfo::CoSimulation;
  if (me) return FMUInfo::ModelExchange;
  return FMUInfo::Undetermined;
}

}  // namespace

FMUInfo::FMUInfo(const char* fmuPath) : path(allocateAndCopyString(fmuPath)) {}

// A caller that sets variableNamingConvention must allocate it with new[], as it is released here
// with the rest; null entries are harmless to delete[].
FMUInfo::~FMUInfo() {
  for (char* text : {author, copyright, description, fmiVersion, generationDateAndTime,
                     generationTool, guid, license, modelName, path, variableNamingConvention})
    delete[] text;
}

void FMUInfo::update(qbz_component_enu_t type, qbz_fmu_t* fmu) {
  if (type == qbz_component_fmi2)
    updateFMI2Info(fmu);
  else if (type == qbz_component_fmi3)
    updateFMI3Info(fmu);
  else
    Log::Internal::Error("Unsupported component type for Variable constructor", "update");
}

void FMUInfo::updateFMI2Info(qbz_fmu_t* fmu) {
  const bool cs = fmi2_getSupportsCoSimulation(fmu);
  const bool me = fmi2_getSupportsModelExchange(fmu);
  // With neither interface the earlier kind stays, and it then still decides which flag blocks run
  // below.
  if (const int kind = kind_of(cs, me); kind != Undetermined) fmuKind = kind;

  set_text(author, fmi2_getAuthor(fmu));
  set_text(copyright, fmi2_getCopyright(fmu));
  set_text(description, fmi2_getModelDescription(fmu));
  set_text(fmiVersion, "2.0");
  set_text(generationDateAndTime, fmi2_getGenerationDateAndTime(fmu));
  set_text(generationTool, fmi2_getGenerationTool(fmu));
  set_text(guid, fmi2_getGuid(fmu));
  set_text(license, fmi2_getLicense(fmu));
  set_text(modelName, fmi2_getModelName(fmu));

  if (fmuKind == CoSimulation || fmuKind == Both) {
    canBeInstantiatedOnlyOncePerProcess = fmi2cs_getCanBeInstantiatedOnlyOncePerProcess(fmu);
    canGetAndSetFMUState = fmi2cs_getCanGetAndSetFMUState(fmu);
    canNotUseMemoryManagementFunctions = fmi2cs_getCanNotUseMemoryManagementFunctions(fmu);
    canSerializeFMUState = fmi2cs_getCanSerializeFMUState(fmu);
    // Co-simulation has no such flag, so a value left from an earlier update is cleared.
    completedIntegratorStepNotNeeded = false;
    needsExecutionTool = fmi2cs_getNeedsExecutionTool(fmu);
    providesDirectionalDerivative = fmi2cs_getProvidesDirectionalDerivative(fmu);
    canInterpolateInputs = fmi2cs_getCanInterpolateInputs(fmu);
    maxOutputDerivativeOrder = fmi2cs_getMaxOutputDerivativeOrder(fmu);
  }
  // This block runs second, so for Both the model-exchange values replace the shared flags.
  // canInterpolateInputs and maxOutputDerivativeOrder are not written here and keep what the
  // co-simulation block read, or their earlier values for model exchange alone.
  if (fmuKind == ModelExchange || fmuKind == Both) {
    canBeInstantiatedOnlyOncePerProcess = fmi2me_getCanBeInstantiatedOnlyOncePerProcess(fmu);
    canGetAndSetFMUState = fmi2me_getCanGetAndSetFMUState(fmu);
    canNotUseMemoryManagementFunctions = fmi2me_getCanNotUseMemoryManagementFunctions(fmu);
    canSerializeFMUState = fmi2me_getCanSerializeFMUState(fmu);
    completedIntegratorStepNotNeeded = fmi2me_getCompletedIntegratorStepNotNeeded(fmu);
    needsExecutionTool = fmi2me_getNeedsExecutionTool(fmu);
    providesDirectionalDerivative = fmi2me_getProvidesDirectionalDerivative(fmu);
  }
}

void FMUInfo::updateFMI3Info(qbz_fmu_t* fmu) {
  const bool cs = fmi3_supportsCoSimulation(fmu);
  const bool me = fmi3_supportsModelExchange(fmu);
  if (const int kind = kind_of(cs, me); kind != Undetermined) fmuKind = kind;

  set_text(author, fmi3_author(fmu));
  set_text(copyright, fmi3_copyright(fmu));
  set_text(description, fmi3_description(fmu));
  set_text(fmiVersion, "3.0");
  set_text(generationDateAndTime, fmi3_generationDateAndTime(fmu));
  set_text(generationTool, fmi3_generationTool(fmu));
  set_text(guid, fmi3_instantiationToken(fmu));
  set_text(license, fmi3_license(fmu));
  set_text(modelName, fmi3_modelName(fmu));

  // The FMI 3 blocks write neither canNotUseMemoryManagementFunctions nor canInterpolateInputs, so
  // values from an earlier FMI 2 update remain.
  if (fmuKind == CoSimulation || fmuKind == Both) {
    canBeInstantiatedOnlyOncePerProcess = fmi3cs_getCanBeInstantiatedOnlyOncePerProcess(fmu);
    canGetAndSetFMUState = fmi3cs_getCanGetAndSetFMUState(fmu);
    canSerializeFMUState = fmi3cs_getCanSerializeFMUState(fmu);
    completedIntegratorStepNotNeeded = false;
    needsExecutionTool = fmi3cs_getNeedsExecutionTool(fmu);
    providesDirectionalDerivative = fmi3cs_getProvidesDirectionalDerivative(fmu);
    maxOutputDerivativeOrder = fmi3cs_getMaxOutputDerivativeOrder(fmu);
  }
  if (fmuKind == ModelExchange || fmuKind == Both) {
    canBeInstantiatedOnlyOncePerProcess = fmi3me_getCanBeInstantiatedOnlyOncePerProcess(fmu);
    canGetAndSetFMUState = fmi3me_getCanGetAndSetFMUState(fmu);
    canSerializeFMUState = fmi3me_getCanSerializeFMUState(fmu);
    // FMI 3 states the need where the record holds its absence, hence the negation: needs = true
    // is stored as false.
    completedIntegratorStepNotNeeded = !fmi3me_getNeedsCompletedIntegratorStep(fmu);
    needsExecutionTool = fmi3me_getNeedsExecutionTool(fmu);
    providesDirectionalDerivative = fmi3me_getProvidesDirectionalDerivative(fmu);
  }
}

}  // namespace qbz
