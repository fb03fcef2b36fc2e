/*
 * Turns lists of row numbers per column into compressed sparse column patterns with a column
 * colouring. Model lists are converted by ode_rows_by_col, with_diagonal then adds missing
 * diagonal entries and settles the colours, and from_columns flattens the result into its arrays.
 * The greedy color_stages steps in when the model's own groups cannot be used. Broken shape rules,
 * such as a row out of range, end the process through programming_error instead of returning an
 * error.
 */
#include "quarbel_solvers/gbode/nls_hook.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace quarbel_solvers::gbode::nls_hook {

namespace {

[[noreturn]] void programming_error(const std::string& text) {
  std::fprintf(stderr, "gbode nls_hook: %s\n", text.c_str());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::int32_t as_index(std::size_t i) {
  if (i > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    programming_error(fmt::format("index {} exceeds the 32-bit range", i));
  return static_cast<std::int32_t>(i);
}

// Colour per column from the model's groups, or empty when the groups do not colour every one
// of the m columns exactly once.
std::vector<std::int32_t> colours_of_groups(const IndexLists& groups, std::size_t m) {
  // The -1 marks a column without a colour, so a second listing and a missing one can both be
  // detected.
  std::vector<std::int32_t> colour(m, -1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::uint32_t c : groups[g]) {
      if (c >= m || colour[c] != -1) return {};
      colour[c] = as_index(g);
    }
  }
  if (std::find(colour.begin(), colour.end(), -1) != colour.end()) return {};
  return colour;
}

}  // namespace

// Returns true only when c was added. It goes before the first larger entry, so a column in
// ascending order stays in ascending order.
bool insert_diagonal(std::vector<std::int32_t>& column, std::int32_t c) {
  if (std::find(column.begin(), column.end(), c) != column.end()) return false;
  column.insert(std::find_if(column.begin(), column.end(), [c](std::int32_t r) { return r > c; }),
                c);
  return true;
}

void set_nls_hook(HookFn hook) {
  HOOK.store(hook);
}

Columns ode_rows_by_col(const IndexLists& model_rows, std::size_t n) {
  Columns out;
  // No lists means a dense pattern: n columns that each hold rows 0 to n-1. Otherwise n is not
  // used and the column count comes from the lists.
  if (model_rows.empty()) {
    std::vector<std::int32_t> all(n);
    for (std::size_t r = 0; r < n; ++r) all[r] = as_index(r);
    out.assign(n, all);
    return out;
  }
  out.reserve(model_rows.size());
  for (const auto& column : model_rows) {
    std::vector<std::int32_t> rows;
    rows.reserve(column.size());
    for (const std::uint32_t r : column) rows.push_back(as_index(r));
    out.push_back(std::move(rows));
  }
  return out;
}

// Greedy colouring in passes: pass d gives colour d to each uncoloured column whose rows are not
// yet marked d. Columns {0}, {0,1}, {1} in one block get 0, 1, 0, because the second meets row 0
// already marked and waits for pass two.
std::vector<std::int32_t> color_stages(const Columns& columns, std::size_t rows,
                                       std::size_t blocks) {
  const std::size_t m = columns.size();
  if (blocks == 0 || m % blocks != 0)
    programming_error(fmt::format("{} columns do not form {} blocks", m, blocks));
  const std::size_t width = m / blocks;
  std::vector<std::int32_t> colour(m, 0);  // 0: uncoloured, else colour number + 1
  std::vector<std::int32_t> mark(rows, 0);  // the last colour number that covered the row
  for (const auto& column : columns) {
    for (const std::int32_t r : column) {
      if (r < 0 || static_cast<std::size_t>(r) >= rows)
        programming_error(fmt::format("row {} outside {} rows", r, rows));
    }
  }
  std::int32_t d = 0;
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t first = block * width;
    std::size_t left = width;
    while (left > 0) {
      // The counter runs on across blocks, so two blocks never share a colour. The first
      // uncoloured column of a pass meets no mark d, so each pass makes progress and the loop
      // ends.
      ++d;
      for (std::size_t c = first; c < first + width; ++c) {
        if (colour[c] != 0) continue;
        const auto& column = columns[c];
        const bool free = std::none_of(column.begin(), column.end(),
                                       [&](std::int32_t r) { return mark[r] == d; });
        if (!free) continue;
        colour[c] = d;
        for (const std::int32_t r : column) mark[r] = d;
        --left;
      }
    }
  }
  for (std::int32_t& c : colour) --c;
  return colour;
}

NlsPattern NlsPattern::with_diagonal(const Columns& rows, const IndexLists& model_groups) {
  Columns columns;
  columns.reserve(rows.size());
  std::size_t listed = 0;
  for (std::size_t c = 0; c < rows.size(); ++c) {
    columns.push_back(rows[c]);
    if (!insert_diagonal(columns.back(), as_index(c))) ++listed;
  }
  std::vector<std::int32_t> colours;
  // The model's groups are kept only if every diagonal entry was already listed; an added entry
  // can make two columns of one group share a row.
  if (!model_groups.empty() && listed == rows.size())
    colours = colours_of_groups(model_groups, rows.size());
  if (colours.empty()) colours = color_stages(columns, columns.size(), 1);
  return from_columns(std::move(columns), std::move(colours));
}

// Column c occupies row_index from col_start[c] up to col_start[c+1]: columns {0,1} and {1} give
// starts 0, 2, 3 and rows 0, 1, 1. Empty colours are accepted and leave the pattern without
// groups.
NlsPattern NlsPattern::from_columns(Columns columns, std::vector<std::int32_t> colours) {
  if (!colours.empty() && colours.size() != columns.size())
    programming_error(
        fmt::format("{} colours for {} columns", colours.size(), columns.size()));
  NlsPattern p;
  p.col_start.reserve(columns.size() + 1);
  p.col_start.push_back(0);
  std::size_t total = 0;
  for (const auto& column : columns) {
    total += column.size();
    p.col_start.push_back(as_index(total));
  }
  p.row_index.reserve(total);
  for (const auto& column : columns) p.row_index.insert(p.row_index.end(), column.begin(), column.end());
  std::int32_t largest = -1;
  p.colors.reserve(colours.size());
  for (const std::int32_t c : colours) {
    if (c < 0) programming_error(fmt::format("negative colour {}", c));
    largest = std::max(largest, c);
    p.colors.push_back(static_cast<std::uint32_t>(c));
  }
  p.groups.resize(static_cast<std::size_t>(largest + 1));
  for (std::size_t c = 0; c < p.colors.size(); ++c)
    p.groups[p.colors[c]].push_back(static_cast<std::uint32_t>(c));
  return p;
}

}  // namespace quarbel_solvers::gbode::nls_hook
