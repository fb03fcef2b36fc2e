// The solvers' helpers around SUNDIALS: flag reports by module, compressed-column matrices
// filled from a pattern and entry by entry, their print, column scaling and refused entries.

#include "classic_runtime/sundials_services.h"

#include <gtest/gtest.h>
#include <kinsol/kinsol.h>
#include <kinsol/kinsol_ls.h>
#include <sunlinsol/sunlinsol_dense.h>

#include <cstring>
#include <string>
#include <vector>

#include "classic_runtime/solver_services.h"
#include "testkit/classic_raise.hpp"

namespace {

// Drives the helpers with real SUNDIALS objects and checks both the matrices they fill and the
// messages they send. Flag reports and the matrix print go through the global messageFunction,
// which Capture points at a recorder filling LINES and later restores. The matrix tests share one
// 3 by 3 example with five stored entries, filled either from a sparsity pattern or one entry at a
// time. Refused input raises an error instead of returning a code, so those calls run inside
// testkit::raised_error, which hands back the text.
std::vector<std::string> LINES;
int capture(int type, int stream, int, const char* text, int, const int*, FILE_INFO) {
  LINES.push_back(std::to_string(type) + " " + std::to_string(stream) + " " + text);
  return 0;
}

// Both members are saved before messageFunction is replaced, and the destructor puts them back
// however the test ends. Create it before any stream is switched on, since the switches it
// restores are those found at construction.
struct Capture {
  qbx_message_fn fn = messageFunction;
  int streams[QBX_LOG_STREAM_COUNT];
  Capture() {
    std::memcpy(streams, qbx_useStream, sizeof streams);
    messageFunction = capture;
    LINES.clear();
  }
  ~Capture() {
    messageFunction = fn;
    std::memcpy(qbx_useStream, streams, sizeof streams);
  }
};

// A flag means something only together with its kind, which selects the module whose constants it
// is read against.
struct FlagCase {
  const char* name;
  int flag;
  int kind;
  const char* text;  // nullptr: nothing reported
};
void PrintTo(const FlagCase& c, std::ostream* os) {
  *os << c.name;
}
class Flags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Flags, ReportFailuresOnly) {
  Capture c;
  checkReturnFlag_SUNDIALS(GetParam().flag, GetParam().kind, "KINSol");
  if (GetParam().text == nullptr) {
    EXPECT_TRUE(LINES.empty());
  } else {
    // The prefix stands for message type 3 on stream 1, and exactly one line is expected for each
    // failure.
    EXPECT_EQ(LINES, (std::vector<std::string>{std::string("3 1 ") + GetParam().text}));
  }
}

// KIN_INITIAL_GUESS_OK is not zero yet counts as success, so a plain test for nonzero would report
// it. The linear solver's flag is reported by number, where the other two failures are spelled by
// name.
INSTANTIATE_TEST_SUITE_P(
    Modules, Flags,
    ::testing::Values(FlagCase{"Success", KIN_SUCCESS, SUNDIALS_KIN_FLAG, nullptr},
                      FlagCase{"InitialGuessOk", KIN_INITIAL_GUESS_OK, SUNDIALS_KIN_FLAG, nullptr},
                      FlagCase{"Kinsol", KIN_LINESEARCH_NONCONV, SUNDIALS_KIN_FLAG,
                               "KINSOL: KINSol returned KIN_LINESEARCH_NONCONV (-5)."},
                      FlagCase{"Kinls", KINLS_MEM_NULL, SUNDIALS_KINLS_FLAG,
                               "KINLS: KINSol returned KINLS_MEM_NULL (-1)."},
                      FlagCase{"LinearSolver", SUNLS_ILL_INPUT, SUNDIALS_SUNLS_FLAG,
                               "SUNLinearSolver: KINSol returned flag -802 (-802)."}),
    [](const auto& info) { return std::string(info.param.name); });

// Owns a context and a compressed-column matrix with room for five entries. The matrix is created
// in the context, so the context comes first and is freed last; vectors made from ctx must
// likewise be destroyed before this object goes.
struct Sparse {
  SUNContext ctx{};
  SUNMatrix A{};
  Sparse() {
    SUNContext_Create(nullptr, &ctx);
    sundialsSilenceLogger(ctx);
    A = SUNSparseMatrix(3, 3, 5, CSC_MAT, ctx);
  }
  ~Sparse() {
    SUNMatDestroy(A);
    SUNContext_Free(&ctx);
  }
};

// J = [[1, 0, 2], [0, 3, 0], [4, 0, 5]] in compressed columns.
uint32_t LEAD[4] = {0, 2, 3, 5}, ROWS[5] = {0, 2, 1, 0, 2}, COLOURS[3] = {1, 1, 2};

TEST(SundialsServices, PatternEntriesPrintAndScaling) {
  Capture c;
  qbx_useStream[LOG_NLS_JAC] = 1;
  Sparse s;
  SPARSE_PATTERN_DATA pattern{5, LEAD, ROWS, COLOURS, 2, 3};
  JACOBIAN_DATA jac{};
  jac.columnCount = 3;
  jac.rowCount = 3;
  jac.forwardPattern = &pattern;
  setSundialsSparsePattern(&jac, s.A);
  const double values[5] = {1, 4, 3, 2, 5};
  // The pattern supplies only positions, so the values are stored separately, in the same column
  // order as ROWS.
  for (int p = 0; p < 5; ++p) SM_DATA_S(s.A)[p] = values[p];
  sundialsPrintSparseMatrix(s.A, "J", LOG_NLS_JAC);
  EXPECT_EQ(LINES,
            (std::vector<std::string>{"1 35 J (3 x 3, 5 entries)", "1 35 column 0: (0,1) (2,4)",
                                      "1 35 column 1: (1,3)", "1 35 column 2: (0,2) (2,5)"}));
  N_Vector v = N_VNew_Serial(3, s.ctx);
  N_VGetArrayPointer(v)[0] = 2;
  N_VGetArrayPointer(v)[1] = -1;
  N_VGetArrayPointer(v)[2] = 0.5;
  // Each column is multiplied by its own element of v: column 0 by 2 turns 1, 4 into 2, 8; column
  // 1 by -1 turns 3 into -3; column 2 by 0.5 turns 2, 5 into 1, 2.5.
  EXPECT_EQ(_qbx_SUNSparseMatrixVecScaling(s.A, v), 0);
  const std::vector<double> scaled(SM_DATA_S(s.A), SM_DATA_S(s.A) + 5);
  EXPECT_EQ(scaled, (std::vector<double>{2, 8, -3, 1, 2.5}));
  N_VDestroy(v);
  // Two elements cannot scale three columns, so the call returns -1.
  N_Vector short_vector = N_VNew_Serial(2, s.ctx);
  EXPECT_EQ(_qbx_SUNSparseMatrixVecScaling(s.A, short_vector), -1);
  N_VDestroy(short_vector);
}

TEST(SundialsServices, EntryByEntryInColumnOrder) {
  Sparse s;
  SPARSE_PATTERN_DATA pattern{5, LEAD, ROWS, COLOURS, 2, 3};
  setSundialsSparseColPtrs(&pattern, s.A);
  const std::vector<sunindextype> starts(SM_INDEXPTRS_S(s.A), SM_INDEXPTRS_S(s.A) + 4);
  EXPECT_EQ(starts, (std::vector<sunindextype>{0, 2, 3, 5}));
  // For a sparse matrix this clears the column starts and row numbers as well as the values, so
  // the starts used by the product below have to come from the calls that set entries.
  SUNMatZero(s.A);
  const int rows[5] = {0, 2, 1, 0, 2}, cols[5] = {0, 0, 1, 2, 2};
  const double values[5] = {1, 4, 3, 2, 5};
  // Entries go in by rising column, and p is the storage position of each one.
  for (int p = 0; p < 5; ++p) setJacElementSundialsSparse(rows[p], cols[p], p, values[p], s.A, 3);
  // The end of the last column belongs to no entry and is set by hand. Left at 0 it would make
  // column 2 empty, and the product would be (1, 6, 4).
  SM_INDEXPTRS_S(s.A)[3] = 5;
  // Against the dense product J x with x = (1, 2, 3).
  N_Vector x = N_VNew_Serial(3, s.ctx), y = N_VNew_Serial(3, s.ctx);
  N_VGetArrayPointer(x)[0] = 1;
  N_VGetArrayPointer(x)[1] = 2;
  N_VGetArrayPointer(x)[2] = 3;
  ASSERT_EQ(SUNMatMatvec(s.A, x, y), 0);
  // Row 0 gives 1 * 1 + 2 * 3 = 7, row 1 gives 3 * 2 = 6 and row 2 gives 4 * 1 + 5 * 3 = 19.
  EXPECT_EQ(N_VGetArrayPointer(y)[0], 7.0);
  EXPECT_EQ(N_VGetArrayPointer(y)[1], 6.0);
  EXPECT_EQ(N_VGetArrayPointer(y)[2], 19.0);
  N_VDestroy(x);
  N_VDestroy(y);
}

// Packs the arguments of one refused call, because the guarded function receives a single pointer.
struct Bad {
  SUNMatrix A;
  int row, column, nth;
};

TEST(SundialsServices, RefusedEntriesAndPatterns) {
  Sparse s;
  // Each case breaks one bound: position 5 where 0 to 4 exist, row 3 and column 3 where the last
  // is 2, and a negative row.
  for (const Bad& b :
       {Bad{s.A, 0, 0, 5}, Bad{s.A, 3, 0, 0}, Bad{s.A, 0, 3, 0}, Bad{s.A, -1, 0, 0}}) {
    Bad arg = b;
    // The plus sign turns the lambda into a plain function pointer, which works only while it
    // captures nothing; the matrix therefore travels in the argument.
    const char* text = testkit::raised_error(
        +[](Bad* a) { setJacElementSundialsSparse(a->row, a->column, a->nth, 1.0, a->A, 3); },
        &arg);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "sparse matrix entry " + std::to_string(b.nth) + " (row " +
                                     std::to_string(b.row) + ", column " +
                                     std::to_string(b.column) + ") outside the matrix");
    qbx_error_take(nullptr);
  }
  // The starts fall from 3 to 2, giving column 1 a negative length, although the final 5 still
  // matches the matrix's capacity.
  uint32_t lead[4] = {0, 3, 2, 5};
  SPARSE_PATTERN_DATA decreasing{5, lead, ROWS, COLOURS, 2, 3};
  struct Arg {
    SPARSE_PATTERN_DATA* p;
    SUNMatrix A;
  } arg{&decreasing, s.A};
  const char* text = testkit::raised_error(
      +[](Arg* a) { setSundialsSparseColPtrs(a->p, a->A); }, &arg);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "sparsity pattern does not fit the matrix");
  qbx_error_take(nullptr);
}

}  // namespace
