#include "quarbel_sim_meta/state_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/format.hpp"

namespace quarbel_sim_meta::driver {

namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_DSS;
using quarbel_solvers::LOG_DSS_JAC;
using quarbel_solvers::LOG_STDOUT;
using quarbel_solvers::MessageType;

namespace {

// A pivot is needed to be this many times as large as the current diagonal element before rows
// and columns are exchanged.
constexpr double EXCHANGE_FACTOR = 1.125;

constexpr std::string_view UNNAMED_CANDIDATE = "?";

std::uint32_t at(std::uint32_t base, std::uint32_t offset) {
  return base + offset;
}

bool is_permutation_of(const std::vector<std::uint64_t>& order, std::uint64_t n) {
  if (order.size() != n) return false;
  std::vector<bool> seen(order.size(), false);
  for (const std::uint64_t v : order) {
    if (v >= n || seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

// Whether the set's lists cover what a run reads and writes: a seed and a value address per
// candidate, a result address per row, at most `states` selected states, and a state address
// per state and states x candidates selection words.
bool lists_match(const StateSetInfo& set) {
  const std::uint64_t candidates = set.candidates;
  return set.seed_addresses.size() == candidates && set.candidate_addresses.size() == candidates &&
         set.result_addresses.size() == set.rows && set.rows <= set.candidates &&
         candidates - set.rows <= set.states && set.state_addresses.size() == set.states &&
         set.selection_words.size() == std::uint64_t{set.states} * candidates;
}

std::string mismatch_text(std::uint32_t set_number) {
  return fmt::format("state set {} does not match its candidate, state and row counts", set_number);
}

std::string_view candidate_name(const StateSetInfo& set, std::size_t c) {
  return c < set.candidate_names.size() ? std::string_view(set.candidate_names[c])
                                        : UNNAMED_CANDIDATE;
}

std::string_view plural(std::uint32_t n) {
  return n == 1 ? "" : "s";
}

// The set's Jacobian, rows x candidates, column-major: one model evaluation per candidate
// column with that column's seed 1 and every other seed 0; every seed is 0 afterwards.
quarbel::Result<std::vector<double>> state_set_jacobian(SimEngine& engine, std::uint32_t base,
                                                        const StateSetInfo& set) {
  const std::size_t rows = set.rows;
  std::vector<double> jac(rows * set.candidates, 0.0);
  for (std::size_t c = 0; c < set.candidates; ++c) {
    for (std::size_t k = 0; k < set.candidates; ++k) {
      const double seed = k == c ? 1.0 : 0.0;
      if (auto s = write_f64(engine, at(base, set.seed_addresses[k]), seed); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
    if (auto s = engine.call1("functionStateSetJacobians", base); !s) {
      return std::unexpected(std::move(s.error()));
    }
    for (std::size_t r = 0; r < rows; ++r) {
      quarbel::Result<double> v = read_f64(engine, at(base, set.result_addresses[r]));
      if (!v) return std::unexpected(std::move(v.error()));
      jac[c * rows + r] = *v;
    }
  }
  for (const std::uint32_t seed : set.seed_addresses) {
    if (auto s = write_f64(engine, at(base, seed), 0.0); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return jac;
}

// The elimination outcome of one set.
enum class Elimination { Complete, Singular };

// Gaussian elimination with full pivoting on the Jacobian in place, addressed through the
// pivots; the search takes the first largest magnitude (rows outer, columns inner), and rows
// and columns are exchanged only for a pivot larger than EXCHANGE_FACTOR times the current
// diagonal element. Ends early, reporting Singular, when a remaining block holds no non-zero
// value.
Elimination eliminate(std::vector<double>& jac, std::size_t rows, std::size_t candidates,
                      StateSetPivot& pivot) {
  std::vector<std::uint64_t>& rp = pivot.rows;
  std::vector<std::uint64_t>& cp = pivot.columns;
  auto element = [&](std::size_t i, std::size_t j) -> double& { return jac[cp[j] * rows + rp[i]]; };
  const std::size_t steps = std::min(rows, candidates);
  for (std::size_t s = 0; s < steps; ++s) {
    double largest = 0.0;
    std::size_t best_i = s;
    std::size_t best_j = s;
    for (std::size_t i = s; i < rows; ++i) {
      for (std::size_t j = s; j < candidates; ++j) {
        const double v = std::fabs(element(i, j));
        if (v > largest) {
          largest = v;
          best_i = i;
          best_j = j;
        }
      }
    }
    if (!(largest > 0.0)) return Elimination::Singular;
    if (largest > EXCHANGE_FACTOR * std::fabs(element(s, s))) {
      std::swap(rp[s], rp[best_i]);
      std::swap(cp[s], cp[best_j]);
    }
    const double p = element(s, s);
    for (std::size_t i = s + 1; i < rows; ++i) {
      const double f = element(i, s);
      if (f == 0.0) continue;
      element(i, s) = 0.0;
      const double factor = -f / p;
      for (std::size_t j = s + 1; j < candidates; ++j) element(i, j) += factor * element(s, j);
    }
  }
  return Elimination::Complete;
}

// Per candidate: 1 when it stands at a dummy position of the column pivot, 2 when it is a
// selected state.
std::vector<std::uint8_t> selection_marks(const std::vector<std::uint64_t>& columns,
                                          std::size_t rows) {
  std::vector<std::uint8_t> marks(columns.size(), 0);
  for (std::size_t a = 0; a < columns.size(); ++a) marks[columns[a]] = a < rows ? 1 : 2;
  return marks;
}

// Writes the selection matrix of the marks and copies the selected candidates' values into the
// state slots, the n-th selected candidate (in candidate order) into slot n.
quarbel::Status apply_selection(SimEngine& engine, std::uint32_t base, const StateSetInfo& set,
                                const std::vector<std::uint8_t>& marks) {
  for (const std::uint32_t word : set.selection_words) {
    if (auto s = write_i32(engine, at(base, word), 0); !s) return s;
  }
  std::size_t n = 0;
  for (std::size_t c = 0; c < marks.size(); ++c) {
    if (marks[c] != 2) continue;
    const std::uint32_t word = set.selection_words[n * set.candidates + c];
    if (auto s = write_i32(engine, at(base, word), 1); !s) return s;
    quarbel::Result<double> value = read_f64(engine, at(base, set.candidate_addresses[c]));
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto s = write_f64(engine, at(base, set.state_addresses[n]), *value); !s) return s;
    ++n;
  }
  return {};
}

quarbel::Result<double> read_time(SimEngine& engine, std::uint32_t base) {
  return read_f64(engine, base);
}

}  // namespace

StateSelection init_state_pivots(std::span<const StateSetInfo> sets) {
  StateSelection selection;
  selection.pivots.reserve(sets.size());
  for (const StateSetInfo& set : sets) {
    StateSetPivot pivot;
    pivot.columns.resize(set.candidates);
    for (std::uint64_t a = 0; a < set.candidates; ++a) pivot.columns[a] = set.candidates - 1 - a;
    pivot.rows.resize(set.rows);
    for (std::uint64_t r = 0; r < set.rows; ++r) pivot.rows[r] = r;
    selection.pivots.push_back(std::move(pivot));
  }
  return selection;
}

StateSelection StateSelection::create(const SimMeta& meta) {
  return init_state_pivots(meta.state_sets);
}

quarbel::Result<bool> StateSelection::run(SimEngine& engine, std::uint32_t base,
                                          std::span<const StateSetInfo> sets, bool report_singular,
                                          bool apply) {
  bool changed = false;
  const std::size_t count = std::min(pivots.size(), sets.size());
  for (std::size_t k = 0; k < count; ++k) {
    const StateSetInfo& set = sets[k];
    StateSetPivot& pivot = pivots[k];
    const auto set_number = static_cast<std::uint32_t>(k);
    // A set without rows has nothing to eliminate: nothing of it is read or written.
    if (set.rows == 0) continue;
    if (!lists_match(set) || !is_permutation_of(pivot.columns, set.candidates) ||
        !is_permutation_of(pivot.rows, set.rows)) {
      return quarbel::fail(mismatch_text(set_number));
    }

    quarbel::Result<std::vector<double>> jac = state_set_jacobian(engine, base, set);
    if (!jac) return std::unexpected(std::move(jac.error()));
    if (qbxlog::active(LOG_DSS_JAC)) {
      log_state_set_jacobian(MessageType::Info, LOG_DSS_JAC, set, *jac, set_number);
    }

    // The pivots must keep matching the selection last written into model memory: a run that
    // fails after the elimination puts the saved order back, so that the next run compares
    // against the selection the model really holds.
    const StateSetPivot saved = pivot;
    if (eliminate(*jac, set.rows, set.candidates, pivot) == Elimination::Singular &&
        report_singular) {
      pivot = saved;
      log_state_set_jacobian(MessageType::Warning, LOG_DSS, set, *jac, set_number);
      quarbel::Result<double> time = read_time(engine, base);
      if (!time) return std::unexpected(std::move(time.error()));
      qbxlog::error_fmt(LOG_STDOUT, false,
                        "Error, singular Jacobian for dynamic state selection at time {:.6f}\n"
                        "Use -lv LOG_DSS_JAC to get the Jacobian",
                        *time);
      return quarbel::fail(std::string(SINGULAR_STATE_SET_JACOBIAN));
    }

    const std::vector<std::uint8_t> marks = selection_marks(pivot.columns, set.rows);
    const bool set_changed = marks != selection_marks(saved.columns, set.rows);
    changed = changed || set_changed;
    if (set_changed && apply) {
      if (auto s = apply_selection(engine, base, set, marks); !s) {
        pivot = saved;
        return std::unexpected(std::move(s.error()));
      }
      if (qbxlog::active(LOG_DSS)) {
        quarbel::Result<double> time = read_time(engine, base);
        if (!time) return std::unexpected(std::move(time.error()));
        qbxlog::info_fmt(LOG_DSS, true, "StateSelection Set {} at time = {:.6f}", set_number,
                         *time);
        quarbel::Status printed = print_state_selection_info(engine, base, set);
        qbxlog::close(LOG_DSS);
        if (!printed) return std::unexpected(std::move(printed.error()));
      }
    }
    if (!apply) pivot = saved;
  }
  return changed;
}

quarbel::Result<bool> StateSelection::would_change(SimEngine& engine, std::uint32_t base,
                                                   const SimMeta& meta) {
  return run(engine, base, meta.state_sets, true, false);
}

quarbel::Result<bool> StateSelection::reselect(SimEngine& engine, std::uint32_t base,
                                               const SimMeta& meta) {
  return run(engine, base, meta.state_sets, true, true);
}

void log_state_set_jacobian(MessageType type, int stream, const StateSetInfo& set,
                            std::span<const double> jacobian, std::uint32_t set_number) {
  const bool warning = type == MessageType::Warning;
  if (warning ? !qbxlog::warning_shown(stream)
              : type != MessageType::Info || !qbxlog::active(stream)) {
    return;
  }
  const std::size_t rows = set.rows;
  std::string text = fmt::format("jacobian {}x{} [id: {}]", set.rows, set.candidates, set_number);
  for (std::size_t r = 0; r < rows; ++r) {
    text += '\n';
    for (std::size_t c = 0; c < set.candidates; ++c) {
      const std::size_t at_entry = c * rows + r;
      if (at_entry >= jacobian.size()) break;
      text += qbxlog::e(0, 5, jacobian[at_entry]);
      text += ' ';
    }
  }
  if (warning) {
    for (const std::string& name : set.candidate_names) {
      text += '\n';
      text += name;
    }
  }
  qbxlog::message_text_used(type, stream, false, text);
}

quarbel::Status print_state_selection_info(SimEngine& engine, std::uint32_t base,
                                           const StateSetInfo& set) {
  if (set.selection_words.size() != std::uint64_t{set.states} * set.candidates) {
    return quarbel::fail("state set does not match its candidate, state and row counts");
  }
  qbxlog::info_fmt(LOG_DSS, false, "Select {} state{} from {} candidates.", set.states,
                   plural(set.states), set.candidates);
  qbxlog::info(LOG_DSS, true, "State candidates:");
  for (std::size_t c = 0; c < set.candidates; ++c) {
    qbxlog::info_fmt(LOG_DSS, false, "[{}] {}", c + 1, candidate_name(set, c));
  }
  qbxlog::close(LOG_DSS);
  qbxlog::info_fmt(LOG_DSS, true, "Selected state{}", plural(set.states));
  for (std::size_t n = 0; n < set.states; ++n) {
    for (std::size_t c = 0; c < set.candidates; ++c) {
      quarbel::Result<std::int32_t> word =
          read_i32(engine, at(base, set.selection_words[n * set.candidates + c]));
      if (!word) {
        qbxlog::close(LOG_DSS);
        return std::unexpected(std::move(word.error()));
      }
      if (*word == 1) qbxlog::info_fmt(LOG_DSS, false, "[{}] {}", c + 1, candidate_name(set, c));
    }
  }
  qbxlog::close(LOG_DSS);
  return {};
}

}  // namespace quarbel_sim_meta::driver
