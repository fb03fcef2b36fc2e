/*
 * The classic model-input reader: the value overrides of "-override" and "-overrideFile", and the
 * readers that turn override texts into start values. Errors raise through the classic runtime
 * (throwStreamPrint) and never return; warnings go to LOG_STDOUT.
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_SIMULATION_INPUT_H
#define CLASSIC_RUNTIME_SUPPORT_SIMULATION_INPUT_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qbx_override;
/* A table of overrides in insertion order: name -> text; each entry owns both copies. */
typedef struct qbx_override* qbx_override_table;

/*
 * Builds the override table from the "-override" text and the "-overrideFile" path (either may
 * be NULL). Items of the file come after the text's, so that a file item wins over the same name.
 * With warn_repeats, a name given again logs "You are overriding variable: %s=%s again with
 * %s=%s." on LOG_STDOUT. NULL when no item was found. Raises "simulation_input: could not open
 * the file given to -overrideFile=%s", "simulation_input: could not read overrideFile %s: %s",
 * "Invalid format for value of override flag: %s" and "Invalid string value in override flag:
 * %s"; nothing stays allocated when it raises.
 */
qbx_override_table parseOverrides(const char* override_text, const char* override_file,
                                  int warn_repeats);
/* The text of the name, or NULL. */
const char* qbx_override_find(qbx_override_table table, const char* name);
/* The number of entries, and entry i (0 <= i < count) in insertion order. */
size_t qbx_override_count(qbx_override_table table);
void qbx_override_entry(qbx_override_table table, size_t i, const char** name, const char** text);
void qbx_override_free(qbx_override_table table);

/* Turns each comma outside square brackets into '!', in place; returns the text's length. */
size_t parseVariableStr(char* text);
/* The number of blank-separated tokens; with an array, the first ones up to maximum are stored as
 * reals ("true" 1.0, "false" 0.0, else strtod). */
int read_str(const char* text, double* values, int maximum);
/* Make the array as long as the text has tokens and store them; no tokens give one element with
 * the default. Integer tokens: "true" 1, "false" 0, else strtol cut to 32 bits; boolean tokens:
 * true exactly for "true". */
void read_array_var_real(base_array_s* array, const char* text, double default_value);
void read_array_var_integer(base_array_s* array, const char* text, int32_t default_value);
void read_array_var_boolean(base_array_s* array, const char* text, int32_t default_value);
/* The double-quoted strings of the text (no escapes); 0 when the text is not such a list. With an
 * array (of at least maximum elements) the strings found are stored as counted strings. */
int read_quoted_str(const char* text, base_array_s* array, int maximum);
/* A scalar takes the whole text as one string; an array the quoted strings, or the whole text
 * when it holds none. */
void read_array_var_string(base_array_s* array, const char* text, int scalar);

/* ---- Reading the model's init file into MODEL_DATA and SIM_STATE. */

typedef struct NONLINEAR_PATTERN NONLINEAR_PATTERN;

/* One Jacobian of the static model data. */
typedef struct STATIC_JACOBIAN_DATA {
  char* name;
  SPARSE_PATTERN_DATA* sparsePattern;   /* NULL when the Jacobian has no columns */
  NONLINEAR_PATTERN* nonlinearPattern;  /* NULL when the file has none */
} STATIC_JACOBIAN_DATA;

/* One nonlinear or linear system. Nonlinear: index, second value, size, 0, the value at record
 * offset 24, 0, the value at offset 20, flags; linear: the seven values in file order, 0. The
 * map holds mapLength * 3 (nonlinear) or * 5 (linear) elements. */
typedef struct STATIC_SYSTEM_DATA {
  int32_t values[8];
  char* name; /* "" for linear systems */
  int64_t indexCount;
  int32_t* indices;
  int64_t mapLength;
  int32_t* map;
} STATIC_SYSTEM_DATA;

/* The static model data (MODEL_DATA.staticSystemData). Every array has one spare zeroed element
 * after its count. Jacobians are sorted by name (byte order), systems by system index. */
typedef struct STATIC_MODEL_DATA {
  int64_t jacobianCount;
  STATIC_JACOBIAN_DATA* jacobians;
  int64_t nonlinearCount;
  STATIC_SYSTEM_DATA* nonlinear;
  int64_t linearCount;
  STATIC_SYSTEM_DATA* linear;
  int64_t zeroCrossingCount;
  char** zeroCrossingNames;
  int32_t** zeroCrossingIndices; /* element 0: the count c, then c equation indices */
  int64_t nameCount;
  char** names;
} STATIC_MODEL_DATA;

struct qbx_init_bin_file;

/*
 * The three words of SIM_STATE after the variable filter hold what this reader adds to the
 * settings: the installation root (a reference-counted text like the experiment texts), and with
 * sensitivities the array of sensitivity elements (int64_t) and the array of sensitivity-parameter
 * indices (int32_t), both malloc'd.
 */
static inline char* qbx_state_installation_root(const SIM_STATE* s) {
  char* p;
  memcpy(&p, &s->reserved10[0], sizeof p);
  return p;
}
static inline int64_t* qbx_state_sensitivity_elements(const SIM_STATE* s) {
  int64_t* p;
  memcpy(&p, &s->reserved10[1], sizeof p);
  return p;
}
static inline int32_t* qbx_state_sensitivity_parameters(const SIM_STATE* s) {
  int32_t* p;
  memcpy(&p, &s->reserved10[2], sizeof p);
  return p;
}
static inline void qbx_state_set_words(SIM_STATE* s, char* root, int64_t* elements,
                                       int32_t* parameters) {
  memcpy(&s->reserved10[0], &root, sizeof root);
  memcpy(&s->reserved10[1], &elements, sizeof elements);
  memcpy(&s->reserved10[2], &parameters, sizeof parameters);
}

/*
 * Loads the init file (flag f, else <inputPath>/<prefix>_init.bin, else
 * <resources>/<prefix>_init.bin, else <prefix>_init.bin), checks the GUID and fills the model
 * counts, the experiment (with the command-line flags unless command_line_off), the records of
 * all variables and aliases with the overrides of -override and -overrideFile, the enumerations
 * and the static model data. Raises "Failed to read the init file: %s", the GUID mismatch and
 * the override errors.
 */
void read_input(MODEL_DATA* model, SIM_STATE* state, int command_line_off, THREAD_DATA* td);
/* Reads the file again: the experiment, and every record's start values as the file has them. */
void read_input_defaults(MODEL_DATA* model, SIM_STATE* state, int command_line_off,
                         THREAD_DATA* td);
/* Writes the model's variables as one JSON document on standard output. */
void list_variables(MODEL_DATA* model, THREAD_DATA* td);
/* Copies the model counts of a loaded file. */
void readModelSizes(MODEL_DATA* model, const struct qbx_init_bin_file* file);
/* Frees the previous static model data, then builds it from the file (NULL: only frees). */
void readStaticModelData(MODEL_DATA* model, const struct qbx_init_bin_file* file);
void freeStaticModelData(MODEL_DATA* model);
/* The Jacobian of that name, or NULL. */
STATIC_JACOBIAN_DATA* findJacobianSparsity(MODEL_DATA* model, const char* name);
/* The record with that system index among count records sorted by index, or NULL. */
STATIC_SYSTEM_DATA* findSystemStaticData(STATIC_SYSTEM_DATA* systems, int64_t count,
                                         int32_t index);
/* 1 when the override table kept by read_input has the name, else 0. */
int isQuantityOverridden(const char* name);

/* JSON renderings of the variable listing: a string (escapes for control characters, quote and
 * backslash; other bytes as they are) and a number (null for NaN, +-1e999 for the infinities,
 * else the shortest of 15, 16 and 17 significant digits that reads back exactly). */
void qbx_json_write_string(FILE* out, const char* text);
void qbx_json_write_real(FILE* out, double value);

#ifdef __cplusplus
}
#endif

#endif
