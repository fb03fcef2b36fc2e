#include "quarbel_sim_meta/rows.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>
#include <string>

#include <fmt/format.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/strings.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace {

std::unexpected<quarbel::Error> failed(quarbel::Error e) { return std::unexpected(std::move(e)); }

// Appends `count` 32-bit integers at `address`, each as a float.
quarbel::Status append_i32s(SimEngine& engine, std::vector<double>& rows, std::uint32_t address,
                            std::size_t count) {
  if (count == 0) return {};
  constexpr std::size_t kStack = 1028 / 4 - 1;
  std::array<std::int32_t, kStack> stack;
  std::vector<std::int32_t> heap;
  std::span<std::int32_t> values = count <= kStack ? std::span<std::int32_t>(stack.data(), count)
                                                   : std::span<std::int32_t>((heap.resize(count), heap));
  if (quarbel::Status s = mem_read(engine, address, std::as_writable_bytes(values)); !s) return s;
  for (const std::int32_t v : values) rows.push_back(static_cast<double>(v));
  return {};
}

quarbel::Status append_f64s(SimEngine& engine, std::vector<double>& rows, std::uint32_t address,
                            std::size_t count) {
  if (count == 0) return {};
  const std::size_t at = rows.size();
  rows.resize(at + count);
  const quarbel::Status s =
      mem_read(engine, address, std::as_writable_bytes(std::span(rows).subspan(at, count)));
  if (!s) rows.resize(at);
  return s;
}

quarbel::Status row_columns(SimEngine& engine, std::vector<double>& rows, std::uint32_t base,
                            const Layout& l) {
  quarbel::Result<double> t = read_f64(engine, base);
  if (!t) return failed(t.error());
  rows.push_back(*t);
  if (quarbel::Status s = append_f64s(engine, rows, base + l.real_off, l.real_block_bytes() / 8u);
      !s) {
    return s;
  }
  if (quarbel::Status s =
          append_i32s(engine, rows, base + l.int_var_off, (l.int_param_off - l.int_var_off) / 4u);
      !s) {
    return s;
  }
  if (quarbel::Status s = append_i32s(engine, rows, base + l.bool_var_off,
                                      (l.bool_param_off - l.bool_var_off) / 4u);
      !s) {
    return s;
  }
  if (quarbel::Status s = append_f64s(engine, rows, base + l.sens_off, l.sens_count); !s) return s;
  const std::uint32_t strings = (l.string_param_off - l.string_var_off) / 4u;
  for (std::uint32_t slot = 0; slot < strings; ++slot) {
    quarbel::Result<std::string> text = engine.string_at(slot);
    if (!text) return failed(text.error());
    rows.push_back(static_cast<double>(strings::intern(*text)));
  }
  if ((l.row_options & 1u) != 0) {
    rtclock::accumulate(rtclock::TOTAL);
    const rtclock::Clocks* c = rtclock::enabled();
    rows.push_back(c != nullptr ? c->accumulated[rtclock::TOTAL] / 1000.0 : 0.0);
    rtclock::tick();
  }
  if ((l.row_options & 2u) != 0) rows.push_back(0.0);
  if (quarbel::Result<double> again = read_f64(engine, base)) rt_sync::row(*again);
  return {};
}

}  // namespace

quarbel::Status capture_full_row(SimEngine& engine, std::vector<double>& rows, std::uint32_t base,
                                 const Layout& l) {
  rtclock::start(rtclock::OUTPUT);
  const double started = rtclock::enabled() != nullptr ? rtclock::now() : 0.0;
  const quarbel::Status s = row_columns(engine, rows, base, l);
  if (rtclock::Clocks* c = rtclock::enabled()) c->accumulated[rtclock::OUTPUT] += rtclock::now() - started;
  return s;
}

quarbel::Status capture_row(SimEngine& engine, std::vector<double>& rows, std::uint32_t base,
                            const Layout& layout) {
  return capture_full_row(engine, rows, base, layout);
}

quarbel::Status capture_pre(SimEngine& engine, std::vector<double>& rows, std::uint32_t base,
                            const Layout& layout, double t) {
  if (quarbel::Status s = eval_pre(engine, base, layout, t); !s) return s;
  return capture_full_row(engine, rows, base, layout);
}

quarbel::Status emit_row(SimEngine& engine, std::vector<double>& rows, std::uint32_t base,
                         const Layout& l, double t, double stop_time) {
  if (quarbel::Status s = write_i32(engine, base + l.failed_nls_off, 0); !s) return s;
  if (quarbel::Status s = write_f64(engine, base, t); !s) return s;
  if (quarbel::Status s = eval_continuous(engine, base, l); !s) return s;
  return emit_row_evaluated(engine, rows, base, l, t, stop_time);
}

quarbel::Status emit_row_evaluated(SimEngine& engine, std::vector<double>& rows,
                                   std::uint32_t base, const Layout& l, double t,
                                   double stop_time) {
  quarbel::Result<std::int32_t> failure = read_i32(engine, base + l.failed_nls_off);
  if (!failure) return failed(failure.error());
  if (*failure != 0) {
    report_nls_failure_at(engine, base, l.failed_nls_off);
    return quarbel::fail(std::string(ASSERTION_FAILED));
  }
  quarbel::Status first = capture_full_row(engine, rows, base, l);
  const quarbel::Status checked = engine.call_step(3, base);
  if (checked) {
    quarbel::Result<bool> held = drain_asserts(engine, base, t >= stop_time ? 2 : 1, true);
    if (!held && first) first = failed(held.error());
  } else if (first) {
    first = checked;
  }
  profiling::on_row(engine, t);
  return first;
}

quarbel::Status write_time(SimEngine& engine, std::uint32_t address, double t) {
  return write_f64(engine, address, t);
}

bool emit_post_event_row(const SimMeta& meta, double t) {
  struct Grid {
    bool no_event_emit;
    bool no_grid;
  };
  const Grid g = quarbel_solvers::simflags::with([](const quarbel_solvers::simflags::SimFlags& f) {
    return Grid{f.noEventEmit, f.noEquidistantTimeGrid};
  });
  if (!g.no_event_emit) return true;
  if (g.no_grid) return false;
  const double s = meta.start_time;
  const double e = meta.stop_time;
  const double n = meta.intervals;
  if (meta.intervals == 0) return false;
  const double k = std::round((t - s) * n / (e - s));
  const double point = s + k * (e - s) / n;
  return point == t || std::fabs(point - t) / (std::fabs(t) + std::fabs(point)) < 1e-15;
}

namespace rt_sync {

void monotonic_sleep(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  timespec want{static_cast<std::time_t>(nanoseconds / 1000000000),
                static_cast<long>(nanoseconds % 1000000000)};
  timespec rest{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &want, &rest) == EINTR) want = rest;
}

std::atomic<SleepFn> SLEEP{&monotonic_sleep};

namespace {

constexpr double kI64Max = 9223372036854775807.0;

std::int64_t saturate(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kI64Max) return std::numeric_limits<std::int64_t>::max();
  if (x <= -kI64Max) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// A nanosecond count in the unit its magnitude selects: above 100 s whole seconds, above 100 ms
// whole milliseconds, above 100 us whole microseconds, else nanoseconds.
std::string with_unit(std::int64_t ns) {
  const __int128 v = ns;
  const __int128 a = v < 0 ? -v : v;
  if (a > 100'000'000'000) return fmt::format("{} s", static_cast<std::int64_t>(v / 1'000'000'000));
  if (a > 100'000'000) return fmt::format("{} ms", static_cast<std::int64_t>(v / 1'000'000));
  if (a > 100'000) return fmt::format("{} \u00b5s", static_cast<std::int64_t>(v / 1'000));
  return fmt::format("{} ns", ns);
}

}  // namespace

void row(double t) {
  RtSyncState& st = stores().rt_sync;
  if (st.state != 1 || !(t > st.model_start)) return;
  double target_d = (t - st.model_start) * st.scale * 1e9;
  if (!(target_d > 0.0)) target_d = 0.0;
  const __int128 target = target_d >= 18446744073709551615.0
                              ? static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())
                              : static_cast<__int128>(static_cast<std::uint64_t>(target_d));
  const std::int64_t elapsed = saturate((quarbel_solvers::clock::now_ms() - st.wall_start) * 1e6);
  __int128 late = static_cast<__int128>(elapsed) - target;
  if (late < std::numeric_limits<std::int64_t>::min()) late = std::numeric_limits<std::int64_t>::min();
  const auto e = static_cast<std::int64_t>(late);
  if (e < 0) {
    const std::int64_t wait = e == std::numeric_limits<std::int64_t>::min()
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : -e;
    SLEEP.load(std::memory_order_acquire)(wait);
  }
  const std::int64_t allowed = saturate(st.step * 1e9 * 0.1 * st.scale);
  if (e > allowed) {
    quarbel_solvers::qbxlog::error(
        quarbel_solvers::LOG_RT, false,
        fmt::format("Missed deadline at time {}; delta was {} (maxLate={})",
                    quarbel_solvers::format_g(t, 6), with_unit(e), with_unit(allowed)));
  }
  st.max_lateness = std::max(st.max_lateness, e);
}

}  // namespace rt_sync

}  // namespace quarbel_sim_meta::driver

namespace quarbel_sim_meta::profiling {

void on_row(driver::SimEngine& engine, double t) {
  std::optional<Profiler>& prof = driver::stores().profiler;
  if (!prof) return;
  rtclock::Clocks* c = rtclock::enabled();
  if (c != nullptr) {
    c->accumulated[rtclock::STEPS] += rtclock::now() - c->start[rtclock::STEPS];
    rtclock::start(rtclock::OVERHEAD);
  }
  const std::uint32_t e = prof->entries;
  std::vector<std::byte> buffer(12u * std::size_t{e});
  const std::uint32_t address = engine.prof_row();
  if (address != 0 && driver::mem_read(engine, address, buffer)) {
    prof->ints.push_back(prof->rows++);
    prof->reals.push_back(t);
    prof->reals.push_back(c != nullptr ? c->accumulated[rtclock::STEPS] / 1000.0 : 0.0);
    for (std::uint32_t i = 0; i < e; ++i) {
      std::int32_t count;
      std::memcpy(&count, buffer.data() + 4u * i, 4);
      prof->ints.push_back(count);
    }
    for (std::uint32_t i = 0; i < e; ++i) {
      double time;
      std::memcpy(&time, buffer.data() + 4u * std::size_t{e} + 8u * i, 8);
      prof->reals.push_back(time);
    }
  }
  if (c != nullptr) rtclock::accumulate(rtclock::OVERHEAD);
  engine.prof_clear();
  if (c != nullptr) {
    c->cumulative[rtclock::STEPS] += c->accumulated[rtclock::STEPS];
    c->cumulative_count[rtclock::STEPS] += c->count[rtclock::STEPS];
    c->maximum[rtclock::STEPS] = std::max(c->maximum[rtclock::STEPS], c->accumulated[rtclock::STEPS]);
    c->accumulated[rtclock::STEPS] = 0.0;
    c->count[rtclock::STEPS] = 0;
    c->start[rtclock::STEPS] = rtclock::now();
    c->count[rtclock::STEPS] = 1;
  }
}

void install(std::uint32_t entries) {
  driver::stores().profiler.emplace();
  driver::stores().profiler->entries = entries;
}

void uninstall() { driver::stores().profiler.reset(); }

const Profiler* installed() {
  const std::optional<Profiler>& prof = driver::stores().profiler;
  return prof ? &*prof : nullptr;
}

}  // namespace quarbel_sim_meta::profiling
