/*
 * Factorises real square matrices and solves with the factors. Input comes as a full column-major
 * array or as compressed columns; orders up to dense_max_order go to LINPACK, larger ones to KLU,
 * except that a full array with too many non-zeros stays dense. A factorisation that fails
 * numerically is reported to the caller as an empty optional, a failed Result or a non-zero
 * status, whereas arrays that are too short stop the program. GbLinSys::factor_real fills one slot
 * at a time, either with a GbLu of its own or with a KLU numeric object that shares one symbolic
 * analysis.
 */
#include "quarbel_solvers/gbode/linsol.hpp"

#include <daskr/linpack.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace quarbel_solvers::gbode {

namespace {

[[noreturn]] void programming_error(const std::string& text) {
  std::fprintf(stderr, "gbode linsol: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Column starts and row indices are 32-bit signed integers, so an order or count above 2147483647
// could not be stored in them.
constexpr std::size_t max_index = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// n*n, stopping the program when the product cannot be the length of an array.
std::size_t squared(std::size_t n, const char* where) {
  // With n at most 2^31 - 1 the product stays below 2^62, so it cannot wrap in a 64-bit size_t.
  if (n > max_index) programming_error(fmt::format("{}: matrix order {} out of range", where, n));
  return n * n;
}

// Checks a CSC matrix against the rules of the header and returns its number of non-zeros.
std::size_t checked_csc(std::size_t n, std::span<const std::int32_t> col_start,
                        std::span<const std::int32_t> row_index, std::span<const double> values) {
  if (n > max_index) programming_error(fmt::format("from_csc: matrix order {} out of range", n));
  if (col_start.size() < n + 1)
    programming_error(
        fmt::format("from_csc: {} column starts given, {} needed", col_start.size(), n + 1));
  if (col_start[0] != 0) programming_error("from_csc: the first column start is not 0");
  // A first start of 0 and no decrease make the starts non-negative and the last one the largest,
  // which is what lets the cast of col_start[n] below serve as the entry count.
  for (std::size_t j = 0; j < n; ++j) {
    if (col_start[j + 1] < col_start[j])
      programming_error(fmt::format("from_csc: column starts decrease at column {}", j));
  }
  const auto nnz = static_cast<std::size_t>(col_start[n]);
  if (row_index.size() < nnz)
    programming_error(fmt::format("from_csc: {} row indices given, {} needed", row_index.size(), nnz));
  if (values.size() < nnz)
    programming_error(fmt::format("from_csc: {} values given, {} needed", values.size(), nnz));
  for (std::size_t k = 0; k < nnz; ++k) {
    if (row_index[k] < 0 || static_cast<std::size_t>(row_index[k]) >= n)
      programming_error(
          fmt::format("from_csc: row index {} of entry {} outside the matrix", row_index[k], k));
  }
  return nnz;
}

// Whether linsol::factor keeps an entry of its dense input in the sparse pattern.
bool kept(double value, std::size_t row, std::size_t column) {
  // The diagonal stays even when it is zero, so no column of the pattern is empty.
  return row == column || value != 0.0;  // not-a-number compares unequal and is kept
}

}  // namespace

// Takes the matrix by value because dgefa overwrites it with the factors, which then move into the
// result. Order 0 skips LINPACK and gives an object with empty factors.
std::optional<GbLu> GbLu::dense(std::vector<double> matrix, std::size_t n) {
  Dense lu{std::move(matrix), std::vector<std::int32_t>(n, 0)};
  if (n > 0) {
    const auto order = static_cast<std::int32_t>(n);
    std::int32_t info = 0;
    daskr::linpack::dgefa(lu.factors, order, order, lu.pivots, info);
    // A non-zero info names a zero pivot. dgesl would divide by it, so the factors are dropped.
    if (info != 0) return std::nullopt;
  }
  return GbLu(n, std::move(lu));
}

// Runs the symbolic analysis and then the numeric factorisation, and a failure of either gives an
// empty result. The order must fit 32 bits, which from_csc and linsol::factor check before they
// call.
std::optional<GbLu> GbLu::sparse(std::size_t n, std::span<const std::int32_t> col_start,
                                 std::span<const std::int32_t> row_index,
                                 std::span<const double> values) {
  const auto order = static_cast<std::int32_t>(n);
  auto lu = klu::real::Factorization::analyze(order, col_start.first(n + 1), row_index);
  if (!lu || !lu->factor(col_start.first(n + 1), row_index, values)) return std::nullopt;
  return GbLu(n, std::move(*lu));
}

std::optional<GbLu> GbLu::from_csc(std::size_t n, std::span<const std::int32_t> col_start,
                                   std::span<const std::int32_t> row_index,
                                   std::span<const double> values) {
  const std::size_t nnz = checked_csc(n, col_start, row_index, values);
  // The caller's arrays may be longer than needed, so they are cut to the entries that the column
  // starts cover.
  if (n > linsol::dense_max_order) {
    return sparse(n, col_start, row_index.first(nnz), values.first(nnz));
  }
  std::vector<double> matrix(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (auto k = static_cast<std::size_t>(col_start[j]);
         k < static_cast<std::size_t>(col_start[j + 1]); ++k) {
      // Column-major placement: with n = 3, row 1 of column 2 goes to 2*3 + 1 = 7. Positions
      // outside the pattern keep the 0.0 from the allocation.
      matrix[j * n + static_cast<std::size_t>(row_index[k])] = values[k];
    }
  }
  return dense(std::move(matrix), n);
}

// Overwrites the first n_ entries of b with the solution and leaves a longer tail untouched.
void GbLu::solve(std::span<double> b) {
  if (b.size() < n_)
    programming_error(fmt::format("solve: right-hand side of {} entries, {} needed", b.size(), n_));
  if (auto* lu = std::get_if<Dense>(&lu_)) {
    if (n_ == 0) return;
    const auto order = static_cast<std::int32_t>(n_);
    // The last argument 0 asks for the solution of A x = b; a non-zero value would solve with the
    // transpose.
    daskr::linpack::dgesl(lu->factors, order, order, lu->pivots, b.first(n_), 0);
    return;
  }
  auto& lu = std::get<klu::real::Factorization>(lu_);
  if (auto solved = lu.solve(b.first(n_)); !solved) programming_error(solved.error().message);
}

// Views storage owned by this object, so the span must not outlive it. A sparse factorisation
// gives an empty span.
std::span<const double> GbLu::dense_factors() const {
  if (const auto* lu = std::get_if<Dense>(&lu_)) return lu->factors;
  return {};
}

std::span<const std::int32_t> GbLu::dense_pivots() const {
  if (const auto* lu = std::get_if<Dense>(&lu_)) return lu->pivots;
  return {};
}

namespace linsol {

// Expects the n*n values column by column and ignores what follows them. The input is left
// unchanged, since both routes work on copies.
quarbel::Result<GbLu> factor(std::span<const double> values, std::size_t n) {
  const std::size_t entries = squared(n, "factor");
  if (values.size() < entries)
    programming_error(fmt::format("factor: {} values given, {} needed", values.size(), entries));
  const std::span<const double> a = values.first(entries);

  std::optional<GbLu> lu;
  bool sparse = false;
  if (n > dense_max_order) {
    // One pass compresses the columns and stops as soon as the matrix is too dense for the
    // sparse LU to pay off: then at most a quarter of the entries were copied in vain, which is
    // little beside the dense LU that follows.
    const std::size_t most = entries / 4;  // 4*nnz > n*n exactly when nnz > floor(n*n/4)
    std::vector<std::int32_t> col_start(n + 1, 0);
    std::vector<std::int32_t> row_index;
    std::vector<double> kept_values;
    sparse = true;
    // When the loop stops early, the later column starts are still 0; that does no harm because
    // the dense branch does not read them.
    for (std::size_t j = 0; j < n && sparse; ++j) {
      const double* column = a.data() + j * n;
      for (std::size_t i = 0; i < n; ++i) {
        if (!kept(column[i], i, j)) continue;
        row_index.push_back(static_cast<std::int32_t>(i));
        kept_values.push_back(column[i]);
      }
      if (row_index.size() > max_index)
        programming_error(fmt::format("factor: {} non-zeros out of range", row_index.size()));
      col_start[j + 1] = static_cast<std::int32_t>(row_index.size());
      // For an order of 1000, most is 250000, so a count of 250001 at the end of a column ends the
      // pass and selects the dense LU.
      sparse = row_index.size() <= most;
    }
    if (sparse) lu = GbLu::sparse(n, col_start, row_index, kept_values);
  }
  if (!sparse) lu = GbLu::dense(std::vector<double>(a.begin(), a.end()), n);
  // A sparse factorisation that failed is not repeated densely: sparse is still true, lu is empty,
  // and the failure is reported here.
  if (!lu) return quarbel::fail(std::string(singular_text));
  return std::move(*lu);
}

}  // namespace linsol

// Returns 0 on success. The GbLu route answers 1 on failure and the KLU route answers KLU's own
// status, so a caller should test for non-zero. The values must follow the order of row_index.
std::int32_t GbLinSys::factor_real(std::size_t slot, std::span<const double> values) {
  if (col_start.size() < n + 1)
    programming_error(
        fmt::format("factor_real: {} column starts for order {}", col_start.size(), n));
  const auto nnz = static_cast<std::size_t>(col_start[n]);
  if (values.size() < nnz)
    programming_error(fmt::format("factor_real: {} values given, {} needed", values.size(), nnz));
  if (!klu) {
    if (slot >= real_lu.size())
      programming_error(fmt::format("factor_real: slot {} of {} real slots", slot, real_lu.size()));
    real_lu[slot].reset();  // the old factors go before the new ones are built
    real_lu[slot] = GbLu::from_csc(n, col_start, row_index, values);
    return real_lu[slot] ? 0 : 1;
  }
  const std::span<klu_numeric*> slots = klu->real_slots();
  if (slot >= slots.size())
    programming_error(fmt::format("factor_real: slot {} of {} real slots", slot, slots.size()));
  if (static_cast<std::size_t>(klu->n()) != n || row_index.size() < nnz)
    programming_error("factor_real: the pattern does not match the KLU analysis");
  // KLU takes non-const arrays but only reads them.
  auto* ap = const_cast<std::int32_t*>(col_start.data());
  auto* ai = const_cast<std::int32_t*>(row_index.data());
  auto* ax = const_cast<double*>(values.data());
  klu_common* common = klu->common();
  // A filled slot is refactored with the pivot order chosen by its first factorisation, which is
  // cheaper than pivoting again. The outcome is read from common->status.
  if (slots[slot]) {
    klu_refactor(ap, ai, ax, klu->symbolic(), slots[slot], common);
  } else {
    // A failed factorisation leaves the slot empty, so that the next call starts afresh.
    slots[slot] = klu_factor(ap, ai, ax, klu->symbolic(), common);
    if (slots[slot] && common->status != KLU_OK) {
      // The status is held over the call that frees the object, so that the caller sees the
      // outcome of the factorisation.
      const int status = common->status;
      klu_free_numeric(&slots[slot], common);
      common->status = status;
    }
  }
  return common->status;
}

}  // namespace quarbel_solvers::gbode
