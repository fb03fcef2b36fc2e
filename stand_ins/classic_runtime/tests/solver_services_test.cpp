// The classic runtime's services to the equation-system solvers: limited and tagged warnings,
// switching logging off and on, the equation table, Jacobians by colour, norms and the vector
// print.

#include "classic_runtime/solver_services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the services by calling them and reading back what they report or compute. Messages
// travel through the global messageFunction, which the tests replace with a recorder that appends
// one line per message to LINES, so a single comparison covers text, type, stream and order. The
// stream switches and the message function are global state, so a test that reads messages or
// alters those switches first creates a Capture, which puts them back at the end. The Jacobian
// test supplies its own column function in place of a model's.
std::vector<std::string> LINES;
// Writes a message as type, stream and text, so "2 28 w9" is type 2 on stream 28. When indexes is
// not null exactly two integers are read from it, so a caller must pass at least two.
int capture(int type, int stream, int, const char* text, int, const int* indexes, FILE_INFO) {
  std::string line = std::to_string(type) + " " + std::to_string(stream) + " " + text;
  if (indexes != nullptr)
    line += " [" + std::to_string(indexes[0]) + "," + std::to_string(indexes[1]) + "]";
  LINES.push_back(line);
  return 0;
}

// Saves the switches and the message function on construction and restores them in the destructor,
// so an early return from a test leaves nothing behind. The initialiser of fn runs before the
// constructor body, hence it holds the previous function and not capture. qbx_showAllWarnings is
// not saved but set to 0.
struct Capture {
  int streams[QBX_LOG_STREAM_COUNT];
  qbx_message_fn fn = messageFunction;
  Capture() {
    std::memcpy(streams, qbx_useStream, sizeof streams);
    messageFunction = capture;
    LINES.clear();
  }
  ~Capture() {
    std::memcpy(qbx_useStream, streams, sizeof streams);
    messageFunction = fn;
    qbx_showAllWarnings = 0;
  }
};

TEST(SolverServices, WarningLimit) {
  Capture c;
  // k is the running count and 2 the limit: counts 1 and 2 print, 3 prints the notice as type 1
  // instead of its warning, and 4 prints nothing.
  for (int k = 1; k <= 4; ++k) warningStreamPrintWithLimit(LOG_STDOUT, 0, k, 2, "w%d", k);
  EXPECT_EQ(LINES, (std::vector<std::string>{
                       "2 1 w1", "2 1 w2",
                       "1 1 Too many warnings, reached display limit of 2. Suppressing further "
                       "warnings of this kind."}));
  LINES.clear();
  // With this switch on, count 9 prints in spite of the limit of 2.
  qbx_showAllWarnings = 1;
  warningStreamPrintWithLimit(LOG_LS, 0, 9, 2, "w%d", 9);
  EXPECT_EQ(LINES, (std::vector<std::string>{"2 28 w9"}));
}

TEST(SolverServices, TaggedMessagesAndErrors) {
  Capture c;
  qbx_useStream[LOG_LS] = 1;
  const int indexes[2] = {1, 5};
  infoStreamPrintWithEquationIndexes(LOG_LS, 0, indexes, qbx_dummyFileInfo, "i%d", 1);
  warningStreamPrintWithEquationIndexes(LOG_LS, 0, indexes, qbx_dummyFileInfo, "w%d", 2);
  infoStreamPrintWithEquationIndexes(LOG_NLS, 0, indexes, qbx_dummyFileInfo, "hidden");
  errorStreamPrint(LOG_NLS, 0, "e%d", 3);  // errors show on inactive streams too
  EXPECT_EQ(LINES, (std::vector<std::string>{"1 28 i1 [1,5]", "2 28 w2 [1,5]", "3 32 e3"}));
}

TEST(SolverServices, DeactivationNestsAndSilencesEverything) {
  Capture c;
  qbx_useStream[LOG_LS] = 1;
  // Two calls need two reactivations: "a" and the error "b" are dropped, "c" is still dropped
  // after the first reactivation, and "d" is printed once the second has restored the switches.
  deactivateLogging();
  deactivateLogging();
  EXPECT_EQ(qbx_useStream[LOG_STDOUT], 0);
  infoStreamPrint(LOG_STDOUT, 0, "a");
  errorStreamPrint(LOG_STDOUT, 0, "b");
  reactivateLogging();
  infoStreamPrint(LOG_STDOUT, 0, "c");
  reactivateLogging();
  reactivateLogging();  // unmatched: no effect
  infoStreamPrint(LOG_LS, 0, "d");
  EXPECT_EQ(qbx_useStream[LOG_LS], 1);
  EXPECT_EQ(LINES, (std::vector<std::string>{"1 28 d"}));
}

TEST(SolverServices, EquationTable) {
  const char* vars[2] = {"a", "b"};
  EQUATION_INFO table[2]{};
  table[0].id = 0;
  table[1].id = 1;
  table[1].varCount = 2;
  table[1].vars = vars;
  qbx_model_info_set_equations(table, 2);
  int model = 0;
  EXPECT_EQ(modelInfoGetEquation(&model, 1).varCount, 2);
  EXPECT_STREQ(modelInfoGetEquationVar(&model, 1, 1), "b");
  // Index 2 is one past the two names; it yields an empty string, not a null pointer, as does the
  // unknown equation -1 below.
  EXPECT_STREQ(modelInfoGetEquationVar(&model, 1, 2), "");
  EXPECT_STREQ(modelInfoGetEquationVar(&model, -1, 0), "");
  // Equation 2 is one past the table, while 0 is a valid number and fails here only because the
  // model pointer is null.
  for (const EQUATION_INFO none :
       {modelInfoGetEquation(&model, 2), modelInfoGetEquation(nullptr, 0)}) {
    EXPECT_EQ(none.id, -1);
    EXPECT_EQ(none.varCount, 0);
    EXPECT_EQ(none.secondCount, 0);
  }
  // Withdraws the table before the local arrays go out of scope; after that even equation 0 is
  // unknown.
  qbx_model_info_set_equations(nullptr, 0);
  EXPECT_EQ(modelInfoGetEquation(&model, 0).id, -1);
}

// J = [[1, 0, 2], [0, 3, 0], [4, 0, 5]] with columns 0 and 1 sharing colour 1.
double J[3][3] = {{1, 0, 2}, {0, 3, 0}, {4, 0, 5}};
int COLUMN_CALLS = 0;
// Multiplies J by the seed vector, so one call serves every column seeded together. Seeds (1, 1,
// 0) give (1, 3, 4), in which rows 0 and 2 belong to column 0 and row 1 to column 1.
int column(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac, JACOBIAN_DATA*) {
  ++COLUMN_CALLS;
  for (int r = 0; r < 3; ++r) {
    jac->forwardResults[r] = 0;
    for (int c = 0; c < 3; ++c) jac->forwardResults[r] += J[r][c] * jac->forwardSeeds[c];
  }
  return 0;
}

TEST(SolverServices, JacobianByColourDenseAndCompressed) {
  // Column c owns the entries lead[c] up to but excluding lead[c + 1]: column 2 has entries 3 and
  // 4, in rows 0 and 2. Columns 0 and 1 have no row in common, which is what lets them share a
  // colour.
  uint32_t lead[4] = {0, 2, 3, 5}, rows[5] = {0, 2, 1, 0, 2}, colours[3] = {1, 1, 2};
  SPARSE_PATTERN_DATA pattern{5, lead, rows, colours, 2, 3};
  double seeds[3] = {0, 0, 0}, results[3];
  JACOBIAN_DATA jac{};
  jac.columnCount = 3;
  jac.rowCount = 3;
  jac.forwardPattern = &pattern;
  jac.forwardSeeds = seeds;
  jac.forwardResults = results;
  jac.forwardColumnFunction = column;
  // The filler -1 occurs nowhere in J, so the zeros expected in the dense result must have been
  // written by the evaluation.
  std::vector<double> dense(9, -1.0), compressed(5, -1.0);
  COLUMN_CALLS = 0;
  evalJacobian(nullptr, nullptr, &jac, nullptr, dense.data(), 1);
  // Three columns in two colours cost two calls, not three.
  EXPECT_EQ(COLUMN_CALLS, 2);
  // The dense result is stored column by column: 1, 0, 4 is column 0.
  EXPECT_EQ(dense, (std::vector<double>{1, 0, 4, 0, 3, 0, 2, 0, 5}));
  evalJacobian(nullptr, nullptr, &jac, nullptr, compressed.data(), 0);
  EXPECT_EQ(compressed, (std::vector<double>{1, 4, 3, 2, 5}));
  // Seeds must be zero again afterwards, or the next evaluation would mix columns of different
  // colours.
  EXPECT_EQ(seeds[0] + seeds[1] + seeds[2], 0.0);
}

TEST(SolverServices, Norms) {
  const double one[3] = {0, -1e-4, 0};
  EXPECT_EQ(_qbx_gen_euclideanVectorNorm(one, 3), 1e-4);
  // The square of 3e200 is 9e400, beyond the range of a double, so summing plain squares would
  // give infinity.
  const double v[2] = {3e200, 4e200};  // no overflow
  EXPECT_DOUBLE_EQ(_qbx_gen_euclideanVectorNorm(v, 2), 5e200);
  const double w[3] = {1, -7, 2};
  EXPECT_EQ(_qbx_gen_maximumVectorNorm(w, 3), 7.0);
  EXPECT_EQ(_qbx_gen_euclideanVectorNorm(w, 0), 0.0);
  // NaN compares false with everything, so a search for the largest entry could pass over it; the
  // norm must still return NaN.
  const double n[2] = {1, NAN};
  EXPECT_TRUE(std::isnan(_qbx_gen_euclideanVectorNorm(n, 2)));
}

TEST(SolverServices, VectorPrint) {
  Capture c;
  qbx_useStream[LOG_NLS_V] = 1;
  double data[2] = {0.5, -2};
  _qbx_printVector(_QBX_VECTOR{2, data}, "x", LOG_NLS_V);
  const char* names[2] = {"p", "q"};
  EQUATION_INFO eq{};
  eq.varCount = 2;
  eq.vars = names;
  _qbx_printVectorWithEquationInfo(_QBX_VECTOR{2, data}, "y", LOG_NLS_V, eq);
  EXPECT_EQ(LINES,
            (std::vector<std::string>{"1 33 x (size 2)", "1 33 [1] 0.5", "1 33 [2] -2",
                                      "1 33 y (size 2)", "1 33 [1] p = 0.5", "1 33 [2] q = -2"}));
}

}  // namespace
