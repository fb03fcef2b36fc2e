// What the two adapters share: the SUNDIALS error handler (its log text, its UTF-8 repair, and
// errors raised inside CVODE, IDA and KINSOL reaching it, compared with the text a handler of
// our own receives directly), the context, and the accessors for the driver's callbacks.
#include <gtest/gtest.h>
#include <kinsol/kinsol.h>
#include <sunlinsol/sunlinsol_dense.h>

#include <optional>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/sundials.hpp>
#include <quarbel_solvers/sundials_compat.hpp>
#include <string>

#include "sundials_problems.hpp"
#include "sundials_test_support.hpp"

namespace {

using namespace sundials_problems;
using namespace sundials_test_support;

// The handler's four messages as the text layout writes them (the last three inside the block
// the first opens).
std::string expected_block(const std::string& code, const std::string& function,
                           const std::string& at, const std::string& message) {
  const std::string inner = columns("|", "|") + "| ";
  return columns("LOG_SOLVER", "info") + "#### SUNDIALS error message #####\n" + inner +
         " -> error code " + code + "\n" + inner + " -> function " + function + "\n" + inner +
         " -> at " + at + "\n" + inner + " Message: " + message + "\n";
}

TEST(SundialsErrHandler, WritesTheBlockOnLogSolver) {
  CapturedLog log(solver_mask);
  sun::err_handler(123, "CVodeInit", "cvode.c", "rhs = NULL illegal.", -22, nullptr, nullptr);
  EXPECT_EQ(log.take(), expected_block("-22", "CVodeInit", "cvode.c:123", "rhs = NULL illegal."));
  // The block is closed: the next message has full columns again.
  qbxlog::info(quarbel_solvers::LOG_SOLVER, false, "next");
  EXPECT_EQ(log.take(), columns("LOG_SOLVER", "info") + "next\n");
}

TEST(SundialsErrHandler, AbsentTextsAndLinePrintEmpty) {
  CapturedLog log(solver_mask);
  sun::err_handler(std::nullopt, nullptr, nullptr, nullptr, 99, nullptr, nullptr);
  EXPECT_EQ(log.take(), expected_block("99", "", ":", ""));
}

TEST(SundialsErrHandler, InvalidUtf8IsReplaced) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"ab\xFF"
       "c",
       "ab\xEF\xBF\xBD"
       "c"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                      // truncated at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // truncated in the middle
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80", "\xEF\xBF\xBD"},  // lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    CapturedLog log(solver_mask);
    sun::err_handler(1, c.in, "f.c", c.in, -1, nullptr, nullptr);
    EXPECT_EQ(log.take(), expected_block("-1", c.out, "f.c:1", c.out));
  }
}

TEST(SundialsErrHandler, SilentWhileLogSolverIsInactive) {
  const std::uint64_t all_but_solver = ~solver_mask & ((std::uint64_t{1} << 57) - 1);
  CapturedLog log(all_but_solver);
  sun::err_handler(1, "CVode", "cvode.c", "text", -3, nullptr, nullptr);
  EXPECT_EQ(log.take(), "");
}

// What a handler installed directly on CVODE receives, as the independent truth for the text
// that reaches the log through the adapter.
struct Received {
  int code = 0;
  std::string function, message;
};

void receive(int code, const char*, const char* function, char* message, void* data) {
  auto* r = static_cast<Received*>(data);
  r->code = code;
  r->function = function;
  r->message = message;
}

// One call of CVODE set up directly (BDF, dense, y(t0) = 1, initial step h0 or CVODE's choice
// for 0) with `receive` as its handler; CVode's return code.
int direct_cvode_call(const Problem& p, double t0, double h0, double tout, int task,
                      Received& received) {
  SUNContext ctx = nullptr;
  if (SUNContext_Create(nullptr, &ctx) != 0) return CV_MEM_FAIL;
  N_Vector y = N_VNew_Serial(1, ctx);
  NV_Ith_S(y, 0) = 1.0;
  void* mem = CVodeCreate(CV_BDF, ctx);
  CVodeSetErrHandlerFn(mem, receive, &received);
  CVodeInit(mem, ode_rhs, t0, y);
  CVodeSetUserData(mem, const_cast<Problem*>(&p));
  CVodeSStolerances(mem, 1e-6, 1e-8);
  SUNMatrix a = SUNDenseMatrix(1, 1, ctx);
  SUNLinearSolver ls = SUNLinSol_Dense(y, a, ctx);
  CVodeSetLinearSolver(mem, ls, a);
  CVodeSetInitStep(mem, h0);
  double t = 0.0;
  const int flag = CVode(mem, tout, y, &t, task);
  CVodeFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(a);
  N_VDestroy(y);
  SUNContext_Free(&ctx);
  return flag;
}

TEST(SundialsErrHandler, CvodeErrorsReachTheLogThroughTheAdapter) {
  const Problem p = decay();
  auto cvode =
      sun::Cvode::create(p.y0, p.atol, 0, 0.0, p.rtol, ode_rhs, nullptr, true, true, 1, nullptr);
  ASSERT_TRUE(cvode);
  ASSERT_TRUE(cvode->set_user_data(const_cast<Problem*>(&p)));
  CapturedLog log(solver_mask);
  double t = 0.0;
  const sun::StepOutcome out = cvode->step_internal(0.0, false, false, t);  // tout == t0
  EXPECT_EQ(out.code, sun::StepCode::failure);
  ASSERT_TRUE(out.flag);
  const std::string text = log.take();

  Received direct;
  EXPECT_EQ(direct_cvode_call(p, 0.0, 0.0, 0.0, CV_NORMAL, direct), *out.flag);

  EXPECT_EQ(direct.code, *out.flag);
  EXPECT_EQ(direct.function, "CVode");
  EXPECT_FALSE(direct.message.empty());
  EXPECT_EQ(text,
            expected_block(std::to_string(direct.code), direct.function, ":", direct.message));
}

// CVODE's "t + h = t" notice is a warning (code CV_WARNING), not an error: a handler installed
// directly receives it, the error handler's log does not.
TEST(SundialsErrHandler, WarningsDoNotReachTheLog) {
  const Problem p = decay();
  const double t0 = 1e10, h0 = 1e-10;  // t0 + h0 == t0

  Received direct;
  EXPECT_GE(direct_cvode_call(p, t0, h0, t0 + 1.0, CV_ONE_STEP, direct), 0);
  EXPECT_EQ(direct.code, CV_WARNING);

  auto cvode =
      sun::Cvode::create(p.y0, p.atol, 0, t0, p.rtol, ode_rhs, nullptr, true, true, 1, nullptr);
  ASSERT_TRUE(cvode);
  ASSERT_TRUE(cvode->set_user_data(const_cast<Problem*>(&p)));
  ASSERT_TRUE(cvode->set_init_step(h0));
  CapturedLog log(solver_mask);
  double t = 0.0;
  EXPECT_NE(cvode->step_internal(t0 + 1.0, false, true, t).code, sun::StepCode::failure);
  EXPECT_EQ(log.take(), "");
}

TEST(SundialsErrHandler, IdaErrorsReachTheLogThroughTheAdapter) {
  const Problem p = decay();
  auto ida = sun::Ida::create(p.y0, initial_yp(p), p.atol, 0, 0.0, p.rtol, dae_residual, nullptr,
                              sun::IdaLinearSolver::dense, 1, nullptr, {});
  ASSERT_TRUE(ida);
  ASSERT_TRUE(ida->set_user_data(const_cast<Problem*>(&p)));
  CapturedLog log(solver_mask);
  double t = 0.0;
  const sun::StepOutcome out = ida->step(0.0, false, t);
  EXPECT_EQ(out.code, sun::StepCode::failure);
  const std::string text = log.take();
  EXPECT_EQ(text.rfind(columns("LOG_SOLVER", "info") + "#### SUNDIALS error message #####\n", 0),
            0u);
  EXPECT_NE(text.find(" -> error code " + std::to_string(out.flag.value_or(0)) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find(" -> function IDASolve\n"), std::string::npos);
  EXPECT_NE(text.find(" -> at :\n"), std::string::npos);
}

TEST(SundialsErrHandler, KinsolErrorsReachTheLogThroughTheCompatibilityLayer) {
  auto context = sun::sun_context();
  ASSERT_TRUE(context);
  void* kin = KINCreate(context->get());
  ASSERT_NE(kin, nullptr);
  ASSERT_EQ(quarbel_solvers::sundials_compat::attach_kinsol_err_handler(kin), 0);
  CapturedLog log(solver_mask);
  N_Vector u = N_VNew_Serial(1, context->get());
  EXPECT_NE(KINInit(kin, nullptr, u), 0);  // no system function
  const std::string text = log.take();
  EXPECT_NE(text.find(" -> function KINInit\n"), std::string::npos);
  EXPECT_NE(text.find(" -> at :\n"), std::string::npos);
  N_VDestroy(u);
  KINFree(&kin);
}

TEST(SundialsContext, EachCallGivesAFreshContextWithALogger) {
  auto a = sun::sun_context();
  auto b = sun::sun_context();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  SUNLogger logger = nullptr;
  EXPECT_EQ(SUNContext_GetLogger(a->get(), &logger), 0);
}

}  // namespace

namespace {

TEST(SundialsAccessors, ReturnTheArraysOfMatricesAndVectors) {
  auto context = sun::sun_context();
  ASSERT_TRUE(context);
  SUNMatrix dense = SUNDenseMatrix(3, 3, context->get());
  SUNMatrix sparse = SUNSparseMatrix(3, 3, 5, CSC_MAT, context->get());
  N_Vector v = N_VNew_Serial(3, context->get());
  ASSERT_TRUE(dense && sparse && v);
  EXPECT_EQ(sun::dense_data(dense), SUNDenseMatrix_Data(dense));
  const sun::SparseArrays arrays = sun::sparse_arrays(sparse);
  EXPECT_EQ(arrays.data, SUNSparseMatrix_Data(sparse));
  EXPECT_EQ(arrays.index_pointers, SUNSparseMatrix_IndexPointers(sparse));
  EXPECT_EQ(arrays.index_values, SUNSparseMatrix_IndexValues(sparse));
  EXPECT_EQ(sun::nv_data(v), N_VGetArrayPointer(v));
  N_VDestroy(v);
  SUNMatDestroy(sparse);
  SUNMatDestroy(dense);
}

TEST(SundialsAdapters, EmptyStateVectorsFailCreationCleanly) {
  const std::vector<double> none;
  EXPECT_FALSE(
      sun::Cvode::create(none, none, 0, 0.0, 1e-6, ode_rhs, nullptr, true, true, 1, nullptr));
  EXPECT_FALSE(sun::Ida::create(none, none, none, 0, 0.0, 1e-6, dae_residual, nullptr,
                                sun::IdaLinearSolver::dense, 1, nullptr, {}));
}

}  // namespace
