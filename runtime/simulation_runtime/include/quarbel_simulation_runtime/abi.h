/*
 * Records shared with generated model code.
 *
 * One model instance keeps its state in the plain C records below, which generated model code
 * (compiled against exactly this layout), the classic runtime objects and the runtime libraries
 * read and write in place. Every record is laid out by the x86-64 System V rules (natural
 * alignment) with its fields in the order given here; a field named reserved* keeps its place for
 * the generated code, is zero when the runtime allocates the record and is otherwise left alone.
 * Arrays that the runtime allocates for these records are zero-filled and hold max(n, 1) elements.
 *
 * This header is C11 and C++ alike; abi_layout.h pins every size and offset that generated code
 * relies on with static assertions in both languages.
 *
 * Text fields are pointers to zero-terminated UTF-8 byte strings (or NULL). Counted strings
 * (qbx_string_t) are reference-counted string blocks of the classic runtime support: the pointer
 * points at the 64-bit length, the 64-bit reference count lies in the 8 bytes in front of it.
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_ABI_H
#define QUARBEL_SIMULATION_RUNTIME_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A counted string: see qbx_string.h of the classic runtime support. NULL stands for "". */
typedef void* qbx_string_t;

/* Function pointer of a generated entry whose signature the caller knows; cast before calling. */
typedef void (*qbx_generic_fn)(void);

typedef struct SIM_DATA SIM_DATA;
typedef struct THREAD_DATA THREAD_DATA;

/* Source position of a model element (32 bytes); passed by value with assertions. */
typedef struct FILE_INFO {
  const char* sourceFile; /* file name, NULL or "" when the position names no file */
  int32_t firstLine;
  int32_t firstColumn;
  int32_t lastLine;
  int32_t lastColumn;
  int32_t readOnlyFlag; /* non-zero: the element is read-only */
} FILE_INFO;

/*
 * Array value of one attribute (start, min, max, nominal), four words; the classic runtime's
 * one-dimensional array descriptor has the same layout and name (base_array_s).
 * Element count: the product of max(size, 0) over dimSizes. Absent when elements or dimSizes is
 * NULL or dimCount < 1; an element count of 1 serves every element of an array variable.
 */
typedef struct base_array_s {
  int32_t dimCount;
  int32_t* dimSizes; /* dimCount sizes */
  void* elements;    /* double, int32_t, int32_t or qbx_string_t by the variable's type */
  uint64_t spareWord;
} base_array_s;
typedef base_array_s AttributeArray;

/* One dimension of an array variable (three i32). */
typedef struct DIMENSION_INFO {
  int32_t kind;        /* 1: the size is the start value of integer parameter parameterId */
  int32_t size;        /* literal size, replaced at set-up for kind 1 */
  int32_t parameterId; /* id of the sizing integer parameter, negative for a literal size */
} DIMENSION_INFO;

/* Identity of one variable, embedded in every information record (56 bytes). */
typedef struct VarInfo {
  int32_t id;         /* identifier in the init file; key of DIMENSION_INFO.parameterId */
  int32_t inputIndex; /* input index as the classic readers fill it, -1 for none */
  const char* name;
  const char* comment;
  FILE_INFO fileInfo;
} VarInfo;

/* Common head of the four information records. */
#define QBX_INFO_RECORD_HEAD                                                                  \
  int64_t dimensionCount;     /* number of dimension entries, 0 for a scalar */               \
  DIMENSION_INFO* dimensions; /* dimensionCount entries */                                    \
  int64_t scalarCount;        /* product of the sizes, 1 for a scalar (set-up computes it) */ \
  VarInfo info

/* Information record of one real variable, parameter or sensitivity variable (288 bytes). */
typedef struct STATIC_REAL_DATA {
  QBX_INFO_RECORD_HEAD;
  qbx_string_t unit;
  qbx_string_t displayUnit;
  int32_t attrFlag6;  /* bit 6 of the variable's flag word ("relativeQuantity") */
  AttributeArray min; /* default: the most negative finite double */
  AttributeArray max; /* default: the largest finite double */
  int32_t fixed;
  int32_t useNominal;
  AttributeArray nominal;     /* absolute values, default 1.0 */
  AttributeArray nominalSign; /* +1.0 or -1.0 per element, default 1.0 */
  AttributeArray start;       /* default 0.0 */
  int32_t hideInResult;
  int32_t reserved0;
  int32_t attrFlag10; /* bit 10 of the variable's flag word */
} STATIC_REAL_DATA;

typedef struct ENUM_TYPE_DATA ENUM_TYPE_DATA;

/* Information record of one integer variable or parameter (208 bytes). */
typedef struct STATIC_INTEGER_DATA {
  QBX_INFO_RECORD_HEAD;
  AttributeArray min; /* default INT32_MIN */
  AttributeArray max; /* default INT32_MAX */
  int32_t fixed;
  AttributeArray start; /* default 0 */
  int32_t hideInResult;
  int32_t reserved0;
  int32_t attrFlag10;
  const ENUM_TYPE_DATA* enumType; /* the entry of MODEL_DATA.enumTypes of the declared type */
} STATIC_INTEGER_DATA;

/* Information record of one boolean variable or parameter (136 bytes). */
typedef struct STATIC_BOOLEAN_DATA {
  QBX_INFO_RECORD_HEAD;
  int32_t fixed;
  AttributeArray start; /* int32_t 0 or 1, default 0 */
  int32_t hideInResult;
  int32_t reserved0;
  int32_t attrFlag10;
} STATIC_BOOLEAN_DATA;

/* Information record of one string variable or parameter (128 bytes). */
typedef struct STATIC_STRING_DATA {
  QBX_INFO_RECORD_HEAD;
  AttributeArray start; /* counted strings, default "" */
  int32_t hideInResult;
  int32_t reserved0;
  int32_t attrFlag10;
} STATIC_STRING_DATA;

#undef QBX_INFO_RECORD_HEAD

/* Information record of one alias variable (104 bytes). */
typedef struct ALIAS_DATA {
  int32_t negated;
  int32_t targetIndex; /* index in the information array of the target's kind */
  int32_t targetKind;  /* 0 variable, 1 parameter, 2 time */
  VarInfo info;
  int32_t hideInResult;
  qbx_string_t unit;
  qbx_string_t displayUnit;
  int32_t attrFlag6;
} ALIAS_DATA;

/* Enumeration type entry of MODEL_DATA.enumTypes. */
struct ENUM_TYPE_DATA {
  const char* name;
  int64_t literalCount;
  const char** literals; /* literalCount names */
};

/* One sample() of the model (MODEL_DATA.sampleSpecs); filled by the generated initialiser. */
typedef struct SAMPLE_INFO {
  int64_t index;
  double start;
  double interval;
} SAMPLE_INFO;

/* One time point of an instance; a ring of SIZERINGBUFFER slots, slot 0 current (48 bytes). */
typedef struct SIM_SLOT {
  double time;
  double* realValues;         /* realScalarCount */
  int32_t* integerValues;     /* integerScalarCount */
  int32_t* booleanValues;     /* booleanScalarCount, 0 or 1 */
  qbx_string_t* stringValues; /* stringScalarCount, NULL stands for "" */
  uint64_t spareWord;
} SIM_SLOT;

/* Compressed-column sparsity pattern (40 bytes). */
typedef struct SPARSE_PATTERN_DATA {
  uint32_t nonZeroCount;
  uint32_t* columnStarts; /* columnCount + 1 */
  uint32_t* rowIndices;   /* nonZeroCount, at least one element */
  uint32_t* columnColors; /* columnCount, colours from 1, 0 = not coloured */
  int32_t colorCount;
  uint32_t columnCount;
} SPARSE_PATTERN_DATA;

typedef struct JACOBIAN_DATA JACOBIAN_DATA;

/* Generated column function of an analytic Jacobian. */
typedef int (*qbx_jacobian_column_fn)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac,
                                      JACOBIAN_DATA* parent);

/* One analytic Jacobian with its colouring (184 bytes); forward or reverse set-up. */
struct JACOBIAN_DATA {
  uint64_t columnCount;
  uint64_t rowCount;
  uint64_t forwardTmpCount;
  uint64_t reverseTmpCount;
  SPARSE_PATTERN_DATA* forwardPattern;
  SPARSE_PATTERN_DATA* reversePattern;
  double* forwardSeeds; /* per column */
  double* forwardTmps;
  double* forwardResults; /* per row */
  double* reverseSeeds;   /* per row */
  double* reverseTmps;
  double* reverseResults; /* per column */
  uint64_t reserved12;
  void* dependencyGraph;
  uint64_t reserved14;
  qbx_jacobian_column_fn forwardColumnFunction;
  qbx_jacobian_column_fn forwardConstantFunction;
  uint64_t reserved17;
  uint64_t reserved18;
  qbx_jacobian_column_fn reverseColumnFunction;
  qbx_jacobian_column_fn reverseConstantFunction;
  uint8_t* recoveryFlags;     /* one byte per non-zero */
  int32_t* recoveryPositions; /* one per non-zero */
};

/* One nonlinear algebraic system (352 bytes). */
typedef struct NONLINEAR_SYSTEM_DATA {
  int32_t varCount;
  int32_t equationId;
  int32_t homotopyCapable;
  int32_t reserved3;
  int32_t relationFlag;
  double* lowerBounds;
  double* upperBounds;
  double* scaleNominals;
  double* scaleSigns;
  qbx_generic_fn jacobianColumnCallback;
  int (*jacobianInitCallback)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int32_t analyticJacobianIndex; /* index into SIM_STATE.jacobians, -1 for none */
  SPARSE_PATTERN_DATA* jacobianPattern;
  void* couplingPattern;
  int32_t* iterationVarIndices;
  int32_t iterationVarCount;
  qbx_generic_fn residualCallback;
  qbx_generic_fn constraintResidualCallback;
  qbx_generic_fn staticDataCallback;
  qbx_generic_fn staticDataReleaseCallback;
  qbx_generic_fn strictSetCallback;
  qbx_generic_fn iterationValuesCallback;
  qbx_generic_fn spareCallback;
  int32_t useSparseSolver;
  int32_t methodSelector;
  void* solverScratch; /* owned by the record */
  int32_t linearSolverSelector;
  int32_t reserved27;
  double* readBackValues;
  double* spareValuesFirst;
  double* currentValues;
  uint64_t reserved31;
  double* spareValuesSecond;
  int32_t solveSucceeded;
  double lastSuccessTime;
  double laterSolutionTime;
  double* laterSolutionValues;
  int32_t logEnabled;
  uint64_t solveCount;
  uint64_t reserved39;
  uint64_t failedSolveCount;
  uint64_t reserved41[6];
  /* Optional: the system size, stored into varCount. Declared with the 32-bit result of that
   * field: read wider, the upper half of the result register is not defined by a callee that
   * returns int. */
  int32_t (*sizeCallback)(SIM_DATA* data, THREAD_DATA* td);
} NONLINEAR_SYSTEM_DATA;

typedef struct LINEAR_SYSTEM_DATA LINEAR_SYSTEM_DATA;

/* One linear algebraic system (248 bytes). */
struct LINEAR_SYSTEM_DATA {
  void (*fillMatrix)(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* system);
  void (*fillRhs)(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* system);
  void (*setMatrixElement)(int32_t row, int32_t column, int32_t position, double value,
                           LINEAR_SYSTEM_DATA* system);
  void (*setRhsElement)(int32_t row, double value, LINEAR_SYSTEM_DATA* system);
  qbx_generic_fn tableEntry3;
  int (*jacobianInitCallback)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  void (*residual)(void* context, const double* x, double* out, const int* flag);
  int (*switchToStrictSet)(SIM_DATA* data, THREAD_DATA* td);
  qbx_generic_fn tableEntry7;
  double* minValues;
  double* maxValues;
  double* nominalValues;
  int32_t nonZeroCount;
  int32_t size;
  int32_t equationIndex;
  int32_t jacobianIndex; /* -1 when none or unusable */
  int32_t tornWithJacobian;
  int32_t prefersSparse;
  int32_t useSparse;
  void* solverStorage; /* owned by the record */
  uint64_t reserved21;
  double* matrix; /* size x size, column-major (dense systems only) */
  double* rhs;
  void* jacobianExtraArg;
  JACOBIAN_DATA* jacobian;
  int32_t solveStatus; /* 0 failed, 1 solved, 2 solved with the strict tearing set */
  int32_t fallbackActive;
  int32_t logEnabled;
  uint64_t solveCount;
  uint64_t failedSolveCount;
  uint64_t reserved31;
  uint64_t reserved32;
  uint64_t reserved33[3];
};

/* One mixed discrete-continuous system (nine words), filled by the generated initialiser
 * (callback-table entry 5) and the mixed-system set-up. */
typedef struct MIXED_SYSTEM_DATA {
  int32_t size;          /* n, the number of boolean iteration variables */
  int32_t equationIndex; /* the system's number in messages */
  int32_t passStatus;    /* written by generated code in each pass; -1 fails the solve */
  void (*solvePass)(void* data);  /* called first in every pass, may be NULL */
  void (*updatePass)(void* data); /* called second in every pass, may be NULL */
  int32_t** booleanVarPtrs;       /* max(n, 1) pointers to the booleans (0 or 1) */
  void** spareVarPtrs;            /* max(n, 1) words, allocated and not used here */
  void* searchState;              /* owned search state of the mixed-system solver */
  int32_t reserved8;
  int32_t solveSucceeded; /* 1 at set-up, then the outcome of the last solve */
  int32_t logEnabled;     /* 1 at set-up; only the first record's value is consulted */
} MIXED_SYSTEM_DATA;

/* One set of dynamically selected states (eleven words), filled by the generated initialiser
 * (callback-table entry 6); the generated words are the generated code's. */
typedef struct STATE_SET_DATA {
  int32_t candidateCount; /* c, the state candidates of the set */
  int32_t stateCount;     /* d <= c, the states to be chosen */
  uint64_t generated2;
  STATIC_INTEGER_DATA* selectionMatrixVar; /* the integer array of the c x d selection matrix */
  uint64_t generated4[6];
  int (*jacobianInitCallback)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac); /* 0: ready */
  int32_t jacobianIndex; /* index into SIM_STATE.jacobians, negative when the set has none */
} STATE_SET_DATA;

/* The DAE-mode record (nine words, filled by callback-table entry 7). */
typedef struct DAE_MODE_DATA {
  uint64_t reserved0[3];
  double* residuals;
  double* auxiliaryValues;
  /* The real scalar positions of the DAE algebraic variables, as many as the second leading
   * count; read by the engine's attribute refresh. */
  const int32_t* algebraicIndices;
  int (*evaluateDAEResiduals)(SIM_DATA* data, THREAD_DATA* td, int32_t kind);
  uint64_t reserved7[2];
} DAE_MODE_DATA;

/* A synchronous sub-clock (72 bytes). */
typedef struct SUBCLOCK_DATA {
  uint64_t generated[6];
  double subReal0;
  int32_t subInt0;
  double subReal1;
} SUBCLOCK_DATA;

/* A synchronous base clock (56 bytes); allocated by the generated "functionInitSynchronous". */
typedef struct BASECLOCK_DATA {
  int32_t clockInt0;
  int32_t clockInt1;
  double clockReal0;
  SUBCLOCK_DATA* subClocks; /* C allocator */
  int64_t subClockCount;
  double clockReal1;
  int32_t clockInt2;
  int32_t eventClock; /* non-zero: the clock ticks only when fired, never by a timer */
  double clockReal2;
} BASECLOCK_DATA;

/* Description of one equation, returned by value (48 bytes). */
typedef struct EQUATION_INFO {
  int32_t id; /* -1 outside the equation table */
  int32_t kind;
  int32_t profileBlockIndex;
  int32_t reserved3;
  int32_t varCount;
  const char** vars;
  int32_t secondCount;
  const char** secondTexts;
} EQUATION_INFO;

/* Generated nonlinear-system descriptor (ten entries), copied into NONLINEAR_SYSTEM_DATA. */
typedef struct NONLINEAR_SYSTEM_DESCRIPTOR {
  qbx_generic_fn residual;
  qbx_generic_fn constraintResidual;
  qbx_generic_fn jacobianColumn;
  int (*jacobianInit)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  qbx_generic_fn staticDataInit;
  qbx_generic_fn staticDataRelease;
  qbx_generic_fn strictSet;
  qbx_generic_fn iterationValues;
  qbx_generic_fn spare;
  int32_t (*size)(SIM_DATA* data, THREAD_DATA* td); /* copied into sizeCallback */
} NONLINEAR_SYSTEM_DESCRIPTOR;

/* Generated linear-system descriptor (seven entries), copied into the first two and the fifth
 * to ninth entries of LINEAR_SYSTEM_DATA. */
typedef struct LINEAR_SYSTEM_DESCRIPTOR {
  void (*fillMatrix)(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* system);
  void (*fillRhs)(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* system);
  qbx_generic_fn tableEntry3;
  int (*jacobianInit)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  void (*residual)(void* context, const double* x, double* out, const int* flag);
  int (*switchToStrictSet)(SIM_DATA* data, THREAD_DATA* td);
  qbx_generic_fn tableEntry7;
} LINEAR_SYSTEM_DESCRIPTOR;

/* A generated model function (data, threadData) returning 0 on success. */
typedef int (*qbx_model_fn)(SIM_DATA* data, THREAD_DATA* td);

/*
 * The generated callback table: 8-byte entries at positions that the generated code fixes
 * (entry k at byte 8k). The runtime never writes it and reads nothing behind entry 79.
 * Members named after a model function ("functionODE") are the names under which the engine
 * binding selects them.
 */
typedef struct CALLBACKS {
  uint64_t reserved0[2];
  void (*callExternalObjectDestructors)(SIM_DATA* data, THREAD_DATA* td);
  const NONLINEAR_SYSTEM_DESCRIPTOR* nonlinearTable; /* one per nonlinear system */
  const LINEAR_SYSTEM_DESCRIPTOR* linearTable;       /* one per linear system */
  void (*initMixedSystems)(int32_t count, MIXED_SYSTEM_DATA* systems);
  void (*initStateSets)(int32_t count, STATE_SET_DATA* sets, SIM_DATA* data);
  void (*initDaeData)(SIM_DATA* data, DAE_MODE_DATA* dae);
  qbx_generic_fn evalGraphFunction; /* entry 8 */
  qbx_model_fn functionODE;
  qbx_model_fn functionAlgebraics;
  qbx_model_fn functionDAE;
  qbx_model_fn functionLocalKnownVars;
  qbx_model_fn functionInputVars;
  uint64_t reserved14[2];
  qbx_model_fn functionReconInputs;
  qbx_model_fn functionOutputVars;
  qbx_model_fn functionReconSetC;
  qbx_model_fn functionReconSetB;
  qbx_model_fn functionStoreDelayed;
  qbx_model_fn functionStoreSpatialDistribution;
  qbx_model_fn functionInitSpatialDistribution;
  qbx_model_fn functionUpdateBoundVariableAttributes;
  qbx_model_fn functionInitialEquations;
  int32_t homotopyMode; /* entry 25: 2 or 3 carry lambda as the last iteration variable */
  int32_t reserved25;
  qbx_model_fn functionInitialEquations_lambda0;
  qbx_model_fn functionRemovedInitialEquations;
  qbx_model_fn functionUpdateBoundParameters;
  qbx_generic_fn parameterUpdateFunction; /* entry 29 */
  qbx_model_fn functionCheckAsserts;
  qbx_model_fn functionZeroCrossingsEquations;
  qbx_generic_fn functionZeroCrossings;
  int (*functionUpdateRelations)(SIM_DATA* data, THREAD_DATA* td, int evaluateAll);
  qbx_model_fn initSample;
  int32_t odeJacobianIndex; /* entry 35; negative when there is none */
  int32_t adjointJacobianIndex;
  /* Entries 36 to 38: indices into SIM_STATE.jacobians, negative when there is none, of the
   * optimization Jacobians B, C and D and of the data-reconciliation Jacobians F and H. */
  int32_t optJacobianIndexB;
  int32_t optJacobianIndexC;
  int32_t optJacobianIndexD;
  int32_t reconJacobianIndexF;
  int32_t reconJacobianIndexH;
  int32_t reserved38;
  /* Entries 39 to 45: the initialisation functions of the Jacobians A, adjoint, B, C, D, F and
   * H (0: ready). */
  int (*jacobianInitA)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int (*jacobianInitAdjoint)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int (*jacobianInitB)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int (*jacobianInitC)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int (*jacobianInitD)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int (*jacobianInitF)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  int (*jacobianInitH)(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac);
  qbx_jacobian_column_fn linearJacobianColumnA; /* entry 46: Jacobian A for the linearization */
  uint64_t reserved47;
  qbx_generic_fn optJacobianColumns[3]; /* entries 48 to 50: Jacobians B, C, D */
  qbx_jacobian_column_fn reconJacobianColumnF; /* entry 51 */
  qbx_jacobian_column_fn reconJacobianColumnH; /* entry 52 */
  qbx_generic_fn evalGraphSecondFunction; /* entry 53 */
  /* Entries 54 to 61: functions without arguments returning a frame text (NULL: none), except
   * 56, 57, 58 and 61, which take arguments. */
  const char* (*frameTexts[2])(void);
  qbx_generic_fn optimizationEntries[2]; /* entries 56, 57 */
  qbx_generic_fn optimizationEntry58;
  const char* (*frameTextsLate[2])(void); /* entries 59, 60 */
  qbx_generic_fn optimizationEntry61;
  qbx_model_fn functionInitSynchronous;
  qbx_model_fn functionUpdateSynchronous;
  qbx_model_fn functionEquationsSynchronous;
  qbx_generic_fn metadataEntry65;
  void (*reconNames)(SIM_DATA* data, const char** names);
  void (*setbNames)(SIM_DATA* data, const char** names);
  uint64_t reserved68[6];
  qbx_generic_fn setupEntries[4]; /* entries 74 to 77 */
  qbx_model_fn initData;
  double (*functionNextTimeEvent)(SIM_DATA* data, THREAD_DATA* td);
} CALLBACKS;

/* The model description of an instance (87 words); counts are i64. */
typedef struct MODEL_DATA {
  STATIC_REAL_DATA* realVarInfo; /* states, derivatives, algebraic reals */
  STATIC_INTEGER_DATA* integerVarInfo;
  STATIC_BOOLEAN_DATA* booleanVarInfo;
  STATIC_STRING_DATA* stringVarInfo;
  STATIC_REAL_DATA* realParamInfo;
  STATIC_INTEGER_DATA* integerParamInfo;
  STATIC_BOOLEAN_DATA* booleanParamInfo;
  STATIC_STRING_DATA* stringParamInfo;
  ALIAS_DATA* realAliasInfo;
  ALIAS_DATA* integerAliasInfo;
  ALIAS_DATA* booleanAliasInfo;
  ALIAS_DATA* stringAliasInfo;
  STATIC_REAL_DATA* sensitivityVarInfo;
  /* Path of the model's information file: a zero-terminated text in a reference-counted block
   * (the strdup slot of qbx_alloc_interface_rc, not a counted string); not read here. */
  char* infoFile;
  uint64_t reserved15[2];
  int64_t numberOfFunctions;
  int64_t numberOfEquations;
  uint64_t reserved19;
  uint64_t clearedAtSetup[2];
  uint64_t reserved22;
  const char* filePrefix;
  uint64_t reserved24[3];
  const char* modelGuid;
  char* resourceLocation; /* owned copy */
  uint64_t reserved29[2];
  int64_t numberOfTimeEvents;
  SAMPLE_INFO* sampleSpecs;
  int64_t numberOfBaseClocks;
  int64_t numberOfContinuousStates;
  int64_t numberOfRealVariables;
  int64_t numberOfDiscreteReals;
  int64_t numberOfIntegerAlgebraicVariables;
  int64_t numberOfBooleanAlgebraicVariables;
  int64_t numberOfStringAlgebraicVariables;
  int64_t numberOfRealParameters;
  int64_t numberOfIntegerParameters;
  int64_t numberOfBooleanParameters;
  int64_t numberOfStringParameters;
  int64_t numberOfRealAliases;
  int64_t numberOfIntegerAliases;
  int64_t numberOfBooleanAliases;
  int64_t numberOfStringAliases;
  int64_t stateScalarCount;
  int64_t realScalarCount;
  int64_t integerScalarCount;
  int64_t booleanScalarCount;
  int64_t stringScalarCount;
  int64_t realParamScalarCount;
  int64_t integerParamScalarCount;
  int64_t booleanParamScalarCount;
  int64_t stringParamScalarCount;
  int64_t numberOfInputVariables;
  int64_t numberOfOutputVariables;
  int64_t realAliasScalarCount;
  int64_t integerAliasScalarCount;
  int64_t booleanAliasScalarCount;
  int64_t stringAliasScalarCount;
  void* evalDag;
  int64_t numberOfEventIndicators;
  int64_t numberOfRelations;
  int64_t numberOfMathEvents;
  int64_t numberOfDelayExpressions;
  int64_t numberOfSpatialDistributions;
  int64_t numberOfExternalObjects;
  int64_t numberOfMixedSystems;
  int64_t numberOfLinearSystems;
  int64_t numberOfNonLinearSystems;
  int64_t numberOfStateSets;
  uint64_t reserved74;
  int64_t numberOfOptimizeConstraints;
  int64_t numberOfOptimizeFinalConstraints;
  int64_t numberOfJacobians;
  int64_t numberOfSensitivityVariables;
  int64_t numberOfSensitivityParameters;
  int64_t numberOfSetcVariables;
  int64_t numberOfDataReconciliationVariables;
  int64_t numberOfSetbVariables;
  int64_t numberOfRelatedBoundaryConditions;
  int64_t enumTypeCount;
  ENUM_TYPE_DATA* enumTypes;
  int64_t* discreteRanges;
  void* staticSystemData; /* NULL in an FMU */
} MODEL_DATA;

/* The simulation settings and event state of an instance (936 bytes). */
typedef struct SIM_STATE {
  double startTime;
  double stopTime;
  uint64_t reserved3;
  double stepSize;
  uint64_t reserved5;
  double tolerance;
  /* The experiment texts: zero-terminated texts in reference-counted blocks (the strdup slot of
   * the allocation table, not counted strings); released with qbx_rc_release. */
  char* solverMethod;
  char* outputFormat;
  char* variableFilter;
  uint64_t reserved10[3];
  int64_t warningLimit;
  int32_t linearMethod;
  int32_t sparseLinearMethod;
  int32_t mixedSolverSelector;
  int32_t nonlinearMethod;
  int32_t reserved18[2]; /* 2 and 0 at set-up */
  int32_t nonlinearLinearMethod;
  int32_t evalContext;
  int32_t evalContextAtSetup;
  int32_t stateScalarCountCopy;
  int32_t matrixReuseCount;
  int32_t reserved23;
  double lambda;
  int32_t secondDriverFlag;
  int32_t initialPhaseFlag;
  int32_t firstDriverFlag;
  int32_t eventEvaluationFlag; /* the discrete-call flag: 1 while discrete parts are evaluated */
  int32_t iterateAgainFlag;
  int32_t eventIteratingFlag;
  /* The continuous-solve flag, 1 exactly while eventEvaluationFlag (the discrete-call flag) is
   * 0; the engine writes both before every model call. */
  int32_t continuousSolveFlag;
  int32_t samplesDueFlag;
  int32_t relationsFrozenFlag;
  int32_t nonlinearSolvingFlag;
  int32_t holdAssertsFlag;  /* 1: assertions are held, not raised (the engine writes it) */
  int32_t assertNoticeFlag; /* set when an assertion was held; the engine takes it */
  uint64_t reserved37;
  void** externalObjects;
  double nextSampleEventTime;
  double* sampleNextTimes;
  int32_t* sampleDueFlags;
  BASECLOCK_DATA* baseClocks;
  /* The evaluation selection of the selective ODE evaluation, {count (u64), pointer to the u64
   * equation indices, evaluation graph}; NULL: everything is evaluated. Set by the engine. */
  void* evalSelection;
  void* spatialState; /* owned spatialDistribution() state */
  double* zeroCrossingValues;
  double* zeroCrossingPreValues;
  double* zeroCrossingSavedValues;
  int32_t* relationValues;
  int32_t* relationPreValues;
  int32_t* relationSavedValues;
  int32_t* fourthRelationArray;
  int32_t* fifthRelationArray;
  int32_t thirdDriverFlag;
  double* eventOperandValues;
  int64_t* zeroCrossingOrder;
  double* stateWorkFirst;
  double* stateWorkSecond;
  int64_t* realScalarOffsets;
  int64_t* integerScalarOffsets;
  int64_t* booleanScalarOffsets;
  int64_t* stringScalarOffsets;
  uint64_t reserved62;
  int64_t* realParamScalarOffsets;
  int64_t* integerParamScalarOffsets;
  int64_t* booleanParamScalarOffsets;
  int64_t* stringParamScalarOffsets;
  int64_t* realAliasScalarOffsets;
  int64_t* integerAliasScalarOffsets;
  int64_t* booleanAliasScalarOffsets;
  int64_t* stringAliasScalarOffsets;
  int64_t* realElementMap; /* (variable number, element index) per scalar */
  int64_t* integerElementMap;
  int64_t* booleanElementMap;
  int64_t* stringElementMap;
  int64_t* realParamElementMap;
  int64_t* integerParamElementMap;
  int64_t* booleanParamElementMap;
  int64_t* stringParamElementMap;
  int64_t* realAliasElementMap;
  int64_t* integerAliasElementMap;
  int64_t* booleanAliasElementMap;
  int64_t* stringAliasElementMap;
  double setupTime;
  double* realWorkValues;
  int32_t* integerWorkValues;
  int32_t* booleanWorkValues;
  qbx_string_t* stringWorkValues;
  double* realPreValues;
  int32_t* integerPreValues;
  int32_t* booleanPreValues;
  qbx_string_t* stringPreValues;
  double* realParamValues;
  int32_t* integerParamValues;
  int32_t* booleanParamValues;
  qbx_string_t* stringParamValues;
  double* inputValues;
  double* outputValues;
  double* setcValues;
  double* dataReconciliationValues;
  double* setbValues;
  uint64_t reserved101[7];
  JACOBIAN_DATA* jacobians; /* max(numberOfJacobians, 1) */
  uint64_t reserved109;
  NONLINEAR_SYSTEM_DATA* nonlinearSystems;
  LINEAR_SYSTEM_DATA* linearSystems;
  MIXED_SYSTEM_DATA* mixedSystems;
  STATE_SET_DATA* stateSets;
  DAE_MODE_DATA* daeData;
  uint64_t reserved115;
  void* delayState; /* owned delay() state */
  uint64_t reserved117;
  int32_t spareBufferLength;
  double* spareBuffer;
  uint64_t reserved120[3];
  uint64_t discreteUpdateCalls;
  /* The stop-time switch: non-zero when reaching stopTime ends the simulation. The embedded OPC UA
   * server writes it from its own thread and the loader reads it without the server's locks:
   * access it atomically. */
  int32_t useStopTime;
  int32_t reserved124;
  uint64_t reserved125[3];
} SIM_STATE;

/* The root record of one model instance (40 bytes). */
struct SIM_DATA {
  void* ringPointer; /* NULL after set-up, not read */
  SIM_SLOT** slots;  /* SIZERINGBUFFER slot pointers, slot 0 current */
  MODEL_DATA* model;
  SIM_STATE* state;
  const CALLBACKS* callbacks; /* filled by the generated set-up first */
};

/*
 * The per-thread record of generated code. Its real size is the generated constant
 * qbx_fmu_threadDataSize (at least sizeof(THREAD_DATA)); it is zero-filled at creation and what
 * lies behind error_stage belongs to the generated code. The protected-call bridge reads the
 * positions of the jump frames and of the error stage from the qbw_td_off_* data below.
 */
struct THREAD_DATA {
  void* kvt_jumper; /* the language runtime's jump buffer, NULL when none */
  uint64_t reserved1;
  SIM_DATA* simData;
  uint64_t reserved3[2];
  void* global_jumper; /* NULL when none */
  void* sim_jumper;    /* NULL when none */
  int32_t error_stage;
};

/* Exported read-only data describing these records. */
extern const int64_t SIZERINGBUFFER;            /* 3 */
extern const uint64_t qbw_td_off_kvt_jumper;    /* 0 */
extern const uint64_t qbw_td_off_global_jumper; /* 40 */
extern const uint64_t qbw_td_off_sim_jumper;    /* 48 */
extern const uint64_t qbw_td_off_error_stage;   /* 56 */

/* Bit values by which generated code selects groups of equations. */
extern const int32_t EVAL_DYNAMIC;   /* 1 */
extern const int32_t EVAL_ALGEBRAIC; /* 2 */
extern const int32_t EVAL_ZEROCROSS; /* 4 */
extern const int32_t EVAL_DISCRETE;  /* 8 */

extern double steadyStateTol;     /* 0.001, writable */
extern int32_t RHSFinalFlag;      /* 0 at load, set through the engine */
extern int32_t compiledInDAEMode; /* 0 at load */
extern int32_t measure_time_flag; /* 0 at load */

/* Process-wide simulation-flag arrays, indexed by the classic flag numbers 0..158. */
#define QBX_FLAG_COUNT 159
extern int32_t qbx_flag[QBX_FLAG_COUNT];          /* non-zero when the flag was given */
extern const char* qbx_flagValue[QBX_FLAG_COUNT]; /* its value text, NULL when none */

#ifdef __cplusplus
}
#endif

#include "abi_layout.h"

#endif
