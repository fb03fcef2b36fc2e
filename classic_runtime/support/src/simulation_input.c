/* The classic model-input reader (see simulation_input.h). */
#define _GNU_SOURCE
#include "classic_runtime_support/simulation_input.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_file.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/qbx_string.h"

/* The hash library's allocation failure raises through the caller's frame instead of ending the
 * process. */
#define uthash_fatal(msg) throwStreamPrint(NULL, "Out of memory!")
#include <uthash.h>

enum { LOG_STDOUT = 1, LOG_SOLVER = 47 };

struct qbx_override {
  char* name;
  char* text;
  UT_hash_handle hh;
};

static char* copy_text(const char* text, size_t length) {
  char* copy = malloc(length + 1);
  if (copy == NULL) throwStreamPrint(NULL, "Out of memory!");
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void qbx_override_free(qbx_override_table table) {
  struct qbx_override *entry, *next;
  HASH_ITER(hh, table, entry, next) {
    HASH_DEL(table, entry);
    free(entry->name);
    free(entry->text);
    free(entry);
  }
}

const char* qbx_override_find(qbx_override_table table, const char* name) {
  struct qbx_override* entry = NULL;
  if (name != NULL) HASH_FIND_STR(table, name, entry);
  return entry ? entry->text : NULL;
}

size_t qbx_override_count(qbx_override_table table) {
  return HASH_COUNT(table);
}

void qbx_override_entry(qbx_override_table table, size_t i, const char** name, const char** text) {
  struct qbx_override* entry = table;
  while (entry != NULL && i-- > 0) entry = entry->hh.next;
  *name = entry ? entry->name : NULL;
  *text = entry ? entry->text : NULL;
}

/* ---- Building the table. Everything allocated is owned by one record, so that an error can
 * free it all before raising. */

typedef struct override_build {
  qbx_override_table table;
  char* text_copy;
  char* file_text;
  char* value;
  char message[1024];
} override_build;

static void build_free(override_build* b) {
  qbx_override_free(b->table);
  b->table = NULL;
  free(b->text_copy);
  free(b->file_text);
  free(b->value);
  b->text_copy = b->file_text = b->value = NULL;
}

__attribute__((noreturn, format(printf, 2, 3))) static void build_fail(override_build* b,
                                                                      const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(b->message, sizeof b->message, format, args);
  va_end(args);
  build_free(b);
  throwStreamPrint(NULL, "%s", b->message);
}

static int is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The file's lines ended by a line feed, trimmed, without empty and comment lines, joined with
 * commas. */
static void read_override_file(override_build* b, const char* path) {
  FILE* file = qbx_fopen(path, "rb");
  if (file == NULL) {
    build_fail(b, "simulation_input: could not open the file given to -overrideFile=%s", path);
  }
  /* Only a regular file has a length to read: a directory or a pipe is refused before any
   * buffer is sized from its end position. */
  struct stat info;
  errno = 0;
  long length = -1;
  if (fstat(fileno(file), &info) != 0) {
    /* errno says why */
  } else if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
  } else if (fseek(file, 0, SEEK_END) == 0) {
    length = ftell(file);
  }
  if (length < 0 || fseek(file, 0, SEEK_SET) != 0) {
    const int error = errno ? errno : EIO;
    fclose(file);
    build_fail(b, "simulation_input: could not read overrideFile %s: %s", path, strerror(error));
  }
  char* buffer = malloc((size_t)length + 1);
  if (buffer == NULL) {
    fclose(file);
    build_fail(b, "Out of memory!");
  }
  buffer[length] = '\0';
  errno = 0;
  if (length > 0 && qbx_fread(buffer, (size_t)length, 1, file, 0) != 1) {
    const int error = errno;
    free(buffer);
    fclose(file);
    build_fail(b, "simulation_input: could not read overrideFile %s: %s", path, strerror(error));
  }
  fclose(file);

  char* joined = malloc((size_t)length + 1);
  if (joined == NULL) {
    free(buffer);
    build_fail(b, "Out of memory!");
  }
  size_t used = 0;
  char* line = buffer;
  for (char* end; (end = strchr(line, '\n')) != NULL; line = end + 1) {
    char* first = line;
    char* last = end;
    while (first < last && is_space(*first)) ++first;
    while (last > first && is_space(last[-1])) --last;
    const size_t n = (size_t)(last - first);
    if (n == 0 || first[0] == '/' || (n > 1 && first[1] == '/')) continue;
    if (used > 0) joined[used++] = ',';
    memcpy(joined + used, first, n);
    used += n;
  }
  joined[used] = '\0';
  free(buffer);
  b->file_text = joined;
}

/* The value of an item with quotes removed and escapes replaced, or NULL when a quoted value
 * does not end at its closing quote. Writes into b->value. */
static int unquote_value(override_build* b, const char* value, size_t length) {
  b->value = copy_text(value, length);
  if (length == 0 || value[0] != '"') return 1;
  size_t close = 1;
  while (close < length && value[close] != '"') close += value[close] == '\\' ? 2 : 1;
  if (close != length - 1) return 0;
  char* out = b->value;
  for (size_t i = 1; i < close; ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < close) {
      c = value[++i];
      switch (c) {
        case 'a': c = '\a'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'v': c = '\v'; break;
        default: break;
      }
    }
    *out++ = c;
  }
  *out = '\0';
  return 1;
}

static void add_item(override_build* b, const char* item, size_t length, const char* source,
                     int warn_repeats) {
  size_t eq = 0;
  int quoted = 0;
  for (; eq < length; ++eq) {
    if (quoted && item[eq] == '\\') {
      ++eq;
    } else if (item[eq] == '"') {
      quoted = !quoted;
    } else if (!quoted && item[eq] == '=') {
      break;
    }
  }
  if (eq >= length) build_fail(b, "Invalid format for value of override flag: %s", source);
  if (!unquote_value(b, item + eq + 1, length - eq - 1)) {
    const size_t n = length - eq - 1;
    build_fail(b, "Invalid string value in override flag: %.*s", (int)n, item + eq + 1);
  }
  char* name = copy_text(item, eq);
  struct qbx_override* entry = NULL;
  HASH_FIND_STR(b->table, name, entry);
  if (entry != NULL) {
    if (warn_repeats) {
      warningStreamPrint(LOG_STDOUT, 0, "You are overriding variable: %s=%s again with %s=%s.",
                         name, entry->text, name, b->value);
    }
    free(name);
    free(entry->text);
    entry->text = b->value;
    b->value = NULL;
    return;
  }
  entry = calloc(1, sizeof *entry);
  if (entry == NULL) {
    free(name);
    build_fail(b, "Out of memory!");
  }
  entry->name = name;
  entry->text = b->value;
  b->value = NULL;
  HASH_ADD_KEYPTR(hh, b->table, entry->name, strlen(entry->name), entry);
}

static void split_items(override_build* b, const char* text, const char* source, int warn_repeats) {
  const char* start = text;
  int quoted = 0;
  int depth = 0;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || (*p == ',' && !quoted && depth == 0)) {
      if (p > start) add_item(b, start, (size_t)(p - start), source, warn_repeats);
      if (*p == '\0') return;
      start = p + 1;
    } else if (quoted && *p == '\\') {
      if (p[1] != '\0') ++p;
    } else if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && *p == '[') {
      ++depth;
    } else if (!quoted && *p == ']') {
      --depth;
    }
  }
}

qbx_override_table parseOverrides(const char* override_text, const char* override_file,
                                  int warn_repeats) {
  override_build b = {0};
  if (override_text != NULL && override_file != NULL) {
    infoStreamPrint(LOG_SOLVER, 0, "using -override=%s and -overrideFile=%s", override_text,
                    override_file);
  }
  if (override_file != NULL) {
    infoStreamPrint(LOG_SOLVER, 0, "read override values from file: %s", override_file);
    read_override_file(&b, override_file);
  }
  infoStreamPrint(LOG_SOLVER, 0, "-override=%s", override_text ? override_text : "[not given]");
  infoStreamPrint(LOG_SOLVER, 0, "-overrideFile=%s", b.file_text ? b.file_text : "[not given]");
  if (override_text != NULL) {
    b.text_copy = copy_text(override_text, strlen(override_text));
    split_items(&b, b.text_copy, override_text, warn_repeats);
  }
  if (b.file_text != NULL) split_items(&b, b.file_text, override_file, warn_repeats);
  qbx_override_table table = b.table;
  b.table = NULL;
  build_free(&b);
  return table;
}

/* ---- Override texts as start values. */

size_t parseVariableStr(char* text) {
  int depth = 0;
  size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (text[i] == '[') {
      ++depth;
    } else if (text[i] == ']') {
      --depth;
    } else if (text[i] == ',' && depth == 0) {
      text[i] = '!';
    }
  }
  return i;
}

/* Calls each(token, i, context) for the blank-separated tokens; returns their number. */
static int each_token(const char* text, void (*each)(const char*, int, void*), void* context) {
  if (text == NULL) return 0;
  char* copy = strdup(text);
  if (copy == NULL) throwStreamPrint(NULL, "Out of memory!");
  int count = 0;
  char* save = NULL;
  for (char* token = strtok_r(copy, " ", &save); token != NULL;
       token = strtok_r(NULL, " ", &save)) {
    if (each) each(token, count, context);
    ++count;
  }
  free(copy);
  return count;
}

static double real_token(const char* token) {
  if (strcmp(token, "true") == 0) return 1.0;
  if (strcmp(token, "false") == 0) return 0.0;
  return strtod(token, NULL);
}

static int32_t integer_token(const char* token) {
  if (strcmp(token, "true") == 0) return 1;
  if (strcmp(token, "false") == 0) return 0;
  return (int32_t)strtol(token, NULL, 10);
}

typedef struct token_sink {
  void* values;
  int maximum;
} token_sink;

static void store_real(const char* token, int i, void* context) {
  token_sink* sink = context;
  if (i < sink->maximum) ((double*)sink->values)[i] = real_token(token);
}

static void store_integer(const char* token, int i, void* context) {
  token_sink* sink = context;
  if (i < sink->maximum) ((int32_t*)sink->values)[i] = integer_token(token);
}

static void store_boolean(const char* token, int i, void* context) {
  token_sink* sink = context;
  if (i < sink->maximum) ((int32_t*)sink->values)[i] = strcmp(token, "true") == 0;
}

int read_str(const char* text, double* values, int maximum) {
  token_sink sink = {values, maximum};
  return each_token(text, values ? store_real : NULL, &sink);
}

/* Sizes the array by the text's tokens (one element when there are none) and fills it; returns
 * the token count. */
static int read_array_var(base_array_s* array, const char* text,
                           void (*alloc)(base_array_s*, int),
                           void (*store)(const char*, int, void*)) {
  const int n = each_token(text, NULL, NULL);
  alloc(array, n > 0 ? n : 1);
  token_sink sink = {array->elements, n};
  if (n > 0) each_token(text, store, &sink);
  return n;
}

void read_array_var_real(base_array_s* array, const char* text, double default_value) {
  if (read_array_var(array, text, simple_alloc_1d_real_array, store_real) == 0) {
    ((double*)array->elements)[0] = default_value;
  }
}

void read_array_var_integer(base_array_s* array, const char* text, int32_t default_value) {
  if (read_array_var(array, text, simple_alloc_1d_integer_array, store_integer) == 0) {
    ((int32_t*)array->elements)[0] = default_value;
  }
}

void read_array_var_boolean(base_array_s* array, const char* text, int32_t default_value) {
  if (read_array_var(array, text, simple_alloc_1d_boolean_array, store_boolean) == 0) {
    ((int32_t*)array->elements)[0] = default_value;
  }
}

int read_quoted_str(const char* text, base_array_s* array, int maximum) {
  if (text == NULL) return 0;
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '\0') return 0;
  int count = 0;
  while (*p != '\0') {
    if (*p != '"') return 0;
    const char* start = ++p;
    const char* close = NULL;
    for (; *p != '\0'; ++p) {
      if (*p != '"') continue;
      const char* after = p + 1;
      while (*after == ' ') ++after;
      if (*after == '\0' || *after == '"') {
        close = p;
        break;
      }
    }
    if (close == NULL) return 0;
    ++count;
    if (array != NULL && count <= maximum) {
      qbx_string_t s = qbx_string_new_len(start, (size_t)(close - start));
      put_string_element(s, count - 1, array);
      qbx_rc_release(s);
    }
    p = close + 1;
    while (*p == ' ') ++p;
  }
  return count;
}

void read_array_var_string(base_array_s* array, const char* text, int scalar) {
  const int n = scalar ? 0 : read_quoted_str(text, NULL, 0);
  simple_alloc_1d_string_array(array, n > 0 ? n : 1);
  if (n > 0) {
    read_quoted_str(text, array, n);
  } else {
    qbx_string_t s = qbx_string_new(text);
    put_string_element(s, 0, array);
    qbx_rc_release(s);
  }
}

/* ---- JSON. */

void qbx_json_write_string(FILE* out, const char* text) {
  fputc('"', out);
  for (const unsigned char* p = (const unsigned char*)text; p && *p; ++p) {
    switch (*p) {
      case '\t': fputs("\\t", out); break;
      case '\n': fputs("\\n", out); break;
      case '\r': fputs("\\r", out); break;
      case '"': fputs("\\\"", out); break;
      case '\\': fputs("\\\\", out); break;
      default:
        if (*p < 0x20) {
          fprintf(out, "\\u%04x", *p);
        } else {
          fputc(*p, out);
        }
    }
  }
  fputc('"', out);
}

void qbx_json_write_real(FILE* out, double value) {
  if (isnan(value)) {
    fputs("null", out);
    return;
  }
  if (isinf(value)) {
    fputs(value > 0 ? "1e999" : "-1e999", out);
    return;
  }
  char text[64];
  for (int digits = 15; digits <= 16; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, value);
    if (strtod(text, NULL) == value) {
      fputs(text, out);
      return;
    }
  }
  fprintf(out, "%.17g", value);
}

/* ---- Reading the model's init file. */

#include "classic_equation_solvers/varinfo.h"
#include "classic_runtime_support/qbx_alloc.h"
#include "classic_runtime_support/qbx_init_bin.h"
#include "classic_runtime_support/simulation_options.h"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/sparsity.h"

enum { LOG_DEBUG = 5, LOG_SIMULATION = 46 };

static qbx_override_table gCommandLineOverrides = NULL;

int isQuantityOverridden(const char* name) {
  return qbx_override_find(gCommandLineOverrides, name) != NULL;
}

static const char* flag_value(int flag) {
  return qbx_flagValue[flag];
}

/* A set of names (pointers into the loaded file) with a 64-bit value each. */
typedef struct name_entry {
  const char* name;
  int64_t value;
  UT_hash_handle hh;
} name_entry;

static void name_set_add(name_entry** set, const char* name, int64_t value) {
  name_entry* entry = NULL;
  HASH_FIND_STR(*set, name, entry);
  if (entry != NULL) {
    entry->value = value;
    return;
  }
  entry = malloc(sizeof *entry);
  if (entry == NULL) throwStreamPrint(NULL, "Out of memory!");
  entry->name = name;
  entry->value = value;
  HASH_ADD_KEYPTR(hh, *set, entry->name, strlen(entry->name), entry);
}

static name_entry* name_set_find(name_entry* set, const char* name) {
  name_entry* entry = NULL;
  HASH_FIND_STR(set, name, entry);
  return entry;
}

static void name_set_free(name_entry** set) {
  name_entry *entry, *next;
  HASH_ITER(hh, *set, entry, next) {
    HASH_DEL(*set, entry);
    free(entry);
  }
}

/* What an entry point holds while it reads: freed before any error it raises. */
typedef struct input_read {
  qbx_init_bin_file file;
  char* path;
  name_entry* matched;
  name_entry* parameters;
  qbx_override_table listing_overrides; /* the table of list_variables (not kept) */
} input_read;

static void input_read_free(input_read* r) {
  qbx_init_bin_free(&r->file);
  free(r->path);
  r->path = NULL;
  name_set_free(&r->matched);
  name_set_free(&r->parameters);
  qbx_override_free(r->listing_overrides);
  r->listing_overrides = NULL;
}

static __attribute__((noreturn, format(printf, 3, 4))) void input_fail(input_read* r,
                                                                        THREAD_DATA* td,
                                                                        const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  input_read_free(r);
  throwStreamPrint(td, "%s", text);
}

static char* input_path(const MODEL_DATA* model) {
  const char* prefix = model->filePrefix != NULL ? model->filePrefix : "";
  char* path = NULL;
  int n;
  if (qbx_flag[FLAG_F] && flag_value(FLAG_F) != NULL) {
    path = strdup(flag_value(FLAG_F));
    n = path != NULL ? 0 : -1;
  } else if (qbx_flag[FLAG_INPUT_PATH] && flag_value(FLAG_INPUT_PATH) != NULL) {
    n = asprintf(&path, "%s/%s_init.bin", flag_value(FLAG_INPUT_PATH), prefix);
  } else if (model->resourceLocation != NULL) {
    n = asprintf(&path, "%s/%s_init.bin", model->resourceLocation, prefix);
  } else {
    n = asprintf(&path, "%s_init.bin", prefix);
  }
  if (n < 0) throwStreamPrint(NULL, "Out of memory!");
  return path;
}

/* Loads the file and checks its GUID. */
static void input_load(input_read* r, const MODEL_DATA* model, THREAD_DATA* td) {
  memset(r, 0, sizeof *r);
  r->path = input_path(model);
  if (qbx_init_bin_load_file(&r->file, r->path) != 0) {
    char text[sizeof r->file.error];
    memcpy(text, r->file.error, sizeof text);
    input_fail(r, td, "Failed to read the init file: %s", text);
  }
  const char* guid = model->modelGuid != NULL ? model->modelGuid : "";
  if (strcmp(r->file.guid, guid) != 0) {
    char file_guid[128];
    snprintf(file_guid, sizeof file_guid, "%s", r->file.guid);
    char path[4096];
    snprintf(path, sizeof path, "%s", r->path);
    input_fail(r, td,
               "GUID: %s from input data file: %s does not match the GUID compiled in the model: "
               "%s",
               file_guid, path, guid);
  }
}

void readModelSizes(MODEL_DATA* model, const qbx_init_bin_file* file) {
  enum { R_STA, R_ALG, R_ALI, R_PAR, I_ALG, I_ALI, I_PAR, B_ALG, B_ALI, B_PAR, S_ALG, S_ALI, S_PAR };
  enum {
    EVENT_INDICATORS, TIME_EVENTS, INPUTS, OUTPUTS, EXTERNAL_OBJECTS, FUNCTIONS, REAL_ALIASES,
    INTEGER_ALIASES, BOOLEAN_ALIASES, STRING_ALIASES, DISCRETE_REALS, RELATIONS, MATH_EVENTS,
    EQUATIONS, MIXED, LINEAR, NONLINEAR, STATE_SETS, JACOBIANS, OPT_CONSTRAINTS,
    OPT_FINAL_CONSTRAINTS, DELAYS, BASE_CLOCKS, SPATIAL, SENS_VARIABLES, SENS_PARAMETERS, SETC,
    DATA_RECONCILIATION, SETB, RELATED_BOUNDARY
  };
  const int32_t* d = file->derived;
  const int32_t* c = file->counts;
  model->numberOfContinuousStates = d[R_STA];
  model->numberOfRealVariables = 2 * (int64_t)d[R_STA] + d[R_ALG];
  model->numberOfDiscreteReals = c[DISCRETE_REALS];
  model->numberOfIntegerAlgebraicVariables = d[I_ALG];
  model->numberOfBooleanAlgebraicVariables = d[B_ALG];
  model->numberOfStringAlgebraicVariables = d[S_ALG];
  model->numberOfRealParameters = d[R_PAR];
  model->numberOfIntegerParameters = d[I_PAR];
  model->numberOfBooleanParameters = d[B_PAR];
  model->numberOfStringParameters = d[S_PAR];
  /* The second group of parameter counts: the parameter scalar counts, which
   * calculateAllScalarLength later replaces by the array-expanded ones. */
  model->realParamScalarCount = d[R_PAR];
  model->integerParamScalarCount = d[I_PAR];
  model->booleanParamScalarCount = d[B_PAR];
  model->stringParamScalarCount = d[S_PAR];
  model->numberOfRealAliases = c[REAL_ALIASES];
  model->numberOfIntegerAliases = c[INTEGER_ALIASES];
  model->numberOfBooleanAliases = c[BOOLEAN_ALIASES];
  model->numberOfStringAliases = c[STRING_ALIASES];
  model->numberOfFunctions = c[FUNCTIONS];
  model->numberOfEquations = c[EQUATIONS];
  model->numberOfTimeEvents = c[TIME_EVENTS];
  model->numberOfBaseClocks = c[BASE_CLOCKS];
  model->numberOfInputVariables = c[INPUTS];
  model->numberOfOutputVariables = c[OUTPUTS];
  model->numberOfEventIndicators = c[EVENT_INDICATORS];
  model->numberOfRelations = c[RELATIONS];
  model->numberOfMathEvents = c[MATH_EVENTS];
  model->numberOfDelayExpressions = c[DELAYS];
  model->numberOfSpatialDistributions = c[SPATIAL];
  model->numberOfExternalObjects = c[EXTERNAL_OBJECTS];
  model->numberOfMixedSystems = c[MIXED];
  model->numberOfLinearSystems = c[LINEAR];
  model->numberOfNonLinearSystems = c[NONLINEAR];
  model->numberOfStateSets = c[STATE_SETS];
  model->numberOfOptimizeConstraints = c[OPT_CONSTRAINTS];
  model->numberOfOptimizeFinalConstraints = c[OPT_FINAL_CONSTRAINTS];
  model->numberOfJacobians = c[JACOBIANS];
  model->numberOfSensitivityVariables = c[SENS_VARIABLES];
  model->numberOfSensitivityParameters = c[SENS_PARAMETERS];
  model->numberOfSetcVariables = c[SETC];
  model->numberOfDataReconciliationVariables = c[DATA_RECONCILIATION];
  model->numberOfSetbVariables = c[SETB];
  model->numberOfRelatedBoundaryConditions = c[RELATED_BOUNDARY];
}

/* ---- Static model data. */

static void* zeroed(uint64_t count, size_t size) {
  void* p = calloc(count + 1, size);
  if (p == NULL) throwStreamPrint(NULL, "Out of memory!");
  return p;
}

static char* dup_text(const char* text) {
  return copy_text(text != NULL ? text : "", text != NULL ? strlen(text) : 0);
}

static void free_systems(STATIC_SYSTEM_DATA* systems, int64_t count) {
  for (int64_t k = 0; systems != NULL && k < count; ++k) {
    free(systems[k].name);
    free(systems[k].indices);
    free(systems[k].map);
  }
  free(systems);
}

void freeStaticModelData(MODEL_DATA* model) {
  STATIC_MODEL_DATA* s = model->staticSystemData;
  if (s == NULL) return;
  for (int64_t k = 0; s->jacobians != NULL && k < s->jacobianCount; ++k) {
    free(s->jacobians[k].name);
    freeSparsePattern(s->jacobians[k].sparsePattern);
    if (s->jacobians[k].nonlinearPattern != NULL) {
      freeNonlinearPattern(s->jacobians[k].nonlinearPattern);
    }
  }
  free(s->jacobians);
  free_systems(s->nonlinear, s->nonlinearCount);
  free_systems(s->linear, s->linearCount);
  for (int64_t k = 0; k < s->zeroCrossingCount; ++k) {
    if (s->zeroCrossingNames != NULL) free(s->zeroCrossingNames[k]);
    if (s->zeroCrossingIndices != NULL) free(s->zeroCrossingIndices[k]);
  }
  free(s->zeroCrossingNames);
  free(s->zeroCrossingIndices);
  for (int64_t k = 0; s->names != NULL && k < s->nameCount; ++k) free(s->names[k]);
  free(s->names);
  free(s);
  model->staticSystemData = NULL;
}

static int32_t* copy_list(const uint8_t* list, uint64_t count) {
  int32_t* out = zeroed(count, sizeof *out);
  for (uint64_t k = 0; k < count; ++k) out[k] = qbx_init_bin_value(list, k);
  return out;
}

static int compare_jacobians(const void* a, const void* b) {
  return strcmp(((const STATIC_JACOBIAN_DATA*)a)->name, ((const STATIC_JACOBIAN_DATA*)b)->name);
}

static int compare_systems(const void* a, const void* b) {
  const uint32_t x = (uint32_t)((const STATIC_SYSTEM_DATA*)a)->values[0];
  const uint32_t y = (uint32_t)((const STATIC_SYSTEM_DATA*)b)->values[0];
  return (x > y) - (x < y);
}

static void fill_systems(STATIC_SYSTEM_DATA* out, const qbx_init_bin_system* in, uint64_t count,
                         int linear) {
  for (uint64_t k = 0; k < count; ++k) {
    const qbx_init_bin_system* s = &in[k];
    STATIC_SYSTEM_DATA* o = &out[k];
    if (linear) {
      const uint32_t v[8] = {s->index,   s->value_a, s->size,    s->value_d,
                             s->value_c, s->value_e, s->value_b, 0};
      for (int i = 0; i < 8; ++i) o->values[i] = (int32_t)v[i];
      o->name = dup_text("");
      o->indices = zeroed(0, sizeof *o->indices);
      o->mapLength = (int64_t)s->map_length;
      o->map = copy_list(s->map, 5 * s->map_length);
    } else {
      const uint32_t v[8] = {s->index, s->value_a, s->size, 0, s->value_c, 0, s->value_b, s->flags};
      for (int i = 0; i < 8; ++i) o->values[i] = (int32_t)v[i];
      o->name = dup_text(s->name);
      o->indexCount = s->list_length;
      o->indices = copy_list(s->list, s->list_length);
      o->mapLength = (int64_t)s->map_length;
      o->map = copy_list(s->map, 3 * s->map_length);
    }
  }
  qsort(out, count, sizeof *out, compare_systems);
}

void readStaticModelData(MODEL_DATA* model, const qbx_init_bin_file* file) {
  freeStaticModelData(model);
  if (file == NULL) return;
  STATIC_MODEL_DATA* s = zeroed(0, sizeof *s);
  model->staticSystemData = s;
  s->jacobians = zeroed(file->n_jacobians, sizeof *s->jacobians);
  s->jacobianCount = (int64_t)file->n_jacobians;
  for (uint64_t k = 0; k < file->n_jacobians; ++k) {
    const qbx_init_bin_jacobian* j = &file->jacobians[k];
    STATIC_JACOBIAN_DATA* o = &s->jacobians[k];
    o->name = dup_text(j->name);
    if (j->n > 0 && j->sparsity != NULL) {
      o->sparsePattern = allocSparsePattern(j->n, j->z, (int32_t)j->colours);
      qbx_init_bin_sparsity(j, (int32_t*)o->sparsePattern->columnStarts,
                            (int32_t*)o->sparsePattern->rowIndices,
                            (int32_t*)o->sparsePattern->columnColors);
    }
    if (j->b != 0 && j->pattern != NULL) {
      o->nonlinearPattern = allocNonlinearPattern((int32_t)j->a, (int32_t)j->b, (int32_t)j->m);
      qbx_init_bin_nonlinear(j, o->nonlinearPattern->varStarts, o->nonlinearPattern->equationStarts,
                             o->nonlinearPattern->varIndices,
                             o->nonlinearPattern->equationIndices);
    }
  }
  qsort(s->jacobians, file->n_jacobians, sizeof *s->jacobians, compare_jacobians);
  s->nonlinear = zeroed(file->n_nonlinear, sizeof *s->nonlinear);
  s->nonlinearCount = (int64_t)file->n_nonlinear;
  fill_systems(s->nonlinear, file->nonlinear, file->n_nonlinear, 0);
  s->linear = zeroed(file->n_linear, sizeof *s->linear);
  s->linearCount = (int64_t)file->n_linear;
  fill_systems(s->linear, file->linear, file->n_linear, 1);
  s->zeroCrossingNames = zeroed(file->n_zero_crossings, sizeof *s->zeroCrossingNames);
  s->zeroCrossingIndices = zeroed(file->n_zero_crossings, sizeof *s->zeroCrossingIndices);
  s->zeroCrossingCount = (int64_t)file->n_zero_crossings;
  for (uint64_t k = 0; k < file->n_zero_crossings; ++k) {
    const qbx_init_bin_event* z = &file->zero_crossings[k];
    s->zeroCrossingNames[k] = dup_text(z->name);
    int32_t* list = zeroed((uint64_t)z->count + 1, sizeof *list);
    list[0] = (int32_t)z->count;
    for (uint32_t i = 0; i < z->count; ++i) list[i + 1] = qbx_init_bin_value(z->indices, i);
    s->zeroCrossingIndices[k] = list;
  }
  s->names = zeroed(file->n_names, sizeof *s->names);
  s->nameCount = (int64_t)file->n_names;
  for (uint64_t k = 0; k < file->n_names; ++k) s->names[k] = dup_text(file->names[k].name);
}

STATIC_JACOBIAN_DATA* findJacobianSparsity(MODEL_DATA* model, const char* name) {
  STATIC_MODEL_DATA* s = model->staticSystemData;
  if (s == NULL || name == NULL || s->jacobians == NULL) return NULL;
  int64_t lo = 0, hi = s->jacobianCount;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int c = strcmp(s->jacobians[mid].name, name);
    if (c == 0) return &s->jacobians[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return NULL;
}

STATIC_SYSTEM_DATA* findSystemStaticData(STATIC_SYSTEM_DATA* systems, int64_t count,
                                         int32_t index) {
  if (systems == NULL) return NULL;
  int64_t lo = 0, hi = count;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const uint32_t v = (uint32_t)systems[mid].values[0];
    if (v == (uint32_t)index) return &systems[mid];
    if (v < (uint32_t)index) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return NULL;
}

/* ---- Experiment. */

static void set_text(char** slot, const char* text) {
  char* copy = qbx_alloc_interface_rc.strdup(text != NULL ? text : "");
  qbx_rc_release(*slot);
  *slot = copy;
}

static int flag_set(int flag) {
  return qbx_flag[flag] && flag_value(flag) != NULL;
}

static void read_experiment(const qbx_init_bin_file* file, SIM_STATE* state, int command_line_off) {
  const char* solver = file->solver;
  const char* format = file->output_format;
  const char* filter = file->variable_filter;
  if (command_line_off) {
    state->startTime = file->start_time;
    state->stopTime = file->stop_time;
    state->stepSize = file->step_size;
    state->tolerance = file->tolerance;
  } else {
    const int start_set = flag_set(FLAG_START_TIME), stop_set = flag_set(FLAG_STOP_TIME);
    state->startTime = start_set ? strtod(flag_value(FLAG_START_TIME), NULL) : file->start_time;
    state->stopTime = stop_set ? strtod(flag_value(FLAG_STOP_TIME), NULL) : file->stop_time;
    if (flag_set(FLAG_STEP_SIZE)) {
      state->stepSize = strtod(flag_value(FLAG_STEP_SIZE), NULL);
    } else if (start_set || stop_set) {
      state->stepSize = (state->stopTime - state->startTime) / 500;
      warningStreamPrint(LOG_STDOUT, 1,
                         "Start or stop time was overwritten, but no new integrator step size "
                         "was provided.");
      infoStreamPrint(LOG_STDOUT, 0, "Re-calculating step size for 500 intervals.");
      infoStreamPrint(LOG_STDOUT, 0, "Use `-stepSize=<value>` to silence this warning.");
      messageCloseWarning(LOG_STDOUT);
    } else {
      state->stepSize = file->step_size;
    }
    state->tolerance =
        flag_set(FLAG_TOLERANCE) ? strtod(flag_value(FLAG_TOLERANCE), NULL) : file->tolerance;
    if (flag_set(FLAG_S)) solver = flag_value(FLAG_S);
    if (flag_set(FLAG_OUTPUT_FORMAT)) format = flag_value(FLAG_OUTPUT_FORMAT);
    if (flag_set(FLAG_VARIABLE_FILTER)) filter = flag_value(FLAG_VARIABLE_FILTER);
  }
  set_text(&state->solverMethod, solver);
  set_text(&state->outputFormat, format);
  set_text(&state->variableFilter, filter);
  infoStreamPrint(LOG_SIMULATION, 1, "Read all Experiment values:");
  infoStreamPrint(LOG_SIMULATION, 0, "startTime = %g", state->startTime);
  infoStreamPrint(LOG_SIMULATION, 0, "stopTime = %g", state->stopTime);
  infoStreamPrint(LOG_SIMULATION, 0, "stepSize = %g", state->stepSize);
  infoStreamPrint(LOG_SIMULATION, 0, "tolerance = %g", state->tolerance);
  infoStreamPrint(LOG_SIMULATION, 0, "solver method: %s", state->solverMethod);
  infoStreamPrint(LOG_SIMULATION, 0, "output format: %s", state->outputFormat);
  infoStreamPrint(LOG_SIMULATION, 0, "variable filter: %s", state->variableFilter);
  messageClose(LOG_SIMULATION);
  char* root = qbx_state_installation_root(state);
  set_text(&root, file->home);
  qbx_state_set_words(state, root, qbx_state_sensitivity_elements(state),
                      qbx_state_sensitivity_parameters(state));
}

/* ---- Records. */

typedef enum { REC_REAL, REC_INTEGER, REC_BOOLEAN, REC_STRING } record_kind;

/* Where a variable of a non-alias class lands: the record, its kind and whether it is a
 * variable (with the extra flag); NULL when it has no record. */
static void* record_of(MODEL_DATA* model, const qbx_init_bin_variable* v, int sensitivity,
                       record_kind* kind, int* is_variable) {
  const int64_t p = v->class_index;
  const int64_t states = model->numberOfContinuousStates;
  int64_t at, count;
  void* base;
  *is_variable = 1;
  switch (v->class_) {
    case QBX_INIT_BIN_CLASS_RSTA:
    case QBX_INIT_BIN_CLASS_RDER:
    case QBX_INIT_BIN_CLASS_RALG:
      at = p + (int64_t)(v->class_ - QBX_INIT_BIN_CLASS_RSTA) * states;
      *kind = REC_REAL;
      if (p >= states && v->class_ != QBX_INIT_BIN_CLASS_RALG) return NULL;
      if (at >= model->numberOfRealVariables) return NULL;
      return model->realVarInfo + at;
    case QBX_INIT_BIN_CLASS_RPAR:
      *kind = REC_REAL, *is_variable = 0, base = model->realParamInfo;
      count = model->numberOfRealParameters;
      return p < count ? (STATIC_REAL_DATA*)base + p : NULL;
    case QBX_INIT_BIN_CLASS_IALG:
      *kind = REC_INTEGER, count = model->numberOfIntegerAlgebraicVariables;
      return p < count ? model->integerVarInfo + p : NULL;
    case QBX_INIT_BIN_CLASS_IPAR:
      *kind = REC_INTEGER, *is_variable = 0, count = model->numberOfIntegerParameters;
      return p < count ? model->integerParamInfo + p : NULL;
    case QBX_INIT_BIN_CLASS_BALG:
      *kind = REC_BOOLEAN, count = model->numberOfBooleanAlgebraicVariables;
      return p < count ? model->booleanVarInfo + p : NULL;
    case QBX_INIT_BIN_CLASS_BPAR:
      *kind = REC_BOOLEAN, *is_variable = 0, count = model->numberOfBooleanParameters;
      return p < count ? model->booleanParamInfo + p : NULL;
    case QBX_INIT_BIN_CLASS_SALG:
      *kind = REC_STRING, count = model->numberOfStringAlgebraicVariables;
      return p < count ? model->stringVarInfo + p : NULL;
    case QBX_INIT_BIN_CLASS_SPAR:
      *kind = REC_STRING, *is_variable = 0, count = model->numberOfStringParameters;
      return p < count ? model->stringParamInfo + p : NULL;
    case QBX_INIT_BIN_CLASS_RSEN:
      if (!sensitivity) return NULL;
      *kind = REC_REAL, *is_variable = 0, count = model->numberOfSensitivityVariables;
      return p < count && model->sensitivityVarInfo != NULL ? model->sensitivityVarInfo + p : NULL;
    default:
      return NULL;
  }
}

static void fill_info(const qbx_init_bin_variable* v, VarInfo* info) {
  info->id = (int32_t)v->id;
  info->inputIndex = v->input_index;
  info->name = dup_text(v->name);
  info->comment = dup_text(v->description);
  info->fileInfo.sourceFile = dup_text(v->file_name);
  info->fileInfo.firstLine = (int32_t)v->start_line;
  info->fileInfo.firstColumn = (int32_t)v->start_column;
  info->fileInfo.lastLine = (int32_t)v->end_line;
  info->fileInfo.lastColumn = (int32_t)v->end_column;
  info->fileInfo.readOnlyFlag = (v->flags & QBX_INIT_BIN_FILE_WRITABLE) == 0;
}

static int hide_flag(const qbx_init_bin_variable* v) {
  const int is_protected = (v->flags & QBX_INIT_BIN_IS_PROTECTED) != 0;
  int hide = is_protected || v->hide_result == 2;
  if (!(v->flags & QBX_INIT_BIN_IS_ENCRYPTED) && qbx_flag[FLAG_EMIT_PROTECTED] && is_protected) {
    hide = 0;
  }
  if (qbx_flag[FLAG_IGNORE_HIDE_RESULT] && v->hide_result == 2) hide = 0;
  return hide;
}

static const double REAL_DEFAULTS[4] = {0.0, -1.7976931348623157e308, 1.7976931348623157e308, 1.0};
static const int32_t INTEGER_DEFAULTS[4] = {0, INT32_MIN, INT32_MAX, 0};

/* Slot s of v as a new array of its elements, or of one default element when absent. */
static void read_slot(const qbx_init_bin_file* file, const qbx_init_bin_variable* v, int s,
                      record_kind kind, base_array_s* array) {
  const uint32_t count = v->slots[s].count, start = v->slots[s].start;
  const int n = count > 0 ? (int)count : 1;
  switch (kind) {
    case REC_REAL:
      simple_alloc_1d_real_array(array, n);
      for (int e = 0; e < n; ++e) {
        ((double*)array->elements)[e] =
            count > 0 ? qbx_init_bin_real(file, (uint64_t)start + e) : REAL_DEFAULTS[s];
      }
      break;
    case REC_INTEGER:
      simple_alloc_1d_integer_array(array, n);
      for (int e = 0; e < n; ++e) {
        ((int32_t*)array->elements)[e] =
            count > 0 ? (int32_t)qbx_init_bin_integer(file, (uint64_t)start + e)
                      : INTEGER_DEFAULTS[s];
      }
      break;
    case REC_BOOLEAN:
      simple_alloc_1d_boolean_array(array, n);
      for (int e = 0; e < n; ++e) {
        ((int32_t*)array->elements)[e] =
            count > 0 && qbx_init_bin_integer(file, (uint64_t)start + e) != 0;
      }
      break;
    case REC_STRING:
      simple_alloc_1d_string_array(array, n);
      for (int e = 0; e < n; ++e) {
        qbx_string_t text =
            qbx_string_new(count > 0 ? qbx_init_bin_string(file, (uint64_t)start + e) : "");
        put_string_element(text, e, array);
        qbx_rc_release(text);
      }
      break;
  }
}

/* The start values from an override text. */
static void read_override_start(const char* text, record_kind kind, int scalar,
                                base_array_s* array) {
  switch (kind) {
    case REC_REAL:
      read_array_var_real(array, text, REAL_DEFAULTS[0]);
      break;
    case REC_INTEGER:
      read_array_var_integer(array, text, 0);
      break;
    case REC_BOOLEAN:
      read_array_var_boolean(array, text, 0);
      break;
    case REC_STRING:
      read_array_var_string(array, text, scalar);
      break;
  }
}

static void fill_dimensions(const qbx_init_bin_file* file, const qbx_init_bin_variable* v,
                            int64_t* count, DIMENSION_INFO** dimensions, int64_t* scalar_count) {
  const uint32_t d = (v->flags & QBX_INIT_BIN_ARRAY) ? v->n_dims : 0;
  *count = d;
  *dimensions = NULL;
  *scalar_count = 1;
  if (d == 0) return;
  DIMENSION_INFO* entries = calloc(d, sizeof *entries);
  if (entries == NULL) throwStreamPrint(NULL, "Out of memory!");
  for (uint32_t k = 0; k < d; ++k) {
    const int64_t size = qbx_init_bin_integer(file, (uint64_t)v->dims_start + 2 * k);
    const int64_t reference = qbx_init_bin_integer(file, (uint64_t)v->dims_start + 2 * k + 1);
    entries[k].kind = reference >= 0;
    entries[k].size = (int32_t)size;
    entries[k].parameterId = (int32_t)reference;
  }
  *dimensions = entries;
  *scalar_count = -1;
}

static const ENUM_TYPE_DATA* enumeration_of(const MODEL_DATA* model, const char* declared) {
  if (declared == NULL || declared[0] == '\0') return NULL;
  for (int64_t k = 0; model->enumTypes != NULL && k < model->enumTypeCount; ++k) {
    if (strcmp(model->enumTypes[k].name, declared) == 0) return &model->enumTypes[k];
  }
  return NULL;
}

/* Reads one variable into its record; override is the override text or NULL. */
static void read_variable(input_read* r, MODEL_DATA* model, const qbx_init_bin_variable* v,
                          void* record, record_kind kind, int is_variable, const char* override) {
  const qbx_init_bin_file* file = &r->file;
  if (v->base_type == QBX_INIT_BIN_EXTERNAL_OBJECT) {
    input_fail(r, NULL, "simulation_input: variable %s has an unsupported type.", v->name);
  }
  const int scalar = !(v->flags & QBX_INIT_BIN_ARRAY) || v->n_dims == 0;
  const int fixed = (v->flags & QBX_INIT_BIN_FIXED) != 0;
  const int extra = (v->flags & QBX_INIT_BIN_CLASSIC_EXTRA) != 0;
  const int hide = hide_flag(v);
  base_array_s* start = NULL;
  switch (kind) {
    case REC_REAL: {
      STATIC_REAL_DATA* d = record;
      fill_dimensions(file, v, &d->dimensionCount, &d->dimensions, &d->scalarCount);
      fill_info(v, &d->info);
      d->hideInResult = hide;
      d->unit = qbx_string_new(v->unit != NULL ? v->unit : "");
      d->displayUnit = qbx_string_new(v->display_unit != NULL ? v->display_unit : "");
      d->attrFlag6 = (v->flags & QBX_INIT_BIN_RELATIVE_QUANTITY) != 0;
      read_slot(file, v, QBX_INIT_BIN_MIN, kind, &d->min);
      read_slot(file, v, QBX_INIT_BIN_MAX, kind, &d->max);
      d->fixed = fixed;
      d->useNominal = (v->flags & QBX_INIT_BIN_USE_NOMINAL) != 0;
      read_slot(file, v, QBX_INIT_BIN_NOMINAL, kind, &d->nominal);
      normalizeNominal(d, d->info.name);
      if (is_variable) d->attrFlag10 = extra;
      start = &d->start;
      break;
    }
    case REC_INTEGER: {
      STATIC_INTEGER_DATA* d = record;
      fill_dimensions(file, v, &d->dimensionCount, &d->dimensions, &d->scalarCount);
      fill_info(v, &d->info);
      d->hideInResult = hide;
      read_slot(file, v, QBX_INIT_BIN_MIN, kind, &d->min);
      read_slot(file, v, QBX_INIT_BIN_MAX, kind, &d->max);
      d->fixed = fixed;
      if (is_variable) d->attrFlag10 = extra;
      d->enumType = enumeration_of(model, v->declared_type);
      start = &d->start;
      break;
    }
    case REC_BOOLEAN: {
      STATIC_BOOLEAN_DATA* d = record;
      fill_dimensions(file, v, &d->dimensionCount, &d->dimensions, &d->scalarCount);
      fill_info(v, &d->info);
      d->hideInResult = hide;
      d->fixed = fixed;
      if (is_variable) d->attrFlag10 = extra;
      start = &d->start;
      break;
    }
    case REC_STRING: {
      STATIC_STRING_DATA* d = record;
      fill_dimensions(file, v, &d->dimensionCount, &d->dimensions, &d->scalarCount);
      fill_info(v, &d->info);
      d->hideInResult = hide;
      if (is_variable) d->attrFlag10 = extra;
      start = &d->start;
      break;
    }
  }
  if (override != NULL) {
    read_override_start(override, kind, scalar, start);
  } else {
    read_slot(file, v, QBX_INIT_BIN_START, kind, start);
  }
  infoStreamPrint(LOG_DEBUG, 0, "read variable %s from the init file", v->name);
}

static int is_parameter_class(int c) {
  return c == QBX_INIT_BIN_CLASS_RPAR || c == QBX_INIT_BIN_CLASS_IPAR ||
         c == QBX_INIT_BIN_CLASS_BPAR || c == QBX_INIT_BIN_CLASS_SPAR;
}

/* The override text of v after the checks of an override, or NULL. */
static const char* override_for(input_read* r, qbx_override_table table,
                                const qbx_init_bin_variable* v) {
  const char* text = qbx_override_find(table, v->name);
  if (text == NULL) return NULL;
  name_set_add(&r->matched, v->name, 1);
  if (!(v->flags & QBX_INIT_BIN_IS_VALUE_CHANGEABLE)) {
    warningStreamPrint(LOG_STDOUT, 0,
                       "It is not possible to override the following quantity: %s\nIt seems to "
                       "be structural, final, protected or evaluated or has a non-constant "
                       "binding.",
                       v->name);
    return NULL;
  }
  infoStreamPrint(LOG_SOLVER, 0, "override %s = %s", v->name, text);
  if (v->class_ == QBX_INIT_BIN_CLASS_RPAR || v->class_ == QBX_INIT_BIN_CLASS_IPAR) {
    char* end = NULL;
    const double value = strtod(text, &end);
    if (end != text && fabs(value) < 1e-6) {
      warningStreamPrint(LOG_STDOUT, 0,
                         "You are overriding %s with a small value or zero.\nThis could lead to "
                         "numerically dirty solutions or divisions by zero if not "
                         "tearingStrictness=veryStrict.",
                         v->name);
    }
  }
  return text;
}

static void read_enumerations(MODEL_DATA* model, const qbx_init_bin_file* file) {
  model->enumTypeCount = (int64_t)file->n_enumerations;
  model->enumTypes = NULL;
  if (file->n_enumerations == 0) return;
  model->enumTypes = zeroed(file->n_enumerations, sizeof *model->enumTypes);
  for (uint64_t k = 0; k < file->n_enumerations; ++k) {
    const qbx_init_bin_enumeration* e = &file->enumerations[k];
    ENUM_TYPE_DATA* o = &model->enumTypes[k];
    o->name = dup_text(e->name);
    o->literalCount = e->literal_count;
    const char** literals = zeroed(e->literal_count, sizeof *literals);
    for (uint32_t i = 0; i < e->literal_count; ++i) {
      literals[i] = dup_text(qbx_init_bin_literal(file, (uint64_t)e->first_literal + i));
    }
    o->literals = literals;
  }
}

static int alias_base(int c, MODEL_DATA* model, ALIAS_DATA** records, int64_t* count) {
  switch (c) {
    case QBX_INIT_BIN_CLASS_RALI:
      *records = model->realAliasInfo, *count = model->numberOfRealAliases;
      return 1;
    case QBX_INIT_BIN_CLASS_IALI:
      *records = model->integerAliasInfo, *count = model->numberOfIntegerAliases;
      return 1;
    case QBX_INIT_BIN_CLASS_BALI:
      *records = model->booleanAliasInfo, *count = model->numberOfBooleanAliases;
      return 1;
    case QBX_INIT_BIN_CLASS_SALI:
      *records = model->stringAliasInfo, *count = model->numberOfStringAliases;
      return 1;
    default:
      return 0;
  }
}

static void read_alias(input_read* r, MODEL_DATA* model, const qbx_init_bin_variable* v,
                       ALIAS_DATA* a) {
  int kind, index;
  if (v->alias_target < 0) {
    kind = 2, index = -1;
  } else {
    const qbx_init_bin_variable* t =
        (uint64_t)v->alias_target < r->file.n_variables ? &r->file.variables[v->alias_target] : NULL;
    const int c = t != NULL ? t->class_ : -1;
    const int64_t states = model->numberOfContinuousStates;
    if (c == QBX_INIT_BIN_CLASS_RSTA || c == QBX_INIT_BIN_CLASS_RDER ||
        c == QBX_INIT_BIN_CLASS_RALG) {
      kind = 0, index = (int)(t->class_index + (int64_t)(c - QBX_INIT_BIN_CLASS_RSTA) * states);
    } else if (is_parameter_class(c)) {
      kind = 1, index = (int)t->class_index;
    } else if (c == QBX_INIT_BIN_CLASS_IALG || c == QBX_INIT_BIN_CLASS_BALG ||
               c == QBX_INIT_BIN_CLASS_SALG) {
      kind = 0, index = (int)t->class_index;
    } else {
      input_fail(r, NULL, "Alias variable %s not found.",
                 v->alias_name != NULL ? v->alias_name : "");
    }
  }
  a->negated = v->alias == 2;
  fill_info(v, &a->info);
  a->hideInResult = hide_flag(v);
  a->unit = qbx_string_new(v->unit != NULL ? v->unit : "");
  a->displayUnit = qbx_string_new(v->display_unit != NULL ? v->display_unit : "");
  a->attrFlag6 = (v->flags & QBX_INIT_BIN_RELATIVE_QUANTITY) != 0;
  a->targetKind = kind;
  a->targetIndex = index;
}

/* The stored counts that size record arrays each stand for variables of the file: a count
 * above the file's variable count is refused before anything is allocated by it. */
static void check_record_counts(input_read* r, const MODEL_DATA* model, THREAD_DATA* td) {
  const struct {
    const char* name;
    int64_t value;
  } counts[] = {{"numberOfRealAliases", model->numberOfRealAliases},
                {"numberOfIntegerAliases", model->numberOfIntegerAliases},
                {"numberOfBooleanAliases", model->numberOfBooleanAliases},
                {"numberOfStringAliases", model->numberOfStringAliases},
                {"numberOfSensitivityVariables", model->numberOfSensitivityVariables},
                {"numberOfSensitivityParameters", model->numberOfSensitivityParameters}};
  for (size_t k = 0; k < sizeof counts / sizeof counts[0]; ++k) {
    if (counts[k].value < 0 || (uint64_t)counts[k].value > r->file.n_variables) {
      char path[4096];
      snprintf(path, sizeof path, "%s", r->path);
      input_fail(r, td, "Failed to read the init file: %s: %s %lld exceeds the file's %llu variables",
                 path, counts[k].name, (long long)counts[k].value,
                 (unsigned long long)r->file.n_variables);
    }
  }
}

void read_input(MODEL_DATA* model, SIM_STATE* state, int command_line_off, THREAD_DATA* td) {
  input_read r;
  input_load(&r, model, td);
  readModelSizes(model, &r.file);
  check_record_counts(&r, model, td);
  qbx_override_table table = NULL;
  const char* text = flag_value(FLAG_OVERRIDE);
  const char* file_path = flag_value(FLAG_OVERRIDE_FILE);
  if (command_line_off || (text == NULL && file_path == NULL)) {
    infoStreamPrint(LOG_SOLVER, 0, "NO override given on the command line.");
  } else {
    /* The parser raises its errors through the classic runtime: hold nothing while it runs,
     * then load the file again. */
    input_read_free(&r);
    table = parseOverrides(text, file_path, 1);
    /* The table of an earlier read gives way to the new one (nothing else holds it). */
    if (gCommandLineOverrides != table) qbx_override_free(gCommandLineOverrides);
    gCommandLineOverrides = table;
    input_load(&r, model, td);
  }
  read_experiment(&r.file, state, command_line_off);
  infoStreamPrint(LOG_SIMULATION, 0, "QUARBELHOME: %s", qbx_state_installation_root(state));
  allocModelDataVars(model, 1);
  read_enumerations(model, &r.file);
  readStaticModelData(model, &r.file);
  const int sensitivity = qbx_flag[FLAG_IDA_SENSITIVITY] != 0;
  int64_t next_sensitivity = 0;
  int32_t* parameters = NULL;
  if (sensitivity) {
    const int64_t p = model->numberOfSensitivityParameters;
    const int64_t e = model->numberOfSensitivityVariables - p;
    parameters = zeroed(p > 0 ? (uint64_t)p : 0, sizeof(int32_t));
    free(qbx_state_sensitivity_parameters(state));
    free(qbx_state_sensitivity_elements(state));
    qbx_state_set_words(state, qbx_state_installation_root(state),
                        zeroed(e > 0 ? (uint64_t)e : 0, sizeof(int64_t)), parameters);
  }
  for (uint64_t i = 0; i < r.file.n_variables; ++i) {
    const qbx_init_bin_variable* v = &r.file.variables[i];
    record_kind kind;
    int is_variable;
    void* record = record_of(model, v, sensitivity, &kind, &is_variable);
    if (record == NULL) continue;
    const char* override =
        table != NULL && v->class_ != QBX_INIT_BIN_CLASS_RSEN ? override_for(&r, table, v) : NULL;
    read_variable(&r, model, v, record, kind, is_variable, override);
    if (!sensitivity) continue;
    if (is_parameter_class(v->class_)) {
      name_set_add(&r.parameters, v->name, v->class_index);
    } else if (v->class_ == QBX_INIT_BIN_CLASS_RSEN &&
               (v->flags & QBX_INIT_BIN_IS_VALUE_CHANGEABLE)) {
      name_entry* parameter = name_set_find(r.parameters, v->name);
      if (parameter != NULL && next_sensitivity < model->numberOfSensitivityParameters) {
        parameters[next_sensitivity] = (int32_t)parameter->value;
        infoStreamPrint(LOG_SOLVER, 0, "%d. sensitivity parameter %s at index %d",
                        (int)next_sensitivity, v->name, (int)parameter->value);
        ++next_sensitivity;
      }
    }
  }
  for (uint64_t i = 0; i < r.file.n_variables; ++i) {
    const qbx_init_bin_variable* v = &r.file.variables[i];
    ALIAS_DATA* records;
    int64_t count;
    if (!alias_base(v->class_, model, &records, &count)) continue;
    if ((int64_t)v->class_index >= count || records == NULL) continue;
    read_alias(&r, model, v, records + v->class_index);
  }
  calculateAllScalarLength(model);
  if (table != NULL) {
    for (size_t k = 0; k < qbx_override_count(table); ++k) {
      const char *name, *value;
      qbx_override_entry(table, k, &name, &value);
      if (name_set_find(r.matched, name) == NULL) {
        warningStreamPrint(LOG_STDOUT, 0,
                           "simulation_input: override variable name not found in model: %s\n",
                           name);
      }
    }
    infoStreamPrint(LOG_SOLVER, 0, "override done!");
  }
  input_read_free(&r);
}

void read_input_defaults(MODEL_DATA* model, SIM_STATE* state, int command_line_off,
                         THREAD_DATA* td) {
  input_read r;
  input_load(&r, model, td);
  read_experiment(&r.file, state, command_line_off);
  for (uint64_t i = 0; i < r.file.n_variables; ++i) {
    const qbx_init_bin_variable* v = &r.file.variables[i];
    record_kind kind;
    int is_variable;
    void* record = record_of(model, v, 0, &kind, &is_variable);
    if (record == NULL) continue;
    base_array_s* start;
    switch (kind) {
      case REC_REAL:
        start = &((STATIC_REAL_DATA*)record)->start;
        break;
      case REC_INTEGER:
        start = &((STATIC_INTEGER_DATA*)record)->start;
        break;
      case REC_BOOLEAN:
        start = &((STATIC_BOOLEAN_DATA*)record)->start;
        break;
      default:
        start = &((STATIC_STRING_DATA*)record)->start;
        break;
    }
    if (kind == REC_STRING) {
      qbx_string_array_release(start);
    } else {
      qbx_array_release(start);
    }
    if (v->base_type == QBX_INIT_BIN_EXTERNAL_OBJECT) continue;
    read_slot(&r.file, v, QBX_INIT_BIN_START, kind, start);
  }
  input_read_free(&r);
}

/* ---- The JSON listing. */

static const char* const BASE_TYPE_NAMES[] = {"Real",   "Integer",     "Boolean",
                                              "String", "Enumeration", "ExternalObject"};
static const char* const VARIABILITY_NAMES[] = {"continuous", "discrete", "parameter", "constant"};
static const char* const CAUSALITY_NAMES[] = {"local", "none",      "output",
                                              "input", "parameter", "calculatedParameter"};
static const char* const ALIAS_NAMES[] = {"noAlias", "alias", "negatedAlias"};

static const char* name_or_empty(const char* const* names, size_t count, unsigned index) {
  return index < count ? names[index] : "";
}

static void json_member(FILE* out, int* first, const char* name) {
  if (!*first) fputc(',', out);
  *first = 0;
  qbx_json_write_string(out, name);
  fputc(':', out);
}

static void json_value(FILE* out, const qbx_init_bin_file* file, int base_type, uint64_t index) {
  switch (base_type) {
    case QBX_INIT_BIN_REAL:
      qbx_json_write_real(out, qbx_init_bin_real(file, index));
      break;
    case QBX_INIT_BIN_BOOLEAN:
      fputs(qbx_init_bin_integer(file, index) != 0 ? "true" : "false", out);
      break;
    case QBX_INIT_BIN_STRING:
      qbx_json_write_string(out, qbx_init_bin_string(file, index));
      break;
    default:
      fprintf(out, "%lld", (long long)qbx_init_bin_integer(file, index));
      break;
  }
}

static void json_slot(FILE* out, int* first, const char* name, const qbx_init_bin_file* file,
                      const qbx_init_bin_variable* v, int s, int array) {
  const qbx_init_bin_slot slot = v->slots[s];
  if (slot.count == 0) return;
  json_member(out, first, name);
  if (!array) {
    json_value(out, file, v->base_type, slot.start);
    return;
  }
  fputc('[', out);
  for (uint32_t e = 0; e < slot.count; ++e) {
    if (e > 0) fputc(',', out);
    json_value(out, file, v->base_type, (uint64_t)slot.start + e);
  }
  fputc(']', out);
}

/* An override text as the start value. */
static void json_override(FILE* out, const char* text, int base_type, int array) {
  if (array || text[0] == '\0') {
    qbx_json_write_string(out, text);
    return;
  }
  char* end = NULL;
  switch (base_type) {
    case QBX_INIT_BIN_REAL: {
      const double value = strtod(text, &end);
      if (*end == '\0') {
        qbx_json_write_real(out, value);
        return;
      }
      break;
    }
    case QBX_INIT_BIN_INTEGER:
    case QBX_INIT_BIN_ENUMERATION: {
      errno = 0;
      const long long value = strtoll(text, &end, 10);
      if (*end == '\0' && errno == 0) {
        fprintf(out, "%lld", value);
        return;
      }
      break;
    }
    case QBX_INIT_BIN_BOOLEAN:
      if (strcmp(text, "true") == 0 || strcmp(text, "false") == 0) {
        fputs(text, out);
        return;
      }
      break;
    default:
      break;
  }
  qbx_json_write_string(out, text);
}

static void json_variable(FILE* out, const qbx_init_bin_file* file,
                          const qbx_init_bin_variable* v, qbx_override_table table) {
  int first = 1;
  const int array = (v->flags & QBX_INIT_BIN_ARRAY) != 0 && v->n_dims > 0;
  fputc('{', out);
  json_member(out, &first, "name");
  qbx_json_write_string(out, v->name);
  json_member(out, &first, "type");
  qbx_json_write_string(out, name_or_empty(BASE_TYPE_NAMES, 6, v->base_type));
  json_member(out, &first, "description");
  qbx_json_write_string(out, v->description);
  json_member(out, &first, "variability");
  qbx_json_write_string(out, name_or_empty(VARIABILITY_NAMES, 4, v->variability));
  json_member(out, &first, "causality");
  qbx_json_write_string(out, name_or_empty(CAUSALITY_NAMES, 6, v->causality));
  json_member(out, &first, "isValueChangeable");
  fputs(v->flags & QBX_INIT_BIN_IS_VALUE_CHANGEABLE ? "true" : "false", out);
  json_member(out, &first, "alias");
  qbx_json_write_string(out, name_or_empty(ALIAS_NAMES, 3, v->alias));
  if (v->alias != 0) {
    json_member(out, &first, "aliasVariable");
    qbx_json_write_string(out, v->alias_name);
  }
  json_member(out, &first, "isProtected");
  fputs(v->flags & QBX_INIT_BIN_IS_PROTECTED ? "true" : "false", out);
  json_member(out, &first, "isEncrypted");
  fputs(v->flags & QBX_INIT_BIN_IS_ENCRYPTED ? "true" : "false", out);
  if (v->hide_result == 1 || v->hide_result == 2) {
    json_member(out, &first, "hideResult");
    fputs(v->hide_result == 2 ? "true" : "false", out);
  }
  if (v->declared_type != NULL && v->declared_type[0] != '\0') {
    json_member(out, &first, "declaredType");
    qbx_json_write_string(out, v->declared_type);
  }
  if (array) {
    json_member(out, &first, "dimensions");
    fputc('[', out);
    for (uint32_t d = 0; d < v->n_dims; ++d) {
      if (d > 0) fputc(',', out);
      const int64_t size = qbx_init_bin_integer(file, (uint64_t)v->dims_start + 2 * d);
      if (size >= 0) {
        fprintf(out, "%lld", (long long)size);
      } else {
        fprintf(out, "{\"valueReference\":%lld}",
                (long long)qbx_init_bin_integer(file, (uint64_t)v->dims_start + 2 * d + 1));
      }
    }
    fputc(']', out);
  }
  const char* override = NULL;
  if ((v->flags & QBX_INIT_BIN_IS_VALUE_CHANGEABLE) && v->class_ != QBX_INIT_BIN_CLASS_RSEN) {
    override = qbx_override_find(table, v->name);
  }
  if (override != NULL) {
    json_member(out, &first, "start");
    json_override(out, override, v->base_type, array);
  } else {
    json_slot(out, &first, "start", file, v, QBX_INIT_BIN_START, array);
  }
  json_slot(out, &first, "min", file, v, QBX_INIT_BIN_MIN, array);
  json_slot(out, &first, "max", file, v, QBX_INIT_BIN_MAX, array);
  if (v->unit != NULL && v->unit[0] != '\0') {
    json_member(out, &first, "unit");
    qbx_json_write_string(out, v->unit);
  }
  if (v->display_unit != NULL && v->display_unit[0] != '\0') {
    json_member(out, &first, "displayUnit");
    qbx_json_write_string(out, v->display_unit);
  }
  fputc('}', out);
}

void list_variables(MODEL_DATA* model, THREAD_DATA* td) {
  input_read r;
  input_load(&r, model, td);
  const char* text = flag_value(FLAG_OVERRIDE);
  const char* file_path = flag_value(FLAG_OVERRIDE_FILE);
  if (text != NULL || file_path != NULL) {
    input_read_free(&r);
    qbx_override_table table = parseOverrides(text, file_path, 0);
    input_load(&r, model, td);
    r.listing_overrides = table;
  }
  const qbx_init_bin_file* file = &r.file;
  FILE* out = stdout;
  fputs("{\"modelName\":", out);
  qbx_json_write_string(out, file->model_name);
  fputs(",\"generationTool\":", out);
  qbx_json_write_string(out, file->generation_tool);
  fputs(",\"defaultExperiment\":{\"startTime\":", out);
  qbx_json_write_real(out, file->start_time);
  fputs(",\"stopTime\":", out);
  qbx_json_write_real(out, file->stop_time);
  fputs(",\"stepSize\":", out);
  qbx_json_write_real(out, file->step_size);
  fputs(",\"tolerance\":", out);
  qbx_json_write_real(out, file->tolerance);
  fputs(",\"solver\":", out);
  qbx_json_write_string(out, file->solver);
  fputs(",\"outputFormat\":", out);
  qbx_json_write_string(out, file->output_format);
  fputs(",\"variableFilter\":", out);
  qbx_json_write_string(out, file->variable_filter);
  fputs("},\"variables\":[", out);
  for (uint64_t i = 0; i < file->n_variables; ++i) {
    fputs(i == 0 ? "\n" : ",\n", out);
    json_variable(out, file, &file->variables[i], r.listing_overrides);
  }
  fputs("\n]}\n", out);
  fflush(out);
  input_read_free(&r);
}
