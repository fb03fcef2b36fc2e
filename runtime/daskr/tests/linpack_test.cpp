// The LINPACK kernels against reference BLAS and LAPACK (Debian's netlib builds), loaded into a
// separate link namespace so that their symbols never meet the tree's own Fortran-named exports.
#include "daskr/linpack.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace daskr::linpack;

// Reference BLAS and LAPACK, loaded once per test program.
struct Reference {
  using dgetrf_t = void (*)(const int*, const int*, double*, const int*, int*, int*);
  using dgetrs_t = void (*)(const char*, const int*, const int*, const double*, const int*,
                            const int*, double*, const int*, int*, size_t);
  using dgbtrf_t = void (*)(const int*, const int*, const int*, const int*, double*, const int*,
                            int*, int*);
  using dgbtrs_t = void (*)(const char*, const int*, const int*, const int*, const int*,
                            const double*, const int*, const int*, double*, const int*, int*,
                            size_t);
  using ddot_t = double (*)(const int*, const double*, const int*, const double*, const int*);
  using daxpy_t = void (*)(const int*, const double*, const double*, const int*, double*,
                           const int*);
  using dscal_t = void (*)(const int*, const double*, double*, const int*);
  using dnrm2_t = double (*)(const int*, const double*, const int*);

  dgetrf_t dgetrf = nullptr;
  dgetrs_t dgetrs = nullptr;
  dgbtrf_t dgbtrf = nullptr;
  dgbtrs_t dgbtrs = nullptr;
  ddot_t ddot = nullptr;
  daxpy_t daxpy = nullptr;
  dscal_t dscal = nullptr;
  dnrm2_t dnrm2 = nullptr;
  std::string error;

  Reference() {
    void* blas = dlmopen(LM_ID_NEWLM, "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3",
                         RTLD_NOW | RTLD_LOCAL);
    if (!blas) {
      error = dlerror();
      return;
    }
    Lmid_t lmid;
    if (dlinfo(blas, RTLD_DI_LMID, &lmid) != 0) {
      error = dlerror();
      return;
    }
    void* lapack = dlmopen(lmid, "/usr/lib/x86_64-linux-gnu/lapack/liblapack.so.3",
                           RTLD_NOW | RTLD_LOCAL);
    if (!lapack) {
      error = dlerror();
      return;
    }
    bind(lapack, "dgetrf_", dgetrf);
    bind(lapack, "dgetrs_", dgetrs);
    bind(lapack, "dgbtrf_", dgbtrf);
    bind(lapack, "dgbtrs_", dgbtrs);
    bind(blas, "ddot_", ddot);
    bind(blas, "daxpy_", daxpy);
    bind(blas, "dscal_", dscal);
    bind(blas, "dnrm2_", dnrm2);
  }

  template <class F>
  void bind(void* lib, const char* name, F& f) {
    void* p = dlsym(lib, name);
    if (!p) error += std::string("missing ") + name + "; ";
    f = reinterpret_cast<F>(p);
  }

  static const Reference& get() {
    static const Reference ref;
    return ref;
  }
};

class LinpackVsReference : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ref.error.empty()) << "reference BLAS/LAPACK not loadable: " << ref.error;
  }
  const Reference& ref = Reference::get();
  std::mt19937_64 rng{20261220};
  std::vector<double> random_vector(size_t n, double lo = -1.0, double hi = 1.0) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  }
};

double relative_gap(double a, double b, double scale) {
  return std::fabs(a - b) / std::max(scale, 1e-300);
}

uint64_t bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

TEST_F(LinpackVsReference, DgefaFactorsMatchDgetrf) {
  for (int n : {1, 2, 3, 5, 8, 17, 40}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const int lda = n + 3;  // a leading dimension above n exercises the column stride
    std::vector<double> a = random_vector(size_t(lda) * n);
    std::vector<double> lu = a;
    std::vector<int32_t> ipvt(n);
    int32_t info = -1;
    dgefa(lu, lda, n, ipvt, info);
    EXPECT_EQ(info, 0);

    std::vector<double> ref_lu = a;
    std::vector<int> ref_piv(n);
    int ref_info = -1;
    ref.dgetrf(&n, &n, ref_lu.data(), &lda, ref_piv.data(), &ref_info);
    ASSERT_EQ(ref_info, 0);

    for (int k = 0; k < n; ++k) EXPECT_EQ(ipvt[k], ref_piv[k]) << "pivot " << k + 1;
    double scale = 0;
    for (double x : ref_lu) scale = std::max(scale, std::fabs(x));
    // U is stored identically.
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i <= j; ++i) {
        EXPECT_LE(relative_gap(lu[j * lda + i], ref_lu[j * lda + i], scale), 1e-13)
            << "U(" << i + 1 << "," << j + 1 << ")";
      }
    }
    // LINPACK keeps the negated multipliers of column k in their order at step k; LAPACK
    // applies the later row swaps to them as well.
    for (int k = 0; k < n; ++k) {
      std::vector<double> col(n, 0.0);
      for (int i = k + 1; i < n; ++i) col[i] = -lu[k * lda + i];
      for (int s = k + 1; s < n - 1; ++s) std::swap(col[s], col[ipvt[s] - 1]);
      for (int i = k + 1; i < n; ++i) {
        EXPECT_LE(relative_gap(col[i], ref_lu[k * lda + i], 1.0), 1e-13)
            << "L(" << i + 1 << "," << k + 1 << ")";
      }
    }
  }
}

TEST_F(LinpackVsReference, DgeslSolvesLikeDgetrsInBothDirections) {
  for (int n : {1, 2, 4, 9, 31}) {
    for (int32_t job : {0, 1}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", job = " + std::to_string(job));
      std::vector<double> a = random_vector(size_t(n) * n);
      std::vector<double> b = random_vector(n);
      std::vector<double> lu = a;
      std::vector<int32_t> ipvt(n);
      int32_t info = 0;
      dgefa(lu, n, n, ipvt, info);
      ASSERT_EQ(info, 0);
      std::vector<double> x = b;
      dgesl(lu, n, n, ipvt, x, job);

      std::vector<double> ref_lu = a;
      std::vector<int> ref_piv(n);
      int ref_info = 0, one = 1;
      ref.dgetrf(&n, &n, ref_lu.data(), &n, ref_piv.data(), &ref_info);
      std::vector<double> ref_x = b;
      const char trans = job == 0 ? 'N' : 'T';
      ref.dgetrs(&trans, &n, &one, ref_lu.data(), &n, ref_piv.data(), ref_x.data(), &n, &ref_info,
                 1);
      ASSERT_EQ(ref_info, 0);
      double scale = 0;
      for (double v : ref_x) scale = std::max(scale, std::fabs(v));
      for (int i = 0; i < n; ++i) EXPECT_LE(relative_gap(x[i], ref_x[i], scale), 1e-11) << i;
    }
  }
}

struct BandCase {
  int n, ml, mu;
};

TEST_F(LinpackVsReference, DgbfaAndDgbslMatchDgbtrfAndDgbtrs) {
  const BandCase cases[] = {{1, 0, 0}, {5, 1, 1}, {10, 2, 3}, {12, 3, 0},
                            {12, 0, 3}, {30, 4, 2}, {7, 6, 6}, {50, 1, 0}};
  for (const auto& c : cases) {
    const int n = c.n, ml = c.ml, mu = c.mu;
    SCOPED_TRACE("n = " + std::to_string(n) + ", ml = " + std::to_string(ml) +
                 ", mu = " + std::to_string(mu));
    const int lda = 2 * ml + mu + 1;
    const int m = ml + mu + 1;
    std::vector<double> abd(size_t(lda) * n, 0.0);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int j = 1; j <= n; ++j) {
      for (int i = std::max(1, j - mu); i <= std::min(n, j + ml); ++i) {
        abd[(j - 1) * lda + (i - j + m) - 1] = d(rng);
      }
    }
    std::vector<double> lu = abd;
    std::vector<int32_t> ipvt(n);
    int32_t info = -1;
    dgbfa(lu, lda, n, ml, mu, ipvt, info);
    EXPECT_EQ(info, 0);

    std::vector<double> ref_lu = abd;
    std::vector<int> ref_piv(n);
    int ref_info = -1;
    ref.dgbtrf(&n, &n, &ml, &mu, ref_lu.data(), &lda, ref_piv.data(), &ref_info);
    ASSERT_EQ(ref_info, 0);
    for (int k = 0; k < n; ++k) EXPECT_EQ(ipvt[k], ref_piv[k]) << "pivot " << k + 1;
    for (int j = 0; j < n; ++j) {
      // U: band rows 1..m (with fill-in); L: rows m+1..lda, negated.
      for (int r = 0; r < m; ++r) {
        EXPECT_LE(relative_gap(lu[j * lda + r], ref_lu[j * lda + r], 1.0), 1e-13)
            << "U band row " << r + 1 << " column " << j + 1;
      }
      for (int r = m; r < std::min(lda, m + n - 1 - j); ++r) {
        EXPECT_LE(relative_gap(-lu[j * lda + r], ref_lu[j * lda + r], 1.0), 1e-13)
            << "L band row " << r + 1 << " column " << j + 1;
      }
    }
    for (int32_t job : {0, 1}) {
      std::vector<double> b = random_vector(n);
      std::vector<double> x = b;
      dgbsl(lu, lda, n, ml, mu, ipvt, x, job);
      std::vector<double> ref_x = b;
      const char trans = job == 0 ? 'N' : 'T';
      int one = 1;
      ref.dgbtrs(&trans, &n, &ml, &mu, &one, ref_lu.data(), &lda, ref_piv.data(), ref_x.data(),
                 &n, &ref_info, 1);
      double scale = 0;
      for (double v : ref_x) scale = std::max(scale, std::fabs(v));
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(relative_gap(x[i], ref_x[i], scale), 1e-11) << "job " << job << " x" << i + 1;
      }
    }
  }
}

struct VectorCase {
  int n, incx, incy;
};
const VectorCase vector_cases[] = {{0, 1, 1},  {1, 1, 1},  {3, 1, 1},   {4, 1, 1},
                                   {5, 1, 1},  {7, 1, 1},  {13, 1, 1},  {100, 1, 1},
                                   {9, 2, 3},  {9, -1, 1}, {6, 2, -2},  {11, -3, -1},
                                   {8, 1, -1}, {5, 0, 1}};

std::string trace(const VectorCase& c) {
  return "n = " + std::to_string(c.n) + ", incx = " + std::to_string(c.incx) +
         ", incy = " + std::to_string(c.incy);
}

size_t extent(int n, int inc) { return n < 1 ? 1 : size_t(n - 1) * std::abs(inc) + 1; }

TEST_F(LinpackVsReference, DdotIsBitIdentical) {
  for (const auto& c : vector_cases) {
    SCOPED_TRACE(trace(c));
    auto x = random_vector(extent(c.n, c.incx));
    auto y = random_vector(extent(c.n, c.incy));
    const double ours = ddot(c.n, x, c.incx, y, c.incy);
    const double theirs = ref.ddot(&c.n, x.data(), &c.incx, y.data(), &c.incy);
    EXPECT_EQ(bits(ours), bits(theirs)) << ours << " vs " << theirs;
  }
}

TEST_F(LinpackVsReference, DaxpyIsBitIdentical) {
  for (const auto& c : vector_cases) {
    for (double da : {0.75, -3.25e-3}) {
      SCOPED_TRACE(trace(c));
      auto x = random_vector(extent(c.n, c.incx));
      auto y = random_vector(extent(c.n, c.incy));
      auto ref_y = y;
      daxpy(c.n, da, x, c.incx, y, c.incy);
      ref.daxpy(&c.n, &da, x.data(), &c.incx, ref_y.data(), &c.incy);
      for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(bits(y[i]), bits(ref_y[i])) << i;
    }
  }
}

TEST_F(LinpackVsReference, DscalIsBitIdentical) {
  // Reference BLAS does nothing for a non-positive increment; those are covered below.
  for (const auto& c : vector_cases) {
    if (c.incx <= 0) continue;
    SCOPED_TRACE(trace(c));
    auto x = random_vector(extent(c.n, c.incx));
    auto ref_x = x;
    const double da = -1.0 / 3.0;
    dscal(c.n, da, x, c.incx);
    ref.dscal(&c.n, &da, ref_x.data(), &c.incx);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(bits(x[i]), bits(ref_x[i])) << i;
  }
}

TEST(Dscal, NegativeIncrementScalesTheSameElements) {
  std::vector<double> x = {1, 2, 3, 4, 5, 6, 7};
  dscal(4, 2.0, x, -2);
  EXPECT_EQ(x, (std::vector<double>{2, 2, 6, 4, 10, 6, 14}));
}

TEST_F(LinpackVsReference, Dnrm2AgreesToRounding) {
  struct Row {
    const char* name;
    std::vector<double> x;
    int incx;
  };
  std::vector<Row> rows = {
      {"tiny pair", {3e-200, 4e-200}, 1},
      {"huge pair", {3e200, 4e200}, 1},
      {"leading zeros then tiny", {0, 0, 1e-160, -2e-161, 0, 3e-170}, 1},
      {"tiny then mid-range", {1e-20, -3e-15, 0.5, -2.0, 7.0}, 1},
      {"mid-range then huge", {1.0, -2.0, 1e300, 3.0, -5e299}, 1},
      {"tiny then huge", {2e-30, 1e-50, 4e280, -1e281}, 1},
      {"strided", {1, 99, -2, 99, 3, 99, -4}, 2},
      {"all zero", {0, 0, 0}, 1},
  };
  auto r = random_vector(1000, -10.0, 10.0);
  rows.push_back({"random 1000", r, 1});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int n = row.incx == 1 ? int(row.x.size()) : int((row.x.size() - 1) / row.incx + 1);
    const double ours = dnrm2(n, row.x, row.incx);
    const double theirs = ref.dnrm2(&n, row.x.data(), &row.incx);
    EXPECT_TRUE(std::isfinite(ours));
    EXPECT_LE(std::fabs(ours - theirs), 1e-14 * std::fabs(theirs)) << ours << " vs " << theirs;
  }
}

TEST(Dnrm2, ScalesAwayUnderflowAndOverflow) {
  std::vector<double> tiny = {3e-200, 4e-200}, huge = {3e200, 4e200};
  EXPECT_NEAR(dnrm2(2, tiny, 1) / 5e-200, 1.0, 1e-15);
  EXPECT_NEAR(dnrm2(2, huge, 1) / 5e200, 1.0, 1e-15);
  EXPECT_EQ(dnrm2(0, tiny, 1), 0.0);
}

TEST(Daxpy, ZeroFactorLeavesYUntouchedEvenWithNaN) {
  std::vector<double> x = {std::nan(""), 1.0, std::nan("")};
  std::vector<double> y = {1.0, 2.0, 3.0};
  daxpy(3, 0.0, x, 1, y, 1);
  EXPECT_EQ(y, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(ddot(0, x, 1, y, 1), 0.0);
}

TEST(Dgefa, ZeroColumnReportsItsIndexAndFactorsTheRest) {
  // Column 2 is zero: INFO = 2, and the factorisation still completes column 3.
  std::vector<double> a = {2, 1, 0, 0, 0, 0, 1, 3, 4};
  std::vector<int32_t> ipvt(3);
  int32_t info = 0;
  dgefa(a, 3, 3, ipvt, info);
  EXPECT_EQ(info, 2);
  EXPECT_EQ(ipvt[2], 3);
  EXPECT_NE(a[8], 0.0);

  std::vector<double> z = {0.0};
  std::vector<int32_t> p(1);
  dgefa(z, 1, 1, p, info);
  EXPECT_EQ(info, 1);
  EXPECT_EQ(p[0], 1);
}

TEST(Dgesl, TransposedSolveSatisfiesTransposedSystem) {
  // A = [[4, 1, 2], [3, 5, 1], [1, 2, 6]] column-major; solve A^T x = b and check the product.
  const std::vector<double> a = {4, 3, 1, 1, 5, 2, 2, 1, 6};
  std::vector<double> lu = a;
  std::vector<int32_t> ipvt(3);
  int32_t info = 0;
  dgefa(lu, 3, 3, ipvt, info);
  ASSERT_EQ(info, 0);
  std::vector<double> b = {1, -2, 3};
  std::vector<double> x = b;
  dgesl(lu, 3, 3, ipvt, x, 1);
  for (int j = 0; j < 3; ++j) {
    double s = 0;
    for (int i = 0; i < 3; ++i) s += a[j * 3 + i] * x[i];  // column j of A dotted with x
    EXPECT_NEAR(s, b[j], 1e-14);
  }
}

TEST(LinpackDeathTest, ShortViewsStopWithADiagnostic) {
  std::vector<double> a(8);
  std::vector<int32_t> ipvt(3);
  int32_t info = 0;
  EXPECT_DEATH(dgefa(a, 3, 3, ipvt, info), "dgefa: the matrix needs 9 elements");
  std::vector<double> lu = {1, 0, 0, 1};
  std::vector<int32_t> bad_pivots = {3, 2};
  std::vector<double> b(2);
  EXPECT_DEATH(dgesl(lu, 2, 2, bad_pivots, b, 0), "dgesl: a pivot names a row outside");
  std::vector<double> x(4);
  EXPECT_DEATH(ddot(3, x, 2, x, 1), "ddot: x needs 5 elements");
  std::vector<double> band(5);
  EXPECT_DEATH(dgbfa(band, 2, 2, 1, 0, ipvt, info), "dgbfa: lda is below");
}

}  // namespace
