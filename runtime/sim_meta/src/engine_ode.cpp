/*
 * Lets an integrator treat the model inside a SimEngine as an ODE system: a trial time and state
 * vector are copied into model memory, a model function runs, and derivatives, zero crossings or
 * Jacobian values are copied out. All evaluations share that one memory image, so each writes its
 * own point first. They also share the evaluation context and the error stage. A method that
 * switches the context for its own work puts it back before returning, whereas
 * set_context_jacobian and catch_begin stay in force until set_context_algebraic and catch_end are
 * called.
 */
#include "quarbel_sim_meta/engine_ode.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/memory.hpp"

namespace quarbel_sim_meta::driver {

namespace {

// Static, because the callers return this list by reference.
const quarbel_solvers::IndexLists& no_lists() {
  static const quarbel_solvers::IndexLists empty;
  return empty;
}

quarbel::Status read_doubles(SimEngine& engine, std::uint32_t address, std::span<double> out) {
  return mem_read(engine, address, std::as_writable_bytes(out));
}

quarbel::Status write_doubles(SimEngine& engine, std::uint32_t address,
                              std::span<const double> values) {
  return mem_write(engine, address, std::as_bytes(values));
}

}  // namespace

// Three pointers may be null. Without jac the index lists are empty and the Jacobian methods
// return false, without layout accept returns false, and without last_row_time the time of the
// stored row is not reported.
EngineOde::EngineOde(SimEngine& engine, std::span<const double> nominals,
                     std::span<const double> maxs, std::span<const double> mins,
                     const JacAInfo* jac, double nominal_factor, EngineOdeAddresses addresses,
                     const Layout* layout, double* last_row_time)
    : engine_(engine),
      nominals_(nominals),
      maxs_(maxs),
      mins_(mins),
      jac_(jac),
      nominal_factor_(nominal_factor),
      at_(addresses),
      layout_(layout),
      last_row_time_(last_row_time) {}

// The address of the time is also the base of model memory, which is why other methods add their
// offsets to at_.time.
quarbel::Status EngineOde::put_point(double t, std::span<const double> x) {
  if (auto s = write_f64(engine_, at_.time, t); !s) return s;
  return write_doubles(engine_, at_.states, x);
}

// Reads exactly x.size() derivatives. A longer xdot keeps its tail untouched; a shorter one gets
// the leading values through a temporary buffer.
quarbel::Status EngineOde::eval(double t, std::span<const double> x, std::span<double> xdot) {
  if (auto s = put_point(t, x); !s) return s;
  if (auto s = engine_.call_step(0, at_.time); !s) return s;
  ++calls_;
  if (xdot.size() >= x.size()) return read_doubles(engine_, at_.derivatives, xdot.first(x.size()));
  std::vector<double> all(x.size());
  if (auto s = read_doubles(engine_, at_.derivatives, all); !s) return s;
  std::memcpy(xdot.data(), all.data(), xdot.size() * sizeof(double));
  return {};
}

// The failure word is cleared first, so a nonzero word afterwards stems from this evaluation. The
// work sits in a lambda so that its early returns still pass the line that restores the context.
quarbel::Status EngineOde::eval_zc(double t, std::span<const double> x, std::span<double> z) {
  if (z.empty()) return {};
  if (auto s = write_i32(engine_, at_.time + at_.failed_nls_off, 0); !s) return s;
  set_context_events(engine_, at_.context);
  auto run = [&]() -> quarbel::Status {
    if (auto s = put_point(t, x); !s) return s;
    const std::uint32_t zc = at_.time + at_.zc_off;
    if (auto s = engine_.call_roots(at_.time, zc); !s) return s;
    return read_doubles(engine_, zc, z);
  };
  quarbel::Status status = run();
  set_context(engine_, at_.context);
  return status;
}

// Evaluates an accepted point, stores the operator history from it and returns derivatives and
// crossings of that same evaluation. False means that nothing was evaluated or written; true means
// that xdot and z are filled.
quarbel::Result<bool> EngineOde::accept(double t, std::span<const double> x,
                                        std::span<double> xdot, std::span<double> z) {
  if (layout_ == nullptr || z.empty() || !layout_->options.has_operators) return false;
  const Layout& l = *layout_;
  const std::uint32_t base = at_.time;
  const std::uint32_t failed_at = base + at_.failed_nls_off;
  if (auto s = put_point(t, x); !s) return std::unexpected(s.error());
  if (auto s = write_i32(engine_, failed_at, 0); !s) return std::unexpected(s.error());
  if (auto s = write_i32(engine_, base + l.discrete_eval_off, 0); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = eval_continuous(engine_, base, l); !s) return std::unexpected(s.error());
  ++calls_;
  // With spatial operators just the delay history is stored here, since store_operators would also
  // commit the spatial distribution.
  const quarbel::Status stored = l.options.has_spatial
                                     ? engine_.call1_if_present("functionStoreDelayed", base)
                                     : store_operators(engine_, base, l);
  if (!stored) return std::unexpected(stored.error());
  const std::size_t derivatives = std::min(x.size(), xdot.size());
  if (auto s = read_doubles(engine_, at_.derivatives, xdot.first(derivatives)); !s) {
    return std::unexpected(s.error());
  }
  // Kept across the crossing call and written back after it, so that the word still reports on the
  // continuous evaluation.
  const quarbel::Result<std::int32_t> failed = read_i32(engine_, failed_at);
  if (!failed) return std::unexpected(failed.error());
  set_context_events(engine_, at_.context);
  const std::uint32_t zc = base + at_.zc_off;
  const quarbel::Status crossings = engine_.call_zc(base, zc);
  // Restored before the result is tested, so a failed call does not leave the event context
  // behind.
  set_context(engine_, at_.context);
  if (!crossings) return std::unexpected(crossings.error());
  if (auto s = write_i32(engine_, failed_at, *failed); !s) return std::unexpected(s.error());
  if (auto s = read_doubles(engine_, zc, z); !s) return std::unexpected(s.error());
  if (!l.options.has_spatial && last_row_time_ != nullptr) *last_row_time_ = t;
  return true;
}

const quarbel_solvers::IndexLists& EngineOde::jac_colors() const {
  return jac_ != nullptr ? jac_->colour_groups : no_lists();
}

const quarbel_solvers::IndexLists& EngineOde::jac_rows_by_col() const {
  return jac_ != nullptr ? jac_->column_rows : no_lists();
}

bool EngineOde::has_jacobian_vector() const { return jac_ != nullptr && jac_->sym.has_value(); }

// Gets the Jacobian times seed from a single run of the symbolic column function by setting all
// seeds at once. For rows (1, 2) and (3, 4) the seed (1, 1) gives (3, 7). On false, out may be
// partly filled.
bool EngineOde::jacobian_vector(double t, std::span<const double> x,
                                std::span<const double> seed, std::span<double> out) {
  if (!has_jacobian_vector()) return false;
  const JacSym& sym = *jac_->sym;
  const std::size_t n = jac_->size;
  if (sym.seeds.size() != n || sym.results.size() != n || seed.size() < n || out.size() < n) {
    return false;
  }
  if (!put_point(t, x)) return false;
  const std::uint32_t base = at_.time;
  auto seed_at = [&](std::size_t i) { return base + static_cast<std::uint32_t>(sym.seeds[i]); };
  write_context(engine_, at_.context, CONTEXT_SYMBOLIC_JAC);
  auto run = [&]() -> bool {
    for (std::size_t i = 0; i < n; ++i) {
      if (!write_f64(engine_, seed_at(i), seed[i])) return false;
    }
    if (sym.constant_eqns && !engine_.call1("functionJacA_constantEqns", base)) return false;
    if (!engine_.call1("functionJacA_column", base)) return false;
    for (std::size_t r = 0; r < n; ++r) {
      // A negative offset marks a row without a result variable; its derivative is zero.
      if (sym.results[r] < 0) {
        out[r] = 0.0;
        continue;
      }
      const quarbel::Result<double> v =
          read_f64(engine_, base + static_cast<std::uint32_t>(sym.results[r]));
      if (!v) return false;
      out[r] = *v;
    }
    return true;
  };
  bool ok = run();
  // Seeds go back to zero after a failure too. The write stands left of && so that an earlier
  // false cannot skip it.
  for (std::size_t i = 0; i < n; ++i) ok = write_f64(engine_, seed_at(i), 0.0).has_value() && ok;
  set_context(engine_, at_.context);
  return ok;
}

// Fills values in compressed-column order. Columns with 2, 1 and 3 entries start at 0, 2 and 3, so
// entry 1 of column 2 lands at position 4.
bool EngineOde::jacobian_matrix(double t, std::span<const double> x,
                                quarbel_solvers::JacobianMethodCode method,
                                std::span<double> values) {
  if (jac_ == nullptr) return false;
  std::vector<std::size_t> start(jac_->column_rows.size() + 1, 0);
  for (std::size_t j = 0; j < jac_->column_rows.size(); ++j) {
    start[j + 1] = start[j] + jac_->column_rows[j].size();
  }
  if (values.size() < start.back()) return false;
  if (!put_point(t, x)) return false;
  const EntrySink sink = [&](std::uint64_t, std::uint64_t column, std::uint64_t entry,
                             double value) {
    if (entry == NO_ENTRY || column + 1 >= start.size()) return;
    const std::size_t position = start[column] + entry;
    // An entry number beyond the column's own count would land in the next column, so it is
    // dropped.
    if (position < start[column + 1]) values[position] = value;
  };
  return eval_ode_jacobian(engine_, at_.time, *jac_, at_.context,
                           static_cast<std::uint8_t>(method), true, sink)
      .has_value();
}

void EngineOde::set_context_jacobian() {
  write_context(engine_, at_.context, CONTEXT_NUMERICAL_JAC);
}

void EngineOde::set_context_algebraic() { set_context(engine_, at_.context); }

void EngineOde::select_fast_states(std::span<const std::size_t> states) {
  std::vector<std::uint32_t> indices(states.begin(), states.end());
  engine_.select_fast_states(indices);
}

// The status is held until the selection is off again, so a failing evaluation cannot leave later
// ones restricted to the fast states.
quarbel::Status EngineOde::eval_fast(double t, std::span<const double> x,
                                     std::span<double> xdot) {
  engine_.use_eval_selection(true);
  quarbel::Status status = eval(t, x, xdot);
  engine_.use_eval_selection(false);
  return status;
}

void EngineOde::restore_zc(std::span<const double> z) {
  (void)write_doubles(engine_, at_.time + at_.zc_off, z);
}

// Sets the current stage number anew and hands the former stage and hit to the caller, who must
// pass them to catch_end. Address 0 means there is no stage word to read, and 0 is used.
quarbel_solvers::ErrorStageToken EngineOde::catch_begin() {
  const std::uint32_t address = engine_.error_stage_addr();
  std::int32_t stage = 0;
  if (address != 0) {
    if (const quarbel::Result<std::int32_t> word = read_i32(engine_, address)) stage = *word;
  }
  (void)write_i32(engine_, at_.time + at_.failed_nls_off, 0);
  const StagePair previous = set_error_stage(engine_, address, stage);
  return {previous.stage, previous.hit};
}

// True when an error was caught or the nonlinear-solver word is nonzero. A word that cannot be
// read counts as no failure.
bool EngineOde::catch_end(quarbel_solvers::ErrorStageToken token) {
  if (took_error_stage(engine_, engine_.error_stage_addr(), StagePair{token.stage, token.hit})) {
    return true;
  }
  const quarbel::Result<std::int32_t> failed = read_i32(engine_, at_.time + at_.failed_nls_off);
  return failed && *failed != 0;
}

}  // namespace quarbel_sim_meta::driver
