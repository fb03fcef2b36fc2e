#include "quarbel_sim_meta/asserts.hpp"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_STDOUT;

std::atomic<AssertHoldHook> ASSERT_HOLD_HOOK{nullptr};
std::atomic<TextReporter> EXT_ERROR_REPORTER{nullptr};
std::atomic<TerminateReporter> TERMINATE_REPORTER{nullptr};
std::atomic<TextReporter> HELD_ASSERT_REPORTER{nullptr};

namespace {

std::int32_t read_word_or_zero(SimEngine& engine, std::uint32_t address) {
  return word_or_zero(engine, nullptr, address);
}

std::string fixed6(double t) { return qbxlog::f(0, 6, t); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error stages

StagePair set_error_stage(SimEngine& engine, const PageMap* map, std::uint32_t address,
                          std::int32_t stage) {
  if (address == 0) return {};
  const StagePair previous{word_or_zero(engine, map, address),
                           word_or_zero(engine, map, address + 4u)};
  put_word(engine, map, address, stage);
  put_word(engine, map, address + 4u, 0);
  return previous;
}

StagePair set_error_stage(SimEngine& engine, std::uint32_t address, std::int32_t stage) {
  return set_error_stage(engine, nullptr, address, stage);
}

bool took_error_stage(SimEngine& engine, const PageMap* map, std::uint32_t address,
                      StagePair previous) {
  if (address == 0) return false;
  const std::int32_t hit = word_or_zero(engine, map, address + 4u);
  put_word(engine, map, address, previous.stage);
  put_word(engine, map, address + 4u, previous.hit);
  return hit != 0;
}

bool took_error_stage(SimEngine& engine, std::uint32_t address, StagePair previous) {
  return took_error_stage(engine, nullptr, address, previous);
}

StagePair open_fmi_call_region(SimEngine& engine) {
  return set_error_stage(engine, engine.error_stage_addr(), 5);
}

bool close_fmi_call_region(SimEngine& engine, StagePair previous) {
  return took_error_stage(engine, engine.error_stage_addr(), previous);
}

void mark_stage_hit(SimEngine& engine, std::uint32_t address) {
  if (address != 0) (void)write_i32(engine, address + 4u, 1);
}

void clear_stage_hit(SimEngine& engine, std::uint32_t address) {
  if (address != 0) (void)write_i32(engine, address + 4u, 0);
}

bool stage_hit(SimEngine& engine, std::uint32_t address) {
  if (address == 0) return false;
  return read_word_or_zero(engine, address + 4u) != 0;
}

// ---------------------------------------------------------------------------------------------
// Assertion texts

namespace {

template <class Raw>
quarbel::Result<AssertInfo> build_info(SimEngine& engine, const Raw& raw) {
  AssertInfo info;
  const auto text = [&](std::int32_t handle, std::string& out) -> quarbel::Status {
    quarbel::Result<std::string> s = read_rt_string(engine, static_cast<std::uint32_t>(handle));
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  };
  if (quarbel::Status s = text(raw.message, info.message); !s) return std::unexpected(s.error());
  if (quarbel::Status s = text(raw.file, info.file); !s) return std::unexpected(s.error());
  if (quarbel::Status s = text(raw.condition, info.condition); !s) {
    return std::unexpected(s.error());
  }
  info.start_line = raw.start_line;
  info.start_column = raw.start_column;
  info.end_line = raw.end_line;
  info.end_column = raw.end_column;
  info.equation = raw.equation;
  info.read_only = raw.read_only != 0;
  return info;
}

}  // namespace

quarbel::Result<AssertInfo> assert_info(SimEngine& engine, const RawAssert& raw) {
  return build_info(engine, raw);
}

quarbel::Result<AssertInfo> assert_info(SimEngine& engine, const RawWarning& raw) {
  return build_info(engine, raw);
}

std::string assert_text(const AssertInfo& info, std::string_view condition, bool during_init,
                        double time) {
  if (condition.empty()) return info.message;
  return fmt::format("The following assertion has been violated {}at time {}\n({}) --> \"{}\"",
                     during_init ? "during initialization " : "", fixed6(time), condition,
                     info.message);
}

std::string assert_block(const AssertInfo& info, std::string_view condition, bool during_init,
                         double time) {
  std::string text = assert_text(info, condition, during_init, time);
  if (info.file.empty()) return text;
  return fmt::format("[{}:{}:{}-{}:{}:{}]\n{}", info.file, info.start_line, info.start_column,
                     info.end_line, info.end_column, info.read_only ? "readonly" : "writable",
                     text);
}

void log_assert_block(const AssertInfo& info, std::string_view condition, bool during_init,
                      double time) {
  const bool error = condition.empty() || !info.file.empty();
  if (!error && !qbxlog::warning_shown(LOG_ASSERT)) return;
  const std::string block = assert_block(info, condition, during_init, time);
  const std::int32_t used[1] = {info.equation};
  const std::span<const std::int32_t> indexes =
      info.equation > 0 ? std::span<const std::int32_t>(used) : std::span<const std::int32_t>();
  qbxlog::message_text_used(
      error ? quarbel_solvers::MessageType::Error : quarbel_solvers::MessageType::Warning,
      LOG_ASSERT, false, block, indexes);
}

std::string assert_logger_text(const AssertInfo& info, std::string_view condition,
                               bool during_init, double time) {
  std::string text = assert_text(info, condition, during_init, time);
  if (info.file.empty() || info.start_line == 0) return text;
  return fmt::format("{}:{}: {}", info.file, info.start_line, text);
}

std::string ext_assert_message(std::string_view file, std::int32_t line,
                               std::string_view message) {
  if (file.empty() || line == 0) return std::string(message);
  return fmt::format("{}:{}: {}", file, line, message);
}

// ---------------------------------------------------------------------------------------------
// Model errors

bool is_model_throw(std::string_view text) {
  return text == ASSERTION_FAILED || stores().runtime_error;
}

namespace {

// Logs a pending assertion when its texts can be read; a record whose strings cannot be read
// is not logged (the caller's result does not depend on it).
void log_pending(SimEngine& engine, const RawAssert& raw, double time) {
  const quarbel::Result<AssertInfo> info = assert_info(engine, raw);
  if (info) log_assert_block(*info, info->condition, raw.during_init != 0, time);
}

}  // namespace

void log_init_notice() {
  if (std::exchange(stores().init_notice_logged, true)) return;
  qbxlog::info(LOG_ASSERT, false, "simulation terminated by an assertion at initialization");
}

bool caught_model_throw(SimEngine& engine, std::string_view text, bool log, double time) {
  const std::optional<RawAssert> pending = engine.take_pending_assert();
  if (text != ASSERTION_FAILED && !stores().runtime_error && !pending) return false;
  stores().runtime_error = false;
  stores().throw_past_step = false;
  if (log && pending) log_pending(engine, *pending, time);
  return true;
}

std::string enrich_trap_impl(SimEngine& engine, std::string text, bool at_init, bool log,
                             double time_at_init, double time) {
  stores().throw_past_step = false;
  if (std::exchange(stores().runtime_error, false)) {
    if (at_init) log_init_notice();
    return std::string(ASSERTION_FAILED);
  }
  const std::optional<RawAssert> pending = engine.take_pending_assert();
  if (!pending) {
    if (text == ASSERTION_FAILED && at_init) log_init_notice();
    return text;
  }
  if (at_init) {
    log_pending(engine, *pending, time_at_init);
    log_init_notice();
  } else if (log) {
    log_pending(engine, *pending, time);
  }
  return std::string(ASSERTION_FAILED);
}

std::string enrich_trap(SimEngine& engine, std::string text, double /*time*/) {
  stores().throw_past_step = false;
  if (std::exchange(stores().runtime_error, false)) return std::string(ASSERTION_FAILED);
  if (engine.take_pending_assert()) return std::string(ASSERTION_FAILED);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Held assertions

void set_assert_hold(std::uint8_t value) {
  stores().assert_hold = value;
  if (const AssertHoldHook hook = ASSERT_HOLD_HOOK.load()) hook(value);
}

void open_assert_window() { set_assert_hold(1); }

std::uint8_t assert_hold() {
  const std::uint8_t h = stores().assert_hold;
  return h <= 2 ? h : 0;
}

bool assert_quiet() { return stores().assert_quiet; }

void set_assert_quiet(bool quiet) { stores().assert_quiet = quiet; }

bool note_no_throw_assert() {
  switch (assert_hold()) {
    case 1:
      stores().noted_while_held = true;
      return true;
    case 2:
      return true;
    default:
      return false;
  }
}

void note_held_assert(std::string text) {
  if (!stores().held_reason) stores().held_reason = std::move(text);
}

namespace {

RawWarning warning_at(std::span<const std::int32_t> w) {
  return RawWarning{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
}

}  // namespace

quarbel::Result<bool> drain_asserts(SimEngine& engine, std::uint32_t base, std::int32_t level,
                                    bool log_held) {
  const std::vector<std::int32_t> words = engine.take_pending_warnings();
  if (words.size() < RAW_WARNING_WORDS) return false;  // nothing queued: no time to read
  const quarbel::Result<double> time = read_f64(engine, base);
  if (!time) return std::unexpected(time.error());
  bool held = false;
  const std::span<const std::int32_t> all(words);
  for (std::size_t at = 0; at + RAW_WARNING_WORDS <= all.size(); at += RAW_WARNING_WORDS) {
    const RawWarning raw = warning_at(all.subspan(at, RAW_WARNING_WORDS));
    quarbel::Result<AssertInfo> info = assert_info(engine, raw);
    if (!info) return std::unexpected(std::move(info.error()));
    const bool during_init = raw.during_init != 0;
    const std::string block = assert_block(*info, info->condition, during_init, *time);
    if (raw.kind == 1) {
      if (log_held) qbxlog::info(LOG_ASSERT, false, block);
      note_held_assert(assert_logger_text(*info, info->condition, during_init, *time));
      if (!stores().pending_assert) stores().pending_assert = std::move(*info);
      held = true;
    } else if (level != 2 && !info->condition.empty()) {
      qbxlog::info(LOG_ASSERT, false, block);
    } else {
      qbxlog::warning(LOG_ASSERT, false, block);
    }
  }
  return held;
}

quarbel::Result<bool> check_asserts(SimEngine& engine, std::uint32_t base, std::int32_t level) {
  if (quarbel::Status s = engine.call_step(3, base); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return drain_asserts(engine, base, level, true);
}

quarbel::Result<bool> take_suppressed_assert(SimEngine& engine, std::uint32_t base,
                                             bool log_held) {
  set_assert_hold(0);
  const quarbel::Result<bool> drained = drain_asserts(engine, base, 1, log_held);
  if (!drained) return drained;
  const bool pending = stores().pending_assert.has_value();
  stores().pending_assert.reset();
  const bool noted = stores().noted_while_held;
  stores().event_while_held = false;
  stores().noted_while_held = false;
  return pending || *drained || noted;
}

quarbel::Result<bool> settle_event_asserts(SimEngine& engine, std::uint32_t base,
                                           const Layout& layout,
                                           const std::vector<std::byte>& snapshot,
                                           bool event_found, bool log_held) {
  const quarbel::Result<bool> held = take_suppressed_assert(engine, base, log_held);
  if (!held || !*held) return held;
  const std::optional<std::string> reason = std::exchange(stores().held_reason, std::nullopt);
  if (!event_found) {
    const quarbel::Result<std::vector<std::byte>> now = discrete_snapshot(engine, base, layout);
    if (!now) return std::unexpected(now.error());
    if (*now == snapshot) {
      qbxlog::error(LOG_ASSERT, false, "No event found, but assert was triggered. Throwing now!");
      if (reason) report_held_assert(*reason);
      return quarbel::fail(std::string(ASSERTION_FAILED));
    }
  }
  qbxlog::info(LOG_ASSERT, false, "Found event, previous asserts are ignored.");
  return true;
}

void report_held_assert(std::string_view reason) {
  if (const TextReporter reporter = HELD_ASSERT_REPORTER.load()) reporter(reason);
}

// ---------------------------------------------------------------------------------------------
// Reporters

void set_ext_error_reporter(TextReporter reporter) { EXT_ERROR_REPORTER.store(reporter); }
void set_terminate_reporter(TerminateReporter reporter) { TERMINATE_REPORTER.store(reporter); }
void set_held_assert_reporter(TextReporter reporter) { HELD_ASSERT_REPORTER.store(reporter); }

// ---------------------------------------------------------------------------------------------
// Nonlinear-solver failures

void report_nls_failure_at(SimEngine& engine, std::uint32_t base, std::uint32_t word_offset) {
  const quarbel::Result<std::int32_t> word = read_i32(engine, base + word_offset);
  if (!word || *word == 0) return;
  if (!qbxlog::active(LOG_ASSERT)) return;
  const quarbel::Result<double> time = read_f64(engine, base);
  qbxlog::debug_fmt(LOG_ASSERT, false,
                    "Solving non-linear system {} failed at time={}.\nFor more information "
                    "please use -lv LOG_NLS.",
                    static_cast<std::int64_t>(*word) - 1,
                    quarbel_solvers::format_g(time ? *time : 0.0, 15));
}

quarbel::Status check_nls(SimEngine& engine, std::uint32_t base, std::uint32_t word_offset) {
  const quarbel::Result<std::int32_t> word = read_i32(engine, base + word_offset);
  if (!word) return std::unexpected(word.error());
  if (*word == 0) return {};
  report_nls_failure_at(engine, base, word_offset);
  return quarbel::fail(std::string(ASSERTION_FAILED));
}

bool take_nls_failure(SimEngine& engine, std::uint32_t base, const Layout& layout) {
  const quarbel::Result<std::int32_t> word = read_i32(engine, base + layout.failed_nls_off);
  if (!word || *word == 0) return false;
  report_nls_failure_at(engine, base, layout.failed_nls_off);
  (void)write_i32(engine, base + layout.failed_nls_off, 0);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Termination

quarbel::Result<bool> terminated(SimEngine& engine, std::uint32_t base, const Layout& layout) {
  const quarbel::Result<std::int32_t> word = read_i32(engine, base + layout.terminate_off);
  if (!word) return std::unexpected(word.error());
  if (*word != 0) {
    if (quarbel::Status s = report_terminate(engine, base, layout.terminate_info_off, false);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
    return true;
  }
  struct Steady {
    bool on;
    double tolerance;
  };
  const Steady steady = quarbel_solvers::simflags::with(
      [](const quarbel_solvers::simflags::SimFlags& f) {
        return Steady{f.steadyState, f.steadyStateTol.value_or(0.001)};
      });
  if (!steady.on) return false;
  const std::uint32_t n = layout.state_count;
  if (n == 0) {
    return quarbel::fail(
        "No states in model. Flag -steadyState can only be used if states are present.");
  }
  double measure = 0.0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const quarbel::Result<double> der = read_f64(engine, base + layout.real_off + 8u * (n + i));
    if (!der) return std::unexpected(der.error());
    const quarbel::Result<double> nominal = read_f64(engine, base + layout.state_nominal_off + 8u * i);
    if (!nominal) return std::unexpected(nominal.error());
    const double ratio = std::fabs(*der / *nominal);
    if (ratio > measure) measure = ratio;
  }
  if (!(measure < steady.tolerance) && !std::isnan(steady.tolerance)) return false;
  const quarbel::Result<double> time = read_f64(engine, base);
  if (!time) return std::unexpected(time.error());
  stores().steady_reported = true;
  qbxlog::info_fmt(LOG_STDOUT, false,
                   "steady state reached at time = {}\n  * max(|d(x_i)/dt|/nominal(x_i)) = {}\n"
                   "  * relative tolerance = {}",
                   quarbel_solvers::format_g(*time, 6), quarbel_solvers::format_g(measure, 6),
                   quarbel_solvers::format_g(steady.tolerance, 6));
  return true;
}

namespace {

quarbel::Result<TerminateRecord> terminate_record_at(SimEngine& engine, std::uint32_t address) {
  std::int32_t words[7];
  for (std::uint32_t k = 0; k < 7; ++k) {
    const quarbel::Result<std::int32_t> w = read_i32(engine, address + 4u * k);
    if (!w) return std::unexpected(w.error());
    words[k] = *w;
  }
  TerminateRecord record;
  quarbel::Result<std::string> message =
      read_rt_string(engine, static_cast<std::uint32_t>(words[0]));
  if (!message) return std::unexpected(std::move(message.error()));
  quarbel::Result<std::string> file = read_rt_string(engine, static_cast<std::uint32_t>(words[1]));
  if (!file) return std::unexpected(std::move(file.error()));
  record.message = std::move(*message);
  record.file = std::move(*file);
  record.start_line = words[2];
  record.start_column = words[3];
  record.end_line = words[4];
  record.end_column = words[5];
  record.read_only = words[6] != 0;
  return record;
}

}  // namespace

quarbel::Status report_terminate(SimEngine& engine, std::uint32_t base,
                                 std::uint32_t record_offset, bool at_init) {
  if (std::exchange(stores().terminate_reported, true)) return {};
  std::optional<TerminateRecord> record = engine.terminate_info();
  if (!record) {
    quarbel::Result<TerminateRecord> read = terminate_record_at(engine, base + record_offset);
    if (!read) return std::unexpected(std::move(read.error()));
    record = std::move(*read);
  }
  if (const TerminateReporter reporter = TERMINATE_REPORTER.load()) {
    reporter(*record);
    return {};
  }
  if (!record->file.empty()) {
    quarbel_solvers::log_line(
        LOG_STDOUT, quarbel_solvers::MessageType::Info,
        fmt::format("[{}:{}:{}-{}:{}:{}]\n", record->file, record->start_line,
                    record->start_column, record->end_line, record->end_column,
                    record->read_only ? "readonly" : "writable"));
  }
  const quarbel::Result<double> time = read_f64(engine, base);
  if (!time) return std::unexpected(time.error());
  const std::string when = at_init ? fmt::format("at initialization (time {})", fixed6(*time))
                                   : fmt::format("at time {}", fixed6(*time));
  qbxlog::info_fmt(LOG_STDOUT, false, "Simulation call terminate() {}\nMessage : {}", when,
                   record->message);
  return {};
}

}  // namespace quarbel_sim_meta::driver
