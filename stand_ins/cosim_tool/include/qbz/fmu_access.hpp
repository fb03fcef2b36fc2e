// The co-simulation tool's FMU access: an FMU handle over an unpacked FMU and the getters of its
// model description. Texts are owned by the handle and live as long as it (null when the
// attribute is absent); flags are false and numbers 0 when absent, as the FMI standards default.
#pragma once

#include <string>

// Which FMI version a component of an FMU follows.
typedef enum {
  qbz_component_unknown = 0,
  qbz_component_fmi2 = 1,
  qbz_component_fmi3 = 2,
} qbz_component_enu_t;

typedef struct qbz_fmu_t qbz_fmu_t;

namespace qbz {

// Reads <unpack directory>/modelDescription.xml; null when it cannot be read or parsed.
qbz_fmu_t* open_fmu(const std::string& unpack_dir);
void close_fmu(qbz_fmu_t* fmu);

}  // namespace qbz

// FMI 2.0
bool fmi2_getSupportsCoSimulation(qbz_fmu_t* fmu);
bool fmi2_getSupportsModelExchange(qbz_fmu_t* fmu);
const char* fmi2_getAuthor(qbz_fmu_t* fmu);
const char* fmi2_getCopyright(qbz_fmu_t* fmu);
const char* fmi2_getModelDescription(qbz_fmu_t* fmu);
const char* fmi2_getGenerationDateAndTime(qbz_fmu_t* fmu);
const char* fmi2_getGenerationTool(qbz_fmu_t* fmu);
const char* fmi2_getGuid(qbz_fmu_t* fmu);
const char* fmi2_getLicense(qbz_fmu_t* fmu);
const char* fmi2_getModelName(qbz_fmu_t* fmu);
bool fmi2cs_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* fmu);
bool fmi2cs_getCanGetAndSetFMUState(qbz_fmu_t* fmu);
bool fmi2cs_getCanNotUseMemoryManagementFunctions(qbz_fmu_t* fmu);
bool fmi2cs_getCanSerializeFMUState(qbz_fmu_t* fmu);
bool fmi2cs_getNeedsExecutionTool(qbz_fmu_t* fmu);
bool fmi2cs_getProvidesDirectionalDerivative(qbz_fmu_t* fmu);
bool fmi2cs_getCanInterpolateInputs(qbz_fmu_t* fmu);
int fmi2cs_getMaxOutputDerivativeOrder(qbz_fmu_t* fmu);
bool fmi2me_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* fmu);
bool fmi2me_getCanGetAndSetFMUState(qbz_fmu_t* fmu);
bool fmi2me_getCanNotUseMemoryManagementFunctions(qbz_fmu_t* fmu);
bool fmi2me_getCanSerializeFMUState(qbz_fmu_t* fmu);
bool fmi2me_getCompletedIntegratorStepNotNeeded(qbz_fmu_t* fmu);
bool fmi2me_getNeedsExecutionTool(qbz_fmu_t* fmu);
bool fmi2me_getProvidesDirectionalDerivative(qbz_fmu_t* fmu);

// FMI 3.0
bool fmi3_supportsCoSimulation(qbz_fmu_t* fmu);
bool fmi3_supportsModelExchange(qbz_fmu_t* fmu);
const char* fmi3_author(qbz_fmu_t* fmu);
const char* fmi3_copyright(qbz_fmu_t* fmu);
const char* fmi3_description(qbz_fmu_t* fmu);
const char* fmi3_generationDateAndTime(qbz_fmu_t* fmu);
const char* fmi3_generationTool(qbz_fmu_t* fmu);
const char* fmi3_instantiationToken(qbz_fmu_t* fmu);
const char* fmi3_license(qbz_fmu_t* fmu);
const char* fmi3_modelName(qbz_fmu_t* fmu);
bool fmi3cs_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* fmu);
bool fmi3cs_getCanGetAndSetFMUState(qbz_fmu_t* fmu);
bool fmi3cs_getCanSerializeFMUState(qbz_fmu_t* fmu);
bool fmi3cs_getNeedsExecutionTool(qbz_fmu_t* fmu);
bool fmi3cs_getProvidesDirectionalDerivative(qbz_fmu_t* fmu);
int fmi3cs_getMaxOutputDerivativeOrder(qbz_fmu_t* fmu);
bool fmi3me_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* fmu);
bool fmi3me_getCanGetAndSetFMUState(qbz_fmu_t* fmu);
bool fmi3me_getCanSerializeFMUState(qbz_fmu_t* fmu);
bool fmi3me_getNeedsCompletedIntegratorStep(qbz_fmu_t* fmu);
bool fmi3me_getNeedsExecutionTool(qbz_fmu_t* fmu);
bool fmi3me_getProvidesDirectionalDerivative(qbz_fmu_t* fmu);
