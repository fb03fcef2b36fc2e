#include "qbz/fmu_access.hpp"

#include <filesystem>

#include <pugixml.hpp>

struct qbz_fmu_t {
  pugi::xml_document doc;
  pugi::xml_node root;
};

namespace qbz {

qbz_fmu_t* open_fmu(const std::string& unpack_dir) {
  auto* fmu = new qbz_fmu_t;
  const auto path = std::filesystem::path(unpack_dir) / "modelDescription.xml";
  if (!fmu->doc.load_file(path.c_str())) {
    delete fmu;
    return nullptr;
  }
  fmu->root = fmu->doc.child("fmiModelDescription");
  return fmu;
}

void close_fmu(qbz_fmu_t* fmu) { delete fmu; }

}  // namespace qbz

namespace {

const char* text(qbz_fmu_t* fmu, const char* name) {
  pugi::xml_attribute a = fmu->root.attribute(name);
  return a ? a.value() : nullptr;
}

bool has(qbz_fmu_t* fmu, const char* part) { return bool(fmu->root.child(part)); }

bool flag(qbz_fmu_t* fmu, const char* part, const char* name) {
  return fmu->root.child(part).attribute(name).as_bool(false);
}

int number(qbz_fmu_t* fmu, const char* part, const char* name) {
  return fmu->root.child(part).attribute(name).as_int(0);
}

constexpr const char* cs = "CoSimulation";
constexpr const char* me = "ModelExchange";

}  // namespace

bool fmi2_getSupportsCoSimulation(qbz_fmu_t* f) { return has(f, cs); }
bool fmi2_getSupportsModelExchange(qbz_fmu_t* f) { return has(f, me); }
const char* fmi2_getAuthor(qbz_fmu_t* f) { return text(f, "author"); }
const char* fmi2_getCopyright(qbz_fmu_t* f) { return text(f, "copyright"); }
const char* fmi2_getModelDescription(qbz_fmu_t* f) { return text(f, "description"); }
const char* fmi2_getGenerationDateAndTime(qbz_fmu_t* f) { return text(f, "generationDateAndTime"); }
const char* fmi2_getGenerationTool(qbz_fmu_t* f) { return text(f, "generationTool"); }
const char* fmi2_getGuid(qbz_fmu_t* f) { return text(f, "guid"); }
const char* fmi2_getLicense(qbz_fmu_t* f) { return text(f, "license"); }
const char* fmi2_getModelName(qbz_fmu_t* f) { return text(f, "modelName"); }
bool fmi2cs_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* f) {
  return flag(f, cs, "canBeInstantiatedOnlyOncePerProcess");
}
bool fmi2cs_getCanGetAndSetFMUState(qbz_fmu_t* f) { return flag(f, cs, "canGetAndSetFMUstate"); }
bool fmi2cs_getCanNotUseMemoryManagementFunctions(qbz_fmu_t* f) {
  return flag(f, cs, "canNotUseMemoryManagementFunctions");
}
bool fmi2cs_getCanSerializeFMUState(qbz_fmu_t* f) { return flag(f, cs, "canSerializeFMUstate"); }
bool fmi2cs_getNeedsExecutionTool(qbz_fmu_t* f) { return flag(f, cs, "needsExecutionTool"); }
bool fmi2cs_getProvidesDirectionalDerivative(qbz_fmu_t* f) {
  return flag(f, cs, "providesDirectionalDerivative");
}
bool fmi2cs_getCanInterpolateInputs(qbz_fmu_t* f) { return flag(f, cs, "canInterpolateInputs"); }
int fmi2cs_getMaxOutputDerivativeOrder(qbz_fmu_t* f) {
  return number(f, cs, "maxOutputDerivativeOrder");
}
bool fmi2me_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* f) {
  return flag(f, me, "canBeInstantiatedOnlyOncePerProcess");
}
bool fmi2me_getCanGetAndSetFMUState(qbz_fmu_t* f) { return flag(f, me, "canGetAndSetFMUstate"); }
bool fmi2me_getCanNotUseMemoryManagementFunctions(qbz_fmu_t* f) {
  return flag(f, me, "canNotUseMemoryManagementFunctions");
}
bool fmi2me_getCanSerializeFMUState(qbz_fmu_t* f) { return flag(f, me, "canSerializeFMUstate"); }
bool fmi2me_getCompletedIntegratorStepNotNeeded(qbz_fmu_t* f) {
  return flag(f, me, "completedIntegratorStepNotNeeded");
}
bool fmi2me_getNeedsExecutionTool(qbz_fmu_t* f) { return flag(f, me, "needsExecutionTool"); }
bool fmi2me_getProvidesDirectionalDerivative(qbz_fmu_t* f) {
  return flag(f, me, "providesDirectionalDerivative");
}

bool fmi3_supportsCoSimulation(qbz_fmu_t* f) { return has(f, cs); }
bool fmi3_supportsModelExchange(qbz_fmu_t* f) { return has(f, me); }
const char* fmi3_author(qbz_fmu_t* f) { return text(f, "author"); }
const char* fmi3_copyright(qbz_fmu_t* f) { return text(f, "copyright"); }
const char* fmi3_description(qbz_fmu_t* f) { return text(f, "description"); }
const char* fmi3_generationDateAndTime(qbz_fmu_t* f) { return text(f, "generationDateAndTime"); }
const char* fmi3_generationTool(qbz_fmu_t* f) { return text(f, "generationTool"); }
const char* fmi3_instantiationToken(qbz_fmu_t* f) { return text(f, "instantiationToken"); }
const char* fmi3_license(qbz_fmu_t* f) { return text(f, "license"); }
const char* fmi3_modelName(qbz_fmu_t* f) { return text(f, "modelName"); }
bool fmi3cs_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* f) {
  return flag(f, cs, "canBeInstantiatedOnlyOncePerProcess");
}
bool fmi3cs_getCanGetAndSetFMUState(qbz_fmu_t* f) { return flag(f, cs, "canGetAndSetFMUState"); }
bool fmi3cs_getCanSerializeFMUState(qbz_fmu_t* f) { return flag(f, cs, "canSerializeFMUState"); }
bool fmi3cs_getNeedsExecutionTool(qbz_fmu_t* f) { return flag(f, cs, "needsExecutionTool"); }
bool fmi3cs_getProvidesDirectionalDerivative(qbz_fmu_t* f) {
  return flag(f, cs, "providesDirectionalDerivative");
}
int fmi3cs_getMaxOutputDerivativeOrder(qbz_fmu_t* f) {
  return number(f, cs, "maxOutputDerivativeOrder");
}
bool fmi3me_getCanBeInstantiatedOnlyOncePerProcess(qbz_fmu_t* f) {
  return flag(f, me, "canBeInstantiatedOnlyOncePerProcess");
}
bool fmi3me_getCanGetAndSetFMUState(qbz_fmu_t* f) { return flag(f, me, "canGetAndSetFMUState"); }
bool fmi3me_getCanSerializeFMUState(qbz_fmu_t* f) { return flag(f, me, "canSerializeFMUState"); }
bool fmi3me_getNeedsCompletedIntegratorStep(qbz_fmu_t* f) {
  return flag(f, me, "needsCompletedIntegratorStep");
}
bool fmi3me_getNeedsExecutionTool(qbz_fmu_t* f) { return flag(f, me, "needsExecutionTool"); }
bool fmi3me_getProvidesDirectionalDerivative(qbz_fmu_t* f) {
  return flag(f, me, "providesDirectionalDerivative");
}
