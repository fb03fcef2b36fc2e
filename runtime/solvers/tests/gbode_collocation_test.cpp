// The collocation family of the catalogue (Gauss, Radau IA and IIA, Lobatto IIIA, IIIB, IIIC),
// implicit Euler and the trapezoidal rule: record structure, estimator choice, published
// values, simplifying assumptions, stability functions and the transformations of the implicit
// blocks. Checks run in long double or __float128 from the stored doubles; the eigenvalues come
// from reference LAPACK's dgeev.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gbode_stepper.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"
#include "ref_lapack/ref_lapack.hpp"

namespace {

namespace tb = quarbel_solvers::gbode::tableau;
namespace td = quarbel_solvers::gbode::tableau_data;
using tb::ErrMethod;
using tb::ErrSlot;
using tb::MethodKind;
using tb::Tableau;
using td::GbMethod;
using quad = __float128;

// This is 2^-53, the largest relative error made when a value is rounded to double. The tolerances
// below are small multiples of it times the size of the summed terms, so they measure the rounding
// of the stored doubles and not that of the wider arithmetic.
constexpr long double eps = 0x1p-53L;

enum class Family {
  euler,
  trapezoid,
  gauss,
  radau_ia,
  radau_iia,
  lobatto_iiia,
  lobatto_iiib,
  lobatto_iiic
};
// Which stages form the implicit block that the transformation covers: whole takes all s stages,
// trailing drops stage 0, whose row of A is zero, and leading drops the last stage, whose column
// of A is zero. The size m is therefore s or s - 1, and none marks the two methods without a
// transformation.
enum class Block { none, whole, trailing, leading };

// What the default estimator becomes: t two-step, d contractive defect, f contractive filter,
// e embedded.
struct Structure {
  const char* name;
  GbMethod method;
  Family family;
  std::size_t stages;
  int order;
  int order_embedded;
  // The letters must stand in the order D, E, S, because the string is compared whole with the
  // result of flags_of.
  const char* flags;  // D has_dense_output, E explicit_first_stage, S stiffly_accurate
  bool defect;        // X slot
  bool two_step;      // W slot
  tb::DenseFn dense;
  Block block;
  // Here v_j = 1 / prod (c_j - c_m) over m != j, the weights of a divided difference. They sum c^k
  // to 0 for k < s - 1 and to 1 for k = s - 1, so subtracting kappa v leaves the lower moments of
  // b alone and shifts the moment s - 1 by kappa. For the trapezoid v = (-1, 1) and kappa = -1/2,
  // which turns (1/2, 1/2) into (0, 1).
  long kappa_num, kappa_den;  // bt = b - kappa v
  // One letter per slot: the first is the estimator that must be chosen, a second one is the
  // fallback. "td" means two-step with the defect behind it, while "e" means embedded and no
  // fallback.
  const char* internal;       // default estimator and fallback with internal Newton solving
  const char* external;       // without it
};

// GoogleTest finds this by argument-dependent lookup and prints the method name for a parameter.
// Without it the raw bytes of the struct would appear in the output.
void PrintTo(const Structure& s, std::ostream* os) {
  *os << s.name;
}

using F = Family;
using B = Block;
using M = GbMethod;

// The initialisers are positional, so a new field in Structure has to be added at the same place
// in each row. The embedded order is s - 1 wherever subtracting kappa v spoils the moment s - 1.
// Implicit Euler is the exception: its b = (0, 1) has first moment 1, and kappa = 1/2 brings that
// to the exact 1/2, so the embedded order 2 exceeds the order 1.
const Structure STRUCTURES[] = {
    {"impl_euler", M::impl_euler, F::euler, 2, 1, 2, "ES", false, false, nullptr, B::none, 1, 2,
     "e", "e"},
    {"trapezoid", M::trapezoid, F::trapezoid, 2, 2, 1, "DES", false, false,
     td::dense_output_trapezoid, B::none, -1, 2, "e", "e"},
    {"radauIA2", M::radauIA2, F::radau_ia, 2, 3, 1, "D", false, false, td::dense_output_radau_ia_2,
     B::whole, 1, 2, "e", "e"},
    {"radauIA3", M::radauIA3, F::radau_ia, 3, 5, 2, "D", false, false, td::dense_output_radau_ia_3,
     B::whole, 1, 3, "f", "e"},
    {"radauIA4", M::radauIA4, F::radau_ia, 4, 7, 3, "D", false, false, td::dense_output_radau_ia_4,
     B::whole, 1, 4, "e", "e"},
    {"radauIIA2", M::radauIIA2, F::radau_iia, 2, 3, 1, "DS", false, true,
     td::dense_output_radau_iia_2, B::whole, 1, 2, "te", "te"},
    {"radauIIA3", M::radauIIA3, F::radau_iia, 3, 5, 2, "DS", true, true,
     td::dense_output_radau_iia_3, B::whole, 1, 3, "td", "te"},
    {"radauIIA4", M::radauIIA4, F::radau_iia, 4, 7, 3, "DS", false, true,
     td::dense_output_radau_iia_4, B::whole, 1, 4, "te", "te"},
    {"radauIIA5", M::radauIIA5, F::radau_iia, 5, 9, 4, "DS", true, true,
     td::dense_output_radau_iia_5, B::whole, 13, 315, "td", "te"},
    {"radauIIA6", M::radauIIA6, F::radau_iia, 6, 11, 5, "DS", false, true,
     td::dense_output_radau_iia_6, B::whole, 37, 2772, "te", "te"},
    {"radauIIA7", M::radauIIA7, F::radau_iia, 7, 13, 6, "DS", true, true,
     td::dense_output_radau_iia_7, B::whole, 25, 6006, "td", "te"},
    {"lobattoIIIA3", M::lobattoIIIA3, F::lobatto_iiia, 3, 4, 2, "DES", false, false,
     td::dense_output_lobatto_iiia_3, B::trailing, 1, 3, "e", "e"},
    {"lobattoIIIA4", M::lobattoIIIA4, F::lobatto_iiia, 4, 6, 3, "DES", false, false,
     td::dense_output_lobatto_iiia_4, B::trailing, 1, 4, "f", "e"},
    {"lobattoIIIB3", M::lobattoIIIB3, F::lobatto_iiib, 3, 4, 2, "D", false, false,
     td::dense_output_lobatto_iiib_3, B::leading, 1, 3, "e", "e"},
    {"lobattoIIIB4", M::lobattoIIIB4, F::lobatto_iiib, 4, 6, 3, "D", false, false,
     td::dense_output_lobatto_iiib_4, B::leading, 1, 4, "f", "e"},
    {"lobattoIIIC3", M::lobattoIIIC3, F::lobatto_iiic, 3, 4, 2, "DS", false, false,
     td::dense_output_lobatto_iiic_3, B::whole, 1, 3, "f", "e"},
    {"lobattoIIIC4", M::lobattoIIIC4, F::lobatto_iiic, 4, 6, 3, "DS", false, false,
     td::dense_output_lobatto_iiic_4, B::whole, 1, 4, "e", "e"},
    {"gauss2", M::gauss2, F::gauss, 2, 4, 1, "D", false, false, td::dense_output_gauss2, B::whole,
     -1, 2, "e", "e"},
    {"gauss3", M::gauss3, F::gauss, 3, 6, 2, "D", true, false, td::dense_output_gauss3, B::whole, 1,
     3, "d", "e"},
    {"gauss4", M::gauss4, F::gauss, 4, 8, 3, "D", false, false, td::dense_output_gauss4, B::whole,
     1, 4, "e", "e"},
    {"gauss5", M::gauss5, F::gauss, 5, 10, 4, "D", true, false, td::dense_output_gauss5, B::whole,
     1, 5, "d", "e"},
    {"gauss6", M::gauss6, F::gauss, 6, 12, 5, "D", false, false, td::dense_output_gauss6, B::whole,
     1, 6, "e", "e"},
};

std::string flags_of(const Tableau& t) {
  std::string f;
  if (t.has_dense_output) f += 'D';
  if (t.explicit_first_stage) f += 'E';
  if (t.stiffly_accurate) f += 'S';
  return f;
}

// The argument false asks for the record without Richardson extrapolation. That matters most for
// implicit Euler, whose Richardson record has one stage instead of two.
Tableau build(const Structure& e) {
  return td::builder_of(e.method)(false);
}

// The implicit block of A (m x m) that the transformation describes, as long doubles.
std::vector<long double> implicit_block(const Tableau& t, Block block, std::size_t& m) {
  const std::size_t s = t.stages;
  // One offset serves rows and columns alike. For lobattoIIIA3, s = 3 and first = 1 give m = 2 and
  // pick the entries 4, 5, 7 and 8 of A, that is 1/3, -1/24, 2/3 and 1/6. A leading block keeps
  // offset 0 and is shortened by m alone. Calling this with none would still return a block of
  // size s - 1, so callers pass methods that have a transformation.
  const std::size_t first = block == Block::trailing ? 1 : 0;
  m = block == Block::whole ? s : s - 1;
  std::vector<long double> out(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) out[i * m + j] = t.a[(i + first) * s + j + first];
  }
  return out;
}

// Sum_j d_j c_j^k is 1 for k = 0 and 0 for 1 <= k < s.
void defect_weights_of(const Structure& e) {
  SCOPED_TRACE(e.name);
  const Tableau t = build(e);
  const auto& d = *t.defect_weights;
  // The weights alternate in sign and cancel in the sums, so the error is judged against the sum
  // of their magnitudes. With nodes in [0, 1] the powers of c do not enlarge the terms.
  long double scale = 0.0L;
  for (double x : d) scale += std::fabs(x);
  for (std::size_t k = 0; k < e.stages; ++k) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < e.stages; ++j)
      sum += d[j] * std::pow(static_cast<long double>(t.c[j]), k);
    EXPECT_NEAR(static_cast<double>(sum), k == 0 ? 1.0 : 0.0, static_cast<double>(32 * eps * scale))
        << "power " << k;
  }
}

// The records with a fully implicit block: every one but implicit Euler and the trapezoid.
std::vector<Structure> transformed() {
  std::vector<Structure> out;
  for (const Structure& s : STRUCTURES) {
    if (s.block != Block::none) out.push_back(s);
  }
  return out;
}

class CollocationStructure : public ::testing::TestWithParam<Structure> {};

// Looks at the record after init but before finalize_error. That is why err and ctrl_order still
// hold their defaults and the filter slot is empty even for methods that later use it.
TEST_P(CollocationStructure, InitGivesTheTabulatedRecord) {
  const Structure& e = GetParam();
  constexpr std::size_t n = 3;
  const tb::Selection sel = tb::init(e.method, ErrMethod::default_, n);
  const Tableau& t = sel.tableau;
  const bool diagonal = e.family == Family::euler || e.family == Family::trapezoid;
  EXPECT_EQ(t.kind, diagonal ? MethodKind::DiagonallyImplicit : MethodKind::FullyImplicit);
  // A diagonally implicit method solves for one stage at a time, so its nonlinear system has n
  // unknowns. A fully implicit one couples the stages: radauIIA3 with n = 3 needs 3 * 3 = 9.
  EXPECT_EQ(sel.nls_size, diagonal ? n : n * e.stages);
  EXPECT_EQ(t.stages, e.stages);
  EXPECT_EQ(t.a.size(), e.stages * e.stages);
  EXPECT_EQ(t.b.size(), e.stages);
  EXPECT_EQ(t.c.size(), e.stages);
  EXPECT_EQ(t.order, e.order);
  EXPECT_EQ(t.order_embedded, e.order_embedded);
  EXPECT_EQ(t.err_scale, 1.0);
  EXPECT_EQ(flags_of(t), e.flags);
  EXPECT_FALSE(t.richardson);
  ASSERT_TRUE(t.bt.has_value());
  EXPECT_EQ(t.bt->size(), e.stages);
  // The slot carries the smaller of the two orders, since the difference of two solutions is no
  // more accurate than the weaker one. For gauss2 that is min(4, 1) = 1, for implicit Euler min(1,
  // 2) = 1.
  EXPECT_EQ(t.err_embedded, (ErrSlot{std::min(e.order, e.order_embedded), ErrMethod::embedded}));
  const auto s = static_cast<std::int32_t>(e.stages);
  if (e.defect) {
    EXPECT_EQ(t.err_defect, (ErrSlot{s, ErrMethod::contractive_defect}));
    ASSERT_TRUE(t.defect_weights.has_value());
    EXPECT_EQ(t.defect_weights->size(), e.stages);
  } else {
    EXPECT_FALSE(t.err_defect.has_value());
    EXPECT_FALSE(t.defect_weights.has_value());
  }
  if (e.two_step) {
    EXPECT_EQ(t.err_two_step, (ErrSlot{s, ErrMethod::two_step}));
    EXPECT_NE(t.two_step_weights, nullptr);
  } else {
    EXPECT_FALSE(t.err_two_step.has_value());
    EXPECT_EQ(t.two_step_weights, nullptr);
  }
  EXPECT_EQ(t.dense_output, e.dense);
  EXPECT_FALSE(t.svp.has_value());
  EXPECT_FALSE(t.err_filter.has_value());
  EXPECT_EQ(t.t_transform.has_value(), e.block != Block::none);
  EXPECT_EQ(t.err, (ErrSlot{0, ErrMethod::default_}));
  EXPECT_EQ(t.ctrl_order, 0);
}

TEST_P(CollocationStructure, RichardsonArgumentIsKept) {
  const Structure& e = GetParam();
  const Tableau t = td::builder_of(e.method)(true);
  EXPECT_TRUE(t.richardson);
  // Implicit Euler is left out because its builder returns a different, one-stage record for
  // Richardson; a separate test below covers that record.
  if (e.family != Family::euler) {
    EXPECT_EQ(t.stages, e.stages);
    EXPECT_EQ(t.b, build(e).b);
  }
  const tb::Selection sel = tb::init(e.method, ErrMethod::richardson, 2);
  // Extrapolation gains one order over the method itself, so init must replace the tabulated
  // embedded order: radauIIA3 changes from 2 to 6.
  EXPECT_EQ(sel.tableau.order_embedded, sel.tableau.order + 1);
  EXPECT_EQ(sel.tableau.err_scale, 1.0);
}

TEST_P(CollocationStructure, EmbeddedWeightsAreBMinusKappaV) {
  const Structure& e = GetParam();
  const Tableau t = build(e);
  // The numerator is widened before the division; with two integers 1 / 3 would be 0 and the test
  // would compare bt with b itself.
  const long double kappa = static_cast<long double>(e.kappa_num) / e.kappa_den;
  for (std::size_t j = 0; j < e.stages; ++j) {
    long double prod = 1.0L;
    for (std::size_t m = 0; m < e.stages; ++m) {
      if (m != j) prod *= static_cast<long double>(t.c[j]) - t.c[m];
    }
    const long double want = t.b[j] - kappa / prod;
    // Both terms of the difference count in the tolerance, because b_j and kappa v_j may nearly
    // cancel and leave a small weight that carries the rounding error of the large ones.
    EXPECT_NEAR(static_cast<double>((*t.bt)[j] - want), 0.0,
                static_cast<double>(16 * eps * (std::fabs(want) + std::fabs(kappa / prod))))
        << j;
  }
}

// The parameterised suite is registered under the prefix Collocation, so this plain TEST can use
// the same suite name without a clash. It loops over the table itself and skips methods without
// defect weights.
TEST(CollocationStructure, DefectWeightsAreTheLagrangeValuesAtTheStepStart) {
  for (const Structure& e : STRUCTURES) {
    if (e.defect) defect_weights_of(e);
  }
}

// Maps a letter of the expected strings to the slot of the record, with the embedded slot for any
// letter other than t, d and f. The optional is dereferenced without a check, so the chosen slot
// has to be filled.
ErrSlot slot_of(const Tableau& t, char code) {
  switch (code) {
    case 't':
      return *t.err_two_step;
    case 'd':
      return *t.err_defect;
    case 'f':
      return *t.err_filter;
    default:
      return *t.err_embedded;
  }
}

TEST_P(CollocationStructure, DefaultEstimatorWithAndWithoutInternalNewton) {
  const Structure& e = GetParam();
  for (const bool internal : {true, false}) {
    // A fresh record is built for each setting because finalize_error writes its choice into the
    // one it is given; a reused record would carry the filter slot and err of the first pass into
    // the second.
    Tableau t = tb::init(e.method, ErrMethod::default_, 2).tableau;
    const auto r = tb::finalize_error(t, internal);
    ASSERT_TRUE(r.has_value()) << internal;
    // The filter needs a real eigenvalue of the inverse implicit block, which exists when the
    // block size is odd. So radauIA3 (m = 3) and lobattoIIIA4 (m = 4 - 1 = 3) get the slot, while
    // radauIA4 (m = 4) does not. Having the slot does not mean it wins: gauss3 has one as well,
    // yet takes the defect.
    const bool has_gamma = t.t_transform && t.t_transform->n_gamma != 0;
    EXPECT_EQ(t.err_filter.has_value(), internal && has_gamma) << internal;
    if (t.err_filter) {
      EXPECT_EQ(*t.err_filter, (ErrSlot{t.err_embedded->order, ErrMethod::contractive_filter}));
    }
    const std::string want = internal ? e.internal : e.external;
    ASSERT_TRUE(t.err_embedded.has_value());
    EXPECT_EQ(t.err, slot_of(t, want[0])) << internal;
    EXPECT_EQ(t.ctrl_order, t.err.order);
    // The result has two layers: the outer has_value reports success, the inner one says whether
    // there is a fallback. A missing fallback is thus a successful result that holds an empty
    // optional.
    if (want.size() > 1) {
      ASSERT_TRUE(r->has_value()) << internal;
      EXPECT_EQ(**r, slot_of(t, want[1])) << internal;
    } else {
      EXPECT_FALSE(r->has_value()) << internal;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Simplifying assumptions B(p), C(q), D(r) in __float128, to the rounding of the stored doubles.

struct Assumptions {
  int b, c, d;
};

// The first number equals the order of the method in the table: radauIIA3 gives {5, 3, 2} and has
// order 5. The default branch serves implicit Euler and the trapezoid, which transformed() keeps
// out of this suite.
Assumptions assumptions_of(Family f, int s) {
  switch (f) {
    case Family::gauss:
      return {2 * s, s, s};
    case Family::radau_ia:
      return {2 * s - 1, s - 1, s};
    case Family::radau_iia:
      return {2 * s - 1, s, s - 1};
    case Family::lobatto_iiia:
      return {2 * s - 2, s, s - 2};
    case Family::lobatto_iiib:
      return {2 * s - 2, s - 2, s};
    case Family::lobatto_iiic:
      return {2 * s - 2, s - 1, s - 1};
    default:
      return {0, 0, 0};
  }
}

// An exponent of 0 gives 1 even when x is 0. The sums for k = 1 rely on this, because Radau IA and
// the Lobatto methods have a node at 0.
quad qpow(quad x, int k) {
  quad p = 1;
  for (int i = 0; i < k; ++i) p *= x;
  return p;
}

quad qabs(quad x) {
  return x < 0 ? -x : x;
}

class SimplifyingAssumptions : public ::testing::TestWithParam<Structure> {};

TEST_P(SimplifyingAssumptions, HoldToTheRoundingOfTheStoredDoubles) {
  const Structure& e = GetParam();
  const Assumptions want = assumptions_of(e.family, static_cast<int>(e.stages));
  const Tableau t = build(e);
  const std::size_t s = e.stages;
  const auto c = [&](std::size_t i) { return static_cast<quad>(t.c[i]); };
  const auto b = [&](std::size_t i) { return static_cast<quad>(t.b[i]); };
  const auto a = [&](std::size_t i, std::size_t j) { return static_cast<quad>(t.a[i * s + j]); };
  const auto check = [](quad got, quad expected, quad scale, const std::string& what) {
    // The right-hand side is computed from rounded doubles too, so its size is added to that of
    // the summed terms. This also keeps the bound meaningful when the terms on the left are small.
    const quad bound = 16 * static_cast<quad>(eps) * (scale + qabs(expected));
    EXPECT_LE(static_cast<double>(qabs(got - expected)), static_cast<double>(bound)) << what;
  };
  for (int k = 1; k <= want.b; ++k) {
    quad sum = 0, scale = 0;
    for (std::size_t i = 0; i < s; ++i) {
      sum += b(i) * qpow(c(i), k - 1);
      // The factor k allows for the power: a relative error in c_i grows about k - 1 times in
      // c_i^(k-1), and the weight adds one more. The D sums below use 2k, since they also contain
      // an entry of A.
      scale += qabs(b(i) * qpow(c(i), k - 1)) * k;
    }
    check(sum, static_cast<quad>(1) / k, scale, "B(" + std::to_string(k) + ")");
  }
  for (int k = 1; k <= want.c; ++k) {
    for (std::size_t i = 0; i < s; ++i) {
      quad sum = 0, scale = 0;
      for (std::size_t j = 0; j < s; ++j) {
        sum += a(i, j) * qpow(c(j), k - 1);
        scale += qabs(a(i, j) * qpow(c(j), k - 1)) * k;
      }
      check(sum, qpow(c(i), k) / k, scale, "C(" + std::to_string(k) + ") row " + std::to_string(i));
    }
  }
  for (int k = 1; k <= want.d; ++k) {
    for (std::size_t j = 0; j < s; ++j) {
      quad sum = 0, scale = 0;
      for (std::size_t i = 0; i < s; ++i) {
        sum += b(i) * qpow(c(i), k - 1) * a(i, j);
        scale += qabs(b(i) * qpow(c(i), k - 1) * a(i, j)) * 2 * k;
      }
      check(sum, b(j) * (1 - qpow(c(j), k)) / k, scale,
            "D(" + std::to_string(k) + ") column " + std::to_string(j));
    }
  }
  // The stage order is exactly the stated one: C fails at the next power.
  if (want.c < static_cast<int>(s)) {
    quad worst = 0;
    for (std::size_t i = 0; i < s; ++i) {
      quad sum = 0;
      for (std::size_t j = 0; j < s; ++j) sum += a(i, j) * qpow(c(j), want.c);
      worst = std::max(worst, qabs(sum - qpow(c(i), want.c + 1) / (want.c + 1)));
    }
    EXPECT_GT(static_cast<double>(worst), 1e-6);
  }
}

// The generator supplies the suffix of each test name, so a single method can be selected with a
// filter. GoogleTest requires these names to be unique and free of punctuation, which the table's
// names must respect.
INSTANTIATE_TEST_SUITE_P(Collocation, SimplifyingAssumptions, ::testing::ValuesIn(transformed()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Stability function R(z) = 1 + z b^T (I - zA)^-1 1 in __float128 against the Pade approximant.

struct Cq {
  quad re = 0, im = 0;
};
Cq operator+(Cq x, Cq y) {
  return {x.re + y.re, x.im + y.im};
}
Cq operator-(Cq x, Cq y) {
  return {x.re - y.re, x.im - y.im};
}
Cq operator*(Cq x, Cq y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}
Cq operator/(Cq x, Cq y) {
  const quad d = y.re * y.re + y.im * y.im;
  return {(x.re * y.re + x.im * y.im) / d, (x.im * y.re - x.re * y.im) / d};
}
quad norm2(Cq x) {
  return x.re * x.re + x.im * x.im;
}

// Solves (I - zA) x = 1 instead of forming the inverse, then adds up the stages with b. The vector
// x holds the right-hand side on entry to the solver and the solution afterwards. At z = 0 the
// matrix is the identity and the result is 1.
Cq stability(const Tableau& t, Cq z) {
  const std::size_t s = t.stages;
  std::vector<Cq> m(s * s), x(s, Cq{1, 0});
  for (std::size_t i = 0; i < s; ++i) {
    for (std::size_t j = 0; j < s; ++j) {
      m[i * s + j] = Cq{i == j ? static_cast<quad>(1) : 0, 0} - z * Cq{t.a[i * s + j], 0};
    }
  }
  gbode_test::solve_dense(m, x, s, norm2);
  Cq sum;
  for (std::size_t i = 0; i < s; ++i) sum = sum + Cq{t.b[i], 0} * x[i];
  return Cq{1, 0} + z * sum;
}

// The largest argument is 13, from radauIIA7 with degrees 6 and 7. 13! = 6227020800 does not fit
// in 32 bits but is exact in quad.
quad factorial(int n) {
  quad f = 1;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

// The (k, j) Pade approximant of exp(z) at z; SCALE receives the size of its numerator terms
// over the denominator, against which the comparison is relative.
Cq pade(int k, int j, Cq z, quad& scale) {
  Cq num, den, zp{1, 0};
  quad abs_num = 0;
  for (int i = 0; i <= std::max(k, j); ++i) {
    if (i <= k) {
      const quad coef = factorial(k + j - i) * factorial(k) /
                        (factorial(k + j) * factorial(i) * factorial(k - i));
      num = num + Cq{coef, 0} * zp;
      // A square root in double is enough here, because the result enters the error scale and not
      // the approximant itself.
      abs_num += coef * std::sqrt(static_cast<double>(norm2(zp)));
    }
    if (i <= j) {
      const quad coef = factorial(k + j - i) * factorial(j) /
                        (factorial(k + j) * factorial(i) * factorial(j - i));
      den = den + Cq{(i % 2 == 0 ? coef : -coef), 0} * zp;
    }
    zp = zp * z;
  }
  scale = abs_num / static_cast<quad>(std::sqrt(static_cast<double>(norm2(den))));
  return num / den;
}

// Returns the degree of the numerator first. The difference of the degrees settles the behaviour
// at infinity: equal degrees give |R| = 1 in the limit, a larger denominator gives 0. The
// L-stability check at the end of the next test depends on the same distinction.
std::pair<int, int> pade_degrees(Family f, int s) {
  switch (f) {
    case Family::euler:
      return {0, 1};
    case Family::trapezoid:
      return {1, 1};
    case Family::gauss:
      return {s, s};
    case Family::radau_ia:
    case Family::radau_iia:
      return {s - 1, s};
    case Family::lobatto_iiia:
    case Family::lobatto_iiib:
      return {s - 1, s - 1};
    case Family::lobatto_iiic:
      return {s - 2, s};
  }
  return {0, 0};
}

TEST_P(CollocationStructure, StabilityFunctionIsThePadeApproximant) {
  const Structure& e = GetParam();
  const Tableau t = build(e);
  const auto [k, j] = pade_degrees(e.family, static_cast<int>(e.stages));
  double worst = 0.0;
  for (double x : {0.0, -0.01, -0.5, -2.0, -10.0, -100.0, -1e4}) {
    for (double y : {0.0, 0.3, -1.0, 4.0, -25.0, 300.0}) {
      const Cq z{x, y};
      quad scale = 0;
      const Cq want = pade(k, j, z, scale);
      const Cq got = stability(t, z);
      // Dividing by the size of the numerator terms and not by |R| keeps the measure usable near
      // zeros of R, where those terms cancel. The floor of 1e-300 guards against a zero divisor.
      const double rel = std::sqrt(static_cast<double>(norm2(got - want))) /
                         std::max(static_cast<double>(scale), 1e-300);
      worst = std::max(worst, rel);
      EXPECT_LE(rel, 1e-12) << "z = " << x << " + " << y << "i";
    }
  }
  std::printf("%s: R is the (%d, %d) Pade approximant to %.2e\n", e.name, k, j, worst);
  // A-stable: |R(iy)| <= 1 up to rounding.
  for (double y = 0.0; y <= 1000.0; y = y * 1.7 + 0.05) {
    const Cq r = stability(t, Cq{0, y});
    EXPECT_LE(static_cast<double>(norm2(r)), 1.0 + 1e-14) << "y = " << y;
  }
  // L-stable families vanish at infinity.
  const bool l_stable = e.family == Family::radau_ia || e.family == Family::radau_iia ||
                        e.family == Family::lobatto_iiic || e.family == Family::euler;
  // A large negative z stands for infinity. For the Radau methods |R| falls like s / |z|, at most
  // 7e-12 here, so 1e-10 leaves room for the rounding of the coefficients. With equal degrees |R|
  // is close to 1 and passes 0.5 easily.
  const Cq far = stability(t, Cq{-1e12, 0});
  if (l_stable) {
    EXPECT_LT(std::sqrt(static_cast<double>(norm2(far))), 1e-10);
  } else {
    EXPECT_GT(std::sqrt(static_cast<double>(norm2(far))), 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Collocation, CollocationStructure, ::testing::ValuesIn(STRUCTURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CollocationStructure, ImplicitEulerRichardsonRecordIsTheOneStageStep) {
  const tb::Selection sel = tb::init(GbMethod::impl_euler, ErrMethod::richardson, 4);
  const Tableau& t = sel.tableau;
  EXPECT_EQ(t.stages, 1u);
  EXPECT_EQ(t.a, std::vector<double>{1.0});
  EXPECT_EQ(t.b, std::vector<double>{1.0});
  EXPECT_EQ(t.c, std::vector<double>{1.0});
  EXPECT_FALSE(t.bt.has_value());
  EXPECT_FALSE(t.err_embedded.has_value());
  EXPECT_EQ(flags_of(t), "");
  EXPECT_EQ(t.dense_output, nullptr);
  EXPECT_EQ(t.kind, MethodKind::DiagonallyImplicit);
  EXPECT_EQ(sel.nls_size, 4u);
  EXPECT_EQ(t.order, 1);
  EXPECT_EQ(t.order_embedded, 2);  // init: order + 1
  EXPECT_TRUE(t.richardson);
  // The record the builder returns, before init adjusts it.
  EXPECT_EQ(td::tab_impleuler(true).order_embedded, 0);
  // The two-stage record: the embedded slot takes the smaller order.
  const Tableau two = td::tab_impleuler(false);
  EXPECT_EQ(two.a, (std::vector<double>{0.0, 0.0, 0.0, 1.0}));
  EXPECT_EQ(two.b, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(two.c, (std::vector<double>{0.0, 1.0}));
  // These weights are those of the trapezoidal rule, and the trapezoid in turn embeds (0, 1), the
  // weights of implicit Euler. The values are exact in binary, so plain equality is right.
  EXPECT_EQ(*two.bt, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(two.err_embedded, (ErrSlot{1, ErrMethod::embedded}));
}

TEST(CollocationStructure, TrapezoidIsWrittenOut) {
  const Tableau t = td::tab_trapezoid(false);
  EXPECT_EQ(t.a, (std::vector<double>{0.0, 0.0, 0.5, 0.5}));
  EXPECT_EQ(t.b, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(t.c, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(*t.bt, (std::vector<double>{0.0, 1.0}));
}

// ---------------------------------------------------------------------------------------------
// Published values: the closed forms of the small tables, in __float128, rounded once.

quad qsqrt(quad x) {
  quad r = std::sqrt(static_cast<double>(x));
  for (int i = 0; i < 4; ++i) r = (r + x / r) / 2;
  return r;
}

struct Published {
  const char* name;
  GbMethod method;
  std::vector<quad> c, a, b;
};

void PrintTo(const Published& p, std::ostream* os) {
  *os << p.name;
}

std::vector<Published> published() {
  const quad r3 = qsqrt(3), r6 = qsqrt(6), r15 = qsqrt(15);
  // Multiplying or dividing from q keeps the fractions in quad. Written as 5 / 36 they would be
  // integer divisions with result 0, and as 5.0 / 36 they would be rounded to double too early.
  // The matrices are listed row by row, as in the records.
  const quad q = 1;
  return {
      {"gauss2",
       GbMethod::gauss2,
       {q / 2 - r3 / 6, q / 2 + r3 / 6},
       {q / 4, q / 4 - r3 / 6, q / 4 + r3 / 6, q / 4},
       {q / 2, q / 2}},
      {"gauss3",
       GbMethod::gauss3,
       {q / 2 - r15 / 10, q / 2, q / 2 + r15 / 10},
       {q * 5 / 36, q * 2 / 9 - r15 / 15, q * 5 / 36 - r15 / 30, q * 5 / 36 + r15 / 24, q * 2 / 9,
        q * 5 / 36 - r15 / 24, q * 5 / 36 + r15 / 30, q * 2 / 9 + r15 / 15, q * 5 / 36},
       {q * 5 / 18, q * 4 / 9, q * 5 / 18}},
      {"radauIA2",
       GbMethod::radauIA2,
       {0, q * 2 / 3},
       {q / 4, -q / 4, q / 4, q * 5 / 12},
       {q / 4, q * 3 / 4}},
      {"radauIIA2",
       GbMethod::radauIIA2,
       {q / 3, 1},
       {q * 5 / 12, -q / 12, q * 3 / 4, q / 4},
       {q * 3 / 4, q / 4}},
      {"radauIIA3",
       GbMethod::radauIIA3,
       {(4 - r6) / 10, (4 + r6) / 10, 1},
       {(88 - 7 * r6) / 360, (296 - 169 * r6) / 1800, (-2 + 3 * r6) / 225, (296 + 169 * r6) / 1800,
        (88 + 7 * r6) / 360, (-2 - 3 * r6) / 225, (16 - r6) / 36, (16 + r6) / 36, q / 9},
       {(16 - r6) / 36, (16 + r6) / 36, q / 9}},
      {"lobattoIIIA3",
       GbMethod::lobattoIIIA3,
       {0, q / 2, 1},
       {0, 0, 0, q * 5 / 24, q / 3, -q / 24, q / 6, q * 2 / 3, q / 6},
       {q / 6, q * 2 / 3, q / 6}},
      {"lobattoIIIB3",
       GbMethod::lobattoIIIB3,
       {0, q / 2, 1},
       {q / 6, -q / 6, 0, q / 6, q / 3, 0, q / 6, q * 5 / 6, 0},
       {q / 6, q * 2 / 3, q / 6}},
      {"lobattoIIIC3",
       GbMethod::lobattoIIIC3,
       {0, q / 2, 1},
       {q / 6, -q / 3, q / 6, q / 6, q * 5 / 12, -q / 12, q / 6, q * 2 / 3, q / 6},
       {q / 6, q * 2 / 3, q / 6}},
  };
}

class PublishedValues : public ::testing::TestWithParam<Published> {};

// Demands bitwise-level agreement instead of a tolerance: the closed form is evaluated with many
// spare digits and rounded to double once at the comparison, so a table entry off by one unit in
// the last place fails.
TEST_P(PublishedValues, StoredDoublesAreTheClosedFormsRounded) {
  const Published& p = GetParam();
  const Tableau t = td::builder_of(p.method)(false);
  const auto same = [](const std::vector<double>& got, const std::vector<quad>& want,
                       const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], static_cast<double>(want[i])) << what << "[" << i << "]";
    }
  };
  same(t.c, p.c, "c");
  same(t.a, p.a, "a");
  same(t.b, p.b, "b");
}

INSTANTIATE_TEST_SUITE_P(Collocation, PublishedValues, ::testing::ValuesIn(published()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Transformations of the implicit blocks.

// The eigenvalues as printed beside the method table, with as many decimals as printed.
struct PrintedEigen {
  const char* gamma;  // "" without a real eigenvalue
  std::vector<std::pair<const char*, const char*>> pairs;
};

// Methods share a case when their stability functions have the same denominator, as its roots are
// these eigenvalues. For gauss2, lobattoIIIA3 and lobattoIIIB3 it is 1 - z/2 + z^2/12, with roots
// 3 +- i sqrt(3). The Lobatto pairs match a Gauss method with one stage less because their block
// has size s - 1.
PrintedEigen printed_eigen(GbMethod m) {
  switch (m) {
    case M::radauIA2:
    case M::radauIIA2:
      return {"", {{"2", "1.4142135623731"}}};
    case M::radauIA3:
    case M::radauIIA3:
      return {"3.6378342527445", {{"2.68108287362775", "3.05043019924741"}}};
    case M::radauIA4:
    case M::radauIIA4:
      return {"",
              {{"3.21280689687153", "4.77308743327664"}, {"4.78719310312847", "1.56747641689521"}}};
    case M::radauIIA5:
      return {"6.28670475172928",
              {{"3.65569432546357", "6.54373689936008"}, {"5.70095329867179", "3.21026560030855"}}};
    case M::radauIIA6:
      return {"",
              {{"4.0388475344888", "8.34560041487222"},
               {"6.47051493670157", "4.90012114742139"},
               {"7.49063752880963", "1.62150238877839"}}};
    case M::radauIIA7:
      return {"8.93683278840522",
              {{"4.37869356150681", "10.169693283795"},
               {"7.14105521918764", "6.62304592263928"},
               {"8.51183482510295", "3.28101362432506"}}};
    case M::gauss2:
    case M::lobattoIIIA3:
    case M::lobattoIIIB3:
      return {"", {{"3", "1.73205080756888"}}};
    case M::gauss3:
    case M::lobattoIIIA4:
    case M::lobattoIIIB4:
      return {"4.64437070925217", {{"3.67781464537391", "3.50876191956744"}}};
    case M::gauss4:
      return {"",
              {{"4.20757879435926", "5.31483608371351"}, {"5.79242120564074", "1.73446825786901"}}};
    case M::gauss5:
      return {"7.29347719065929",
              {{"4.64934860636329", "7.14204584067595"}, {"6.70391279830707", "3.4853228323664"}}};
    case M::gauss6:
      return {"",
              {{"5.03186449562164", "8.98534590730788"},
               {"7.47141671265163", "5.25254462289425"},
               {"8.49671879172673", "1.73501934646273"}}};
    case M::lobattoIIIC3:
      return {"2.62581681895847", {{"1.68709159052077", "2.50873175492488"}}};
    case M::lobattoIIIC4:
      return {"",
              {{"2.22098003298981", "4.16039144550693"}, {"3.77901996701019", "1.38017652427284"}}};
    default:
      return {"", {}};
  }
}

// |stored - printed| within half a unit of the printed last decimal.
void expect_printed(double stored, const char* printed, const char* what) {
  const std::string text(printed);
  const auto dot = text.find('.');
  // "1.4142135623731" has 13 decimals and allows 0.5e-13, whereas "2" has none and allows 0.5. For
  // such short entries the comparison with dgeev is the sharp one.
  const int decimals = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
  EXPECT_LE(std::fabs(stored - std::stold(text)), 0.5L * std::pow(10.0L, -decimals))
      << what << " " << printed << " stored " << stored;
}

// C = A B for row-major m x m matrices, in long double.
std::vector<long double> product(const std::vector<long double>& a,
                                 const std::vector<long double>& b, std::size_t m) {
  std::vector<long double> c(m * m, 0.0L);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t j = 0; j < m; ++j) c[i * m + j] += a[i * m + k] * b[k * m + j];
    }
  }
  return c;
}

std::vector<long double> widen(const std::vector<double>& v) {
  // The iterators do not convert to long double, so the braces select the range constructor and
  // not an initialiser list.
  return {v.begin(), v.end()};
}

// The largest absolute column sum. This norm bounds the norm of a product by the product of the
// norms, which is what lets the tests below use it to scale their error bounds.
long double norm1(const std::vector<long double>& a, std::size_t m) {
  long double best = 0.0L;
  for (std::size_t j = 0; j < m; ++j) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < m; ++i) sum += std::fabs(a[i * m + j]);
    best = std::max(best, sum);
  }
  return best;
}

class Transformation : public ::testing::TestWithParam<Structure> {};

TEST_P(Transformation, InversesBlockRelationAndFields) {
  const Structure& e = GetParam();
  const Tableau tab = build(e);
  ASSERT_TRUE(tab.t_transform.has_value());
  const tb::TTransform& tt = *tab.t_transform;
  std::size_t m = 0;
  const std::vector<long double> ahat = implicit_block(tab, e.block, m);
  // A real matrix of odd size has at least one real eigenvalue; these blocks have exactly one
  // then, and none for even size. So lobattoIIIA4 with m = 3 has one real block and one pair,
  // gauss4 with m = 4 has two pairs.
  EXPECT_EQ(tt.n_real, m % 2);
  EXPECT_EQ(tt.n_complex, m / 2);
  EXPECT_EQ(tt.n_gamma, m % 2);
  EXPECT_EQ(tt.n_pairs, m / 2);
  EXPECT_EQ(tt.gamma.size(), m % 2);
  EXPECT_EQ(tt.alpha.size(), m / 2);
  EXPECT_EQ(tt.beta.size(), m / 2);
  EXPECT_EQ(tt.explicit_first_stage, e.block == Block::trailing ? 1 : 0);
  EXPECT_EQ(tt.zero_last_column, e.block == Block::leading ? 1 : 0);
  EXPECT_EQ(tt.real_block_map, std::vector<std::size_t>(m % 2, 0));
  std::vector<std::size_t> complex_map(m / 2);
  for (std::size_t k = 0; k < m / 2; ++k) complex_map[k] = k;
  EXPECT_EQ(tt.complex_block_map, complex_map);
  // The strictly lower part is stored packed, (m - 1) m / 2 entries, for example 3 when m = 3. All
  // zeros mean that the transformed blocks are not coupled.
  EXPECT_EQ(tt.lower, std::vector<double>((m - 1) * m / 2, 0.0));
  EXPECT_EQ(tt.lower_rows, std::vector<std::uint8_t>(m, 0));
  EXPECT_EQ(tt.first_col_t.has_value(), e.block == Block::trailing);
  EXPECT_EQ(tt.first_col.has_value(), e.block == Block::trailing);
  if (e.block == Block::leading) {
    // The leading block may drop the last stage only because no stage equation depends on it,
    // which is exactly a zero last column of A.
    for (std::size_t i = 0; i < e.stages; ++i) EXPECT_EQ(tab.a[i * e.stages + e.stages - 1], 0.0);
  }

  const auto a_inv = widen(tt.a_inv), t = widen(tt.t), t_inv = widen(tt.t_inv);
  ASSERT_EQ(a_inv.size(), m * m);
  const auto expect_identity = [&](const std::vector<long double>& x,
                                   const std::vector<long double>& y, long double scale,
                                   const char* what) {
    const auto p = product(x, y, m);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        EXPECT_NEAR(static_cast<double>(p[i * m + j]), i == j ? 1.0 : 0.0,
                    static_cast<double>(64 * eps * scale))
            << what << " (" << i << ", " << j << ")";
      }
    }
  };
  expect_identity(a_inv, ahat, norm1(a_inv, m) * norm1(ahat, m), "a_inv * A");
  const long double cond_t = norm1(t, m) * norm1(t_inv, m);
  expect_identity(t, t_inv, cond_t, "T * T^-1");

  // T^-1 Â^-1 T against the block diagonal, to rounding scaled by cond(T).
  const auto blk = product(product(t_inv, a_inv, m), t, m);
  std::vector<long double> want(m * m, 0.0L);
  std::size_t k = 0;
  // The real eigenvalue comes first, so the pairs start at index 1 for odd m and at 0 otherwise.
  // Each pair fills [[alpha, -beta], [beta, alpha]]; swapping the sign of beta would describe the
  // conjugate pair and would not match the stored T.
  if (m % 2 == 1) {
    want[0] = tt.gamma[0];
    k = 1;
  }
  for (std::size_t p = 0; p < m / 2; ++p, k += 2) {
    want[k * m + k] = want[(k + 1) * m + k + 1] = tt.alpha[p];
    want[k * m + k + 1] = -tt.beta[p];
    want[(k + 1) * m + k] = tt.beta[p];
  }
  const long double bound = 64 * eps * cond_t * norm1(a_inv, m);
  long double worst = 0.0L;
  for (std::size_t i = 0; i < m * m; ++i) worst = std::max(worst, std::fabs(blk[i] - want[i]));
  EXPECT_LE(worst, bound) << "cond(T) " << static_cast<double>(cond_t);
  std::printf("%s: block relation to %.2Le (cond(T) %.1Lf)\n", e.name, worst, cond_t);
  // Rising alpha and positive beta fix the order and sign of the pairs. The eigenvalue test below
  // sorts its computed pairs and compares them by index, so it depends on this.
  for (std::size_t p = 1; p < m / 2; ++p) EXPECT_LT(tt.alpha[p - 1], tt.alpha[p]);
  for (double b : tt.beta) EXPECT_GT(b, 0.0);

  if (e.block == Block::trailing) {
    std::vector<long double> col(m), ac(m, 0.0L);
    // This is the column of A with which the explicit first stage enters the remaining ones. For
    // lobattoIIIA3 it is (5/24, 1/6), and the inverse block [[2, 1/2], [-8, 4]] turns it into ac =
    // (1/2, -1).
    for (std::size_t i = 0; i < m; ++i) col[i] = tab.a[(i + 1) * e.stages];
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) ac[i] += a_inv[i * m + j] * col[j];
    }
    for (std::size_t i = 0; i < m; ++i) {
      long double tac = 0.0L;
      for (std::size_t j = 0; j < m; ++j) tac += t_inv[i * m + j] * ac[j];
      // Note the opposite signs: first_col stores -ac, so (-1/2, 1) in the example, while
      // first_col_t stores T^-1 ac without the minus.
      EXPECT_NEAR((*tt.first_col)[i], static_cast<double>(-ac[i]), 1e-14) << i;
      EXPECT_NEAR((*tt.first_col_t)[i], static_cast<double>(tac),
                  static_cast<double>(64 * eps * cond_t * norm1(a_inv, m)))
          << i;
    }
  }
}

TEST_P(Transformation, EigenvaluesAgreeWithReferenceLapackAndThePrintedTable) {
  const Structure& e = GetParam();
  const Tableau tab = build(e);
  const tb::TTransform& tt = *tab.t_transform;
  const auto m = static_cast<ref_lapack::fint>(tt.n_real + 2 * tt.n_complex);
  // dgeev works on column-major storage: pass the transpose of the row-major matrix.
  std::vector<double> a(tt.a_inv.size());
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) a[j * m + i] = tt.a_inv[i * m + j];
  }
  // The workspace of 64 m exceeds the 3 m that dgeev needs when no eigenvectors are requested. The
  // matrix passed in is a copy, as dgeev overwrites it.
  std::vector<double> wr(m), wi(m), work(64 * m);
  const ref_lapack::fint lwork = 64 * m, one = 1;
  ref_lapack::fint info = 0;
  double dummy = 0.0;
  // With "N" for both sides the eigenvector arrays are not referenced, so one dummy with leading
  // dimension 1 serves for both. The last two arguments are the hidden lengths of the two Fortran
  // character arguments.
  ref_lapack::reference().dgeev("N", "N", &m, a.data(), &m, wr.data(), wi.data(), &dummy, &one,
                                &dummy, &one, work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  std::vector<double> reals;
  std::vector<std::pair<double, double>> pairs;
  for (int k = 0; k < m; ++k) {
    // dgeev sets the imaginary part of a real eigenvalue to exactly 0, so the comparison needs no
    // tolerance. Complex ones come as conjugates; keeping those with a positive imaginary part
    // counts each pair once and matches beta > 0.
    if (wi[k] == 0.0) {
      reals.push_back(wr[k]);
    } else if (wi[k] > 0.0) {
      pairs.emplace_back(wr[k], wi[k]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  ASSERT_EQ(reals.size(), tt.gamma.size());
  ASSERT_EQ(pairs.size(), tt.alpha.size());
  if (!reals.empty()) {
    EXPECT_NEAR(reals[0], tt.gamma[0], 1e-11 * tt.gamma[0]);
  }
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    // Both parts are measured against the modulus, because the error of a computed eigenvalue
    // scales with its overall size and not with its smaller component. In gauss6 the last pair has
    // beta near 1.7 but a modulus near 8.7.
    const double mod = std::hypot(tt.alpha[p], tt.beta[p]);
    EXPECT_NEAR(pairs[p].first, tt.alpha[p], 1e-11 * mod) << "alpha " << p;
    EXPECT_NEAR(pairs[p].second, tt.beta[p], 1e-11 * mod) << "beta " << p;
  }
  const PrintedEigen printed = printed_eigen(e.method);
  ASSERT_EQ(printed.pairs.size(), tt.alpha.size());
  if (*printed.gamma != '\0') {
    ASSERT_EQ(tt.gamma.size(), 1u);
    expect_printed(tt.gamma[0], printed.gamma, "gamma");
  } else {
    EXPECT_TRUE(tt.gamma.empty());
  }
  for (std::size_t p = 0; p < printed.pairs.size(); ++p) {
    expect_printed(tt.alpha[p], printed.pairs[p].first, "alpha");
    expect_printed(tt.beta[p], printed.pairs[p].second, "beta");
  }
}

INSTANTIATE_TEST_SUITE_P(Collocation, Transformation, ::testing::ValuesIn(transformed()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both implicit Euler records are checked, as the one-stage and the two-stage form are built
// separately from each other's shape. The other tests of this suite dereference t_transform and
// therefore never see these methods.
TEST(Transformation, MethodsWithoutFullyImplicitBlockHaveNone) {
  EXPECT_FALSE(td::tab_impleuler(false).t_transform.has_value());
  EXPECT_FALSE(td::tab_impleuler(true).t_transform.has_value());
  EXPECT_FALSE(td::tab_trapezoid(false).t_transform.has_value());
}

}  // namespace
