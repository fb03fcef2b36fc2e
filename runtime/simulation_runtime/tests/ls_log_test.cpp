// The dumps of the linear-system solvers on LOG_LS_V as golden text: the dump functions alone,
// and each solver's dumps on the dense kit model.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace log = quarbel_solvers::qbxlog;
namespace qsr = quarbel_simulation_runtime;
namespace systems = quarbel_simulation_runtime::systems;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::LOG_LS_V;

// Text lines on LOG_LS_V: a line outside any block names the stream and type; the lines inside
// a block leave both columns blank and are indented by "| " per open block.
std::string first(const std::string& text) {
  return "LOG_LS_V          | info    | " + text + "\n";
}
// The prefix stays the same at every depth and only the indent grows, so next(1, "x") ends in "|
// x" and next(2, "x") in "| | x".
std::string next(int depth, const std::string& text) {
  std::string indent;
  for (int i = 0; i < depth; ++i) indent += "| ";
  return "|                 | |       | " + indent + text + "\n";
}

// Runs each test with LOG_LS_V added to the default log mask and the log text captured. Mask,
// capture and simulation flags outlive a single test, so TearDown puts them back for whatever runs
// next.
class LsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << LOG_LS_V));
    log::start_capture();
  }
  void TearDown() override {
    // Ends a capture the test may have left open, for instance after a failed ASSERT; the text is
    // dropped.
    log::take_capture();
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    // Undoes the klu choice that dense_model(true) installs, so it cannot carry over into a later
    // test.
    simflags::set_flags({});
  }
  // The dense kit model at time 0 with its equation table loaded from its own init file.
  std::unique_ptr<kit::KitInstance> dense_model(bool sparse) {
    simflags::SimFlags flags;
    if (sparse) flags.lss = simflags::Lss::klu;
    // The flags go in before the model is created and its linear systems are set up, so the solver
    // choice is already in place for both steps.
    simflags::set_flags(flags);  // installs the flags' own log mask: ours again after it
    log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << LOG_LS_V));
    auto m = kit::KitInstance::create(qbx_kit_dense_linear, dir_.path());
    EXPECT_TRUE(m);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed creation is
    // recorded by EXPECT_TRUE and passed on as null; callers assert on the pointer before using
    // it.
    if (!m) return nullptr;
    EXPECT_TRUE((*m)->set_up_linear_systems());
    const MODEL_DATA* model = (*m)->model();
    qsr::equation_info::record_path(
        qsr::model_data::init_file_path(model->filePrefix, model->resourceLocation));
    // Throws away what creation and setup logged and opens a fresh capture, so the expected text
    // begins at the first line of the solve.
    log::take_capture();
    log::start_capture();
    return std::move(*m);
  }
  // A fixture member outlives the model, which is local to the test body, so the directory is
  // still there while the model is in use.
  testkit::TempDir dir_;
};

TEST_F(LsLog, MatrixVectorAndTotalPivotVector) {
  // Stored by columns but printed by rows: 1 and 2.5 form the first column, so the first printed
  // row is 1 and -3.
  const double a[4] = {1, 2.5, -3, 1e-7};  // column-major 2 x 2
  const double v[2] = {1.5, -2e-5};
  // Straddles the limit for printing infinities: 2e300 and -2e300 come out as +INF and -INF, while
  // 1e300 and -1e300 still print as numbers.
  const double tp[5] = {2e300, -2e300, 1e300, 0.25, -1e300};
  systems::log_matrix(LOG_LS_V, "Matrix A", a, 2);
  systems::log_vector(LOG_LS_V, "Vector b", v, 2);
  systems::log_vector_tp("SOLUTION:", tp, 5);
  EXPECT_EQ(log::take_capture(),
            first("Matrix A") +                                  //
                next(1, "         1         -3 ") +              //
                next(1, "       2.5      1e-07 ") +              //
                first("Vector b") +                            //
                next(1, "[ 1]                  1.5") +           //
                next(1, "[ 2]               -2e-05") +           //
                first("SOLUTION: [5-dim]") +                   //
                next(1, " +INF -INF           1e+300             0.25          -1e+300"));
}

// The three unknowns of the dense model as the named dumps list them, numbered from 1; the values
// are passed as text because the number format is part of what is compared.
std::string vars(int depth, const char* a, const char* b, const char* c) {
  return next(depth, std::string("[1] x1 = ") + a) + next(depth, std::string("[2] x2 = ") + b) +
         next(depth, std::string("[3] x3 = ") + c);
}

TEST_F(LsLog, KluSolveDumpsTheCompressedRowsAndTheSolution) {
  auto m = dense_model(true);
  ASSERT_TRUE(m);
  // The starting values differ from the solution 2, 3, -1, so the old and new dumps cannot be
  // confused.
  double x[3] = {0.5, 0, -4};
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  // Each "Ap" line gives the range of entries belonging to one row: with three full rows the
  // ranges are 0 to 3, 3 to 6 and 6 to 9. Rows and columns count from 0 here, unlike the variable
  // lists. The numbers can be checked by hand: row 0 gives 2*2 + 1*3 - 1*(-1) = 8, which is b[0].
  const std::string want =
      first("Old solution x:") + vars(1, "0.5", "0", "-4") +  //
      first("Matrix A n_rows = 3") +                        //
      next(1, "0. Ap => 0 -> 3") + next(1, "A[0,0] = 2.000000") +
      next(1, "A[0,1] = 1.000000") + next(1, "A[0,2] = -1.000000") +
      next(1, "1. Ap => 3 -> 6") + next(1, "A[1,0] = -3.000000") +
      next(1, "A[1,1] = -1.000000") + next(1, "A[1,2] = 2.000000") +
      next(1, "2. Ap => 6 -> 9") + next(1, "A[2,0] = -2.000000") +
      next(1, "A[2,1] = 1.000000") + next(1, "A[2,2] = 2.000000") +
      first("b[0] = 8.000000e+00") + first("b[1] = -1.100000e+01") +
      first("b[2] = -3.000000e+00") +  //
      first("Solution x:") + next(1, "System 12 numVars 3.") + vars(1, "2", "3", "-1");
  EXPECT_EQ(log::take_capture(), want);
}

TEST_F(LsLog, LapackSolveDumpsItsInputsAndTheSolution) {
  auto m = dense_model(false);
  ASSERT_TRUE(m);
  double x[3] = {0.5, 0, -4};
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  // The same system and solution as in the KLU test, but here the old values are a plain vector
  // without variable names, and the matrix is printed as full rows.
  const std::string want =
      first("Vector old x") + next(1, "[ 1]                  0.5") +
      next(1, "[ 2]                    0") + next(1, "[ 3]                   -4") +
      first("Matrix A") + next(1, "         2          1         -1 ") +
      next(1, "        -3         -1          2 ") + next(1, "        -2          1          2 ") +
      first("Vector b") + next(1, "[ 1]                    8") +
      next(1, "[ 2]                  -11") + next(1, "[ 3]                   -3") +
      first("Solution x:") + next(1, "System 12 numVars 3.") + vars(1, "2", "3", "-1");
  EXPECT_EQ(log::take_capture(), want);
}

TEST_F(LsLog, TotalPivotSolveDumpsScalingSystemAndSolution) {
  auto m = dense_model(false);
  ASSERT_TRUE(m);
  // Chosen on the live state after setup, so the model is built as for the LAPACK test and only
  // the solve takes the other path.
  m->state()->linearMethod = 4;
  double x[3] = {0.5, 0, -4};
  ASSERT_EQ(solve_linear_system(m->data(), m->td(), 0, x), 0);
  // With -b in the last column, each printed row sums to zero at the solution: the second gives
  // -3*2 - 1*3 + 2*(-1) + 11 = 0. The solution is printed as a bare vector, without the system
  // heading and names of the other solvers.
  const std::string want =
      first("SCALING [3-dim]") +
      next(1, "               10               20               30") +
      first("Old VALUES [3-dim]") + next(1, "              0.5                0               -4") +
      first("LGS: matrix Ab [3x4-dim]") +
      // The last column is -b although the solve uses b.
      next(1, "            2            1           -1           -8") +
      next(1, "           -3           -1            2           11") +
      next(1, "           -2            1            2            3") +
      first("SOLUTION: [3-dim]") + next(1, "                2                3               -1");
  EXPECT_EQ(log::take_capture(), want);
}

}  // namespace
