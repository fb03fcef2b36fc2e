// Relations with zero-crossing hysteresis, the event operators, pre values and the discrete
// event iteration, and the delay() wrappers (see model_interface.h and operators.hpp).
//
// Several of these functions leave by a non-local jump (support::throw_stream, rethrow,
// qbx_error_throw): on those paths they hold nothing that needs destruction; messages are
// formatted into plain character buffers first.
#include "quarbel_simulation_runtime/operators.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

// Keeps a model's discrete results steady while its continuous values move, and brings them to a
// consistent state at an event. The tolerance set through setZCtol scales the band used by the ZC
// relations; they read one process-wide value, which can be published again from a locked table
// with one entry per simulation. The event operators refresh their operand slots in event mode
// alone, so floors, ceilings and quotients stay fixed in between. updateDiscreteSystem evaluates
// the model, compares values and relations with their pre copies, saves them and evaluates again
// until nothing changes. The delay wrappers record the thread data first, because report reads it
// from there.
double tolZC = 0.0;

namespace quarbel_simulation_runtime::operators {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_EVENTS_V;
using quarbel_solvers::LOG_NLS;

// The delay wrappers set this on entry and report reads it. While it is null, report can still log
// a message but has no thread data in which to leave an error pending.
QUARBEL_TLS thread_local THREAD_DATA* TD = nullptr;

namespace {

std::mutex zc_lock;
// Callers must hold zc_lock while they use the returned map. The function-local static is built on
// first use, so it does not depend on the initialisation order of other globals.
std::map<const SIM_DATA*, double>& zc_table() {
  static std::map<const SIM_DATA*, double> table;
  return table;
}

// A message formatted into a fixed buffer, so that it can be raised by a jump.
struct Message {
  // The text is not null-terminated: size marks its end. The struct has no destructor to run, so a
  // jump may leave a frame that holds one.
  char text[512];
  std::size_t size;
  std::string_view view() const { return {text, size}; }
};

template <class... Args>
Message message(fmt::format_string<Args...> format, Args&&... args) {
  Message m;
  const auto out = fmt::format_to_n(m.text, sizeof m.text, format, std::forward<Args>(args)...);
  // format_to_n reports the length the whole text would have had, not what was written. A 600
  // character message therefore yields 600 and is cut to 512, which keeps view() inside the
  // buffer.
  m.size = out.size < sizeof m.text ? out.size : sizeof m.text;
  return m;
}

double slot0_time(const SIM_DATA* data) {
  return data->slots[0]->time;
}

// Decides whether an event operator may take new operands. Both conditions are needed: while
// relations are frozen, the held operands stay in force even if event evaluation is switched on.
bool event_mode(const SIM_DATA* data) {
  return data->state->eventEvaluationFlag != 0 && data->state->relationsFrozenFlag == 0;
}

// max that ignores a NaN operand (it yields the other one).
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// The half width of the hysteresis band, NaN when an operand leaves it undefined.
double band(double a, double b, double c, double d) {
  // Adds the larger magnitude of each pair and scales the sum by the tolerance. With a=2, b=1,
  // c=1, d=1 and a tolerance of 1e-10 the half width is (2+1)*1e-10 = 3e-10. One NaN in a pair is
  // ignored; two make the result NaN, which the ZC relations test for.
  return (max_ignoring_nan(std::fabs(a), std::fabs(b)) +
          max_ignoring_nan(std::fabs(c), std::fabs(d))) *
         std::atomic_ref<double>(tolZC).load(std::memory_order_relaxed);
}

// The range is checked before the cast because converting an out-of-range double to an integer is
// undefined in C++. NaN gives 0, values too large or small saturate, and the rest are cut toward
// zero, so -2.7 gives -2.
int32_t to_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value < -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (value > 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t saturate(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Does nothing for a null array or a count of zero or less, so a model without variables of some
// kind needs no check in the caller. T must be trivially copyable and the arrays must not overlap.
template <class T>
void copy_values(T* to, const T* from, int64_t n) {
  if (to == nullptr || from == nullptr || n <= 0) return;
  std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(T));
}

// The shortest plain decimal text that reads back to the same double.
std::string plain_decimal(double value) {
  // Fixed notation can be long: the largest double needs 309 digits before the point and the
  // smallest ones well over 300 after it. 400 characters hold these with a sign, so the result's
  // error code is not examined.
  char buffer[400];
  const auto out = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, out.ptr);
}

std::string string_text(qbx_string_t s) {
  return s == nullptr ? std::string() : support::utf8_lossy(qbx_string_text(s));
}

// One kind of discrete variable: its information records, offsets and value arrays.
struct DiscreteKind {
  int kind;  // 0 real, 1 integer, 2 boolean, 3 string
  // Points to an array of the static data records that belong to kind. The pointers here are
  // untyped, so a kind paired with the wrong array would be read with the wrong element size.
  const void* records;
  int64_t record_count;
  // Maps a variable's index to the position of its first scalar in pre and now. With an offset of
  // 10 and 3 scalars, a variable occupies elements 10 to 12 of both arrays.
  const int64_t* offsets;
  const void* pre;
  const void* now;
};

// The cast has to come before the indexing, since the records are distinct types and the step
// between them depends on the type. The returned reference points into the model's own records and
// lives as long as they do.
const VarInfo& info_of(const DiscreteKind& k, int64_t var, int64_t* scalars) {
  switch (k.kind) {
    case 0: {
      const auto& r = static_cast<const STATIC_REAL_DATA*>(k.records)[var];
      *scalars = r.scalarCount;
      return r.info;
    }
    case 1: {
      const auto& r = static_cast<const STATIC_INTEGER_DATA*>(k.records)[var];
      *scalars = r.scalarCount;
      return r.info;
    }
    case 2: {
      const auto& r = static_cast<const STATIC_BOOLEAN_DATA*>(k.records)[var];
      *scalars = r.scalarCount;
      return r.info;
    }
    default: {
      const auto& r = static_cast<const STATIC_STRING_DATA*>(k.records)[var];
      *scalars = r.scalarCount;
      return r.info;
    }
  }
}

// Compares element p of a kind; logs a changed real, integer or boolean when logging.
bool element_changed(const DiscreteKind& k, int64_t p, const VarInfo& info, bool logging) {
  bool changed = false;
  std::string from, to;
  switch (k.kind) {
    case 0: {
      const double a = static_cast<const double*>(k.pre)[p];
      const double b = static_cast<const double*>(k.now)[p];
      // A NaN on either side counts as a change, even when both sides are NaN. A discrete real
      // that stays NaN thus keeps the event iteration going until its limit ends it.
      changed = a != b || std::isnan(a) || std::isnan(b);
      if (changed && logging) {
        from = plain_decimal(a);
        to = plain_decimal(b);
      }
      break;
    }
    case 1:
    case 2: {
      const int32_t a = static_cast<const int32_t*>(k.pre)[p];
      const int32_t b = static_cast<const int32_t*>(k.now)[p];
      changed = a != b;
      if (changed && logging) {
        from = std::to_string(a);
        to = std::to_string(b);
      }
      break;
    }
    default:
      // Strings are compared by content, not by handle, and a null string equals an empty one.
      // This returns directly, so a changed string is counted but not logged.
      return string_text(static_cast<const qbx_string_t*>(k.pre)[p]) !=
             string_text(static_cast<const qbx_string_t*>(k.now)[p]);
  }
  if (changed && logging) {
    log::info_fmt(LOG_EVENTS_V, false, "discrete var changed: {} from {} to {}",
                  support::utf8_lossy(info.name), from, to);
  }
  return changed;
}

int32_t discrete_changes(SIM_DATA* data) {
  const MODEL_DATA* m = data->model;
  const SIM_STATE* s = data->state;
  const SIM_SLOT* now = data->slots[0];
  const bool logging = log::active(LOG_EVENTS_V);
  if (logging) {
    log::info_fmt(LOG_EVENTS_V, true, "check for discrete changes at time={:.12f}", now->time);
  }
  const DiscreteKind kinds[4] = {
      {0, m->realVarInfo, m->numberOfRealVariables, s->realScalarOffsets, s->realPreValues,
       now->realValues},
      {1, m->integerVarInfo, m->numberOfIntegerAlgebraicVariables, s->integerScalarOffsets,
       s->integerPreValues, now->integerValues},
      {2, m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables, s->booleanScalarOffsets,
       s->booleanPreValues, now->booleanValues},
      {3, m->stringVarInfo, m->numberOfStringAlgebraicVariables, s->stringScalarOffsets,
       s->stringPreValues, now->stringValues},
  };
  bool any = false;
  // The list holds one section for each kind in the order of the table above: a count, then that
  // many pairs of first and end variable index, the end being excluded. A section of 1, 5, 8
  // selects variables 5, 6 and 7; a section of just 0 selects none.
  const int64_t* list = m->discreteRanges;
  for (const DiscreteKind& k : kinds) {
    if (list == nullptr) break;
    const int64_t ranges = list[0] > 0 ? list[0] : 0;
    const int64_t* pair = list + 1;
    // The cursor moves to the next section before the kind can be skipped below. Moving it later
    // would make the following kind read this one's pairs as its own.
    list = pair + 2 * ranges;
    if (k.records == nullptr || k.offsets == nullptr || k.pre == nullptr || k.now == nullptr) {
      continue;
    }
    for (int64_t r = 0; r < ranges; ++r, pair += 2) {
      // The pair is clamped to the existing records, so a negative start or an end beyond the last
      // variable cannot index outside them. An inverted pair runs no iterations.
      const int64_t first = pair[0] > 0 ? pair[0] : 0;
      const int64_t end = pair[1] < k.record_count ? pair[1] : k.record_count;
      for (int64_t var = first; var < end; ++var) {
        int64_t scalars = 0;
        const VarInfo& info = info_of(k, var, &scalars);
        for (int64_t e = 0; e < scalars; ++e) {
          if (!element_changed(k, k.offsets[var] + e, info, logging)) continue;
          any = true;
          // One change settles the answer, so the scan stops here unless changes are being logged,
          // in which case it goes on to list the others. The log block opened at the start exists
          // only when logging, so this return does not bypass its close.
          if (!logging) return 1;
        }
      }
    }
  }
  if (logging) log::close(LOG_EVENTS_V);
  return any ? 1 : 0;
}

// Compares all relation values at once; they are plain 32-bit integers without padding, so a byte
// comparison is exact. A missing array or a model without relations counts as unchanged.
bool relations_differ(const SIM_DATA* data) {
  const SIM_STATE* s = data->state;
  const int64_t n = data->model->numberOfRelations;
  if (s->relationValues == nullptr || s->relationPreValues == nullptr || n <= 0) return false;
  return std::memcmp(s->relationPreValues, s->relationValues,
                     static_cast<std::size_t>(n) * sizeof(int32_t)) != 0;
}

void copy_relations(int32_t* to, const SIM_DATA* data) {
  copy_values(to, data->state->relationValues, data->model->numberOfRelations);
}

// Runs a generated callback of the event iteration at error stage 5. Its errors are passed on:
// after a jump out of the protected call the caller's frame is jumped to (rethrow), and an error
// left pending in the thread data is raised.
template <class F>
void run_discrete(THREAD_DATA* td, F&& f) {
  // The two checks cover different outcomes: -1 means the callback was left by a jump, while an
  // error may also be pending after a normal return. Without the second check the iteration would
  // carry on with values from a failed evaluation.
  if (support::protected_call(td, 5, f) == -1) support::rethrow(td);
  if (qbx_error_pending() != nullptr) qbx_error_throw(td);
}

void run_dae(SIM_DATA* data, THREAD_DATA* td) {
  const CALLBACKS* cb = data->callbacks;
  if (cb == nullptr || cb->functionDAE == nullptr) return;
  run_discrete(td, [&] { return cb->functionDAE(data, td); });
}

// The sample instant after the one just reached, for each sample that was due.
void advance_due_samples(SIM_DATA* data) {
  SIM_STATE* s = data->state;
  const MODEL_DATA* m = data->model;
  if (!s->samplesDueFlag || s->sampleDueFlags == nullptr || s->sampleNextTimes == nullptr ||
      m->sampleSpecs == nullptr) {
    return;
  }
  for (int64_t i = 0; i < m->numberOfTimeEvents; ++i) {
    if (s->sampleDueFlags[i] == 0) continue;
    // Clearing the flag lets the sample count as due for the first evaluation of an event and not
    // for the repeated ones that follow.
    s->sampleDueFlags[i] = 0;
    const double start = m->sampleSpecs[i].start;
    const double interval = m->sampleSpecs[i].interval;
    const double t = s->sampleNextTimes[i];
    // The index of the instant just reached is rounded to the nearest whole number and the next
    // time is computed from start, so rounding errors do not add up over many samples. With start
    // 0.5, interval 0.1 and t 0.8, the quotient is about 3, the next index is 4 and the next time
    // is 0.9.
    s->sampleNextTimes[i] = (std::floor((t - start) / interval + 0.5) + 1.0) * interval + start;
  }
}

int64_t event_iteration_limit() {
  const auto mei = quarbel_solvers::simflags::with(
      [](const quarbel_solvers::simflags::SimFlags& flags) { return flags.mei; });
  return mei ? *mei : 20;
}

constexpr std::string_view NO_DELAY_BUFFERS =
    "a delay() was evaluated before the buffers were allocated";

[[noreturn]] void throw_message(THREAD_DATA* td, const Message& m) {
  support::throw_stream(td, m.view());
}

// An error of a delay() wrapper. At error stages 1 to 4 it is left pending as the error hook
// leaves it and the wrapper returns its fallback; at every other stage it leaves by a jump.
void delay_failed(THREAD_DATA* td, const Message& m) {
  // td must be the same thread data the wrapper put in TD, because report leaves the error pending
  // there and not through this argument. After a return, the caller still has to supply its
  // fallback value.
  if (td != nullptr && td->error_stage >= 1 && td->error_stage <= 4) {
    report(m.text, m.size);
    return;
  }
  throw_message(td, m);
}

}  // namespace

void report(const char* text, std::size_t length) {
  THREAD_DATA* td = TD;
  const std::string_view message(text, length);
  // At error stage 3 the message is logged only if LOG_NLS is active as well. This affects the log
  // alone: the error is set and raised below in either case.
  const bool logged = log::active(LOG_ASSERT) &&
                      (td == nullptr || td->error_stage != 3 || log::active(LOG_NLS));
  if (logged) log::message_text_used(quarbel_solvers::MessageType::Debug, LOG_ASSERT, false, message);
  if (td == nullptr) return;
  char pending[512];
  // At most 511 bytes are kept, leaving room for the terminator that the C string passed to
  // qbx_error_set needs; the source text has none.
  const std::size_t n = length < sizeof pending - 1 ? length : sizeof pending - 1;
  std::memcpy(pending, text, n);
  pending[n] = '\0';
  qbx_error_set(td, pending);
  qbx_error_raise(td);
}

// The lower bound keeps the band from vanishing for a zero, negative or NaN tolerance: the result
// is never below about 1e-16. A relative tolerance of 1e-6 gives 1e-10.
double zc_tolerance_for(double relative_tolerance) {
  const double tolerance = std::isnan(relative_tolerance) || relative_tolerance < 1e-12
                               ? 1e-12
                               : relative_tolerance;
  return tolerance * 1e-4;
}

void set_zc_tolerance(const SIM_DATA* data, double value) {
  const std::lock_guard guard(zc_lock);
  zc_table()[data] = value;
}

std::optional<double> zc_tolerance(const SIM_DATA* data) {
  const std::lock_guard guard(zc_lock);
  const auto found = zc_table().find(data);
  if (found == zc_table().end()) return std::nullopt;
  return found->second;
}

// Makes this simulation's recorded tolerance the one the ZC relations read. Without an entry the
// current value stays. Relaxed ordering is enough because no other data is passed along with the
// number.
void publish_zc_tolerance(const SIM_DATA* data) {
  if (const auto value = zc_tolerance(data)) {
    std::atomic_ref<double>(tolZC).store(*value, std::memory_order_relaxed);
  }
}

// Needed before the address of a SIM_DATA is used again, since entries are keyed by address and a
// new simulation there would otherwise inherit the old tolerance. It also ends the life of a
// pointer from zc_tolerance_slot.
void forget_zc_tolerance(const SIM_DATA* data) {
  const std::lock_guard guard(zc_lock);
  zc_table().erase(data);
}

double* zc_tolerance_slot(const SIM_DATA* data) {
  const std::lock_guard guard(zc_lock);
  // try_emplace keeps an existing entry and otherwise starts it with the current global tolerance.
  // Map nodes do not move, so the pointer stays valid while other simulations are added, until
  // this entry is erased. The lock covers the lookup, not later access through the pointer.
  return &zc_table()
              .try_emplace(data, std::atomic_ref<double>(tolZC).load(std::memory_order_relaxed))
              .first->second;
}

}  // namespace quarbel_simulation_runtime::operators

namespace ops = quarbel_simulation_runtime::operators;

extern "C" {

// This and the next three are plain comparisons without a band or memory of the previous result. A
// NaN operand makes each of them 0, unlike GreaterEqZC and LessEqZC, which then give 1.
int32_t Greater(double a, double b) {
  return a > b;
}
int32_t GreaterEq(double a, double b) {
  return a >= b;
}
int32_t Less(double a, double b) {
  return a < b;
}
int32_t LessEq(double a, double b) {
  return a <= b;
}

// A relation that was true stays true until x falls below -eps, and one that was false turns true
// only above eps. With eps 3e-10 and x at 1e-10 the previous answer is kept, so noise around zero
// does not toggle it.
int32_t GreaterZC(int32_t prev, double a, double b, double c, double d) {
  const double x = a - b, eps = ops::band(a, b, c, d);
  if (std::isnan(x) || std::isnan(eps)) return 0;
  return prev != 0 ? x >= -eps : x > eps;
}

int32_t GreaterEqZC(int32_t prev, double a, double b, double c, double d) {
  const double x = a - b, eps = ops::band(a, b, c, d);
  // Beyond the band this relation behaves as GreaterZC does; they differ for NaN, where this one
  // gives 1. That keeps it the opposite of LessZC, as GreaterZC is of LessEqZC, when the previous
  // values are opposite too.
  if (std::isnan(x) || std::isnan(eps)) return 1;
  return prev != 0 ? x >= -eps : x > eps;
}

int32_t LessZC(int32_t prev, double a, double b, double c, double d) {
  const double x = a - b, eps = ops::band(a, b, c, d);
  if (std::isnan(x) || std::isnan(eps)) return 0;
  // The band is mirrored here: a true relation holds up to x = eps and a false one needs x below
  // -eps.
  return prev != 0 ? x <= eps : x < -eps;
}

int32_t LessEqZC(int32_t prev, double a, double b, double c, double d) {
  const double x = a - b, eps = ops::band(a, b, c, d);
  if (std::isnan(x) || std::isnan(eps)) return 1;
  return prev != 0 ? x <= eps : x < -eps;
}

void setZCtol(double relativeTolerance) {
  const double value = ops::zc_tolerance_for(relativeTolerance);
  std::atomic_ref<double>(tolZC).store(value, std::memory_order_relaxed);
  const THREAD_DATA* td = qbw_thread_data();
  // The value is also recorded for the simulation bound to this thread, so that
  // publish_zc_tolerance can bring it back after another simulation has changed the global one.
  if (td != nullptr && td->simData != nullptr) ops::set_zc_tolerance(td->simData, value);
  if (ops::log::active(ops::LOG_EVENTS_V)) {
    char text[64];
    const auto out = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    ops::log::info_fmt(ops::LOG_EVENTS_V, false, "Set tolerance for zero-crossing hysteresis to: {}",
                       std::string_view(text, out.ptr));
  }
}

// Index is the operator's first element in eventOperandValues. If x was 2.9 at the last event and
// has since risen to 3.1, the result is still 2; it becomes 3 once the function is evaluated in
// event mode.
double _event_floor(double x, int64_t index, SIM_DATA* data) {
  double* slot = data->state->eventOperandValues + index;
  if (ops::event_mode(data)) slot[0] = x;
  return std::floor(slot[0]);
}

double _event_ceil(double x, int64_t index, SIM_DATA* data) {
  double* slot = data->state->eventOperandValues + index;
  if (ops::event_mode(data)) slot[0] = x;
  return std::ceil(slot[0]);
}

int32_t _event_integer(double x, int64_t index, SIM_DATA* data) {
  double* slot = data->state->eventOperandValues + index;
  // The floor is taken before storing because to_int32 cuts toward zero: -2.7 is held as -3, where
  // the conversion alone would give -2.
  if (ops::event_mode(data)) slot[0] = std::floor(x);
  return ops::to_int32(slot[0]);
}

// Uses two consecutive slots. Both operands are held, so the quotient stays fixed between events;
// it is cut toward zero, so 7 and -2 give -3.
double _event_div_real(double x1, double x2, int64_t index, SIM_DATA* data) {
  double* slot = data->state->eventOperandValues + index;
  if (ops::event_mode(data)) {
    slot[0] = x1;
    slot[1] = x2;
  }
  return std::trunc(slot[0] / slot[1]);
}

double _event_mod_real(double x1, double x2, int64_t index, SIM_DATA* data) {
  double* slot = data->state->eventOperandValues + index;
  if (ops::event_mode(data)) {
    slot[0] = x1;
    slot[1] = x2;
    slot[2] = x1 / x2;
  }
  // Only the quotient is held, while x1 and x2 are current, so the result follows them smoothly
  // between events. With 7.5 and 2 the held quotient is 3.75 and the result 1.5; if x1 then moves
  // to 8.1, the result is 2.1 until an event renews the quotient. The operator takes three slots.
  return x1 - x2 * std::floor(slot[2]);
}

int32_t _event_div_integer(int32_t x1, int32_t x2, int64_t index, SIM_DATA* data,
                           THREAD_DATA* td) {
  double* slot = data->state->eventOperandValues + index;
  if (ops::event_mode(data)) {
    slot[0] = x1;
    slot[1] = x2;
  }
  // A double holds any 32-bit integer exactly, so the operands come back unchanged. They are
  // widened to 64 bits because the division could overflow in 32.
  const int64_t a = ops::to_int32(slot[0]);
  const int64_t b = ops::to_int32(slot[1]);
  if (b == 0) {
    ops::throw_message(td, ops::message("event_div_integer failed at time {:.6f} because x2 is zero!",
                                        ops::slot0_time(data)));
  }
  // The quotient of the most negative integer by -1 does not fit: it saturates.
  return ops::saturate(a / b);
}

int32_t _event_mod_integer(int32_t x1, int32_t x2, int64_t index, SIM_DATA* data,
                           THREAD_DATA* td) {
  double* slot = data->state->eventOperandValues + index;
  if (ops::event_mode(data)) {
    slot[0] = x1;
    slot[1] = x2;
  }
  if (x2 == 0) {
    ops::throw_message(td, ops::message("event_mod_integer failed at time {:.6f} because x2 is zero!",
                                        ops::slot0_time(data)));
  }
  const int64_t a = x1, b = x2;
  int64_t r = a % b;
  // C++ gives the remainder the sign of the dividend; this moves it to the sign of the divisor.
  // For -7 and 3 the remainder -1 becomes 2, and for 7 and -3 the remainder 1 becomes -2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return static_cast<int32_t>(r);
}

int32_t checkRelations(SIM_DATA* data) {
  return ops::relations_differ(data) ? 1 : 0;
}

void updateRelationsPre(SIM_DATA* data) {
  ops::copy_relations(data->state->relationPreValues, data);
}

// Writes a copy separate from the pre values, so the event iteration can overwrite those on each
// pass without touching it. updateDiscreteSystem renews it after the first relation update and
// once more when the iteration has settled.
void storeRelations(SIM_DATA* data) {
  ops::copy_relations(data->state->relationSavedValues, data);
}

// The lengths are scalar counts, not variable counts, since an array variable fills several
// elements. updateDiscreteSystem calls this before each repeated evaluation, so the next
// comparison is with the pass just finished.
void storePreValues(SIM_DATA* data) {
  const MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  const SIM_SLOT* now = data->slots[0];
  ops::copy_values(s->realPreValues, now->realValues, m->realScalarCount);
  ops::copy_values(s->integerPreValues, now->integerValues, m->integerScalarCount);
  ops::copy_values(s->booleanPreValues, now->booleanValues, m->booleanScalarCount);
  if (s->stringPreValues != nullptr && now->stringValues != nullptr && m->stringScalarCount > 0) {
    qbx_string_slots_store(s->stringPreValues, now->stringValues, m->stringScalarCount);
  }
}

// No C++ exception may leave through this C interface, and the strings built for logging can
// throw. Answering 1 makes the iteration run another pass instead of stopping early.
int32_t checkForDiscreteChanges(SIM_DATA* data) {
  try {
    return ops::discrete_changes(data);
  } catch (...) {
    // Out of memory while logging a change: a change was seen.
    return 1;
  }
}

void updateDiscreteSystem(SIM_DATA* data, THREAD_DATA* td) {
  SIM_STATE* s = data->state;
  const CALLBACKS* cb = data->callbacks;
  s->iterateAgainFlag = 0;
  s->eventIteratingFlag = 0;
  s->discreteUpdateCalls += 1;
  if (cb != nullptr && cb->functionUpdateRelations != nullptr) {
    ops::run_discrete(td, [&] { return cb->functionUpdateRelations(data, td, 0); });
  }
  // The pre values are taken after the relations are updated and before the model is evaluated, so
  // the comparison below shows only what that evaluation changed.
  ops::copy_relations(s->relationPreValues, data);
  ops::copy_relations(s->relationSavedValues, data);
  ops::run_dae(data, td);
  bool relation_changed = ops::relations_differ(data);
  bool discrete_changed = checkForDiscreteChanges(data) != 0;
  // This comes after the first evaluation, which still has to see the due flags, and before the
  // loop, whose passes must not treat the same samples as due again.
  ops::advance_due_samples(data);
  const int64_t limit = ops::event_iteration_limit();
  int64_t repeats = 0;
  while (discrete_changed || relation_changed || s->iterateAgainFlag != 0) {
    s->eventIteratingFlag = 1;
    storePreValues(data);
    ops::copy_relations(s->relationPreValues, data);
    ops::run_dae(data, td);
    // The count is checked before the new values are compared, so a pass beyond the limit ends the
    // run even if it would have settled. With the default of 20, the first evaluation may be
    // followed by 20 repeats and the 21st raises the error.
    if (++repeats > limit) {
      ops::throw_message(
          td, ops::message("Simulation terminated due to too many, i.e. {}, event iterations.\n"
                           "This could either indicate an inconsistent system or an undersized "
                           "limit of event iterations.\nThe limit of event iterations can be "
                           "specified using the runtime flag '\u2013mei=<value>'.",
                           limit));
    }
    relation_changed = ops::relations_differ(data);
    discrete_changed = checkForDiscreteChanges(data) != 0;
  }
  ops::copy_relations(s->relationSavedValues, data);
}

// Both failure paths return exprValue, the undelayed value, when the error is left pending instead
// of jumping. The buffers live in the simulation state and must exist before the first call.
double delayImpl(SIM_DATA* data, THREAD_DATA* td, int32_t exprNumber, double exprValue,
                 double delayTime, double maxDelay) {
  ops::TD = td;
  if (exprNumber < 0 || exprNumber >= data->model->numberOfDelayExpressions) {
    ops::delay_failed(td, ops::message("invalid exprNumber = {}", exprNumber));
    return exprValue;
  }
  auto* state = static_cast<quarbel_solvers::delay::DelayState*>(data->state->delayState);
  if (state == nullptr) {
    ops::delay_failed(td, ops::message("{}", ops::NO_DELAY_BUFFERS));
    return exprValue;
  }
  return state->eval(static_cast<std::size_t>(exprNumber), ops::slot0_time(data), exprValue,
                     delayTime, maxDelay);
}

// Makes the same checks as delayImpl, but has no value to return: when an error is left pending,
// nothing is stored for this expression.
void storeDelayedExpression(SIM_DATA* data, THREAD_DATA* td, int32_t exprNumber,
                            double exprValue, double maxDelay) {
  ops::TD = td;
  if (exprNumber < 0 || exprNumber >= data->model->numberOfDelayExpressions) {
    ops::delay_failed(
        td, ops::message("storeDelayedExpression: invalid expression number {}", exprNumber));
    return;
  }
  auto* state = static_cast<quarbel_solvers::delay::DelayState*>(data->state->delayState);
  if (state == nullptr) {
    ops::delay_failed(td, ops::message("{}", ops::NO_DELAY_BUFFERS));
    return;
  }
  state->store(static_cast<std::size_t>(exprNumber), ops::slot0_time(data), exprValue, maxDelay);
}

double delayZeroCrossing(SIM_DATA* data, THREAD_DATA* td, uint32_t exprNumber,
                         uint32_t zeroCrossingIndex, double delayTime) {
  ops::TD = td;
  // Read before the checks because it is the result whenever no crossing can be evaluated.
  // zeroCrossingIndex is not checked, so the caller must pass a valid index.
  const double prev = data->state->zeroCrossingPreValues[zeroCrossingIndex];
  auto* state = static_cast<quarbel_solvers::delay::DelayState*>(data->state->delayState);
  if (state == nullptr) {
    ops::delay_failed(td, ops::message("{}", ops::NO_DELAY_BUFFERS));
    return prev;
  }
  // An expression the model does not have keeps its previous value.
  if (static_cast<int64_t>(exprNumber) >= data->model->numberOfDelayExpressions) return prev;
  return state->zc(exprNumber, ops::slot0_time(data), delayTime, prev);
}

}  // extern "C"
