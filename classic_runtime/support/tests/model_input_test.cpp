// The classic model-input reader on testkit init files: counts, experiment, variable and alias
// records, enumerations, static model data, overrides applied to start values, the reset of the
// start values and the JSON listing (parsed back with Python's json module).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init_bin.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/qbx_string.h"
#include "classic_runtime_support/simulation_input.h"
#include "classic_runtime_support/simulation_options.h"
#include "quarbel_testkit/init_writer.hpp"
#include "model_input_release.hpp"
#include "testkit/classic_raise.hpp"
#include "testkit/temp_dir.hpp"

namespace w = quarbel_testkit::init_writer;
using model_input::release_model_input;

namespace {

// Drives the reader end to end. A case describes a model as w::Contents, the fixture writes it as
// an init file and points a flag at it, read() runs read_input and turns a raised error into text,
// and the case then inspects MODEL_DATA, SIM_STATE and the captured messages. Flags, message hooks
// and the capture lists are process-wide, so the fixture resets them around a case. Parameterised
// suites derive from the same fixture and run one body over a table. The listing cases capture
// standard output instead and check it both as text and through Python.
struct Line {
  int type;
  int stream;
  int indent;
  std::string text;
};
// Global because the message hooks are plain function pointers without a context argument, so a
// capture function has no other place to store what it receives. SetUp empties both lists.
std::vector<Line> LINES;
std::vector<int> CLOSED;
// Copies the text into a std::string, so a recorded line does not depend on the sender's buffer
// after the call returns.
void capture(int type, int stream, int indent, const char* text) {
  LINES.push_back({type, stream, indent, text});
}
void capture_close(int stream) { CLOSED.push_back(stream); }

// A model instance read from a testkit file; everything the reader made is released at the end.
struct Instance {
  // Both structures start zeroed. The destructor relies on this: when a read is refused early, the
  // arrays it never made are null and are passed over.
  MODEL_DATA md{};
  SIM_STATE state{};
  std::string guid;
  std::string prefix = "Ball";
  // MODEL_DATA stores pointers into the strings of this object, so an Instance must stay where it
  // was built and not be copied. The GUID is the one a default w::Model carries, which lets files
  // with an unchanged GUID pass the reader's check.
  Instance() {
    md.filePrefix = prefix.c_str();
    guid = w::Model{}.guid;
    md.modelGuid = guid.c_str();
  }
  // The body runs before the members are destroyed, so prefix and guid still exist while the model
  // data is released.
  ~Instance() {
    release_model_input(md, state);
  }
};

// Shared fixture: it owns the temporary directory and the flag texts, installs the capturing hooks
// and offers the helpers that write a file and search the messages.
class ModelInput : public ::testing::Test {
 protected:
  void SetUp() override {
    LINES.clear();
    CLOSED.clear();
    clear_flags();
    // The current hooks are saved before they are replaced, so TearDown can put them back for
    // whatever runs next in the process.
    previous_ = qbx_message_sink;
    previous_active_ = qbx_stream_active;
    previous_close_ = qbx_message_close_sink;
    qbx_message_sink = capture;
    qbx_message_close_sink = capture_close;
    // Reports every stream as active, so messages that are normally switched off are sent too and
    // can be checked. The unary plus turns the lambda into the plain function pointer the hook
    // needs.
    qbx_stream_active = +[](int) { return 1; };
  }
  void TearDown() override {
    qbx_message_sink = previous_;
    qbx_stream_active = previous_active_;
    qbx_message_close_sink = previous_close_;
    clear_flags();
  }
  // The values are cleared along with the flags, because a value points into values_ of the
  // fixture that set it and would dangle once that fixture is gone.
  static void clear_flags() {
    for (int i = 0; i < FLAG_MAX; ++i) {
      qbx_flag[i] = 0;
      qbx_flagValue[i] = nullptr;
    }
  }
  // The flag table keeps a bare pointer, so the text is first stored in values_, which lives as
  // long as the fixture. Callers may therefore pass a temporary. A null value sets the flag
  // without a text, as for the switches that take none.
  void set_flag(int flag, const char* value) {
    values_.emplace_back(value != nullptr ? value : "");
    qbx_flag[flag] = 1;
    qbx_flagValue[flag] = value != nullptr ? values_.back().c_str() : nullptr;
  }
  // Writes the contents as <dir>/Ball_init.bin and points -f at it.
  std::string write(w::Contents contents) {
    // Works on the by-value copy, so the caller's Contents keeps its own counts. A case that needs
    // counts at odds with the variables has to write its file itself, as RecordCount does.
    w::set_counts_from_contents(contents);
    const std::string path = dir_.path() + "/Ball_init.bin";
    // EXPECT and not ASSERT: the fatal form returns from the function without a value, which does
    // not compile in one that returns a string.
    EXPECT_TRUE(w::write_file(path, w::write(contents)));
    set_flag(FLAG_F, path.c_str());
    return path;
  }
  // Returns the matching texts in the order they arrived, so a case can check order and number as
  // well as wording.
  std::vector<std::string> texts(int type, int stream) const {
    std::vector<std::string> out;
    for (const auto& l : LINES) {
      if (l.type == type && l.stream == stream) out.push_back(l.text);
    }
    return out;
  }
  // Compares the whole text but ignores the message type; use texts() where the type matters.
  bool logged(int stream, const std::string& text) const {
    for (const auto& l : LINES) {
      if (l.stream == stream && l.text == text) return true;
    }
    return false;
  }

  testkit::TempDir dir_;
  std::vector<std::string> values_ = std::vector<std::string>();
  void (*previous_)(int, int, int, const char*) = nullptr;
  int (*previous_active_)(int) = nullptr;
  void (*previous_close_)(int) = nullptr;

 public:
  // Room for 64 texts is reserved up front. Growing the vector would move the strings, and a short
  // string keeps its characters inside the object, so pointers already in the flag table would
  // dangle. A case must not set more than 64 flags in total.
  ModelInput() { values_.reserve(64); }
};

// testkit::raised_error passes a single pointer to the function it runs, so the arguments of the
// reader are bundled here.
struct ReadArgs {
  Instance* instance;
  int command_line_off;
};
void call_read_input(ReadArgs* a) {
  read_input(&a->instance->md, &a->instance->state, a->command_line_off, nullptr);
}
void call_read_defaults(ReadArgs* a) {
  read_input_defaults(&a->instance->md, &a->instance->state, a->command_line_off, nullptr);
}

// Runs read_input; the error text it raised, or "" when it returned.
std::string read(Instance& instance, int command_line_off = 0) {
  ReadArgs args{&instance, command_line_off};
  const char* error = testkit::raised_error(call_read_input, &args);
  // The text is copied before qbx_error_take clears the pending error, since the pointer may not
  // be used after that.
  std::string text = error != nullptr ? error : "";
  if (error != nullptr) qbx_error_take(nullptr);
  return text;
}

// Reads the flat element storage with an index from zero. Neither the element type nor the range
// is checked, so the caller must pick the accessor that fits the record and check the element
// count first where it can vary.
double real_at(const base_array_s& a, int i) { return static_cast<const double*>(a.elements)[i]; }
int32_t int_at(const base_array_s& a, int i) { return static_cast<const int32_t*>(a.elements)[i]; }
std::string string_at(const base_array_s& a, int i) {
  return qbx_string_text(static_cast<const qbx_string_t*>(a.elements)[i]);
}
int64_t elements(const base_array_s& a) { return base_array_nr_of_elements(a); }

// ---- Model counts.

TEST_F(ModelInput, CopiesEveryModelCountFromTheFile) {
  w::Contents c;
  // One variable or more in several classes, with none for boolean parameters and string
  // variables, so that the derived counts below include zeros as well.
  c.variables = {w::variable("x", w::R_STA),   w::variable("y", w::R_STA),
                 w::variable("der(x)", w::R_DER), w::variable("der(y)", w::R_DER),
                 w::variable("a", w::R_ALG),   w::variable("p", w::R_PAR),
                 w::variable("i", w::I_ALG),   w::variable("ip", w::I_PAR),
                 w::variable("ip2", w::I_PAR), w::variable("b", w::B_ALG),
                 w::variable("s", w::S_PAR)};
  // Distinct stored counts (after the derived ones) show each lands in its own field.
  for (std::size_t k = 0; k < w::STORED_COUNT_TOTAL; ++k) c.model.counts[k] = 100 + k;
  // The file is written directly and not through the fixture's write(), so the invented counts go
  // in without another call to set_counts_from_contents.
  const std::string path = dir_.path() + "/m.bin";
  ASSERT_TRUE(w::write_file(path, w::write(c)));
  qbx_init_bin_file file;
  ASSERT_EQ(qbx_init_bin_load_file(&file, path.c_str()), 0) << file.error;
  MODEL_DATA md{};
  readModelSizes(&md, &file);
  // The file is freed before the counts are read, which shows that they were copied. MODEL_DATA
  // itself needs no release here, because only sizes were read into it.
  qbx_init_bin_free(&file);
  EXPECT_EQ(md.numberOfContinuousStates, 2);
  // States, derivatives and algebraic variables count together as real variables: 2 + 2 + 1 = 5.
  // The parameter p is counted apart.
  EXPECT_EQ(md.numberOfRealVariables, 5);
  EXPECT_EQ(md.numberOfRealParameters, 1);
  EXPECT_EQ(md.numberOfIntegerAlgebraicVariables, 1);
  EXPECT_EQ(md.numberOfIntegerParameters, 2);
  EXPECT_EQ(md.numberOfBooleanAlgebraicVariables, 1);
  EXPECT_EQ(md.numberOfBooleanParameters, 0);
  EXPECT_EQ(md.numberOfStringAlgebraicVariables, 0);
  EXPECT_EQ(md.numberOfStringParameters, 1);
  EXPECT_EQ(md.integerParamScalarCount, 2);
  EXPECT_EQ(md.stringParamScalarCount, 1);
  const std::vector<std::pair<int64_t, std::size_t>> stored = {
      {md.numberOfEventIndicators, w::EVENT_INDICATORS},
      {md.numberOfTimeEvents, w::TIME_EVENTS},
      {md.numberOfInputVariables, w::INPUT_VARIABLES},
      {md.numberOfOutputVariables, w::OUTPUT_VARIABLES},
      {md.numberOfExternalObjects, w::EXTERNAL_OBJECTS},
      {md.numberOfFunctions, w::FUNCTIONS},
      {md.numberOfRealAliases, w::REAL_ALIASES},
      {md.numberOfIntegerAliases, w::INTEGER_ALIASES},
      {md.numberOfBooleanAliases, w::BOOLEAN_ALIASES},
      {md.numberOfStringAliases, w::STRING_ALIASES},
      {md.numberOfDiscreteReals, w::DISCRETE_REALS},
      {md.numberOfRelations, w::RELATIONS},
      {md.numberOfMathEvents, w::MATH_EVENTS},
      {md.numberOfEquations, w::EQUATIONS_COUNT},
      {md.numberOfMixedSystems, w::MIXED_SYSTEMS},
      {md.numberOfLinearSystems, w::LINEAR_SYSTEMS_COUNT},
      {md.numberOfNonLinearSystems, w::NONLINEAR_SYSTEMS_COUNT},
      {md.numberOfStateSets, w::STATE_SETS},
      {md.numberOfJacobians, w::JACOBIANS_COUNT},
      {md.numberOfOptimizeConstraints, w::OPTIMIZE_CONSTRAINTS},
      {md.numberOfOptimizeFinalConstraints, w::OPTIMIZE_FINAL_CONSTRAINTS},
      {md.numberOfDelayExpressions, w::DELAY_EXPRESSIONS},
      {md.numberOfBaseClocks, w::BASE_CLOCKS},
      {md.numberOfSpatialDistributions, w::SPATIAL_DISTRIBUTIONS},
      {md.numberOfSensitivityVariables, w::SENSITIVITY_VARIABLES},
      {md.numberOfSensitivityParameters, w::SENSITIVITY_PARAMETERS},
      {md.numberOfSetcVariables, w::SETC_VARIABLES},
      {md.numberOfDataReconciliationVariables, w::DATA_RECONCILIATION_VARIABLES},
      {md.numberOfSetbVariables, w::SETB_VARIABLES},
      {md.numberOfRelatedBoundaryConditions, w::RELATED_BOUNDARY_CONDITIONS}};
  // The stored value is 100 plus the position, so two fields that were swapped would show up as
  // each other's number. The position is printed on failure.
  for (const auto& [value, k] : stored) EXPECT_EQ(value, 100 + static_cast<int64_t>(k)) << k;
}

// ---- Experiment.

struct ExperimentCase {
  const char* name;
  std::vector<std::pair<int, const char*>> flags;
  int command_line_off;
  double start, stop, step, tolerance;
  const char *solver, *format, *filter;
  // True when the case expects the warning about a step size that was worked out anew.
  bool warning_block;
};

class Experiment : public ModelInput, public ::testing::WithParamInterface<ExperimentCase> {};

TEST_P(Experiment, TakesTheFileOrTheCommandLine) {
  const ExperimentCase& k = GetParam();
  w::Contents c;
  c.model.home = "/opt/quarbel";
  // The order is start time, stop time, step size, tolerance, solver, output format and variable
  // filter, as the file_only case shows.
  c.experiment = {0.5, 10.0, 0.25, 1e-4, "dassl", "mat", "x.*"};
  write(c);
  for (const auto& [flag, value] : k.flags) set_flag(flag, value);
  Instance m;
  ASSERT_EQ(read(m, k.command_line_off), "");
  EXPECT_EQ(m.state.startTime, k.start);
  EXPECT_EQ(m.state.stopTime, k.stop);
  // Compared with a small tolerance because the step may be the result of a division; the other
  // numbers are taken over unchanged and must match exactly.
  EXPECT_DOUBLE_EQ(m.state.stepSize, k.step);
  EXPECT_EQ(m.state.tolerance, k.tolerance);
  EXPECT_STREQ(m.state.solverMethod, k.solver);
  EXPECT_STREQ(m.state.outputFormat, k.format);
  EXPECT_STREQ(m.state.variableFilter, k.filter);
  EXPECT_STREQ(qbx_state_installation_root(&m.state), "/opt/quarbel");
  std::vector<std::string> block;
  for (const auto& l : LINES) {
    // Puts type and indent as digits in front of the text, so one string comparison covers all
    // three. "21Start" is a message of type 2 with indent 1, and "10Re-" is type 1 with indent 0.
    if (l.stream == 1) block.push_back(std::to_string(l.type) + std::to_string(l.indent) + l.text);
  }
  const std::vector<std::string> expected_block =
      k.warning_block
          ? std::vector<std::string>{"21Start or stop time was overwritten, but no new "
                                     "integrator step size was provided.",
                                     "10Re-calculating step size for 500 intervals.",
                                     "10Use `-stepSize=<value>` to silence this warning."}
          : std::vector<std::string>{};
  EXPECT_EQ(block, expected_block);
  char line[64];
  // The expected line is formatted with %g, so 0.016 gives "stepSize = 0.016".
  std::snprintf(line, sizeof line, "stepSize = %g", k.step);
  const std::vector<std::string> simulation = texts(1, 46);
  ASSERT_EQ(simulation.size(), 9u);
  EXPECT_EQ(simulation[0], "Read all Experiment values:");
  EXPECT_EQ(simulation[3], line);
  EXPECT_EQ(simulation[5], std::string("solver method: ") + k.solver);
  EXPECT_EQ(simulation[7], std::string("variable filter: ") + k.filter);
  EXPECT_EQ(simulation[8], "QUARBELHOME: /opt/quarbel");
}

// Changing the start or stop time without giving a step size divides the new interval by 500: from
// 2 to 10 gives 8 / 500 = 0.016, and from 0.5 to 5.5 gives 5 / 500 = 0.01. A step size on the
// command line is used as it stands and prevents the warning.
const ExperimentCase EXPERIMENT_CASES[] = {
    {"file_only", {}, 0, 0.5, 10.0, 0.25, 1e-4, "dassl", "mat", "x.*", false},
    {"start_time_only_gives_500_intervals",
     {{FLAG_START_TIME, "2"}},
     0, 2.0, 10.0, 0.016, 1e-4, "dassl", "mat", "x.*", true},
    {"stop_time_only", {{FLAG_STOP_TIME, "5.5"}}, 0, 0.5, 5.5, 0.01, 1e-4, "dassl", "mat", "x.*",
     true},
    {"stop_time_with_step_size",
     {{FLAG_STOP_TIME, "5.5"}, {FLAG_STEP_SIZE, "0.5"}},
     0, 0.5, 5.5, 0.5, 1e-4, "dassl", "mat", "x.*", false},
    {"step_size_alone", {{FLAG_STEP_SIZE, "1e-3"}}, 0, 0.5, 10.0, 1e-3, 1e-4, "dassl", "mat",
     "x.*", false},
    {"tolerance_and_texts",
     {{FLAG_TOLERANCE, "1e-8"}, {FLAG_S, "euler"}, {FLAG_OUTPUT_FORMAT, "csv"},
      {FLAG_VARIABLE_FILTER, "y"}},
     0, 0.5, 10.0, 0.25, 1e-8, "euler", "csv", "y", false},
    {"command_line_off_ignores_every_flag",
     {{FLAG_START_TIME, "2"}, {FLAG_TOLERANCE, "1e-8"}, {FLAG_S, "euler"}},
     1, 0.5, 10.0, 0.25, 1e-4, "dassl", "mat", "x.*", false},
};
// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Experiment, ::testing::ValuesIn(EXPERIMENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelInput, ExperimentBlockIsClosedOnTheSimulationStream) {
  write(w::Contents{});
  Instance m;
  ASSERT_EQ(read(m), "");
  ASSERT_FALSE(LINES.empty());
  EXPECT_EQ(std::count(CLOSED.begin(), CLOSED.end(), 46), 1);
}

// ---- Loading errors.

TEST_F(ModelInput, InitFilePathFollowsFlagsAndResources) {
  // The path is reported in the reader's error when nothing is there.
  struct Case {
    const char* name;
    bool input_path;
    bool resources;
    std::string expected;
  };
  // The order of preference is the input path flag, then the resource location, then the bare file
  // name in the working directory. The first case sets both and expects the flag to win.
  const std::vector<Case> cases = {
      {"input_path", true, true, "/in/Ball_init.bin"},
      {"resources", false, true, "/res/Ball_init.bin"},
      {"prefix_only", false, false, "Ball_init.bin"},
  };
  for (const Case& k : cases) {
    clear_flags();
    if (k.input_path) set_flag(FLAG_INPUT_PATH, "/in");
    Instance m;
    std::string resources = "/res";
    if (k.resources) m.md.resourceLocation = resources.data();
    EXPECT_EQ(read(m), "Failed to read the init file: could not open " + k.expected) << k.name;
    // The string resources is declared after m and so is destroyed before it. The pointer is
    // cleared to keep the release in ~Instance from meeting a dangling one.
    m.md.resourceLocation = nullptr;
  }
}

TEST_F(ModelInput, GuidMismatchNamesBothGuidsAndThePath) {
  w::Contents c;
  c.model.guid = "{file-guid}";
  const std::string path = write(c);
  Instance m;
  m.guid = "{model-guid}";
  // The pointer is set again because assigning to guid may have moved its characters.
  m.md.modelGuid = m.guid.c_str();
  EXPECT_EQ(read(m), "GUID: {file-guid} from input data file: " + path +
                         " does not match the GUID compiled in the model: {model-guid}");
  // The comparison is expected to come before any record is made, so a refused file leaves the
  // real array null.
  EXPECT_EQ(m.md.realVarInfo, nullptr);
}

TEST_F(ModelInput, ExternalObjectVariableIsRefused) {
  w::Contents c;
  w::Variable e = w::variable("obj", w::I_ALG);
  // The variable sits in an integer class but has the base type of an external object; the base
  // type is what gets it refused.
  e.base_type = w::EXTERNAL_OBJECT;
  c.variables = {e};
  write(c);
  Instance m;
  EXPECT_EQ(read(m), "simulation_input: variable obj has an unsupported type.");
}

// ---- Variable records.

w::Contents record_model() {
  // Builds one model that covers the record kinds. Some variables set many attributes and others
  // almost none, so the same file shows both what is copied and which defaults fill the gaps.
  w::Contents c;
  c.enumerations = {{"Colour", {"red", "green", "blue"}}, {"Empty", {}}};
  w::Variable x = w::variable("x", w::R_STA);
  x.start = {{1.5}};
  x.min = {{-2.0}};
  x.nominal = {{-4.0}};
  x.unit = "m";
  x.display_unit = "mm";
  x.description = "height";
  x.file_name = "Ball.mo";
  x.start_line = 3, x.start_column = 4, x.end_line = 5, x.end_column = 6;
  // From these bits the record test expects attrFlag6, attrFlag10, fixed and useNominal to be 1
  // and readOnlyFlag to be 0. The variable der(x) sets no bits and gets readOnlyFlag 1.
  x.flags = (1u << 5) | (1u << 6) | (1u << 9) | (1u << 10) | (1u << 7);
  w::Variable dx = w::variable("der(x)", w::R_DER);
  w::Variable arr = w::variable("v", w::R_ALG);
  // A dimension is a pair of size and parameter id, with -1 in the place not used. {2, -1} is a
  // fixed size of 2, and {-1, 1007} takes its size from the parameter with id 1007.
  arr.dimensions = {{{2, -1}, {-1, 1007}}};
  arr.start = {{1.0, 2.0}};
  arr.input_index = 4;
  w::Variable p = w::variable("p", w::R_PAR);
  p.start = {{9.81}};
  w::Variable i = w::variable("colour", w::I_ALG);
  i.base_type = w::ENUMERATION;
  // The enumeration is found by this name. The integer parameter below names a type that is not in
  // the list and is expected to end up without one.
  i.declared_type = "Colour";
  i.start = {{std::int32_t{2}}};
  i.max = {{std::int32_t{3}}};
  i.flags = 1u << 10;
  w::Variable ip = w::variable("n", w::I_PAR);
  ip.declared_type = "Unknown";
  w::Variable b = w::variable("on", w::B_ALG);
  b.start = {{std::int32_t{7}}};
  w::Variable bp = w::variable("bp", w::B_PAR);
  w::Variable s = w::variable("label", w::S_PAR);
  s.start = {{std::string("hello")}};
  w::Variable sa = w::variable("sa", w::S_ALG);
  // The list follows the class order of the file, which is why sa, a string variable, stands
  // before the string parameter s.
  c.variables = {x, dx, arr, p, i, ip, b, bp, sa, s};
  return c;
}

TEST_F(ModelInput, FillsRealRecordsWithAttributesAndDefaults) {
  write(record_model());
  Instance m;
  ASSERT_EQ(read(m), "");
  ASSERT_EQ(m.md.numberOfRealVariables, 3);
  const STATIC_REAL_DATA& x = m.md.realVarInfo[0];
  EXPECT_STREQ(x.info.name, "x");
  EXPECT_STREQ(x.info.comment, "height");
  EXPECT_EQ(x.info.id, 1000);
  EXPECT_EQ(x.info.inputIndex, -1);
  EXPECT_STREQ(x.info.fileInfo.sourceFile, "Ball.mo");
  EXPECT_EQ(x.info.fileInfo.firstLine, 3);
  EXPECT_EQ(x.info.fileInfo.lastColumn, 6);
  EXPECT_EQ(x.info.fileInfo.readOnlyFlag, 0);  // fileWritable
  EXPECT_STREQ(qbx_string_text(x.unit), "m");
  EXPECT_STREQ(qbx_string_text(x.displayUnit), "mm");
  EXPECT_EQ(x.attrFlag6, 1);
  EXPECT_EQ(x.attrFlag10, 1);
  EXPECT_EQ(x.fixed, 1);
  EXPECT_EQ(x.useNominal, 1);
  EXPECT_EQ(real_at(x.start, 0), 1.5);
  EXPECT_EQ(real_at(x.min, 0), -2.0);
  // No maximum was given, so the largest finite double stands in. In the same way der(x) gets
  // -DBL_MAX as minimum, 0 as start and 1 as nominal value.
  EXPECT_EQ(real_at(x.max, 0), DBL_MAX);
  // The nominal value -4 is split into its size, 4, and a sign of -1 kept in nominalSign.
  EXPECT_EQ(real_at(x.nominal, 0), 4.0);  // normalised
  EXPECT_EQ(real_at(x.nominalSign, 0), -1.0);
  EXPECT_EQ(x.dimensionCount, 0);
  EXPECT_EQ(x.dimensions, nullptr);
  const STATIC_REAL_DATA& dx = m.md.realVarInfo[1];
  EXPECT_STREQ(dx.info.name, "der(x)");
  EXPECT_EQ(real_at(dx.start, 0), 0.0);
  EXPECT_EQ(real_at(dx.min, 0), -DBL_MAX);
  EXPECT_EQ(real_at(dx.nominal, 0), 1.0);
  EXPECT_EQ(dx.info.fileInfo.readOnlyFlag, 1);
  const STATIC_REAL_DATA& v = m.md.realVarInfo[2];
  EXPECT_STREQ(v.info.name, "v");
  EXPECT_EQ(v.info.inputIndex, 4);
  ASSERT_EQ(v.dimensionCount, 2);
  EXPECT_EQ(v.dimensions[0].kind, 0);
  EXPECT_EQ(v.dimensions[0].size, 2);
  EXPECT_EQ(v.dimensions[1].kind, 1);
  EXPECT_EQ(v.dimensions[1].parameterId, 1007);
  // The element count comes from the two start values in the file. It cannot come from the
  // dimensions alone, since the second one depends on a parameter.
  ASSERT_EQ(elements(v.start), 2);
  EXPECT_EQ(real_at(v.start, 1), 2.0);
  EXPECT_STREQ(m.md.realParamInfo[0].info.name, "p");
  EXPECT_EQ(real_at(m.md.realParamInfo[0].start, 0), 9.81);
  EXPECT_TRUE(logged(5, "read variable x from the init file"));
}

TEST_F(ModelInput, FillsIntegerBooleanStringRecordsAndEnumerations) {
  write(record_model());
  Instance m;
  ASSERT_EQ(read(m), "");
  ASSERT_EQ(m.md.enumTypeCount, 2);
  EXPECT_STREQ(m.md.enumTypes[0].name, "Colour");
  ASSERT_EQ(m.md.enumTypes[0].literalCount, 3);
  EXPECT_STREQ(m.md.enumTypes[0].literals[2], "blue");
  EXPECT_EQ(m.md.enumTypes[1].literalCount, 0);
  // An enumeration without literals still has an array, whereas a model without enumerations has a
  // null enumTypes.
  EXPECT_NE(m.md.enumTypes[1].literals, nullptr);
  const STATIC_INTEGER_DATA& i = m.md.integerVarInfo[0];
  // The record points into the table of the model and holds no copy, so the table must live as
  // long as the records.
  EXPECT_EQ(i.enumType, &m.md.enumTypes[0]);
  EXPECT_EQ(int_at(i.start, 0), 2);
  EXPECT_EQ(int_at(i.min, 0), INT32_MIN);
  EXPECT_EQ(int_at(i.max, 0), 3);
  EXPECT_EQ(i.attrFlag10, 1);
  EXPECT_EQ(m.md.integerParamInfo[0].enumType, nullptr);  // no such type
  EXPECT_EQ(int_at(m.md.integerParamInfo[0].max, 0), INT32_MAX);
  EXPECT_EQ(int_at(m.md.booleanVarInfo[0].start, 0), 1);  // 7 is true
  EXPECT_EQ(int_at(m.md.booleanParamInfo[0].start, 0), 0);
  EXPECT_EQ(string_at(m.md.stringParamInfo[0].start, 0), "hello");
  EXPECT_EQ(string_at(m.md.stringVarInfo[0].start, 0), "");
}

TEST_F(ModelInput, WithoutEnumerationsTheArrayIsNull) {
  write(w::Contents{});
  Instance m;
  ASSERT_EQ(read(m), "");
  EXPECT_EQ(m.md.enumTypeCount, 0);
  EXPECT_EQ(m.md.enumTypes, nullptr);
}

struct HideCase {
  const char* name;
  std::uint16_t flags;  // protected bit 2, encrypted bit 3
  std::uint8_t hide_result;
  bool emit_protected, ignore_hide;
  // The value expected in hideInResult, both for the variable and for its alias.
  int expected;
};
class HideFlag : public ModelInput, public ::testing::WithParamInterface<HideCase> {};
TEST_P(HideFlag, FollowsProtectionHideResultAndFlags) {
  const HideCase& k = GetParam();
  w::Contents c;
  w::Variable a = w::variable("a", w::R_ALG);
  a.flags = k.flags;
  a.hide_result = k.hide_result;
  // The alias carries the same bits and the same hide_result as its target, so one table checks
  // the rule for both kinds of record.
  w::Variable alias = w::variable("al", w::R_ALI);
  alias.alias = 1;
  alias.alias_target = 0;
  alias.flags = k.flags;
  alias.hide_result = k.hide_result;
  c.variables = {a, alias};
  write(c);
  if (k.emit_protected) set_flag(FLAG_EMIT_PROTECTED, nullptr);
  if (k.ignore_hide) set_flag(FLAG_IGNORE_HIDE_RESULT, nullptr);
  Instance m;
  ASSERT_EQ(read(m), "");
  EXPECT_EQ(m.md.realVarInfo[0].hideInResult, k.expected);
  EXPECT_EQ(m.md.realAliasInfo[0].hideInResult, k.expected);
}
// hide_result is 0 when not given, 1 for false and 2 for true. A protected variable is hidden
// unless protected ones are emitted, and an encrypted one stays hidden even then. Ignoring
// hide_result also shows a protected variable: the last case sets the protected bit and the value
// 2 and still expects 0.
const HideCase HIDE_CASES[] = {
    {"plain", 0, 0, false, false, 0},
    {"hide_result_false", 0, 1, false, false, 0},
    {"hide_result_true", 0, 2, false, false, 1},
    {"protected", 1u << 2, 0, false, false, 1},
    {"protected_emitted", 1u << 2, 0, true, false, 0},
    {"protected_encrypted_stays_hidden", (1u << 2) | (1u << 3), 0, true, false, 1},
    {"hide_result_ignored", 0, 2, false, true, 0},
    {"protected_with_hide_result_ignored", 1u << 2, 2, false, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, HideFlag, ::testing::ValuesIn(HIDE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Aliases.

TEST_F(ModelInput, AliasTargetsGiveKindAndIndex) {
  w::Contents c;
  // An alias names its target by position in the whole file: x is 0, y 1, der(x) 2, der(y) 3, a 4,
  // p 5 and q 6.
  c.variables = {w::variable("x", w::R_STA),     w::variable("y", w::R_STA),
                 w::variable("der(x)", w::R_DER), w::variable("der(y)", w::R_DER),
                 w::variable("a", w::R_ALG),     w::variable("p", w::R_PAR),
                 w::variable("q", w::R_PAR)};
  struct Target {
    const char* name;
    int32_t target;
    int kind, index;
  };
  // The columns are name, target position, expected kind and expected index. Kind 0 is a variable,
  // 1 a parameter and 2 time. Position 6 is q, the second real parameter, so it becomes kind 1
  // with index 1. Position 3 stays index 3, because states and derivatives are numbered together
  // as real variables. Time is -1 on both sides.
  const std::vector<Target> targets = {
      {"to_time", -1, 2, -1}, {"to_state", 1, 0, 1}, {"to_der", 3, 0, 3},
      {"to_alg", 4, 0, 4},    {"to_param", 6, 1, 1},
  };
  for (const Target& t : targets) {
    w::Variable a = w::variable(t.name, w::R_ALI);
    // The value 2 marks a negated alias and 1 a plain one; only to_der is expected to read as
    // negated.
    a.alias = std::strcmp(t.name, "to_der") == 0 ? 2 : 1;
    a.alias_target = t.target;
    a.unit = "s";
    c.variables.push_back(a);
  }
  w::Variable ia = w::variable("ia", w::I_ALI);
  ia.alias = 1;
  ia.alias_target = 8 + 5;  // the integer algebraic variable below
  c.variables.push_back(ia);
  // Integer variables come after the real aliases in class order; rebuild in class order.
  std::vector<w::Variable> ordered(c.variables.begin(), c.variables.begin() + 7);
  for (std::size_t k = 7; k < 12; ++k) ordered.push_back(c.variables[k]);
  ordered.push_back(w::variable("i", w::I_ALG));
  // In the rebuilt list the seven real variables take positions 0 to 6 and the five real aliases 7
  // to 11, so the integer variable i is at 12.
  ia.alias_target = 12;
  ordered.push_back(ia);
  c.variables = ordered;
  write(c);
  Instance m;
  ASSERT_EQ(read(m), "");
  ASSERT_EQ(m.md.numberOfRealAliases, 5);
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const ALIAS_DATA& a = m.md.realAliasInfo[k];
    EXPECT_STREQ(a.info.name, targets[k].name);
    EXPECT_EQ(a.targetKind, targets[k].kind) << targets[k].name;
    EXPECT_EQ(a.targetIndex, targets[k].index) << targets[k].name;
    EXPECT_EQ(a.negated, std::strcmp(targets[k].name, "to_der") == 0) << targets[k].name;
    EXPECT_STREQ(qbx_string_text(a.unit), "s");
  }
  EXPECT_EQ(m.md.integerAliasInfo[0].targetKind, 0);
  // Position 12 in the file turns into index 0, because the index counts within the integer
  // variables.
  EXPECT_EQ(m.md.integerAliasInfo[0].targetIndex, 0);
}

TEST_F(ModelInput, AliasOfAnAliasIsNotFound) {
  w::Contents c;
  w::Variable first = w::variable("first", w::R_ALI);
  first.alias = 1;
  first.alias_target = -1;
  w::Variable second = w::variable("second", w::R_ALI);
  second.alias = 1;
  // Position 0 is the alias called first, which is not a variable an alias may refer to. The error
  // names that target and not the alias that points at it.
  second.alias_target = 0;
  c.variables = {first, second};
  write(c);
  Instance m;
  EXPECT_EQ(read(m), "Alias variable first not found.");
}

// ---- Static model data.

w::Contents static_model() {
  // Jacobians and systems are entered out of order on purpose (B, C, A and 7, 2 and 9, 4), so the
  // sorting shows in the result.
  w::Contents c;
  w::Jacobian b;
  b.name = "B";
  // Compressed columns: the rows of column j are the entries from pointer j up to pointer j + 1.
  // With {0, 1, 2} and rows {1, 0}, column 0 holds row 1 and column 1 holds row 0, which makes 2
  // columns and 2 entries.
  b.column_pointers = {0, 1, 2};
  b.row_indices = {1, 0};
  b.colours = {1, 2};
  b.colour_count = 2;
  b.pattern = w::NonlinearPattern{{0, 1}, {0, 1}, {0}, {0}};
  w::Jacobian a;
  a.name = "A";
  a.column_pointers = {0, 2};
  a.row_indices = {0, 1};
  a.colours = {1};
  a.colour_count = 1;
  // Has a name only. It must still be listed and found, but without a sparsity pattern.
  w::Jacobian empty;
  empty.name = "C";
  c.jacobians = {b, empty, a};
  w::NonlinearSystem n7;
  n7.index = 7, n7.value_a = 70, n7.name = "seven", n7.size = 1, n7.flags = 4, n7.value_b = 71,
  n7.value_c = 72;
  n7.index_list = {3, 4};
  // These three integers form one entry of the map, so mapLength is expected to be 1 and not 3. A
  // linear system has five integers to an entry.
  n7.variable_map = {1, 2, 0};
  w::NonlinearSystem n2;
  n2.index = 2, n2.value_a = 20, n2.name = "two", n2.size = 2, n2.flags = 0, n2.value_b = 21,
  n2.value_c = 22;
  c.nonlinear_systems = {n7, n2};
  w::LinearSystem l9;
  l9.index = 9;
  l9.values = {1, 2, 3, 4, 5, 6};
  l9.tuples = {{0, 1, 0, 2, 1}};
  w::LinearSystem l4;
  l4.index = 4;
  c.linear_systems = {l9, l4};
  c.zero_crossings = {{"z1", {5, 6, 7}}, {"z2", {}}};
  c.names = {"n1", "n2"};
  return c;
}

TEST_F(ModelInput, StaticDataSortsJacobiansByNameAndSystemsByIndex) {
  write(static_model());
  Instance m;
  ASSERT_EQ(read(m), "");
  auto* s = static_cast<STATIC_MODEL_DATA*>(m.md.staticSystemData);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->jacobianCount, 3);
  EXPECT_STREQ(s->jacobians[0].name, "A");
  EXPECT_STREQ(s->jacobians[1].name, "B");
  EXPECT_STREQ(s->jacobians[2].name, "C");
  EXPECT_EQ(s->jacobians[2].sparsePattern, nullptr);
  EXPECT_EQ(s->jacobians[0].nonlinearPattern, nullptr);
  const SPARSE_PATTERN_DATA* pb = s->jacobians[1].sparsePattern;
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->columnCount, 2u);
  EXPECT_EQ(pb->nonZeroCount, 2u);
  EXPECT_EQ(pb->colorCount, 2);
  EXPECT_EQ(pb->rowIndices[0], 1u);
  EXPECT_EQ(pb->columnColors[1], 2u);
  ASSERT_NE(s->jacobians[1].nonlinearPattern, nullptr);
  EXPECT_EQ(s->jacobians[1].nonlinearPattern->varStarts[1], 1);

  // Looks up the names at both ends and in the middle of the sorted array, then a name past the
  // end, an empty one and null. A miss is expected to give null and not the nearest entry.
  EXPECT_EQ(findJacobianSparsity(&m.md, "B"), &s->jacobians[1]);
  EXPECT_EQ(findJacobianSparsity(&m.md, "C"), &s->jacobians[2]);
  EXPECT_EQ(findJacobianSparsity(&m.md, "A"), &s->jacobians[0]);
  EXPECT_EQ(findJacobianSparsity(&m.md, "D"), nullptr);
  EXPECT_EQ(findJacobianSparsity(&m.md, ""), nullptr);
  EXPECT_EQ(findJacobianSparsity(&m.md, nullptr), nullptr);

  ASSERT_EQ(s->nonlinearCount, 2);
  const STATIC_SYSTEM_DATA& two = s->nonlinear[0];
  // The eight slots hold index, value_a, size, 0, value_c, 0, value_b and flags. Note that value_c
  // comes before value_b: for system 2 the slots read 22 and then 21.
  EXPECT_EQ(std::vector<int32_t>(two.values, two.values + 8),
            (std::vector<int32_t>{2, 20, 2, 0, 22, 0, 21, 0}));
  EXPECT_STREQ(two.name, "two");
  EXPECT_EQ(two.mapLength, 0);
  const STATIC_SYSTEM_DATA& seven = s->nonlinear[1];
  EXPECT_EQ(std::vector<int32_t>(seven.values, seven.values + 8),
            (std::vector<int32_t>{7, 70, 1, 0, 72, 0, 71, 4}));
  EXPECT_EQ(std::vector<int32_t>(seven.indices, seven.indices + seven.indexCount),
            (std::vector<int32_t>{3, 4}));
  ASSERT_EQ(seven.mapLength, 1);
  EXPECT_EQ(std::vector<int32_t>(seven.map, seven.map + 3), (std::vector<int32_t>{1, 2, 0}));
  ASSERT_EQ(s->linearCount, 2);
  EXPECT_EQ(s->linear[0].values[0], 4);
  const STATIC_SYSTEM_DATA& nine = s->linear[1];
  // A linear system fills the same eight slots differently: the index, its six values in order,
  // then 0.
  EXPECT_EQ(std::vector<int32_t>(nine.values, nine.values + 8),
            (std::vector<int32_t>{9, 1, 2, 3, 4, 5, 6, 0}));
  EXPECT_STREQ(nine.name, "");
  EXPECT_EQ(nine.indexCount, 0);
  ASSERT_EQ(nine.mapLength, 1);
  EXPECT_EQ(std::vector<int32_t>(nine.map, nine.map + 5), (std::vector<int32_t>{0, 1, 0, 2, 1}));

  for (int32_t index : {2, 7}) {
    const STATIC_SYSTEM_DATA* found = findSystemStaticData(s->nonlinear, s->nonlinearCount, index);
    ASSERT_NE(found, nullptr) << index;
    EXPECT_EQ(found->values[0], index);
  }
  // The misses lie before the first index, between 2 and 7, after the last one and below zero.
  for (int32_t index : {0, 3, 8, -1}) {
    EXPECT_EQ(findSystemStaticData(s->nonlinear, s->nonlinearCount, index), nullptr) << index;
  }
  EXPECT_EQ(findSystemStaticData(s->linear, s->linearCount, 9), &s->linear[1]);
  // A null array is expected to give null even with a count of 3 beside it.
  EXPECT_EQ(findSystemStaticData(nullptr, 3, 9), nullptr);

  ASSERT_EQ(s->zeroCrossingCount, 2);
  EXPECT_STREQ(s->zeroCrossingNames[0], "z1");
  // The first element holds the number of indices that follow, so {5, 6, 7} is stored as {3, 5, 6,
  // 7} and a crossing without indices as a lone 0.
  EXPECT_EQ(std::vector<int32_t>(s->zeroCrossingIndices[0], s->zeroCrossingIndices[0] + 4),
            (std::vector<int32_t>{3, 5, 6, 7}));
  EXPECT_EQ(s->zeroCrossingIndices[1][0], 0);
  ASSERT_EQ(s->nameCount, 2);
  EXPECT_STREQ(s->names[1], "n2");
}

TEST_F(ModelInput, StaticDataIsRebuiltAndFreed) {
  const std::string path = write(static_model());
  qbx_init_bin_file file;
  ASSERT_EQ(qbx_init_bin_load_file(&file, path.c_str()), 0) << file.error;
  // A bare MODEL_DATA and not an Instance, because this case frees the static data itself and
  // reads nothing else into the structure.
  MODEL_DATA md{};
  EXPECT_EQ(findJacobianSparsity(&md, "A"), nullptr);  // no static data
  readStaticModelData(&md, &file);
  void* first = md.staticSystemData;
  ASSERT_NE(first, nullptr);
  readStaticModelData(&md, &file);  // frees the first (ASan sees a leak otherwise)
  ASSERT_NE(md.staticSystemData, nullptr);
  EXPECT_NE(findJacobianSparsity(&md, "A"), nullptr);
  // Passing no file drops the existing data and leaves the pointer null.
  readStaticModelData(&md, nullptr);
  EXPECT_EQ(md.staticSystemData, nullptr);
  freeStaticModelData(&md);  // again: nothing left
  qbx_init_bin_free(&file);
}

// ---- Sensitivities.

TEST_F(ModelInput, SensitivityParametersAreFoundByName) {
  w::Contents c;
  // The parameters k and q are at index 0 and 1. The sensitivity variables name them in the
  // opposite order, so an index that was only counted up would not match the expected 1, 0.
  w::Variable p = w::variable("k", w::R_PAR);
  w::Variable q = w::variable("q", w::R_PAR);
  w::Variable s1 = w::variable("q", w::R_SEN);
  s1.flags = 1u << 1;
  w::Variable s2 = w::variable("k", w::R_SEN);
  s2.flags = 1u << 1;
  w::Variable s3 = w::variable("none", w::R_SEN);
  s3.flags = 1u << 1;
  w::Variable s4 = w::variable("k", w::R_SEN);  // not changeable
  c.variables = {p, q, s1, s2, s3, s4};
  // Four sensitivity variables stand against two parameters: the name "none" matches no parameter,
  // and the last k lacks the changeable bit, so only the first two give an entry.
  c.model.counts[w::SENSITIVITY_VARIABLES] = 4;
  c.model.counts[w::SENSITIVITY_PARAMETERS] = 2;
  write(c);
  set_flag(FLAG_IDA_SENSITIVITY, nullptr);
  Instance m;
  ASSERT_EQ(read(m), "");
  ASSERT_NE(qbx_state_sensitivity_parameters(&m.state), nullptr);
  EXPECT_EQ(qbx_state_sensitivity_parameters(&m.state)[0], 1);
  EXPECT_EQ(qbx_state_sensitivity_parameters(&m.state)[1], 0);
  ASSERT_NE(qbx_state_sensitivity_elements(&m.state), nullptr);
  EXPECT_EQ(qbx_state_sensitivity_elements(&m.state)[0], 0);
  EXPECT_EQ(qbx_state_sensitivity_elements(&m.state)[1], 0);
  // A name without a matching parameter still gets its variable record; it is only left out of the
  // parameter list.
  EXPECT_STREQ(m.md.sensitivityVarInfo[2].info.name, "none");
  const std::vector<std::string> solver = texts(1, 47);
  EXPECT_EQ(std::count(solver.begin(), solver.end(), "0. sensitivity parameter q at index 1"), 1);
  EXPECT_EQ(std::count(solver.begin(), solver.end(), "1. sensitivity parameter k at index 0"), 1);
}

TEST_F(ModelInput, WithoutTheSensitivityFlagSensitivityVariablesAreSkipped) {
  w::Contents c;
  c.variables = {w::variable("k", w::R_PAR), w::variable("k", w::R_SEN)};
  c.model.counts[w::SENSITIVITY_VARIABLES] = 1;
  c.model.counts[w::SENSITIVITY_PARAMETERS] = 1;
  write(c);
  Instance m;
  ASSERT_EQ(read(m), "");
  EXPECT_EQ(qbx_state_sensitivity_parameters(&m.state), nullptr);
  // The record array exists with the count from the file, but its entry stays zeroed because the
  // variable was skipped.
  EXPECT_EQ(m.md.sensitivityVarInfo[0].info.name, nullptr);
}

// ---- Overrides.

w::Contents override_model() {
  // Bit 1 marks a value as changeable. Only fixedp goes without it, so only its override is
  // expected to be refused. The arrays have no start value in the file, which leaves them with the
  // default until an override arrives.
  w::Contents c;
  w::Variable x = w::variable("x", w::R_ALG);
  x.flags = 1u << 1;
  x.start = {{5.0}};
  w::Variable arr = w::variable("arr", w::R_ALG);
  arr.flags = 1u << 1;
  arr.dimensions = {{{3, -1}}};
  w::Variable p = w::variable("p", w::R_PAR);
  p.flags = 1u << 1;
  p.start = {{1.0}};
  w::Variable fixedp = w::variable("fixedp", w::R_PAR);
  fixedp.start = {{2.0}};
  w::Variable n = w::variable("n", w::I_PAR);
  n.flags = 1u << 1;
  w::Variable b = w::variable("b", w::B_PAR);
  b.flags = 1u << 1;
  w::Variable s = w::variable("s", w::S_PAR);
  s.flags = 1u << 1;
  w::Variable sarr = w::variable("sarr", w::S_PAR);
  sarr.flags = 1u << 1;
  sarr.dimensions = {{{2, -1}}};
  c.variables = {x, arr, p, fixedp, n, b, s, sarr};
  return c;
}

TEST_F(ModelInput, OverridesReplaceStartValues) {
  write(override_model());
  // Commas separate the items. The scalar s keeps its blank and becomes "a b", while sarr is
  // quoted as a whole and holds two quoted texts that become its elements. The word true gives 1
  // for the integer n too.
  set_flag(FLAG_OVERRIDE,
           "x=2.5,arr=1 2 3,p=0,n=true,b=true,s=a b,sarr=\"\\\"u\\\" \\\"v\\\"\",fixedp=7,nope=1");
  Instance m;
  ASSERT_EQ(read(m), "");
  EXPECT_EQ(real_at(m.md.realVarInfo[0].start, 0), 2.5);
  const base_array_s& arr = m.md.realVarInfo[1].start;
  ASSERT_EQ(elements(arr), 3);
  EXPECT_EQ(real_at(arr, 2), 3.0);
  EXPECT_EQ(real_at(m.md.realParamInfo[0].start, 0), 0.0);
  EXPECT_EQ(real_at(m.md.realParamInfo[1].start, 0), 2.0);  // not changeable: file value
  EXPECT_EQ(int_at(m.md.integerParamInfo[0].start, 0), 1);
  EXPECT_EQ(int_at(m.md.booleanParamInfo[0].start, 0), 1);
  EXPECT_EQ(string_at(m.md.stringParamInfo[0].start, 0), "a b");
  const base_array_s& sarr = m.md.stringParamInfo[1].start;
  ASSERT_EQ(elements(sarr), 2);
  EXPECT_EQ(string_at(sarr, 0), "u");
  EXPECT_EQ(string_at(sarr, 1), "v");
  // The order matters: the warning about a small value and the refusal come while the items are
  // applied, and names that match nothing are reported after that.
  const std::vector<std::string> warnings = texts(2, 1);
  const std::vector<std::string> expected = {
      "You are overriding p with a small value or zero.\nThis could lead to numerically dirty "
      "solutions or divisions by zero if not tearingStrictness=veryStrict.",
      "It is not possible to override the following quantity: fixedp\nIt seems to be "
      "structural, final, protected or evaluated or has a non-constant binding.",
      "simulation_input: override variable name not found in model: nope\n"};
  EXPECT_EQ(warnings, expected);
  EXPECT_TRUE(logged(47, "override x = 2.5"));
  EXPECT_FALSE(logged(47, "override fixedp = 7"));
  EXPECT_TRUE(logged(47, "override done!"));
  EXPECT_EQ(isQuantityOverridden("x"), 1);
  // The name counts as overridden although no variable has it, since the query looks only at what
  // the user gave.
  EXPECT_EQ(isQuantityOverridden("nope"), 1);  // the table as given
  EXPECT_EQ(isQuantityOverridden("q"), 0);
  EXPECT_EQ(isQuantityOverridden(nullptr), 0);
}

struct StartCase {
  const char* name;
  const char* text;
  std::vector<double> expected;
};
// Runs one override text against the array arr, which is declared with three elements.
class RealOverride : public ModelInput, public ::testing::WithParamInterface<StartCase> {};
TEST_P(RealOverride, GivesOneElementPerToken) {
  write(override_model());
  const std::string item = std::string("arr=") + GetParam().text;
  set_flag(FLAG_OVERRIDE, item.c_str());
  Instance m;
  ASSERT_EQ(read(m), "");
  const base_array_s& a = m.md.realVarInfo[1].start;
  std::vector<double> got;
  for (int64_t e = 0; e < elements(a); ++e) got.push_back(real_at(a, static_cast<int>(e)));
  EXPECT_EQ(got, GetParam().expected);
}
// The number of tokens decides the number of elements, not the declared size of 3: four tokens
// give four elements, and two give two. Blanks may come in runs, and the words true and false read
// as 1 and 0. An empty text leaves a single default element.
const StartCase START_CASES[] = {
    {"three_tokens", "1 2 3", {1, 2, 3}},
    {"empty_text_gives_the_default", "", {0.0}},
    {"runs_of_blanks", "  4   5 ", {4, 5}},
    {"true_and_false", "true false 0.5", {1, 0, 0.5}},
    {"more_tokens_than_dimensions", "1 2 3 4", {1, 2, 3, 4}},
};
INSTANTIATE_TEST_SUITE_P(Cases, RealOverride, ::testing::ValuesIn(START_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct WarningCase {
  const char* name;
  const char* text;  // -override, or nullptr
  const char* file;  // contents of -overrideFile, or nullptr
  // The start value expected for x afterwards. It is 5, the value from the file, when the override
  // does not reach x.
  double x_start;
  std::vector<std::string> warnings;
};
class OverrideWarning : public ModelInput, public ::testing::WithParamInterface<WarningCase> {};
TEST_P(OverrideWarning, ComeInOrderAndTheStartValueFollows) {
  const WarningCase& k = GetParam();
  write(override_model());
  if (k.text != nullptr) set_flag(FLAG_OVERRIDE, k.text);
  // The path is a temporary string; set_flag copies it before the temporary ends.
  if (k.file != nullptr) set_flag(FLAG_OVERRIDE_FILE, dir_.file("o.txt", k.file).c_str());
  Instance m;
  ASSERT_EQ(read(m), "");
  EXPECT_EQ(real_at(m.md.realVarInfo[0].start, 0), k.x_start);
  EXPECT_EQ(texts(2, 1), k.warnings);
}
// The last item for a name wins, and the file is read after the flag text, so x=3 replaces x=1. In
// the file the blanks before a name are dropped but the one before the equals sign is kept, so "x
// " matches nothing and x stays 5. Small values are reported for parameters only, and a text that
// is not a number does not count as small.
const WarningCase WARNING_CASES[] = {
    {"repeat_warns_before_applying", "x=1,x=2", nullptr, 2.0,
     {"You are overriding variable: x=1 again with x=2."}},
    {"file_item_wins_over_the_text", "x=1", "x=3\n", 3.0,
     {"You are overriding variable: x=1 again with x=3."}},
    {"blank_in_a_file_name_is_not_found", nullptr, "  x = 3  \n// x=4\n", 5.0,
     {"simulation_input: override variable name not found in model: x \n"}},
    {"small_integer_parameter", "n=1e-7", nullptr, 5.0,
     {"You are overriding n with a small value or zero.\nThis could lead to numerically dirty "
      "solutions or divisions by zero if not tearingStrictness=veryStrict."}},
    {"small_value_of_a_variable_is_not_warned", "x=0", nullptr, 0.0, {}},
    {"text_not_a_number_is_not_small", "p=abc", nullptr, 5.0, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, OverrideWarning, ::testing::ValuesIn(WARNING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelInput, OverrideErrorsRaiseAndCommandLineOffAppliesNone) {
  write(override_model());
  set_flag(FLAG_OVERRIDE, "x");
  {
    // The braces end the life of this Instance, so its data is released before the next read.
    Instance m;
    EXPECT_EQ(read(m), "Invalid format for value of override flag: x");
  }
  {
    Instance m;
    // With the command line off, the malformed item that raised above is not even parsed, and the
    // read succeeds.
    ASSERT_EQ(read(m, 1), "");
    EXPECT_EQ(real_at(m.md.realVarInfo[0].start, 0), 5.0);
    EXPECT_TRUE(logged(47, "NO override given on the command line."));
  }
}

TEST_F(ModelInput, NoOverrideFlagsLogsThatNoneIsGiven) {
  write(override_model());
  qbx_flag[FLAG_OVERRIDE] = 1;  // set, but without a value
  Instance m;
  ASSERT_EQ(read(m), "");
  EXPECT_TRUE(logged(47, "NO override given on the command line."));
  EXPECT_FALSE(logged(47, "override done!"));
}

// ---- Start values put back.

TEST_F(ModelInput, ReadInputDefaultsPutsTheFileStartValuesBack) {
  w::Contents c = override_model();
  // Position 6 is the string parameter s. It gets a text of its own so that the value put back
  // differs from the empty default.
  c.variables[6].start = {{std::string("file")}};
  write(c);
  set_flag(FLAG_OVERRIDE, "x=2.5,arr=1 2 3,p=3,n=4,b=true,s=over");
  Instance m;
  ASSERT_EQ(read(m), "");
  ASSERT_EQ(real_at(m.md.realVarInfo[0].start, 0), 2.5);
  // Set between the two reads, while the overrides are still in place. The second read is expected
  // to take the new stop time but to leave the overrides aside, so x returns from 2.5 to 5.
  set_flag(FLAG_STOP_TIME, "4");
  ReadArgs args{&m, 0};
  ASSERT_EQ(testkit::raised_error(call_read_defaults, &args), nullptr);
  EXPECT_EQ(m.state.stopTime, 4.0);
  EXPECT_EQ(real_at(m.md.realVarInfo[0].start, 0), 5.0);
  EXPECT_EQ(elements(m.md.realVarInfo[1].start), 1);  // no start slot: one default element
  EXPECT_EQ(real_at(m.md.realVarInfo[1].start, 0), 0.0);
  EXPECT_EQ(real_at(m.md.realParamInfo[0].start, 0), 1.0);
  EXPECT_EQ(int_at(m.md.integerParamInfo[0].start, 0), 0);
  EXPECT_EQ(int_at(m.md.booleanParamInfo[0].start, 0), 0);
  EXPECT_EQ(string_at(m.md.stringParamInfo[0].start, 0), "file");
  EXPECT_STREQ(m.md.realVarInfo[0].info.name, "x");  // the rest stays
}

// ---- The JSON listing.

// Runs list_variables with standard output going to a file; its text.
std::string listing(Instance& m) {
  // The X characters are replaced by mkstemp, so path holds the real name after the call and is
  // used later to read and delete the file.
  char path[] = "/tmp/quarbel-listing-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Text already buffered has to leave before descriptor 1 is switched, or it would end up in the
  // listing.
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fd, 1);
  struct Args {
    Instance* m;
  } args{&m};
  const char* error = testkit::raised_error(
      +[](Args* a) { list_variables(&a->m->md, nullptr); }, &args);
  // The reverse case: the listing may still sit in the buffer and must be flushed while descriptor
  // 1 points at the file. Without this the text would go to the real standard output and the file
  // would look cut off.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  if (error != nullptr) {
    std::string e = error;
    qbx_error_take(nullptr);
    // The prefix lets a raised error show up in the caller's text comparison without a second
    // return value.
    return "ERROR " + e;
  }
  return text.str();
}

// Python's json parses the text and prints each value on its own line as path=value, with floats
// as their IEEE bits in hexadecimal, so that the comparison is exact.
std::string python_view(const std::string& json) {
  char path[] = "/tmp/quarbel-json-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // This is the system call, not the write() of the fixture, since the function is not a member of
  // it.
  EXPECT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fd);
  // Visits the parsed document from the top. An object gives one line with its member names in
  // order, a list gives its length, and both are then walked further. The test for bool comes
  // before the one for int, because in Python a bool is also an int and would print as i1. For
  // example, the number 42 in member start of variable 4 gives .variables[4].start=i42.
  const std::string script =
      "import json,struct,sys\n"
      "def walk(p,v,out):\n"
      "  if isinstance(v,dict):\n"
      "    out.append(p+'={'+','.join(v.keys())+'}')\n"
      "    [walk(p+'.'+k,x,out) for k,x in v.items()]\n"
      "  elif isinstance(v,list):\n"
      "    out.append(p+'=[%d]'%len(v))\n"
      "    [walk(p+'[%d]'%i,x,out) for i,x in enumerate(v)]\n"
      "  elif isinstance(v,bool): out.append(p+'='+str(v).lower())\n"
      "  elif isinstance(v,float): out.append(p+'=f%016x'%struct.unpack('<Q',struct.pack('<d',v))[0])\n"
      "  elif isinstance(v,int): out.append(p+'=i%d'%v)\n"
      "  elif v is None: out.append(p+'=null')\n"
      "  else: out.append(p+'='+json.dumps(v))\n"
      "out=[]\n"
      "walk('',json.load(open(sys.argv[1]),object_pairs_hook=lambda kv: dict(kv)),out)\n"
      "print('\\n'.join(out))\n";
  const std::string script_path = std::string(path) + ".py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script_path) << script;
  // Error output is merged in, so a parse failure appears in the returned text instead of being
  // lost.
  const std::string command = "python3 " + script_path + " " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  if (pipe != nullptr) pclose(pipe);
  unlink(path);
  unlink(script_path.c_str());
  return out;
}

// Gives a double the same spelling as the script, an f and 16 hexadecimal digits, so 0.25 becomes
// f3fd0000000000000. memcpy reads the bits without breaking the aliasing rules.
std::string bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  char text[32];
  std::snprintf(text, sizeof text, "f%016llx", static_cast<unsigned long long>(b));
  return text;
}

std::map<std::string, std::string> view_map(const std::string& view) {
  std::map<std::string, std::string> out;
  std::istringstream in(view);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign, so a value may contain more of them. The line for the
    // document itself starts with the sign and is stored under an empty key. Values take one line
    // each, because json.dumps escapes line breaks.
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST_F(ModelInput, ListingOfAModelWithoutVariables) {
  w::Contents c;
  c.model.model_name = "Empty";
  c.model.generation_tool = "tool \"x\"";
  c.experiment = {0.0, 1.0, 0.1, 1e-6, "dassl", "mat", ".*"};
  write(c);
  Instance m;
  // Compares the complete text, which fixes the member order as well. Whole numbers appear without
  // a decimal point, and an empty model still has the line break after the opening bracket.
  EXPECT_EQ(listing(m),
            "{\"modelName\":\"Empty\",\"generationTool\":\"tool \\\"x\\\"\","
            "\"defaultExperiment\":{\"startTime\":0,\"stopTime\":1,\"stepSize\":0.1,"
            "\"tolerance\":1e-06,\"solver\":\"dassl\",\"outputFormat\":\"mat\","
            "\"variableFilter\":\".*\"},\"variables\":[\n]}\n");
}

// Chooses values that are hard to print: infinities, a NaN, doubles that need 16 or 17 digits, the
// smallest denormal, and texts with quotes, a backslash, control characters and a letter outside
// ASCII.
w::Contents listing_model() {
  w::Contents c;
  c.experiment.stop_time = 1.0 / 3.0;
  w::Variable x = w::variable("x", w::R_STA);
  x.start = {{0.1}};
  x.min = {{-std::numeric_limits<double>::infinity()}};
  x.max = {{std::numeric_limits<double>::quiet_NaN()}};
  x.unit = "m";
  x.description = "tab\there \"q\" back\\slash \x01 é";
  x.flags = 1u << 1;
  x.hide_result = 2;
  x.variability = 0;
  x.causality = 2;
  w::Variable dx = w::variable("der(x)", w::R_DER);
  // A third has no exact decimal form, so the printed digits must be enough to give the same bits
  // when parsed again.
  dx.start = {{1.0 / 3.0}};
  dx.max = {{std::numeric_limits<double>::infinity()}};
  dx.hide_result = 1;
  w::Variable arr = w::variable("arr", w::R_ALG);
  arr.dimensions = {{{2, -1}, {-1, 1009}}};
  arr.start = {{0.1 + 0.2, 5e-324}};
  arr.flags = 1u << 1;
  arr.display_unit = "km";
  w::Variable alias = w::variable("al", w::R_ALI);
  // A negated alias of variable 0. It has no start value and no hide_result, so the members start
  // and hideResult must be missing from its object.
  alias.alias = 2;
  alias.alias_target = 0;
  w::Variable n = w::variable("n", w::I_PAR);
  n.base_type = w::ENUMERATION;
  n.declared_type = "E";
  n.start = {{std::int32_t{-3}}};
  // Bit 1 makes the value changeable and bit 2 protected. The string s below uses bit 3, which is
  // listed as isEncrypted.
  n.flags = (1u << 1) | (1u << 2);
  n.causality = 4;
  n.variability = 2;
  w::Variable b = w::variable("b", w::B_PAR);
  b.start = {{true}};
  b.flags = 1u << 1;
  w::Variable s = w::variable("s", w::S_PAR);
  s.start = {{std::string("line\nfeed")}};
  s.flags = (1u << 1) | (1u << 3);
  c.variables = {x, dx, arr, alias, n, b, s};
  return c;
}

TEST_F(ModelInput, ListingLayoutMembersAndEscapes) {
  write(listing_model());
  Instance m;
  const std::string text = listing(m);
  // One variable object per line, the first after the opening bracket.
  const auto first = text.find("\"variables\":[\n{\"name\":\"x\"");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("},\n{\"name\":\"der(x)\""), std::string::npos);
  // The last variable object has no comma after it; a trailing one would not be valid JSON.
  EXPECT_EQ(text.substr(text.size() - 5), "}\n]}\n");
  EXPECT_EQ(text.find(' ', 0) < text.find("\"description\""), false);  // no spaces outside texts
  EXPECT_NE(text.find("{\"name\":\"x\",\"type\":\"Real\",\"description\":\"tab\\there \\\"q\\\" "
                      "back\\\\slash \\u0001 é\",\"variability\":\"continuous\",\"causality\":"
                      "\"output\",\"isValueChangeable\":true,\"alias\":\"noAlias\",\"isProtected\":"
                      "false,\"isEncrypted\":false,\"hideResult\":true,\"start\":0.1,\"min\":"
                      "-1e999,\"max\":null,\"unit\":\"m\"}"),
            std::string::npos)
      << text;
  // JSON has no infinity, so 1e999 is printed, which overflows to infinity when parsed. A NaN has
  // no such number and becomes null. The missing minimum is left out and not printed as a default.
  EXPECT_NE(text.find("\"start\":0.3333333333333333,\"max\":1e999}"), std::string::npos);
  EXPECT_NE(text.find("\"hideResult\":false"), std::string::npos);
  // The denormal prints as 4.94065645841247e-324, which looks different from 5e-324 but parses
  // back to the same bits, as the Python check below confirms. A size taken from a parameter
  // appears as an object with its valueReference.
  EXPECT_NE(text.find("\"dimensions\":[2,{\"valueReference\":1009}],\"start\":["
                      "0.30000000000000004,4.94065645841247e-324],\"displayUnit\":\"km\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"alias\":\"negatedAlias\",\"aliasVariable\":\"x\",\"isProtected\""),
            std::string::npos);
  EXPECT_NE(text.find("\"declaredType\":\"E\",\"start\":-3}"), std::string::npos);
  EXPECT_NE(text.find("\"type\":\"Boolean\""), std::string::npos);

  const auto view = view_map(python_view(text));
  EXPECT_EQ(view.at(""), "{modelName,generationTool,defaultExperiment,variables}") << text;
  EXPECT_EQ(view.at(".defaultExperiment"),
            "{startTime,stopTime,stepSize,tolerance,solver,outputFormat,variableFilter}");
  EXPECT_EQ(view.at(".defaultExperiment.stopTime"), bits(1.0 / 3.0));
  EXPECT_EQ(view.at(".variables"), "[7]");
  EXPECT_EQ(view.at(".variables[0].start"), bits(0.1));
  // Python turns -1e999 into negative infinity, which confirms the spelling chosen for it.
  EXPECT_EQ(view.at(".variables[0].min"), bits(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(view.at(".variables[0].max"), "null");
  EXPECT_EQ(view.at(".variables[0].description"),
            "\"tab\\there \\\"q\\\" back\\\\slash \\u0001 \\u00e9\"");
  EXPECT_EQ(view.at(".variables[1].start"), bits(1.0 / 3.0));
  EXPECT_EQ(view.at(".variables[2].start[0]"), bits(0.1 + 0.2));
  EXPECT_EQ(view.at(".variables[2].start[1]"), bits(5e-324));
  EXPECT_EQ(view.at(".variables[2].dimensions[1].valueReference"), "i1009");
  EXPECT_EQ(view.at(".variables[4].start"), "i-3");
  EXPECT_EQ(view.at(".variables[4].causality"), "\"parameter\"");
  EXPECT_EQ(view.at(".variables[4].isProtected"), "true");
  EXPECT_EQ(view.at(".variables[5].start"), "true");
  EXPECT_EQ(view.at(".variables[6].start"), "\"line\\nfeed\"");
  EXPECT_EQ(view.at(".variables[6].isEncrypted"), "true");
  EXPECT_EQ(view.at(".variables[3]"),
            "{name,type,description,variability,causality,isValueChangeable,alias,aliasVariable,"
            "isProtected,isEncrypted}");
}

struct ListingOverrideCase {
  const char* name;
  const char* item;
  const char* variable;
  const char* expected;  // the Python view of the start member
};
// Runs the listing with one override text per case. No read_input comes first, so this covers the
// way the listing applies overrides by itself.
class ListingOverride : public ModelInput,
                        public ::testing::WithParamInterface<ListingOverrideCase> {};
TEST_P(ListingOverride, ReplacesTheStartValue) {
  write(listing_model());
  set_flag(FLAG_OVERRIDE, GetParam().item);
  Instance m;
  const std::string text = listing(m);
  const auto view = view_map(python_view(text));
  // Positions in listing_model. Number 3 is the alias, which has no start value and so is not in
  // the map.
  const std::map<std::string, int> index = {{"x", 0}, {"der", 1}, {"arr", 2},
                                            {"n", 4}, {"b", 5},   {"s", 6}};
  const std::string key = ".variables[" + std::to_string(index.at(GetParam().variable)) + "].start";
  ASSERT_TRUE(view.count(key)) << text;
  EXPECT_EQ(view.at(key), GetParam().expected) << text;
  // read_input warns about a repeated name; the listing must stay silent for the same input.
  EXPECT_TRUE(texts(2, 1).empty());  // no repeat or other warnings in the listing
}
// A text that does not fit the type of its variable is kept as a JSON string, so x=1.5s gives
// "1.5s" and n=4.5 gives "4.5". For a boolean only the words count, so b=1 stays a string. An
// array override is passed on as one string. The value 2 for a real prints without a decimal point
// and so reads back as an integer. The entry for der(x) keeps one third, as it is not changeable.
const ListingOverrideCase LISTING_OVERRIDE_CASES[] = {
    {"real_number", "x=0.25", "x", "f3fd0000000000000"},
    {"real_not_a_number", "x=abc", "x", "\"abc\""},
    {"real_trailing_text", "x=1.5s", "x", "\"1.5s\""},
    {"empty_text_as_string", "x=", "x", "\"\""},
    {"array_as_string", "arr=1 2", "arr", "\"1 2\""},
    {"integer_number", "n=42", "n", "i42"},
    {"integer_not_whole", "n=4.5", "n", "\"4.5\""},
    {"boolean_word", "b=false", "b", "false"},
    {"boolean_other", "b=1", "b", "\"1\""},
    {"string_text", "s=12", "s", "\"12\""},
    {"repeat_takes_the_last_silently", "x=1,x=2.5", "x", "f4004000000000000"},
    {"whole_real_prints_as_integer", "x=2", "x", "i2"},
    {"not_changeable_keeps_the_file", "der(x)=7", "der", "f3fd5555555555555"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ListingOverride, ::testing::ValuesIn(LISTING_OVERRIDE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Pairs the position of a stored count with the field name the reader is expected to use in its
// error.
struct CountCase {
  const char* name;
  std::size_t count;
  const char* field;
};
class RecordCount : public ModelInput, public ::testing::WithParamInterface<CountCase> {};
TEST_P(RecordCount, AboveTheFileVariablesIsRefused) {
  w::Contents c;
  c.variables = {w::variable("x", w::R_ALG), w::variable("p", w::R_PAR)};
  // The derived counts are filled in first and one is then overwritten. The fixture's write()
  // would call set_counts_from_contents again after that change, so the file is written by hand.
  w::set_counts_from_contents(c);
  // The file holds two variables, so a count of 3 cannot be met and 2 is the highest value that
  // may pass.
  c.model.counts[GetParam().count] = 3;
  const std::string path = dir_.path() + "/Ball_init.bin";
  ASSERT_TRUE(w::write_file(path, w::write(c)));
  set_flag(FLAG_F, path.c_str());
  Instance m;
  EXPECT_EQ(read(m), "Failed to read the init file: " + path + ": " + GetParam().field +
                         " 3 exceeds the file's 2 variables");
  // The refusal has to come before the record arrays are made.
  EXPECT_EQ(m.md.realVarInfo, nullptr);
  // The file's own variable count is accepted.
  c.model.counts[GetParam().count] = 2;
  ASSERT_TRUE(w::write_file(path, w::write(c)));
  // A new Instance, so the accepted read starts from zeroed structures and is released separately
  // from the refused one.
  Instance ok;
  EXPECT_EQ(read(ok), "");
}
const CountCase COUNT_CASES[] = {
    {"real_aliases", w::REAL_ALIASES, "numberOfRealAliases"},
    {"integer_aliases", w::INTEGER_ALIASES, "numberOfIntegerAliases"},
    {"boolean_aliases", w::BOOLEAN_ALIASES, "numberOfBooleanAliases"},
    {"string_aliases", w::STRING_ALIASES, "numberOfStringAliases"},
    {"sensitivity_variables", w::SENSITIVITY_VARIABLES, "numberOfSensitivityVariables"},
    {"sensitivity_parameters", w::SENSITIVITY_PARAMETERS, "numberOfSensitivityParameters"},
};
INSTANTIATE_TEST_SUITE_P(Cases, RecordCount, ::testing::ValuesIn(COUNT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
