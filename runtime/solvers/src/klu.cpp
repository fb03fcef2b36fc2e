#include <fmt/format.h>

#include <algorithm>
#include <quarbel_solvers/klu.hpp>
#include <string>
#include <utility>

namespace quarbel_solvers::klu::real {
namespace {

// The pattern as KLU needs it, checked so that no KLU call can read or write out of bounds.
struct Pattern {
  std::vector<std::int32_t> ap;
  std::vector<std::int32_t> ai;
};

quarbel::Result<Pattern> checked_pattern(std::int32_t n, std::span<const std::int32_t> ap,
                                         std::span<const std::int32_t> ai) {
  if (n <= 0) return quarbel::fail(fmt::format("KLU: matrix order {} is not positive", n));
  if (ap.size() < static_cast<std::size_t>(n) + 1)
    return quarbel::fail(fmt::format("KLU: {} column pointers given, {} needed", ap.size(),
                                     static_cast<std::int64_t>(n) + 1));
  if (ap[0] != 0) return quarbel::fail("KLU: the first column pointer is not 0");
  for (std::int32_t j = 0; j < n; ++j)
    if (ap[j + 1] < ap[j])
      return quarbel::fail(fmt::format("KLU: column pointers decrease at column {}", j));
  const auto nnz = static_cast<std::size_t>(ap[n]);
  if (ai.size() < nnz)
    return quarbel::fail(fmt::format("KLU: {} row indices given, {} needed", ai.size(), nnz));
  for (std::size_t p = 0; p < nnz; ++p)
    if (ai[p] < 0 || ai[p] >= n)
      return quarbel::fail(fmt::format("KLU: row index {} out of range at entry {}", ai[p], p));
  return Pattern{{ap.begin(), ap.begin() + n + 1}, {ai.begin(), ai.begin() + nnz}};
}

// KLU's standard defaults; a control record that differs belongs to a KLU build this code was
// not written for.
quarbel::Status standard_defaults(klu_common& common) {
  if (klu_defaults(&common) != 1) return quarbel::fail("KLU: klu_defaults failed");
  const bool standard = common.tol == 0.001 && common.initmem == 10.0 && common.btf == 1 &&
                        common.scale == 2 && common.halt_if_singular == 1 &&
                        common.status == KLU_OK && common.structural_rank == -1 &&
                        common.rgrowth == -1.0 && common.memusage == 0;
  if (!standard) return quarbel::fail("KLU: klu_defaults reports non-standard control values");
  return {};
}

bool same_pattern(const Pattern& pattern, std::span<const std::int32_t> ap,
                  std::span<const std::int32_t> ai) {
  return ap.size() >= pattern.ap.size() && ai.size() >= pattern.ai.size() &&
         std::equal(pattern.ap.begin(), pattern.ap.end(), ap.begin()) &&
         std::equal(pattern.ai.begin(), pattern.ai.end(), ai.begin());
}

// Symbolic analysis of a checked pattern with a checked control record.
struct Analysis {
  klu_common common{};
  klu_symbolic* symbolic = nullptr;
  Pattern pattern;
  std::int32_t n = 0;

  Analysis() = default;
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  ~Analysis() {
    if (symbolic) klu_free_symbolic(&symbolic, &common);
  }

  quarbel::Status run(std::int32_t order, std::span<const std::int32_t> ap,
                      std::span<const std::int32_t> ai) {
    auto checked = checked_pattern(order, ap, ai);
    if (!checked) return std::unexpected(checked.error());
    if (auto s = standard_defaults(common); !s) return s;
    pattern = std::move(*checked);
    n = order;
    symbolic = klu_analyze(n, pattern.ap.data(), pattern.ai.data(), &common);
    if (!symbolic)
      return quarbel::fail(fmt::format("KLU: klu_analyze failed (status {})", common.status));
    return {};
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factorization

struct Factorization::State {
  Analysis analysis;
  klu_numeric* numeric = nullptr;
  FactorPath path = FactorPath::none;
  double rgrowth = -1.0;

  ~State() {
    if (numeric) klu_free_numeric(&numeric, &analysis.common);
  }
};

Factorization::Factorization(std::unique_ptr<State> state) : state_(std::move(state)) {}
Factorization::Factorization(Factorization&&) noexcept = default;
Factorization& Factorization::operator=(Factorization&&) noexcept = default;
Factorization::~Factorization() = default;

quarbel::Result<Factorization> Factorization::analyze(std::int32_t n,
                                                      std::span<const std::int32_t> ap,
                                                      std::span<const std::int32_t> ai) {
  auto state = std::make_unique<State>();
  if (auto s = state->analysis.run(n, ap, ai); !s) return std::unexpected(s.error());
  return Factorization(std::move(state));
}

quarbel::Status Factorization::factor(std::span<const std::int32_t> ap,
                                      std::span<const std::int32_t> ai,
                                      std::span<const double> values) {
  State& s = *state_;
  Analysis& a = s.analysis;
  s.path = FactorPath::none;
  s.rgrowth = -1.0;
  // Refused inputs end like a failed factorization: the old factors belong to other values, so
  // they are dropped rather than left for `solve`, and the status says why.
  auto refuse = [&](std::string message) -> quarbel::Status {
    if (s.numeric) klu_free_numeric(&s.numeric, &a.common);
    a.common.status = KLU_INVALID;
    return quarbel::fail(std::move(message));
  };
  if (!same_pattern(a.pattern, ap, ai))
    return refuse("KLU: the matrix pattern differs from the analysed pattern");
  if (values.size() < a.pattern.ai.size())
    return refuse(
        fmt::format("KLU: {} values given, {} needed", values.size(), a.pattern.ai.size()));
  // KLU takes non-const arrays but only reads the values.
  double* ax = const_cast<double*>(values.data());
  if (s.numeric) {
    if (klu_refactor(a.pattern.ap.data(), a.pattern.ai.data(), ax, a.symbolic, s.numeric,
                     &a.common) == 1 &&
        klu_rgrowth(a.pattern.ap.data(), a.pattern.ai.data(), ax, a.symbolic, s.numeric,
                    &a.common) == 1) {
      s.rgrowth = a.common.rgrowth;
      if (a.common.rgrowth >= min_reciprocal_pivot_growth && a.common.status == KLU_OK) {
        s.path = FactorPath::refactor;
        return {};
      }
    }
    klu_free_numeric(&s.numeric, &a.common);
  }
  s.numeric = klu_factor(a.pattern.ap.data(), a.pattern.ai.data(), ax, a.symbolic, &a.common);
  if (!s.numeric || a.common.status != KLU_OK) {
    const int status = a.common.status;
    if (s.numeric) klu_free_numeric(&s.numeric, &a.common);
    return quarbel::fail(fmt::format("KLU: klu_factor failed (status {})", status));
  }
  s.path = FactorPath::full;
  return {};
}

namespace {

using SolveFn = int (*)(klu_symbolic*, klu_numeric*, int, int, double*, klu_common*);

quarbel::Status run_solve(Analysis& a, klu_numeric* numeric, std::span<double> b, SolveFn fn,
                          const char* name) {
  if (!numeric) return quarbel::fail(fmt::format("KLU: {} without a factorization", name));
  if (b.size() < static_cast<std::size_t>(a.n))
    return quarbel::fail(
        fmt::format("KLU: right-hand side of {} entries, {} needed", b.size(), a.n));
  if (fn(a.symbolic, numeric, a.n, 1, b.data(), &a.common) != 1)
    return quarbel::fail(fmt::format("KLU: {} failed (status {})", name, a.common.status));
  return {};
}

}  // namespace

quarbel::Status Factorization::solve(std::span<double> b) {
  return run_solve(state_->analysis, state_->numeric, b, klu_solve, "klu_solve");
}

quarbel::Status Factorization::tsolve(std::span<double> b) {
  return run_solve(state_->analysis, state_->numeric, b, klu_tsolve, "klu_tsolve");
}

std::int32_t Factorization::n() const {
  return state_->analysis.n;
}
int Factorization::status() const {
  return state_->analysis.common.status;
}
FactorPath Factorization::last_path() const {
  return state_->path;
}
double Factorization::last_rgrowth() const {
  return state_->rgrowth;
}

// ---------------------------------------------------------------------------------------------
// Shared

struct Shared::State {
  Analysis analysis;
  std::vector<klu_numeric*> real;
  std::vector<klu_numeric*> complex;

  ~State() {
    for (auto*& slot : real)
      if (slot) klu_free_numeric(&slot, &analysis.common);
    for (auto*& slot : complex)
      if (slot) klu_z_free_numeric(&slot, &analysis.common);
  }
};

Shared::Shared(std::unique_ptr<State> state) : state_(std::move(state)) {}
Shared::Shared(Shared&&) noexcept = default;
Shared& Shared::operator=(Shared&&) noexcept = default;
Shared::~Shared() = default;

quarbel::Result<Shared> Shared::analyze(std::int32_t n, std::span<const std::int32_t> ap,
                                        std::span<const std::int32_t> ai, std::size_t real_slots,
                                        std::size_t complex_slots) {
  auto state = std::make_unique<State>();
  if (auto s = state->analysis.run(n, ap, ai); !s) return std::unexpected(s.error());
  state->real.assign(real_slots, nullptr);
  state->complex.assign(complex_slots, nullptr);
  return Shared(std::move(state));
}

std::int32_t Shared::n() const {
  return state_->analysis.n;
}
klu_common* Shared::common() {
  return &state_->analysis.common;
}
klu_symbolic* Shared::symbolic() {
  return state_->analysis.symbolic;
}
std::span<klu_numeric*> Shared::real_slots() {
  return state_->real;
}
std::span<klu_numeric*> Shared::complex_slots() {
  return state_->complex;
}

}  // namespace quarbel_solvers::klu::real
