// The step snapshot and the retry decision of the co-simulation step driver.
#include "quarbel_sim_meta/step_retry.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_SOLVER;
using quarbel_solvers::LOG_STDOUT;

namespace {

// The byte length of a group from `first` to `end`, rounded down to whole words; a group whose
// end lies before its start is empty.
std::size_t word_bytes(std::uint32_t first, std::uint32_t end) {
  return end > first ? (end - first) / 4u * 4u : 0u;
}

// The snapshot's four spans in model memory.
struct Spans {
  std::uint32_t time, reals, integers, booleans;
};

Spans spans_of(std::uint32_t base, const Layout& l) {
  return {base, base + l.real_off, base + l.int_var_off, base + l.bool_var_off};
}

// Host locations of the four spans when every one of them is direct, else none.
struct Direct {
  std::byte* time = nullptr;
  std::byte* reals = nullptr;
  std::byte* integers = nullptr;
  std::byte* booleans = nullptr;
};

std::optional<Direct> direct_spans(SimEngine& engine, const Spans& at, std::size_t reals,
                                   std::size_t integers, std::size_t booleans) {
  const std::optional<PageMap> map = engine.direct_map();
  if (!map) return std::nullopt;
  Direct d{direct_span(*map, at.time, 8), direct_span(*map, at.reals, reals),
           direct_span(*map, at.integers, integers), direct_span(*map, at.booleans, booleans)};
  if (d.time == nullptr || d.reals == nullptr || d.integers == nullptr || d.booleans == nullptr) {
    return std::nullopt;
  }
  return d;
}

void copy_out(std::vector<std::byte>& to, const std::byte* from) {
  if (!to.empty()) std::memcpy(to.data(), from, to.size());
}

void copy_in(std::byte* to, const std::vector<std::byte>& from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

void log_give_up(SimEngine& engine, std::uint32_t base, bool spatial) {
  const quarbel::Result<double> t = read_f64(engine, base);
  const double time = t ? *t : std::numeric_limits<double>::quiet_NaN();
  qbxlog::info_fmt(LOG_STDOUT, false, "model terminate | {} at time: {}",
                   spatial ? GIVE_UP_SPATIAL : GIVE_UP_ASSERT, format_g(time, 6));
}

}  // namespace

quarbel::Status StepRetry::store(SimEngine& engine, std::uint32_t base, const Layout& layout) {
  if (quarbel::Status s = seed_pre_from_live(engine, base, layout); !s) return s;
  (void)engine.spatial_history(3);
  stored = false;
  reals.assign(layout.real_block_bytes(), std::byte{0});
  integers.assign(word_bytes(layout.int_var_off, layout.int_param_off), std::byte{0});
  booleans.assign(word_bytes(layout.bool_var_off, layout.bool_param_off), std::byte{0});
  const Spans at = spans_of(base, layout);
  if (const std::optional<Direct> d =
          direct_spans(engine, at, reals.size(), integers.size(), booleans.size())) {
    copy_out(reals, d->reals);
    copy_out(integers, d->integers);
    copy_out(booleans, d->booleans);
    std::memcpy(&time, d->time, 8);
  } else {
    if (quarbel::Status s = mem_read(engine, at.reals, reals); !s) return s;
    if (quarbel::Status s = mem_read(engine, at.integers, integers); !s) return s;
    if (quarbel::Status s = mem_read(engine, at.booleans, booleans); !s) return s;
    quarbel::Result<double> t = read_f64(engine, at.time);
    if (!t) return std::unexpected(std::move(t.error()));
    time = *t;
  }
  stored = true;
  retries = 0;
  tries = 0;
  return {};
}

quarbel::Result<std::optional<double>> StepRetry::undo(SimEngine& engine, std::uint32_t base,
                                                       const Layout& layout,
                                                       std::uint8_t save_mode) {
  const bool pending = engine.spatial_history(1);
  if (armed) {
    armed = false;
    const bool hit = took_error_stage(engine, engine.error_stage_addr(), stage);
    if (!hit && !forced && !stores().runtime_error) return std::nullopt;
  }
  if (stores().throw_past_step || !stored) {
    log_give_up(engine, base, pending);
    return std::nullopt;
  }
  const double h = span / 2.0;
  const auto [min_step, max_retries] = simflags::with([](const simflags::SimFlags& f) {
    return std::pair{f.minRetryStepSize.value_or(DEFAULT_MIN_RETRY_STEP), f.maxStepRetries};
  });
  const bool tried_before = tries > 0;
  bool give_up = false;
  if (mode == RETRY_HALVING && pending) {
    give_up = min_step > h || time + h == time;
    if (!give_up) ++retries;
  } else if (mode == RETRY_HALVING) {
    const std::uint32_t limit = max_retries ? static_cast<std::uint32_t>(*max_retries)
                                            : (layout.state_count != 0 ? 1u : 20u);
    give_up = tries >= limit || (tries > 0 && min_step > h);
    if (!give_up) {
      ++retries;
      ++tries;
    }
  } else {
    give_up = retries > 0;
    if (!give_up) {
      retries = 1;
      if (!pending) ++tries;
    }
  }
  if (give_up) {
    log_give_up(engine, base, pending);
    return std::nullopt;
  }

  stores().runtime_error = false;
  stores().throw_past_step = false;
  (void)engine.take_pending_assert();
  const Spans at = spans_of(base, layout);
  if (const std::optional<Direct> d =
          direct_spans(engine, at, reals.size(), integers.size(), booleans.size())) {
    std::memcpy(d->time, &time, 8);
    copy_in(d->reals, reals);
    copy_in(d->integers, integers);
    copy_in(d->booleans, booleans);
  } else {
    if (quarbel::Status s = write_f64(engine, at.time, time); !s) return std::unexpected(s.error());
    if (quarbel::Status s = mem_write(engine, at.reals, reals); !s) return std::unexpected(s.error());
    if (quarbel::Status s = mem_write(engine, at.integers, integers); !s) {
      return std::unexpected(s.error());
    }
    if (quarbel::Status s = mem_write(engine, at.booleans, booleans); !s) {
      return std::unexpected(s.error());
    }
  }
  (void)engine.spatial_history(4);
  DISCRETE_EPOCH.fetch_add(1, std::memory_order_seq_cst);
  const auto step = [](quarbel::Status s) -> quarbel::Result<std::optional<double>> {
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<double>{};
  };
  if (pending) {
    if (auto r = step(seed_pre_from_live(engine, base, layout)); !r) return r;
  }
  if (auto r = step(save_old_real(engine, base, layout)); !r) return r;
  if (auto r = step(discard_relations_outside(engine, base, layout)); !r) return r;
  if (auto r = step(update_discrete_system(engine, base, layout)); !r) return r;
  if (auto r = step(save_zero_crossings_after_event(engine, base, layout, save_mode != 0)); !r) {
    return r;
  }
  if (!pending && !tried_before) qbxlog::warning(LOG_STDOUT, false, std::string(RETRY_WARNING));
  if (mode == RETRY_HALVING) {
    qbxlog::info_fmt(LOG_SOLVER, false, "step failed, retry {} with step size {}", retries,
                     format_g(h, 6));
  }
  return std::optional<double>{time};
}

}  // namespace quarbel_sim_meta::driver
