// Illegal input (IDID = -33) with its messages, the work lengths, and the fatal repeated call.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "daskr_harness.hpp"

namespace {

using namespace daskr_test;
using daskr::auxiliary::xerrwd_text;

// y_i' = -y_i for three components.
void decay(const double*, const double* y, const double* yp, const double*, double* delta,
           int32_t*, double*, int32_t*) {
  // The loop runs over a fixed three components because the callback is not given the number of
  // equations. Tests that set another NEQ therefore expect the call to be refused, not integrated.
  for (int i = 0; i < 3; ++i) delta[i] = yp[i] + y[i];
}

// A root function that is zero at every T and Y, so the solver meets zeros at two neighbouring
// points and must call R ill-defined.
int32_t always_zero(const int32_t*, const double*, const double*, const double*, const int32_t* nrt,
                    double* r, double*, int32_t*) {
  for (int i = 0; i < *nrt; ++i) r[i] = 0.0;
  return 0;
}

// The expected texts go through the library's own formatter. The second argument counts the
// integers to print and the fifth counts the reals; unused values are passed as 0. The comparisons
// thus check which message appears and with which values.
std::string msg(const char* text) { return xerrwd_text(text, 0, 0, 0, 0, 0, 0); }
std::string msg_i(const char* text, int32_t i1) { return xerrwd_text(text, 1, i1, 0, 0, 0, 0); }
std::string msg_ii(const char* text, int32_t i1, int32_t i2) {
  return xerrwd_text(text, 2, i1, i2, 0, 0, 0);
}
std::string msg_r(const char* text, double r1) { return xerrwd_text(text, 0, 0, 0, 1, r1, 0); }
std::string msg_rr(const char* text, double r1, double r2) {
  return xerrwd_text(text, 0, 0, 0, 2, r1, r2);
}

// I1 is the 1-based position in INFO, while r.info is indexed from 0: a bad r.info[1] is reported
// as element 2.
const char* bad_info = "DASKR--  ELEMENT (=I1) OF INFO VECTOR IS NOT VALID";

// One way to spoil an otherwise valid three-equation problem. The setup runs after the defaults
// are in place, so it can override any of them, and it gets tout by reference because tout is an
// argument of the call and not part of the run.
struct IllegalCase {
  const char* name;
  std::function<void(DaeRun&, double& tout)> setup;
  std::string expected;
  bool exact = true;  // else the messages start with the expected text
};

// Dense direct method, 3 equations, MAXORD 5: LENRW = 60 + 9*3 + 9 = 96, LENIW = 43.
const IllegalCase illegal_cases[] = {
    {"INFO(2) = 2", [](DaeRun& r, double&) { r.info[1] = 2; }, msg_i(bad_info, 2)},
    {"INFO(5) negative", [](DaeRun& r, double&) { r.info[4] = -1; }, msg_i(bad_info, 5)},
    {"INFO(10) = 4", [](DaeRun& r, double&) { r.info[9] = 4; }, msg_i(bad_info, 10)},
    {"INFO(11) = 3", [](DaeRun& r, double&) { r.info[10] = 3; }, msg_i(bad_info, 11)},
    {"INFO(17) = 2", [](DaeRun& r, double&) { r.info[16] = 2; }, msg_i(bad_info, 17)},
    {"INFO(18) = 3", [](DaeRun& r, double&) { r.info[17] = 3; }, msg_i(bad_info, 18)},
    {"INFO(1) = 2", [](DaeRun& r, double&) { r.info[0] = 2; }, msg_i(bad_info, 1)},
    {"NEQ = 0", [](DaeRun& r, double&) { r.neq = 0; }, msg_i("DASKR--  NEQ (=I1) .LE. 0", 0)},
    {"MAXORD = 6",
     [](DaeRun& r, double&) {
       // INFO(9) = 1 makes the solver take MAXORD from IWORK(3); without it the value 6 would not
       // be looked at. Orders 1 to 5 are valid, so 6 here and 0 in the next case lie just outside
       // the range.
       r.info[8] = 1;
       r.iw(3) = 6;
     },
     msg_i("DASKR--  MAXORD (=I1) NOT IN RANGE", 6)},
    {"MAXORD = 0",
     [](DaeRun& r, double&) {
       r.info[8] = 1;
       r.iw(3) = 0;
     },
     msg_i("DASKR--  MAXORD (=I1) NOT IN RANGE", 0)},
    {"MAXL = 0",
     [](DaeRun& r, double&) {
       // INFO(12) = 1 selects the Krylov method and INFO(13) = 1 makes it read its own parameters:
       // MAXL, KMP and NRMAX from IWORK(24) to IWORK(26), and EPLI from RWORK(10).
       r.info[11] = r.info[12] = 1;
       r.iw(24) = 0;
     },
     msg_i("DASKR--  MAXL (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. NEQ", 0)},
    {"MAXL > NEQ",
     [](DaeRun& r, double&) {
       r.info[11] = r.info[12] = 1;
       r.iw(24) = 4;
     },
     msg_i("DASKR--  MAXL (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. NEQ", 4)},
    {"KMP > MAXL",
     [](DaeRun& r, double&) {
       r.info[11] = r.info[12] = 1;
       // MAXL = 2 is legal for three equations, so the first value to offend is KMP = 3.
       r.iw(24) = 2;
       r.iw(25) = 3;
     },
     msg_i("DASKR--  KMP (=I1) ILLEGAL. EITHER .LT. 1 OR .GT. MAXL", 3)},
    {"NRMAX < 0",
     [](DaeRun& r, double&) {
       r.info[11] = r.info[12] = 1;
       r.iw(24) = r.iw(25) = 2;
       r.iw(26) = -1;
     },
     msg_i("DASKR--  NRMAX (=I1) ILLEGAL. .LT. 0", -1)},
    {"EPLI = 1",
     [](DaeRun& r, double&) {
       r.info[11] = r.info[12] = 1;
       // MAXL and KMP are legal, which leaves EPLI as the only bad parameter. These settings need
       // 60 + 10*3 + (5*3 + 5*2 + 1) = 116 reals and LRW is 96, so expecting the EPLI text also
       // fixes the order: parameters are checked before lengths.
       r.iw(24) = r.iw(25) = 2;
       r.rw(10) = 1.0;
     },
     msg_r("DASKR--  EPLI (=R1) ILLEGAL. EITHER .LE. 0.D0 OR .GE. 1.D0", 1.0)},
    {"INFO(17) controls",
     [](DaeRun& r, double&) {
       // The INFO(17) controls belong to the initial-condition calculation, so INFO(11) is
       // switched on as well. Of the three integer controls only IWORK(32) is illegal.
       r.info[10] = r.info[16] = 1;
       r.iw(32) = 0;
       r.iw(33) = r.iw(34) = 1;
     },
     msg("DASKR--  ONE OF THE INPUTS FOR INFO(17) = 1 IS ILLEGAL")},
    {"INFO(17) Newton factor",
     [](DaeRun& r, double&) {
       r.info[10] = r.info[16] = 1;
       // The integer controls are all legal here, so the refusal has to come from the zero in
       // RWORK(15). The message carries no value, and is the same for each of these controls.
       r.iw(32) = r.iw(33) = r.iw(34) = 1;
       r.rw(15) = 0.0;
     },
     msg("DASKR--  ONE OF THE INPUTS FOR INFO(17) = 1 IS ILLEGAL")},
    {"ML negative",
     [](DaeRun& r, double&) {
       // INFO(6) = 1 selects the banded matrix, whose half-bandwidths ML and MU are read from
       // IWORK(1) and IWORK(2).
       r.info[5] = 1;
       r.iw(1) = -1;
     },
     msg_i("DASKR--  ML (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", -1)},
    {"ML = NEQ",
     [](DaeRun& r, double&) {
       r.info[5] = 1;
       // The bound itself is refused: a 3 by 3 matrix has at most two diagonals on either side of
       // the main one.
       r.iw(1) = 3;
     },
     msg_i("DASKR--  ML (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", 3)},
    {"MU = NEQ",
     [](DaeRun& r, double&) {
       r.info[5] = 1;
       r.iw(2) = 3;
     },
     msg_i("DASKR--  MU (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ", 3)},
    {"LRW too small", [](DaeRun& r, double&) { r.lrw = 95; },
     msg_ii("DASKR--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)", 96, 95)},
    {"LIW too small", [](DaeRun& r, double&) { r.liw = 42; },
     msg_ii("DASKR--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 43, 42)},
    {"LIW below the fixed part", [](DaeRun& r, double&) { r.liw = 10; },
     msg_ii("DASKR--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 43, 10)},
    {"constraint code 3",
     [](DaeRun& r, double&) {
       // Constraint codes take NEQ more integers, starting at IWORK(41). LIW has to grow from 43
       // to 46, or the length message would come before the code 3 is examined.
       r.info[9] = 1;
       r.liw = 46;
       r.iw(42) = 3;
     },
     msg("DASKR--  ILLEGAL IWORK VALUE FOR INFO(10) .NE. 0")},
    {"Y violates a constraint",
     [](DaeRun& r, double&) {
       // Code 1 allows zero and code 2 demands a positive value. Y(1) = 0 passes, Y(2) = 0 fails,
       // and so I1 is 2; Y(3) = -1 agrees with its code -2.
       r.info[9] = 3;
       r.liw = 46;
       r.iw(41) = 1;
       r.iw(42) = 2;
       r.iw(43) = -2;
       r.y = {0.0, 0.0, -1.0};
     },
     msg_i("DASKR--  Y(I) AND IWORK(40+I) (I=I1) INCONSISTENT", 2)},
    {"ID entry not +-1",
     [](DaeRun& r, double&) {
       // The ID array adds NEQ to both work lengths: 96 + 3 = 99 reals and 43 + 3 = 46 integers.
       // The expected text names INFO(11), although this case reaches it through INFO(16) alone.
       r.info[15] = 1;
       r.lrw = 99;
       r.liw = 46;
       r.iw(41) = 1;
       r.iw(42) = 0;
       r.iw(43) = -1;
     },
     msg("DASKR--  ILLEGAL IWORK VALUE FOR INFO(11) .NE. 0")},
    {"TOUT = T", [](DaeRun& r, double& tout) { tout = r.t = 2.0; },
     msg_rr("DASKR--  TOUT (=R1) IS EQUAL TO T (=R2)", 2.0, 2.0)},
    {"NRT < 0", [](DaeRun& r, double&) { r.nrt = -1; }, msg_i("DASKR--  NRT (=I1) .LT. 0", -1)},
    {"HMAX = 0",
     [](DaeRun& r, double&) {
       // INFO(7) = 1 makes the solver read HMAX from RWORK(2). Zero is refused with the same text
       // as a negative value.
       r.info[6] = 1;
       r.rw(2) = 0.0;
     },
     msg_r("DASKR--  HMAX (=R1) .LT. 0.0", 0.0)},
    {"RTOL < 0",
     [](DaeRun& r, double&) {
       // INFO(2) = 1 turns the tolerances into arrays, which is what makes the third element
       // count. With scalar tolerances only element 0 is used.
       r.info[1] = 1;
       r.rtol[2] = -1e-6;
     },
     msg("DASKR--  SOME ELEMENT OF RTOL IS .LT. 0")},
    {"ATOL < 0", [](DaeRun& r, double&) { r.atol[0] = -1.0; },
     msg("DASKR--  SOME ELEMENT OF ATOL IS .LT. 0")},
    {"all tolerances zero",
     [](DaeRun& r, double&) {
       r.info[1] = 1;
       r.rtol = r.atol = {0.0, 0.0, 0.0};
     },
     msg("DASKR--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO")},
    {"a zero weight",
     [](DaeRun& r, double&) {
       r.info[1] = 1;
       // The weight of a component is RTOL*|Y| + ATOL, so the second one is 0*2 + 0 = 0. The
       // nonzero neighbours get the input past the check for tolerances that are all zero.
       r.rtol = {1e-6, 0.0, 1e-6};
       r.atol = {1e-6, 0.0, 1e-6};
     },
     msg("DASKR--  SOME ELEMENT OF WT IS .LE. 0.0")},
    {"TOUT too close",
     [](DaeRun& r, double& tout) {
       // TOUT is the next double above T. The two are not equal, so the equality check passes and
       // the minimum distance has to catch it.
       r.t = 1.0;
       tout = 1.0 + 2.220446049250313e-16;
     },
     msg_rr("DASKR-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION",
            1.0 + 2.220446049250313e-16, 1.0)},
    {"H0 against the direction",
     [](DaeRun& r, double&) {
       // INFO(8) = 1 supplies the first step in RWORK(3). Its sign gives the direction, so with H0
       // = -0.1 the TOUT of 1.0 counts as lying behind T = 0.
       r.info[7] = 1;
       r.rw(3) = -0.1;
     },
     msg_rr("DASKR--  TOUT (=R1) BEHIND T (=R2)", 1.0, 0.0)},
    {"H0 = 0", [](DaeRun& r, double&) { r.info[7] = 1; }, msg("DASKR--  INFO(8)=1 AND H0=0.0")},
    {"TSTOP behind T",
     [](DaeRun& r, double&) {
       r.info[3] = 1;
       r.rw(1) = -1.0;
     },
     msg_rr("DASKR--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)", -1.0, 0.0)},
    {"TSTOP behind TOUT",
     [](DaeRun& r, double&) {
       // TSTOP = 0.5 is ahead of T = 0 and passes the previous check, but it lies short of TOUT =
       // 1.
       r.info[3] = 1;
       r.rw(1) = 0.5;
     },
     msg_rr("DASKR--  INFO(4) = 1 AND TSTOP (=R1) BEHIND TOUT (=R2)", 0.5, 1.0)},
    {"TOUT not a number", [](DaeRun&, double& tout) { tout = std::nan(""); },
     msg_rr("DASKR-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION", std::nan(""), 0.0)},
    {"TOUT infinite", [](DaeRun&, double& tout) { tout = HUGE_VAL; },
     msg_rr("DASKR-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION", HUGE_VAL, 0.0)},
    {"T infinite", [](DaeRun& r, double&) { r.t = -HUGE_VAL; },
     msg_rr("DASKR-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION", 1.0, -HUGE_VAL)},
    {"RTOL not a number", [](DaeRun& r, double&) { r.rtol[0] = std::nan(""); },
     msg("DASKR--  SOME ELEMENT OF RTOL IS .LT. 0")},
    {"RTOL infinite", [](DaeRun& r, double&) { r.rtol[0] = HUGE_VAL; },
     msg("DASKR--  SOME ELEMENT OF RTOL IS .LT. 0")},
    {"ATOL infinite",
     [](DaeRun& r, double&) {
       r.info[1] = 1;
       r.atol[1] = HUGE_VAL;
     },
     msg("DASKR--  SOME ELEMENT OF ATOL IS .LT. 0")},
    {"ATOL not a number", [](DaeRun& r, double&) { r.atol[0] = std::nan(""); },
     msg("DASKR--  SOME ELEMENT OF ATOL IS .LT. 0")},
    {"TSTOP not a number",
     [](DaeRun& r, double&) {
       // Ordered comparisons with a NaN are false, so a plain test for "behind" would let it
       // through. The solver is expected to treat it as behind T.
       r.info[3] = 1;
       r.rw(1) = std::nan("");
     },
     msg_rr("DASKR--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)", std::nan(""), 0.0)},
    {"R zero at two close points",
     [](DaeRun& r, double&) {
       // One root function adds 3 reals, hence LRW = 96 + 3. Only the opening of the message is
       // compared, because further text follows it.
       r.nrt = 1;
       r.lrw = 99;
       r.rt = always_zero;
     },
     msg("DASKR--  R IS ILL-DEFINED.  ZERO VALUES WERE FOUND AT TWO"), false},
    // Negative preconditioner work lengths (MAXL = KMP = 3: LENRW = 127 + IWORK(27),
    // LENIW = 40 + IWORK(28)).
    {"real preconditioner area negative",
     [](DaeRun& r, double&) {
       // The negative area lowers the computed length to 127 - 5 = 122, which would fit into LRW =
       // 127. The refusal is thus for the sign of IWORK(27), though it uses the length message.
       r.info[11] = 1;
       r.iw(27) = -5;
       r.lrw = 127;
     },
     msg_ii("DASKR--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)", 122, 127)},
    {"integer preconditioner area negative",
     [](DaeRun& r, double&) {
       // Likewise 40 - 2 = 38 is less than LIW = 43, and the call must still be refused.
       r.info[11] = 1;
       r.iw(28) = -2;
       r.lrw = 127;
     },
     msg_ii("DASKR--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)", 38, 43)},
    {"initial-condition step tolerance",
     [](DaeRun& r, double&) {
       r.info[10] = 2;
       r.info[16] = 1;
       r.iw(32) = r.iw(33) = r.iw(34) = 1;
       // A legal Newton factor, so that the zero step tolerance in RWORK(14) is the only value at
       // fault.
       r.rw(15) = 0.01;
       r.rw(14) = 0.0;
     },
     msg("DASKR--  ONE OF THE INPUTS FOR INFO(17) = 1 IS ILLEGAL")},
};

TEST(DdaskrIllegalInput, EachCheckGivesItsMessageAndMinus33) {
  for (const auto& c : illegal_cases) {
    SCOPED_TRACE(c.name);
    DaeRun r(3, decay);
    r.y = {1.0, 2.0, 3.0};
    r.yp = {-1.0, -2.0, -3.0};
    r.lrw = 96;  // exactly LENRW of the dense case
    r.liw = 43;
    double tout = 1.0;
    // The setup comes after the defaults and before the capture, so the captured text is that of
    // the one call below.
    c.setup(r, tout);
    MessageCapture capture;
    r.call(tout);
    EXPECT_EQ(r.idid, -33);
    // A refused call leaves INFO(1) at -1. Calling again without resetting it ends the process, as
    // the death test at the end shows.
    EXPECT_EQ(r.info[0], -1);
    if (c.exact) {
      EXPECT_EQ(capture.messages(), c.expected);
    } else {
      // substr also accepts a message shorter than the expected text, so a missing message shows
      // up as a mismatch and not as an exception.
      EXPECT_EQ(capture.messages().substr(0, c.expected.size()), c.expected);
    }
  }
}

struct LengthCase {
  const char* name;
  int32_t neq, nrt;
  std::function<void(DaeRun&)> setup;
  int32_t lenrw, leniw;
};

// Each run gets LRW = 1, which no case can satisfy. The solver computes both lengths, stores them
// in IWORK(17) and IWORK(18) and refuses, so the formulas can be checked without integrating.
TEST(DdaskrWorkLengths, FollowTheFormulas) {
  const LengthCase cases[] = {
      // dense: 60 + 3*NRT + (NCPHI+3)*NEQ + NEQ^2, NCPHI = max(MAXORD+1, 4)
      {"dense", 10, 0, [](DaeRun&) {}, 60 + 9 * 10 + 100, 50},
      {"dense with roots", 10, 2, [](DaeRun&) {}, 60 + 6 + 9 * 10 + 100, 50},
      {"dense MAXORD 2", 4, 0,
       [](DaeRun& r) {
         // MAXORD + 1 = 3 is below the minimum of 4 for NCPHI, so the factor is 4 + 3 = 7 and the
         // length 60 + 28 + 16 = 104. In the next case MAXORD 4 gives NCPHI = 5 and the factor 8.
         r.info[8] = 1;
         r.iw(3) = 2;
       },
       60 + 7 * 4 + 16, 44},
      {"dense MAXORD 4", 4, 0,
       [](DaeRun& r) {
         r.info[8] = 1;
         r.iw(3) = 4;
       },
       60 + 8 * 4 + 16, 44},
      {"banded from jacd", 20, 1,
       [](DaeRun& r) {
         // The band matrix takes 2*ML + MU + 1 = 6 rows for each of the 20 columns.
         r.info[5] = r.info[4] = 1;
         r.iw(1) = 2;
         r.iw(2) = 1;
       },
       60 + 3 + 9 * 20 + 6 * 20, 60},
      {"banded by differences", 20, 0,
       [](DaeRun& r) {
         // Without a Jacobian routine the differences need two more work arrays of NEQ/(ML+MU+1) +
         // 1 = 6 reals each, 12 in all.
         r.info[5] = 1;
         r.iw(1) = 2;
         r.iw(2) = 1;
       },
       60 + 9 * 20 + 6 * 20 + 2 * (20 / 4) + 2, 60},
      {"constraints and ID", 5, 0,
       [](DaeRun& r) {
         // The constraints add NEQ integers only, while the ID array adds NEQ to both lengths. The
         // remaining 5 in LENIW are the pivots.
         r.info[9] = 1;
         r.info[15] = 1;
       },
       60 + 9 * 5 + 25 + 5, 40 + 5 + 5 + 5},
      {"Krylov defaults", 6, 0, [](DaeRun& r) { r.info[11] = 1; },
       // MAXL = KMP = 5: (5+3+0)*6 + 8*5 + 1 = 89; 60 + (5+5)*6 + 89
       60 + 60 + 89, 40},
      {"Krylov KMP < MAXL with preconditioner areas", 6, 1,
       [](DaeRun& r) {
         // KMP < MAXL costs one extra vector, the 1 in (4+3+1). IWORK(27) = 7 goes into the real
         // length and IWORK(28) = 9 into the integer length, 40 + 9 = 49; NRMAX enters neither.
         r.info[11] = r.info[12] = 1;
         r.iw(24) = 4;
         r.iw(25) = 2;
         r.iw(26) = 1;
         r.iw(27) = 7;
         r.iw(28) = 9;
       },
       // (4+3+1)*6 + 7*4 + 1 + 7 = 84; 60 + 3 + 10*6 + 84
       60 + 3 + 60 + 84, 49},
      // Lengths beyond 32 bits are refused and saturate in IWORK(17) and IWORK(18).
      {"NEQ at the 32-bit limit with constraints", INT32_MAX, 0, [](DaeRun& r) { r.info[9] = 1; },
       INT32_MAX, INT32_MAX},
      {"NEQ at the 32-bit limit with an ID array", INT32_MAX, 0, [](DaeRun& r) { r.info[15] = 1; },
       INT32_MAX, INT32_MAX},
      {"bands at the 32-bit limit", INT32_MAX, 0,
       [](DaeRun& r) {
         r.info[5] = 1;
         // NEQ - 1 is the widest legal band, so the input passes the ML and MU checks and the
         // overflow arises in the length formula.
         r.iw(1) = r.iw(2) = INT32_MAX - 1;
       },
       INT32_MAX, INT32_MAX},
      {"Krylov MAXL at the 32-bit limit", INT32_MAX, 0,
       [](DaeRun& r) {
         r.info[11] = r.info[12] = 1;
         // The Krylov method stores no pivots, so LENIW stays at 40 even for this NEQ and only the
         // real length saturates.
         r.iw(24) = INT32_MAX;
         r.iw(25) = 1;
       },
       INT32_MAX, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lengths are refused before any array of NEQ values is touched.
    DaeRun r(std::min(c.neq, 64), decay, 1e-6, 1e-8, 1, 200);
    // NEQ is raised after construction, so the run's own arrays are sized for at most 64
    // equations.
    r.neq = c.neq;
    r.nrt = c.nrt;
    c.setup(r);
    MessageCapture capture;
    r.call(1.0);
    EXPECT_EQ(r.idid, -33);
    EXPECT_EQ(r.iw(18), c.lenrw);
    EXPECT_EQ(r.iw(17), c.leniw);
    // In the saturated cases LIW = 200 is too small as well. Just one message is expected, the one
    // about RWORK, so that length is tested first.
    EXPECT_EQ(capture.messages(),
              msg_ii("DASKR--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)", c.lenrw, 1));
  }
}

// The counterpart to the refusals at 95 and 42: with 96 reals and 43 integers the same problem
// must run to TOUT, where IDID = 3 reports success.
TEST(DdaskrWorkLengths, ExactLengthsAreEnough) {
  DaeRun r(3, decay, 1e-6, 1e-8, 96, 43);
  r.y = {1, 2, 3};
  r.yp = {-1, -2, -3};
  EXPECT_EQ(r.call(1.0), 3);
  EXPECT_NEAR(r.y[2], 3 * std::exp(-1.0), 1e-4);
}

// Starts each test from a finished integration to T = 1, so the test's own call is a continuation.
// If that first call fails, the assertion in SetUp keeps the test body from running.
class DdaskrContinuation : public testing::Test {
 protected:
  void SetUp() override {
    r.y = {1, 2, 3};
    r.yp = {-1, -2, -3};
    ASSERT_EQ(r.call(1.0), 3);
  }
  DaeRun r{3, decay};
};

TEST_F(DdaskrContinuation, ToutEqualToTIsIllegal) {
  MessageCapture capture;
  EXPECT_EQ(r.call(1.0), -33);
  EXPECT_EQ(capture.messages(), msg_rr("DASKR--  TOUT (=R1) IS EQUAL TO T (=R2)", 1.0, 1.0));
}

TEST_F(DdaskrContinuation, ZeroTolerancesAreCheckedOnEveryCall) {
  r.rtol[0] = r.atol[0] = 0.0;
  MessageCapture capture;
  EXPECT_EQ(r.call(2.0), -33);
  EXPECT_EQ(capture.messages(), msg("DASKR--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO"));
}

TEST_F(DdaskrContinuation, ToutBehindTIsIllegal) {
  MessageCapture capture;
  EXPECT_EQ(r.call(0.5), -33);
  EXPECT_EQ(capture.messages(), msg_rr("DASKR--  TOUT (=R1) BEHIND T (=R2)", 0.5, 1.0));
}

// Inputs a caller may change between calls that would otherwise give a wrong result reported as
// success (a zero HMAX makes every step zero, a TOUT or tolerance that is not finite was
// "reached"), or that damage the arrays so that the history, the order or the matrix factors
// found in them belong to no problem the solver can have left there (outside the arrays, or a
// pivot naming a row outside the matrix).
TEST(DdaskrContinuationInput, ChangedOrDamagedInputIsRefused) {
  const double nan = std::nan("");
  const std::string continuation = msg_i(bad_info, 1);
  // Damage to the stored history, and options changed between calls, are reported as an invalid
  // INFO(1): the call may not be a continuation.
  auto refused_continuation = [continuation](const DaeRun&) { return continuation; };
  struct Case {
    const char* name;
    std::function<void(DaeRun&, double& tout)> change;
    // The expected text is computed from the run, because some messages print a T known only after
    // the first integration.
    std::function<std::string(const DaeRun&)> expected;
  };
  const Case cases[] = {
      {"HMAX = 0", [](DaeRun& r, double&) { r.rw(2) = 0.0; },
       [](const DaeRun&) { return msg_r("DASKR--  HMAX (=R1) .LT. 0.0", 0.0); }},
      {"HMAX < 0", [](DaeRun& r, double&) { r.rw(2) = -0.1; },
       [](const DaeRun&) { return msg_r("DASKR--  HMAX (=R1) .LT. 0.0", -0.1); }},
      {"HMAX not a number", [nan](DaeRun& r, double&) { r.rw(2) = nan; },
       [nan](const DaeRun&) { return msg_r("DASKR--  HMAX (=R1) .LT. 0.0", nan); }},
      {"TOUT not a number", [nan](DaeRun&, double& tout) { tout = nan; },
       [nan](const DaeRun& r) { return msg_rr("DASKR--  TOUT (=R1) BEHIND T (=R2)", nan, r.t); }},
      {"TOUT infinite", [](DaeRun&, double& tout) { tout = HUGE_VAL; },
       [](const DaeRun& r) { return msg_rr("DASKR--  TOUT (=R1) BEHIND T (=R2)", HUGE_VAL, r.t); }},
      {"TOUT infinite backwards", [](DaeRun&, double& tout) { tout = -HUGE_VAL; },
       [](const DaeRun& r) {
         return msg_rr("DASKR--  TOUT (=R1) BEHIND T (=R2)", -HUGE_VAL, r.t);
       }},
      {"TSTOP not a number", [nan](DaeRun& r, double&) { r.rw(1) = nan; },
       [nan](const DaeRun& r) {
         // Index 3 is RWORK(4), the point the solver has stepped to internally. It can lie beyond
         // r.t, since the solver steps past TOUT and interpolates back.
         return msg_rr("DASKR--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)", nan, r.rwork[3]);
       }},
      {"RTOL not a number", [nan](DaeRun& r, double&) { r.rtol[0] = nan; },
       [](const DaeRun&) { return msg("DASKR--  SOME ELEMENT OF RTOL IS .LT. 0"); }},
      {"RTOL infinite", [](DaeRun& r, double&) { r.rtol[0] = HUGE_VAL; },
       [](const DaeRun&) { return msg("DASKR--  SOME ELEMENT OF RTOL IS .LT. 0"); }},
      {"ATOL infinite", [](DaeRun& r, double&) { r.atol[0] = HUGE_VAL; },
       [](const DaeRun&) { return msg("DASKR--  SOME ELEMENT OF ATOL IS .LT. 0"); }},
      {"step count negative, order 50",
       [](DaeRun& r, double&) {
         r.iw(11) = -1;
         r.iw(7) = 50;
       },
       refused_continuation},
      {"step count negative, order 0",
       [](DaeRun& r, double&) {
         r.iw(11) = -1;
         r.iw(7) = 0;
       },
       refused_continuation},
      {"step count negative, order 3",
       [](DaeRun& r, double&) {
         // Order 3 is plausible in itself, so the negative step count alone must be enough for a
         // refusal.
         r.iw(11) = -1;
         r.iw(7) = 3;
       },
       refused_continuation},
      {"step count at the 32-bit limit", [](DaeRun& r, double&) { r.iw(11) = INT32_MAX; },
       refused_continuation},
      {"step count without room for 500 steps",
       [](DaeRun& r, double&) { r.iw(11) = INT32_MAX - 499; }, refused_continuation},
      {"order 0 after steps", [](DaeRun& r, double&) { r.iw(7) = 0; }, refused_continuation},
      {"NEQ lowered", [](DaeRun& r, double&) { r.neq = 2; }, refused_continuation},
      {"NRT raised", [](DaeRun& r, double&) { r.nrt = 1; }, refused_continuation},
      {"MAXORD lowered", [](DaeRun& r, double&) { r.iw(3) = 3; }, refused_continuation},
      {"INFO(6) set", [](DaeRun& r, double&) { r.info[5] = 1; }, refused_continuation},
      {"INFO(10) set", [](DaeRun& r, double&) { r.info[9] = 1; }, refused_continuation},
      {"INFO(16) set", [](DaeRun& r, double&) { r.info[15] = 1; }, refused_continuation},
      {"a pivot beyond NEQ", [](DaeRun& r, double&) { r.iw(42) = 4; }, refused_continuation},
      {"a pivot 0", [](DaeRun& r, double&) { r.iw(43) = 0; }, refused_continuation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaeRun r(3, decay);
    r.y = {1, 2, 3};
    r.yp = {-1, -2, -3};
    // TSTOP and HMAX are switched on from the first call, so the cases above need to change only
    // the values, not the options.
    r.info[3] = 1;  // TSTOP = 10
    r.rw(1) = 10.0;
    r.info[6] = 1;  // HMAX = 0.1
    r.rw(2) = 0.1;
    ASSERT_EQ(r.call(1.0), 3);
    double tout = 2.0;
    c.change(r, tout);
    // Read after the change, because some cases overwrite IWORK(11) themselves. Equality
    // afterwards shows that the refused call took no step.
    const int32_t steps = r.steps();
    MessageCapture capture;
    EXPECT_EQ(r.call(tout), -33);
    EXPECT_EQ(r.info[0], -1);
    EXPECT_EQ(r.steps(), steps);
    EXPECT_EQ(capture.messages(), c.expected(r));
  }
}

// Damaged order and step counts, in every combination: each continuation is refused or gives
// the solution to the tolerance, never an access outside the arrays or an abort.
TEST(DdaskrContinuationInput, OrderAndStepCountsInEveryCombination) {
  DaeRun base(3, decay);
  base.y = {1, 2, 3};
  base.yp = {-1, -2, -3};
  ASSERT_EQ(base.call(1.0), 3);
  const int32_t steps = base.steps();
  ASSERT_GT(steps, 0);
  int32_t accepted = 0;
  // A call may take up to 500 steps, so INT32_MAX - 500 is the largest count that still leaves
  // room; one more must be refused.
  for (int32_t nst : {-1, 0, steps, INT32_MAX - 500, INT32_MAX - 499, INT32_MAX}) {
    for (int32_t k : {-1, 0, 1, 5, 6, 50}) {
      for (int32_t kold : {-1, 0, 1, 5, 6, 50}) {
        for (int32_t ns : {-1, 0, 7, 8}) {
          SCOPED_TRACE(testing::Message()
                       << "NST " << nst << " K " << k << " KOLD " << kold << " NS " << ns);
          // Each of the 6*6*6*4 = 864 combinations works on a fresh copy, so damage does not carry
          // over and the first integration is done once.
          DaeRun r = base;
          r.iw(11) = nst;
          r.iw(7) = k;
          r.iw(8) = kold;
          r.iw(9) = ns;
          MessageCapture quiet;
          const int32_t idid = r.call(2.0);
          // Only the step count makes a refusal certain. Other combinations may be refused or
          // accepted, and an accepted one has to reach the true solution.
          if (nst < 0 || nst > INT32_MAX - 500) {
            EXPECT_EQ(idid, -33);
          }
          if (idid == -33) continue;
          ++accepted;
          ASSERT_EQ(idid, 3);
          for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.y[i], (i + 1) * std::exp(-2.0), 1e-5);
        }
      }
    }
  }
  // Guards against an empty test: if every combination were refused, the accuracy checks above
  // would not have run.
  EXPECT_GT(accepted, 0);
}

// Counters that have reached the 32-bit limit stay there; the integration goes on.
TEST(DdaskrContinuationInput, CountersAtThe32BitLimitStayThere) {
  for (int32_t pos : {12, 13, 19, 36}) {
    SCOPED_TRACE(pos);
    DaeRun r(3, decay);
    r.y = {1, 2, 3};
    r.yp = {-1, -2, -3};
    r.nrt = 1;
    r.rt = [](const int32_t*, const double* t, const double*, const double*, const int32_t*,
              double* rv, double*, int32_t*) -> int32_t {
      rv[0] = *t + 10.0;  // never zero
      return 0;
    };
    ASSERT_EQ(r.call(1.0), 3);
    // One more increment from here would overflow a signed integer, which is undefined behaviour,
    // so the counter has to saturate.
    r.iw(pos) = INT32_MAX;
    EXPECT_EQ(r.call(2.0), 3);
    EXPECT_EQ(r.iw(pos), INT32_MAX);
    EXPECT_NEAR(r.y[2], 3 * std::exp(-2.0), 1e-5);
  }
}

TEST_F(DdaskrContinuation, ChangedLengthsAreRefusedInsteadOfOverrun) {
  // Thirty equations would need 60 + 9*30 + 30*30 = 1230 reals. The length check must therefore
  // run on continuation calls too, before the history is used.
  r.neq = 30;  // the arrays hold a 3-equation problem
  MessageCapture capture;
  EXPECT_EQ(r.call(2.0), -33);
  EXPECT_NE(capture.messages().find("RWORK LENGTH NEEDED"), std::string::npos);
}

TEST_F(DdaskrContinuation, FirstCallAgainStartsAfresh) {
  const int32_t steps = r.steps();
  ASSERT_GT(steps, 0);
  // INFO(1) = 0 declares a new problem. T, Y and YP must be put back as well, since the first call
  // left them at T = 1.
  r.info[0] = 0;
  r.t = 0.0;
  r.y = {1, 2, 3};
  r.yp = {-1, -2, -3};
  EXPECT_EQ(r.call(1.0), 3);
  EXPECT_EQ(r.steps(), steps);  // counters were zeroed and the same path was taken
}

TEST(DdaskrContinuationRobustness, DamagedArraysNeverLeadOutsideThem) {
  // A continuation call on arrays whose option entries and fixed IWORK positions were
  // overwritten with small random values (and the fixed RWORK part with odd reals): whatever the result, the solver stays inside its
  // arrays (checked under AddressSanitizer) and returns a defined code.
  std::mt19937 rng(8);
  // The narrow range mixes legal values with ones just outside, so that some trials get past the
  // early checks and reach deeper code. The generator has a fixed seed, so a failing trial number
  // can be run again.
  std::uniform_int_distribution<int32_t> small(-3, 8);
  std::uniform_int_distribution<int32_t> flag(-1, 2);
  int32_t refused = 0;
  for (int trial = 0; trial < 300; ++trial) {
    DaeRun r(3, decay);
    r.y = {1, 2, 3};
    r.yp = {-1, -2, -3};
    ASSERT_EQ(r.call(1.0), 3);
    // Starts at 2 to leave INFO(1) alone, so the call below remains a continuation.
    for (int i = 2; i <= 18; ++i) {
      if (rng() % 3 == 0) r.info[i - 1] = flag(rng);
    }
    for (int pos = 1; pos <= 40; ++pos) {
      if (rng() % 4 == 0) r.iw(pos) = small(rng);
    }
    const double reals[] = {0.0, -1.0, 0.5, 1e300, std::nan("")};
    for (int pos = 1; pos <= 52; ++pos) {
      if (rng() % 8 == 0) r.rw(pos) = reals[rng() % 5];
    }
    MessageCapture quiet;
    const int32_t idid = r.call(1.5);
    EXPECT_TRUE(idid == -33 || (idid >= 1 && idid <= 3) || (idid <= -1 && idid >= -14))
        << "trial " << trial << ": IDID = " << idid;
    // The comparison adds 1 for a refusal and 0 otherwise; the total shows at the end that some of
    // the damage was detected.
    refused += idid == -33;
  }
  EXPECT_GT(refused, 0);
}

TEST(DdaskrDeathTest, CallingAgainAfterAnErrorEndsTheProcessWithStatusOne) {
  // Whether or not messages are on.
  for (int32_t flag : {1, 0}) {
    SCOPED_TRACE(flag);
    DaeRun r(3, decay);
    r.neq = 0;
    {
      // The capture lives only in this block, so it is gone before the child process below makes
      // its call.
      MessageCapture quiet;
      r.call(1.0);
    }
    ASSERT_EQ(r.idid, -33);
    ASSERT_EQ(r.info[0], -1);
    // The cause of the error is repaired but INFO(1) stays at -1, so the exit is due to the
    // unacknowledged error and not to a bad NEQ.
    r.neq = 3;
    // The statement runs in a child process. Its exit and its message flag leave this process
    // untouched, and the loop can go on with the other flag.
    EXPECT_EXIT(
        {
          daskr::auxiliary::xsetf(flag);
          r.call(1.0);
        },
        testing::ExitedWithCode(1), "");
  }
  // The three messages reach the hook before the process ends.
  DaeRun r(3, decay);
  // The state after a failed step is set by hand; -7 is the value that must come back in the
  // message as I1.
  r.info[0] = -1;
  r.idid = -7;
  EXPECT_EXIT(
      {
        daskr::auxiliary::set_print_hook([](std::string_view s) {
          // The death test matches its pattern against standard error, so the hook copies each
          // piece there. The length is passed because a string_view need not end in a null
          // character.
          std::fwrite(s.data(), 1, s.size(), stderr);
        });
        r.call(1.0);
      },
      testing::ExitedWithCode(1),
      "THE LAST STEP TERMINATED WITH A NEGATIVE\n.*VALUE \\(=I1\\) OF IDID AND NO APPROPRIATE\n"
      ".*I1 = -7\nDASKR--  ACTION WAS TAKEN. RUN TERMINATED\n");
}

}  // namespace
