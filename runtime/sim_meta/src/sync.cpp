#include "quarbel_sim_meta/sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_sim_meta::sync {

namespace qbxlog = quarbel_solvers::qbxlog;
using driver::SimEngine;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_STDOUT;
using quarbel_solvers::LOG_SYNCHRONOUS;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::unexpected<quarbel::Error> failed(quarbel::Error e) { return std::unexpected(std::move(e)); }

std::string fixed6(double t) { return qbxlog::f(0, 6, t); }

// A rational reduced to lowest terms with a positive denominator; none for a zero denominator.
struct Ratio {
  __int128 num = 0;
  __int128 den = 1;
};

__int128 gcd128(__int128 a, __int128 b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    const __int128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

std::optional<Ratio> reduce(std::int64_t num, std::int64_t den) {
  if (den == 0) return std::nullopt;
  __int128 n = num;
  __int128 d = den;
  if (d < 0) {
    n = -n;
    d = -d;
  }
  const __int128 g = gcd128(n, d);
  if (g > 1) {
    n /= g;
    d /= g;
  }
  return Ratio{n, d};
}

std::string invalid_subclock(std::size_t clock, std::size_t sub) {
  return fmt::format(
      "Sub-clock {} of base clock {} has a zero denominator or a zero factor; the clock cannot be "
      "scheduled.",
      sub + 1, clock + 1);
}

// Addresses of the clock records.
struct Records {
  std::uint32_t base;
  const Layout& l;
  std::uint32_t clock(std::uint32_t i) const { return base + l.base_clock_off + 40u * i; }
  std::uint32_t sub(std::uint32_t r) const { return base + l.subclock_off + 24u * r; }
  std::uint32_t fire(std::uint32_t i) const { return base + l.clock_fire_off + 4u * i; }
};

quarbel::Status add_i32(SimEngine& engine, std::uint32_t address, std::int32_t delta) {
  quarbel::Result<std::int32_t> v = read_i32(engine, address);
  if (!v) return failed(v.error());
  return driver::write_i32(engine, address,
                           static_cast<std::int32_t>(static_cast<std::uint32_t>(*v) +
                                                     static_cast<std::uint32_t>(delta)));
}

using driver::read_f64;
using driver::read_i32;
using driver::write_f64;

}  // namespace

quarbel::Result<Sync> Sync::create(SimEngine& engine, const SimMeta& meta,
                                   std::uint32_t time_address) {
  Sync s;
  s.clocks = meta.base_clocks;
  s.layout = meta.layout;
  s.time_address = time_address;
  if (s.clocks.empty()) return s;
  if (quarbel::Status st = engine.call1("functionInitSynchronous", time_address); !st) {
    return std::unexpected(std::move(st.error()));
  }
  for (const BaseClockMeta& c : s.clocks) {
    if (c.inferred) {
      qbxlog::warning(LOG_STDOUT, false,
                      "Inferred clock, using default clock 'Clock(intervalCounter=1, "
                      "resolution=1)'");
    }
  }
  for (std::size_t i = 0; i < s.clocks.size(); ++i) {
    const BaseClockMeta& c = s.clocks[i];
    for (std::size_t j = 0; j < c.subclocks.size(); ++j) {
      const SubClockMeta& sc = c.subclocks[j];
      const std::optional<Ratio> shift = reduce(sc.shift_numerator, sc.shift_denominator);
      const std::optional<Ratio> factor = reduce(sc.factor_numerator, sc.factor_denominator);
      if (!shift || !factor || factor->num == 0) return quarbel::fail(invalid_subclock(i, j));
      const char* problem = nullptr;
      if (shift->num < 0) {
        problem = "Shift of sub-clock is negative. Sub-clocks aren't allowed to fire before "
                  "base-clock.";
      } else if (c.event_clock && factor->den != 1) {
        problem = "Factor of sub-clock of event-clock is not an integer, this is not allowed.";
      }
      if (problem != nullptr) {
        qbxlog::debug(LOG_ASSERT, false, problem);
        driver::log_init_notice();
        return quarbel::fail(std::string(driver::ASSERTION_FAILED));
      }
    }
  }
  for (std::size_t i = 0; i < s.clocks.size(); ++i) {
    if (quarbel::Status st =
            engine.call2("functionUpdateSynchronous", time_address, static_cast<std::int32_t>(i));
        !st) {
      return std::unexpected(std::move(st.error()));
    }
    if (!s.clocks[i].event_clock) {
      s.timers.insert(s.timers.begin(), Timer{0, 0, meta.start_time, static_cast<std::uint32_t>(i)});
    }
  }
  if (quarbel::Status st = s.print_clocks(engine); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return s;
}

void Sync::insert(const Timer& timer) {
  const auto at = std::upper_bound(timers.begin(), timers.end(), timer.time,
                                   [](double t, const Timer& x) { return t < x.time; });
  timers.insert(at, timer);
}

quarbel::Status Sync::take_fired(SimEngine& engine, double t) {
  const Records rec{time_address, layout};
  for (std::uint32_t i = 0; i < clocks.size(); ++i) {
    quarbel::Result<std::int32_t> flag = read_i32(engine, rec.fire(i));
    if (!flag) return failed(flag.error());
    if (*flag == 0) continue;
    if (quarbel::Status s = driver::write_i32(engine, rec.fire(i), 0); !s) return s;
    insert(Timer{0, 0, t, i});
  }
  return {};
}

quarbel::Result<int> Sync::activate(SimEngine& engine, const Timer& timer) {
  const BaseClockMeta& c = clocks[timer.clock];
  const SubClockMeta& sc = c.subclocks[timer.sub];
  const Records rec{time_address, layout};
  const std::uint32_t r = static_cast<std::uint32_t>(c.first_subclock) + timer.sub;
  const std::uint32_t at = rec.sub(r);
  const double t = timer.time;
  if (quarbel::Status s = add_i32(engine, at + 16u, 1); !s) return std::unexpected(s.error());
  quarbel::Result<double> last = read_f64(engine, at + 8u);
  if (!last) return std::unexpected(last.error());
  if (quarbel::Status s = write_f64(engine, at, t - *last); !s) return std::unexpected(s.error());
  if (quarbel::Status s = write_f64(engine, at + 8u, t); !s) return std::unexpected(s.error());
  if (quarbel::Status s = engine.call2("functionEquationsSynchronous", time_address,
                                       static_cast<std::int32_t>(r));
      !s) {
    return std::unexpected(s.error());
  }
  qbxlog::info(LOG_SYNCHRONOUS, false,
               fmt::format("Activated sub-clock ({},{}) {}at time {}", timer.clock, timer.sub,
                           sc.hold_events ? "which triggered event " : "", fixed6(t)));
  return 1 + (sc.hold_events ? 1 : 0);
}

quarbel::Result<int> Sync::tick(SimEngine& engine, const Timer& timer) {
  const BaseClockMeta& c = clocks[timer.clock];
  const Records rec{time_address, layout};
  const std::uint32_t i = timer.clock;
  const std::uint32_t at = rec.clock(i);
  const double T = timer.time;
  const auto err = [](quarbel::Status s) { return std::unexpected(std::move(s.error())); };
  // 1. The tick count, the previous interval and the last tick time.
  quarbel::Result<std::int32_t> ticks = read_i32(engine, at + 24u);
  if (!ticks) return std::unexpected(ticks.error());
  const std::int32_t count = static_cast<std::int32_t>(static_cast<std::uint32_t>(*ticks) + 1u);
  if (quarbel::Status s = driver::write_i32(engine, at + 24u, count); !s) return err(s);
  if (!c.event_clock) {
    quarbel::Result<double> interval = read_f64(engine, at);
    if (!interval) return std::unexpected(interval.error());
    if (quarbel::Status s = write_f64(engine, at + 8u, *interval); !s) return err(s);
  } else if (count > 1) {
    quarbel::Result<double> last = read_f64(engine, at + 16u);
    if (!last) return std::unexpected(last.error());
    if (quarbel::Status s = write_f64(engine, at + 8u, T - *last); !s) return err(s);
  }
  if (quarbel::Status s = write_f64(engine, at + 16u, T); !s) return err(s);
  // 2. A first sub-clock that ticks with its base clock.
  int value = 1;
  std::size_t first_scheduled = 0;
  if (!c.subclocks.empty() && c.subclocks[0].shift_numerator == 0 &&
      c.subclocks[0].factor_numerator == 1 && c.subclocks[0].factor_denominator == 1) {
    const std::uint32_t r = static_cast<std::uint32_t>(c.first_subclock);
    const std::uint32_t sub_at = rec.sub(r);
    if (quarbel::Status s = add_i32(engine, sub_at + 16u, 1); !s) return err(s);
    quarbel::Result<double> previous = read_f64(engine, at + 8u);
    if (!previous) return std::unexpected(previous.error());
    if (quarbel::Status s = write_f64(engine, sub_at, *previous); !s) return err(s);
    if (quarbel::Status s = write_f64(engine, sub_at + 8u, T); !s) return err(s);
    if (quarbel::Status s = engine.call2("functionEquationsSynchronous", time_address,
                                         static_cast<std::int32_t>(r));
        !s) {
      return err(s);
    }
    value = 1 + (c.subclocks[0].hold_events ? 1 : 0);
    first_scheduled = 1;
  }
  // 3. The next tick of a periodic clock.
  double interval = 0.0;
  if (c.event_clock) {
    qbxlog::info(LOG_SYNCHRONOUS, false,
                 fmt::format("Activated event-clock {} at time {}", i, fixed6(T)));
    quarbel::Result<double> iv = read_f64(engine, at);
    if (!iv) return std::unexpected(iv.error());
    interval = *iv;
  } else {
    if (quarbel::Status s = engine.call2("functionUpdateSynchronous", time_address,
                                         static_cast<std::int32_t>(i));
        !s) {
      return err(s);
    }
    quarbel::Result<double> iv = read_f64(engine, at);
    if (!iv) return std::unexpected(iv.error());
    interval = *iv;
    const double next = T + interval;
    // An interval that does not advance the time (zero, negative, NaN, or lost against T)
    // would tick forever inside one call.
    if (!(next > T)) {
      return quarbel::fail(fmt::format(
          "Base clock {} cannot tick again: its next tick at time {} is not later than its tick "
          "at time {} (interval {}).",
          i + 1, quarbel_solvers::format_g(next, 17), quarbel_solvers::format_g(T, 17),
          quarbel_solvers::format_g(interval, 17)));
    }
    insert(Timer{0, 0, next, i});
    qbxlog::info(LOG_SYNCHRONOUS, false,
                 fmt::format("Activated base-clock {} at time {}", i, fixed6(T)));
  }
  // 4. The remaining sub-clocks within the tick interval that starts at T.
  const __int128 k = count - 1;
  for (std::size_t j = first_scheduled; j < c.subclocks.size(); ++j) {
    const SubClockMeta& sc = c.subclocks[j];
    const Ratio s = *reduce(sc.shift_numerator, sc.shift_denominator);
    const Ratio f = *reduce(sc.factor_numerator, sc.factor_denominator);
    quarbel::Result<std::int32_t> own =
        read_i32(engine, rec.sub(static_cast<std::uint32_t>(c.first_subclock) +
                                 static_cast<std::uint32_t>(j)) +
                             16u);
    if (!own) return std::unexpected(own.error());
    // v = n f + s - k = p / q with q = f.den s.den; v grows by f.num s.den / q.
    const __int128 q = f.den * s.den;
    __int128 p = 0;
    __int128 step = 0;
    __int128 a = 0;
    __int128 b = 0;
    __int128 kq = 0;
    const bool overflow = __builtin_mul_overflow(__int128{*own} * f.num, s.den, &a) ||
                          __builtin_mul_overflow(s.num, f.den, &b) ||
                          __builtin_mul_overflow(k, q, &kq) ||
                          __builtin_add_overflow(a, b, &p) || __builtin_sub_overflow(p, kq, &p) ||
                          __builtin_mul_overflow(f.num, s.den, &step);
    if (overflow) {
      return quarbel::fail(fmt::format(
          "Sub-clock {} of base clock {} cannot be scheduled: its shift and factor are too "
          "large.",
          j + 1, i + 1));
    }
    while (p >= 0 && p < q) {
      insert(Timer{1, static_cast<std::uint32_t>(j),
                   T + static_cast<double>(p) / static_cast<double>(q) * interval, i});
      if (__builtin_add_overflow(p, step, &p)) break;
    }
  }
  return value;
}

quarbel::Result<int> Sync::handle_timers(SimEngine& engine, double t, double tolerance) {
  const double window = t + std::max(tolerance, 1e-14);
  int result = 0;
  while (!timers.empty() && timers.front().time <= window) {
    const Timer timer = timers.front();
    timers.erase(timers.begin());
    if (timer.clock >= clocks.size() ||
        (timer.kind == 1 && timer.sub >= clocks[timer.clock].subclocks.size())) {
      return quarbel::fail(fmt::format(
          "A clock timer names base clock {} and sub-clock {}, which the model does not have.",
          timer.clock, timer.sub));
    }
    quarbel::Result<int> r = timer.kind == 1 ? activate(engine, timer) : tick(engine, timer);
    if (!r) return r;
    result = *r;
  }
  return result;
}

double Sync::next_time() const { return timers.empty() ? kInf : timers.front().time; }

quarbel::Status Sync::print_clocks(SimEngine& engine) const {
  if (!qbxlog::active(LOG_SYNCHRONOUS)) return {};
  const int S = LOG_SYNCHRONOUS;
  const Records rec{time_address, layout};
  qbxlog::info(S, true, "Initialized synchronous timers.");
  qbxlog::info(S, false, fmt::format("Number of base clocks: {}", clocks.size()));
  for (std::uint32_t i = 0; i < clocks.size(); ++i) {
    const BaseClockMeta& c = clocks[i];
    qbxlog::info(S, true, fmt::format("Base clock {}", i + 1));
    if (c.event_clock) {
      qbxlog::info(S, false, "is event clock");
    } else {
      quarbel::Result<std::int32_t> counter = read_i32(engine, rec.clock(i) + 28u);
      if (!counter) return failed(counter.error());
      if (*counter != -1) {
        quarbel::Result<std::int32_t> resolution = read_i32(engine, rec.clock(i) + 32u);
        if (!resolution) return failed(resolution.error());
        qbxlog::info(S, false, fmt::format("intervalCounter/resolution = : {}/{}", *counter,
                                           *resolution));
      }
      quarbel::Result<double> interval = read_f64(engine, rec.clock(i));
      if (!interval) return failed(interval.error());
      qbxlog::info(S, false,
                   fmt::format("interval: {}", quarbel_solvers::format_e(*interval)));
    }
    qbxlog::info(S, false, fmt::format("Number of sub-clocks: {}", c.subclocks.size()));
    for (std::size_t j = 0; j < c.subclocks.size(); ++j) {
      const SubClockMeta& sc = c.subclocks[j];
      qbxlog::info(S, true, fmt::format("Sub-clock {} of base clock {}", j + 1, i + 1));
      qbxlog::info(S, false,
                   fmt::format("shift: {}/{}", sc.shift_numerator, sc.shift_denominator));
      qbxlog::info(S, false,
                   fmt::format("factor: {}/{}", sc.factor_numerator, sc.factor_denominator));
      qbxlog::info(S, false, fmt::format("solverMethod: {}",
                                         sc.external_solver ? "External" : "none"));
      qbxlog::info(S, false, fmt::format("holdEvents: {}", sc.hold_events ? "true" : "false"));
      qbxlog::close(S);
    }
    qbxlog::close(S);
  }
  qbxlog::close(S);
  return {};
}

namespace {

// An index word: negative and NaN give 0, values above 2^32 - 1 give 2^32 - 1, others are
// truncated.
std::uint32_t index_word(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

// A count word: negative and NaN give 0, saturating at 2^64 - 1.
std::uint64_t count_word(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

void Sync::set_timer_words(std::span<const double> words) {
  timers.clear();
  for (std::size_t at = 0; at + 3 <= words.size(); at += 3) {
    const double sub = words[at + 1];
    timers.push_back(Timer{static_cast<std::uint8_t>(sub >= 0.0 ? 1 : 0), index_word(sub),
                           words[at + 2], index_word(words[at])});
  }
}

}  // namespace quarbel_sim_meta::sync

namespace quarbel_sim_meta::driver {

namespace {

// The counts of a word list: S and W, when S + 1 < L and S + 2 + W <= L.
struct Counts {
  std::uint64_t s = 0;
  std::uint64_t w = 0;
};

std::optional<Counts> counts(std::span<const double> words) {
  const std::uint64_t length = words.size();
  if (length == 0) return std::nullopt;
  Counts c;
  c.s = sync::count_word(words[0]);
  if (!(c.s + 1 < length) || c.s >= length) return std::nullopt;
  c.w = sync::count_word(words[c.s + 1]);
  if (c.w > length - c.s - 2) return std::nullopt;
  return c;
}

// Whether every complete triple names a clock and sub-clock of the set and a time that can come
// due (not NaN, not -infinity), the times in ascending order. Without a set only the times are
// checked.
bool triples_fit(const sync::Sync* clocks, std::span<const double> triples) {
  double previous = -std::numeric_limits<double>::infinity();
  for (std::size_t at = 0; at + 3 <= triples.size(); at += 3) {
    const double time = triples[at + 2];
    if (std::isnan(time) || time == -std::numeric_limits<double>::infinity()) return false;
    // The list is kept in ascending time; out of order, a late first timer would let the clock
    // of an early one tick through the whole gap in one call.
    if (time < previous) return false;
    previous = time;
    if (clocks == nullptr) continue;
    const std::uint32_t clock = sync::index_word(triples[at]);
    if (clock >= clocks->clocks.size()) return false;
    const double sub = triples[at + 1];
    if (sub < 0.0) continue;
    if (!(sub >= 0.0) || sync::index_word(sub) >= clocks->clocks[clock].subclocks.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

quarbel::Result<bool> fire_clocks(SimEngine& engine, sync::Sync& clocks, const SimMeta& meta,
                                  std::uint32_t time_address, double t) {
  (void)meta;
  if (clocks.clocks.empty()) return false;
  const Layout& l = clocks.layout;
  const std::uint32_t base = time_address;
  const auto err = [](quarbel::Status s) { return std::unexpected(std::move(s.error())); };
  bool fired = false;
  for (int pass = 0; pass < 20; ++pass) {
    if (quarbel::Status s = clocks.take_fired(engine, t); !s) return err(s);
    if (quarbel::Status s = write_f64(engine, base, t); !s) return err(s);
    quarbel::Result<int> due = clocks.handle_timers(engine, t, 1e-14);
    if (!due) return std::unexpected(std::move(due.error()));
    if (*due == 0) break;
    fired = true;
    stores().event_while_held = true;
    DISCRETE_EPOCH.fetch_add(1, std::memory_order_seq_cst);
    if (*due == 2) {
      if (quarbel::Status s = write_i32(engine, base + l.discrete_eval_off, 1); !s) return err(s);
      if (quarbel::Status s = iterate_discrete_from(engine, base, l, false, nullptr); !s) {
        return err(s);
      }
      if (quarbel::Status s = update_relations_pre(engine, base, l); !s) return err(s);
    }
    if (quarbel::Status s = seed_pre_from_live(engine, base, l); !s) return err(s);
  }
  if (!fired) return false;
  if (quarbel::Status s = write_i32(engine, base + l.discrete_eval_off, 0); !s) return err(s);
  if (quarbel::Status s = eval_continuous(engine, base, l); !s) return err(s);
  return true;
}

quarbel::Result<bool> fmi_handle_timers(SimEngine& engine, sync::Sync& clocks,
                                        const SimMeta& meta, std::uint32_t time_address,
                                        double t) {
  return fire_clocks(engine, clocks, meta, time_address, t);
}

std::vector<double> schedule_words(const Samples* samples, const sync::Sync* clocks) {
  std::vector<double> words;
  const std::size_t s = samples != nullptr ? samples->next.size() : 0;
  const std::size_t timers = clocks != nullptr ? clocks->timers.size() : 0;
  words.reserve(2 + s + 3 * timers);
  words.push_back(static_cast<double>(s));
  if (samples != nullptr) words.insert(words.end(), samples->next.begin(), samples->next.end());
  words.push_back(static_cast<double>(3 * timers));
  if (clocks != nullptr) {
    for (const sync::Timer& t : clocks->timers) {
      words.push_back(static_cast<double>(t.clock));
      words.push_back(t.kind == 0 ? -1.0 : static_cast<double>(t.sub));
      words.push_back(t.time);
    }
  }
  return words;
}

bool schedule_words_fit(const sync::Sync* clocks, std::span<const double> words) {
  const std::optional<Counts> c = counts(words);
  if (!c) return false;
  if (words.size() - c->s - 2 != c->w) return false;
  if (c->w % 3 != 0) return false;
  return triples_fit(clocks, words.subspan(c->s + 2, c->w));
}

bool set_schedule_words(Samples* samples, sync::Sync* clocks, std::span<const double> words) {
  const std::optional<Counts> c = counts(words);
  if (!c) return false;
  const std::span<const double> triples = words.subspan(c->s + 2, c->w);
  if (clocks != nullptr && !triples_fit(clocks, triples)) return false;
  if (samples != nullptr) {
    if (c->s == samples->next.size()) {
      std::copy(words.begin() + 1, words.begin() + 1 + static_cast<std::ptrdiff_t>(c->s),
                samples->next.begin());
    }
    samples->refreshed = false;
  }
  if (clocks != nullptr) clocks->set_timer_words(triples);
  return true;
}

}  // namespace quarbel_sim_meta::driver
