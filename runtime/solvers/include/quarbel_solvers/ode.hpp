// The model as the integrators of this library see it: x' = f(t, x) with n states, m
// zero-crossing functions, state attributes, an optional Jacobian description of f and a few
// hooks for error catching and bookkeeping.
//
// The simulation driver implements it once over a compiled model and hands the integrators a
// reference for the duration of one call (one Euler step, one Runge-Kutta step); integrators do
// not keep it after the call. n and m are fixed for the life of an implementation. States and
// derivatives are n 8-byte floats in the model's state order, zero-crossing values m floats in
// its zero-crossing order. Within one step the operations may be called in any order; an accept
// follows the evaluations of the step it accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarbel/result.hpp"

namespace quarbel_solvers {

// The model's error-stage pair (stage word, hit word) saved by Ode::catch_begin and handed back
// to Ode::catch_end.
struct ErrorStageToken {
  std::int32_t stage = 0;
  std::int32_t hit = 0;
};

// Jacobian method codes for Ode::jacobian_matrix: the values of the -jacobian flag.
enum class JacobianMethodCode : std::uint8_t {
  colored_numerical = 0,
  internal_numerical = 1,
  colored_symbolical = 2,  // what callers without a method setting pass
  colored_symbolical_adjoint = 3,
  numerical = 4,
  symbolical = 5,
  bicolored_symbolical = 6,
};

// Index lists of a sparsity description: 0-based 32-bit indices.
using IndexLists = std::vector<std::vector<std::uint32_t>>;

class Ode {
 public:
  virtual ~Ode() = default;

  // Writes f(t, x) into xdot (xdot no longer than x). Counts one right-hand-side evaluation.
  // A model error is returned as its text.
  virtual quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) = 0;

  // Writes the m zero-crossing values at (t, x) into z. With m = 0 it does nothing and
  // succeeds. Not counted as a right-hand-side evaluation.
  virtual quarbel::Status eval_zc(double t, std::span<const double> x, std::span<double> z) = 0;

  // Declares (t, x) an accepted integration point. True: the model did its per-step bookkeeping
  // (stored the history of delay() and spatialDistribution(), remembered t as the last accepted
  // time) and wrote the derivatives at (t, x) into xdot and the zero-crossing values into z; this
  // counts one right-hand-side evaluation. False: nothing was done, the caller evaluates xdot and
  // z itself. The only operation that moves the model's last accepted time.
  virtual quarbel::Result<bool> accept(double t, std::span<const double> x, std::span<double> xdot,
                                       std::span<double> z) = 0;

  // Nominal value of each state (n values).
  virtual std::span<const double> nominals() const = 0;

  // The factor by which numerical Jacobian differences scale the nominal values
  // (-jacobianNominalFactor, 1.0 when not given).
  virtual double nominal_factor() const = 0;

  // Upper and lower bound attributes of each state (n values).
  virtual std::span<const double> maxs() const = 0;
  virtual std::span<const double> mins() const = 0;

  // Column groups of a colouring of df/dx (columns of one colour share no row); empty without a
  // sparsity description.
  virtual const IndexLists& jac_colors() const = 0;

  // Row indices of each column of df/dx; empty without a sparsity description. Sparse Jacobian
  // values are laid out column after column in this order (compressed sparse column).
  virtual const IndexLists& jac_rows_by_col() const = 0;

  // One Jacobian-times-seed product of the model's symbolic Jacobian at (t, x) into out (n
  // values). False when the model has no symbolic Jacobian, its sizes do not match n, or the
  // evaluation failed.
  virtual bool jacobian_vector(double t, std::span<const double> x, std::span<const double> seed,
                               std::span<double> out) = 0;

  // Whether jacobian_vector is available; callers test it first.
  virtual bool has_jacobian_vector() const = 0;

  // Fills the nonzero values of df/dx at (t, x) in the layout of jac_rows_by_col, using the
  // model's Jacobian by METHOD. False when the model has no sparsity description or the
  // evaluation failed; the caller then uses its own difference quotients.
  virtual bool jacobian_matrix(double t, std::span<const double> x, JacobianMethodCode method,
                               std::span<double> values) = 0;

  // Mark the following model evaluations as Jacobian evaluations (context code 4) or as
  // ordinary evaluations again (context code 2).
  virtual void set_context_jacobian() = 0;
  virtual void set_context_algebraic() = 0;

  // Declares the fast states (0-based indices) of the multirate mode for eval_fast.
  virtual void select_fast_states(std::span<const std::size_t> states) = 0;

  // Like eval, with the model's selective evaluation on for the call; only the derivatives of
  // the fast states are meaningful. Counts one right-hand-side evaluation.
  virtual quarbel::Status eval_fast(double t, std::span<const double> x,
                                    std::span<double> xdot) = 0;

  // Writes the given m zero-crossing values back into the model's zero-crossing store.
  virtual void restore_zc(std::span<const double> z) = 0;

  // Opens an error-catching window around one evaluation: clears the model's record of a raised
  // error and returns the previous error-stage pair. Not nested.
  virtual ErrorStageToken catch_begin() = 0;

  // Closes the window, restores the saved pair and tells whether the model raised an error
  // (assertion or runtime error) inside it; callers treat true as a failed evaluation.
  virtual bool catch_end(ErrorStageToken token) = 0;

  // Running count of right-hand-side evaluations (eval, eval_fast, accepting accept) since the
  // implementation was created.
  virtual std::uint64_t calls() const = 0;

  // Bookkeeping hook; does nothing by default.
  virtual void note_call() {}

  // Whether the model asks that the current step be discarded; false by default.
  virtual bool take_discard() { return false; }
};

}  // namespace quarbel_solvers
