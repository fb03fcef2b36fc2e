// The co-simulation tool's description of an imported FMU: the texts of its model description,
// which interfaces it offers and its capability flags, filled through the FMU-access library.
#pragma once

#include "qbz/fmu_access.hpp"

namespace qbz {

class FMUInfo {
 public:
  // Copies the FMU's path; every other text is null, the kind and the order 0, every flag false.
  explicit FMUInfo(const char* path);
  // Releases all eleven texts.
  ~FMUInfo();
  FMUInfo(const FMUInfo&) = delete;
  FMUInfo& operator=(const FMUInfo&) = delete;

  // Fills the record from an FMI 2 (type 1) or FMI 3 (type 2) component of the FMU; any other
  // type reports an error and changes nothing. Texts of an earlier update are released.
  void update(qbz_component_enu_t type, qbz_fmu_t* fmu);
  void updateFMI2Info(qbz_fmu_t* fmu);
  void updateFMI3Info(qbz_fmu_t* fmu);

  enum Kind : int { Undetermined = 0, ModelExchange = 1, CoSimulation = 2, Both = 3 };

  char* author = nullptr;
  char* copyright = nullptr;
  char* description = nullptr;
  int fmuKind = Undetermined;
  char* fmiVersion = nullptr;
  char* generationDateAndTime = nullptr;
  char* generationTool = nullptr;
  char* guid = nullptr;  // the instantiation token for FMI 3
  char* license = nullptr;
  char* modelName = nullptr;
  char* path = nullptr;
  char* variableNamingConvention = nullptr;  // set by no operation here
  bool canBeInstantiatedOnlyOncePerProcess = false;
  bool canGetAndSetFMUState = false;
  bool canNotUseMemoryManagementFunctions = false;
  bool canSerializeFMUState = false;
  bool completedIntegratorStepNotNeeded = false;
  bool needsExecutionTool = false;
  bool providesDirectionalDerivative = false;
  bool canInterpolateInputs = false;
  int maxOutputDerivativeOrder = 0;
};

}  // namespace qbz
