#include "quarbel_sim_meta/initialization.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/start_values.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {
namespace {

namespace log = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_EVENTS;
using quarbel_solvers::LOG_INIT;
using quarbel_solvers::LOG_INIT_HOMOTOPY;
using quarbel_solvers::LOG_INIT_V;
using quarbel_solvers::LOG_LS_V;
using quarbel_solvers::LOG_NLS;
using quarbel_solvers::LOG_SOTI;
using quarbel_solvers::LOG_STDOUT;

// The line that ends a step of the homotopy's log: a line break and 27 hyphens.
constexpr std::string_view RULE = "\n---------------------------";

// Opens the LOG_INIT_HOMOTOPY block of a homotopy: a title, a line break and 27 hyphens.
void open_homotopy_block() {
  log::info(LOG_INIT_HOMOTOPY, true, fmt::format("homotopy process{}", RULE));
}

// A text with a line break opens a block only in XML layout (text layout opens blocks for
// one-line texts alone), so the homotopy's block is closed only there: closing it in text
// layout would end a block that was never opened and shift every later block of the stream.
void close_homotopy_block() {
  if (log::xml()) log::close(LOG_INIT_HOMOTOPY);
}

// The metadata's texts logged as warnings before initialization, and the texts of the removed
// initial equations (numbered from 1 by the residual index).
const std::vector<std::string>& warnings_of(const SimMeta& meta) {
  return meta.spare_lists[0];
}
const std::vector<std::string>& removed_equations_of(const SimMeta& meta) {
  return meta.spare_lists[1];
}

// The flags initialization reads.
struct InitFlags {
  bool none = false;  // -iim none
  simflags::HomotopyOnFirstTry::Code first_try = simflags::HomotopyOnFirstTry::unset;
  std::optional<std::int32_t> ils;
};

InitFlags init_flags() {
  return simflags::with([](const simflags::SimFlags& f) {
    return InitFlags{f.iim == simflags::InitMethod::none, f.homotopyOnFirstTry, f.ils};
  });
}

// What was asked of initialization: the instance and its description.
struct Run {
  SimEngine& engine;
  std::uint32_t base;
  const Layout& layout;
  std::span<const InputVar> inputs;
  const SimMeta* meta;
  std::uint32_t at(std::uint32_t offset) const { return base + offset; }
};

// The held assertion released, the event-search and noted flags cleared.
void drop_held_assert() {
  stores().pending_assert.reset();
  stores().event_while_held = false;
  stores().noted_while_held = false;
}

// Before every run: nothing held, no hold window, no report made.
void reset_report_state() {
  drop_held_assert();
  set_assert_hold(0);
  stores().terminate_reported = false;
  stores().steady_reported = false;
}

// The simplified problem at lambda = 0: its own function, or the full initial equations when
// the model has none.
quarbel::Status solve_lambda0(const Run& r) {
  if (r.layout.options.has_lambda0) {
    return r.engine.call1("functionInitialEquations_lambda0", r.base);
  }
  log::warning(LOG_INIT_HOMOTOPY, false,
               "No initialEquation_lambda0 was generated. Using normal initial equation system "
               "with lambda=0 instead.");
  return r.engine.call1("functionInitialEquations", r.base);
}

quarbel::Status adaptive_homotopy(const Run& r) {
  log::info(LOG_INIT_HOMOTOPY, false, "Global homotopy with adaptive step size started.");
  open_homotopy_block();
  const auto body = [&]() -> quarbel::Status {
    if (auto s = write_f64(r.engine, r.at(r.layout.lambda_off), 0.0); !s) return s;
    log::info(LOG_INIT_HOMOTOPY, false, "solve simplified lambda0-DAE");
    if (auto s = write_i32(r.engine, r.at(r.layout.failed_nls_off), 0); !s) return s;
    if (auto s = solve_lambda0(r); !s) return s;
    log::info(LOG_INIT_HOMOTOPY, false, fmt::format("solving simplified lambda0-DAE done{}", RULE));
    if (auto s = write_i32(r.engine, r.at(r.layout.failed_nls_off), 0); !s) return s;
    if (auto s = write_i32(r.engine, r.at(r.layout.homotopy_cont_off), 1); !s) return s;
    quarbel::Status solved = r.engine.call1("functionInitialEquations", r.base);
    quarbel::Status cleared = write_i32(r.engine, r.at(r.layout.homotopy_cont_off), 0);
    if (!solved) return solved;
    return cleared;
  };
  quarbel::Status status = body();
  close_homotopy_block();
  if (!status) return status;
  return check_nls(r.engine, r.base, r.layout.failed_nls_off);
}

// The homotopy path file: a header of the quoted names, then one row per completed step.
struct HomotopyPath {
  std::optional<std::string> file;
  std::string text;
};

void append_path_row(const Run& r, HomotopyPath& path, double lambda) {
  path.text += format_g(lambda, 16);
  const std::uint32_t count = r.layout.real_block_bytes() / 8u;
  for (std::uint32_t q = 0; q < count; ++q) {
    const auto value = read_f64(r.engine, r.at(r.layout.real_off + 8u * q));
    path.text += ',';
    path.text += format_g(value ? *value : std::numeric_limits<double>::quiet_NaN(), 16);
  }
  path.text += '\n';
}

// Writes the text in one piece; a file that cannot be written is left as it is.
void write_path_file(const HomotopyPath& path) {
  if (!path.file) return;
  std::FILE* f = std::fopen(path.file->c_str(), "wb");
  if (f == nullptr) return;
  (void)std::fwrite(path.text.data(), 1, path.text.size(), f);
  (void)std::fclose(f);
}

quarbel::Status equidistant_homotopy(const Run& r, std::int32_t steps) {
  log::info(LOG_INIT_HOMOTOPY, false, "Global homotopy with equidistant step size started.");
  HomotopyPath path;
  if (r.meta != nullptr && log::active(LOG_INIT_HOMOTOPY)) {
    path.file = r.meta->model_prefix + "_" + std::string(HOMOTOPY_PATH_SUFFIX);
    log::info_fmt(LOG_INIT_HOMOTOPY, false, "The homotopy path will be exported to {}.",
                  *path.file);
    path.text = "\"lambda\"";
    for (const std::string& name : r.meta->soti.reals) path.text += ",\"" + name + "\"";
    path.text += '\n';
  }
  open_homotopy_block();
  const auto step = [&](std::int32_t i, double lambda) -> quarbel::Status {
    if (auto s = write_f64(r.engine, r.at(r.layout.lambda_off), lambda); !s) return s;
    log::info_fmt(LOG_INIT_HOMOTOPY, false, "homotopy parameter lambda = {}", format_g(lambda, 6));
    if (auto s = write_i32(r.engine, r.at(r.layout.failed_nls_off), 0); !s) return s;
    if (i == 0) {
      if (auto s = solve_lambda0(r); !s) return s;
      return write_i32(r.engine, r.at(r.layout.homotopy_cont_off), 1);
    }
    return r.engine.call1("functionInitialEquations", r.base);
  };
  quarbel::Status status;
  for (std::int32_t i = 0; i <= steps; ++i) {
    const double lambda = std::min(static_cast<double>(i) / steps, 1.0);
    status = step(i, lambda);
    if (!status) break;
    log::info(LOG_INIT_HOMOTOPY, false,
              fmt::format("homotopy parameter lambda = {} done{}", format_g(lambda, 6), RULE));
    if (path.file) append_path_row(r, path, lambda);
  }
  const quarbel::Status cleared = write_i32(r.engine, r.at(r.layout.homotopy_cont_off), 0);
  if (status && !cleared) status = cleared;
  close_homotopy_block();
  write_path_file(path);
  const auto failed = [] {
    log::error(LOG_ASSERT, false,
               "Failed to solve the initialization problem with global homotopy with equidistant "
               "step size.");
    log::debug(LOG_ASSERT, false, "Unable to solve initialization problem.");
  };
  if (!status) {
    failed();
    return status;
  }
  if (auto s = write_f64(r.engine, r.at(r.layout.lambda_off), 1.0); !s) return s;
  const auto word = read_i32(r.engine, r.at(r.layout.failed_nls_off));
  if (word && *word == 0) return {};
  if (word) report_nls_failure_at(r.engine, r.base, r.layout.failed_nls_off);
  failed();
  log_init_notice();
  return quarbel::fail(std::string(ASSERTION_FAILED));
}

// Which way the initial equations are solved.
enum class Strategy { direct, equidistant, adaptive };

Strategy strategy_of(const Layout& layout, const InitFlags& flags) {
  if (!layout.options.has_homotopy) return Strategy::direct;
  switch (layout.options.homotopy_mode) {
    case 1:
      return flags.ils && *flags.ils <= 0 ? Strategy::direct : Strategy::equidistant;
    case 2:
      return Strategy::adaptive;
    default:
      return Strategy::direct;
  }
}

quarbel::Status solve_initial_equations(const Run& r, const InitFlags& flags) {
  const Layout& l = r.layout;
  if (l.options.old_real) {
    if (auto s = r.engine.copy_bytes(r.at(l.real_off), r.at(l.old_real_off), l.real_block_bytes());
        !s) {
      return s;
    }
  }
  using simflags::HomotopyOnFirstTry;
  if (l.options.has_homotopy && flags.first_try == HomotopyOnFirstTry::unset) {
    log::info(LOG_INIT_HOMOTOPY, false,
              "Model contains homotopy operator: Use adaptive homotopy method to solve "
              "initialization problem. To disable initialization with homotopy operator use "
              "\"-noHomotopyOnFirstTry\".");
  }
  const Strategy strategy = strategy_of(l, flags);
  if (strategy == Strategy::direct) {
    return direct_initial_solve(r.engine, r.base, l.lambda_off, l.failed_nls_off);
  }
  if (flags.first_try == HomotopyOnFirstTry::no) {
    log::info(LOG_INIT_HOMOTOPY, false,
              "Try to solve the initialization problem without homotopy first.");
    if (direct_initial_solve(r.engine, r.base, l.lambda_off, l.failed_nls_off)) return {};
    log::warning(LOG_ASSERT, false,
                 "Failed to solve the initialization problem without homotopy method. If "
                 "homotopy is available the homotopy method is used now.");
    drop_held_assert();
    if (auto s = seed_start_values(r.engine, r.base, l, r.inputs, r.meta); !s) return s;
  }
  if (strategy == Strategy::adaptive) return adaptive_homotopy(r);
  return equidistant_homotopy(r, flags.ils.value_or(3));
}

// The removed initial equations must hold after the solve.
quarbel::Status check_removed_equations(const Run& r) {
  const auto failed = [] {
    log::warning(LOG_STDOUT, false,
                 "Error in initialization. Storing results and exiting.\nUse -lv=LOG_INIT -w for "
                 "more information.");
    return quarbel::fail(std::string(INITIALIZATION_FAILED));
  };
  if (quarbel::Status s = r.engine.call1("functionRemovedInitialEquations", r.base); !s) {
    if (s.error().message == REMOVED_EQUATIONS_INCONSISTENT) return failed();
    return s;
  }
  const Layout& l = r.layout;
  if (l.removed_init_count == 0) return {};
  const auto index = read_i32(r.engine, r.at(l.removed_init_index_off));
  if (!index) return quarbel::fail(index.error().message);
  if (*index == 0) return {};
  const auto residual = read_f64(r.engine, r.at(l.removed_init_value_off));
  if (!residual) return quarbel::fail(residual.error().message);
  std::string_view text;
  if (r.meta != nullptr) {
    const std::vector<std::string>& texts = removed_equations_of(*r.meta);
    const std::int64_t k = *index;
    if (k >= 1 && k <= static_cast<std::int64_t>(texts.size())) text = texts[k - 1];
  }
  log::error_fmt(LOG_INIT, false,
                 "The initialization problem is inconsistent due to the following equation: 0 "
                 "!= {} = {}",
                 format_g(*residual, 6), text);
  return failed();
}

// The dynamic state selection of a fresh instance: a first applying run that tolerates a
// singular Jacobian, and, when it changed the selection, a second one that must not change it.
quarbel::Result<StateSelection> select_states(const Run& r, std::span<const StateSetInfo> sets) {
  StateSelection selection = init_state_pivots(sets);
  auto changed = selection.run(r.engine, r.base, sets, false, true);
  if (!changed) return quarbel::fail(changed.error().message);
  if (!*changed) return selection;
  changed = selection.run(r.engine, r.base, sets, true, true);
  if (!changed) return quarbel::fail(changed.error().message);
  if (*changed) {
    log::warning(LOG_STDOUT, false,
                 "Cannot initialize the dynamic state selection in an unique way. Use -lv "
                 "LOG_DSS to see the switching state set.");
  }
  return selection;
}

// Pre values, relations, the discrete iteration, samples and zero crossings after the solve.
quarbel::Status settle_discrete_part(const Run& r) {
  SimEngine& e = r.engine;
  const std::uint32_t base = r.base;
  const Layout& l = r.layout;
  if (auto s = seed_pre_from_live(e, base, l); !s) return s;
  if (auto s = save_old_real(e, base, l); !s) return s;
  if (auto s = refresh_relations(e, base, l); !s) return s;
  if (auto s = iterate_discrete_from(e, base, l, false, nullptr); !s) return s;
  if (auto s = check_nls(e, base, l.failed_nls_off); !s) return s;
  if (l.sample_count != 0) {
    if (auto s = e.call1("initSample", base); !s) return s;
  }
  if (auto s = store_relations(e, base, l); !s) return s;
  if (auto s = update_relations_pre(e, base, l); !s) return s;
  if (auto s = store_operators(e, base, l); !s) return s;
  if (auto s = write_i32(e, r.at(l.discrete_eval_off), 0); !s) return s;
  if (auto crossed = save_zero_crossings(e, base, l, true); !crossed) {
    return quarbel::fail(crossed.error().message);
  }
  return write_i32(e, r.at(l.initial_off), 0);
}

quarbel::Result<StateSelection> terminate_check(SimEngine& engine, std::uint32_t base,
                                                const Layout& layout,
                                                quarbel::Result<StateSelection> selection) {
  if (!selection) return selection;
  const auto word = read_i32(engine, base + layout.terminate_off);
  if (!word) return quarbel::fail(word.error().message);
  if (*word != 0) {
    if (auto s = report_terminate(engine, base, layout.terminate_info_off, true); !s) {
      return quarbel::fail(s.error().message);
    }
  }
  return selection;
}

// The value of a slot, 0 when it cannot be read.
double f64_or_zero(SimEngine& engine, std::uint32_t address) {
  return read_f64(engine, address).value_or(0.0);
}
std::int32_t i32_or_zero(SimEngine& engine, std::uint32_t address) {
  return read_i32(engine, address).value_or(0);
}
std::string string_or_empty(SimEngine& engine, std::uint32_t slot) {
  return engine.string_at(slot).value_or(std::string());
}
std::string_view truth(std::int32_t v) {
  return v != 0 ? "true" : "false";
}

// The start to show for a parameter slot: its override, else its imported start, else none.
std::optional<double> corrected_start(std::uint32_t offset, std::uint8_t kind,
                                      const std::vector<Override>& overrides,
                                      const std::vector<ImportedSlot>& imported) {
  for (const Override& o : overrides) {
    if (o.offset == offset) return o.value;
  }
  for (const ImportedSlot& s : imported) {
    if (s.kind != kind || s.offset != offset) continue;
    if (kind == 5) return s.value != 0.0 ? 1.0 : 0.0;
    return s.value;
  }
  return std::nullopt;
}

// A titled sub-block of lines, written only when it has lines.
void sub_block(int stream, std::string_view title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  log::info(stream, true, title);
  for (const std::string& line : lines) log::info(stream, false, line);
  log::close(stream);
}

}  // namespace

quarbel::Status direct_initial_solve(SimEngine& engine, std::uint32_t base,
                                     std::uint32_t lambda_off, std::uint32_t failed_off) {
  if (auto s = write_f64(engine, base + lambda_off, 1.0); !s) return s;
  if (auto s = write_i32(engine, base + failed_off, 0); !s) return s;
  if (auto s = engine.call1("functionInitialEquations", base); !s) return s;
  const auto word = read_i32(engine, base + failed_off);
  if (!word) return quarbel::fail(word.error().message);
  if (*word == 0) return {};
  report_nls_failure_at(engine, base, failed_off);
  return quarbel::fail(std::string(ASSERTION_FAILED));
}

void log_parameter_values(SimEngine& engine, std::uint32_t base, const SimMeta& meta) {
  if (!log::active(LOG_INIT_V)) return;
  const Layout& l = meta.layout;
  const ParamVars& p = meta.params;
  const std::vector<Override> overrides = overrides_store::params();
  const std::vector<ImportedSlot> imported = imported_slots(meta);
  log::info(LOG_INIT_V, true, "parameter values");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < p.reals.size(); ++i) {
    const std::uint32_t offset = l.real_param_off + static_cast<std::uint32_t>(8 * i);
    const double start = corrected_start(offset, 3, overrides, imported).value_or(p.reals[i].start);
    lines.push_back(fmt::format("[{}] parameter Real {}(start={}, fixed={}) = {}", i + 1,
                                p.reals[i].name, format_g(start, 6), truth(p.reals[i].fixed),
                                format_g(f64_or_zero(engine, base + offset), 6)));
  }
  sub_block(LOG_INIT_V, "real parameters", std::exchange(lines, {}));
  const auto discrete = [&](const std::vector<ParamVars::Discrete>& list, std::uint32_t from,
                            std::uint8_t kind) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t offset = from + static_cast<std::uint32_t>(4 * i);
      const std::int32_t start = to_i32(corrected_start(offset, kind, overrides, imported)
                                            .value_or(static_cast<double>(list[i].start)));
      const std::int32_t value = i32_or_zero(engine, base + offset);
      if (kind == 4) {
        lines.push_back(fmt::format("[{}] parameter Integer {}(start={}, fixed={}) = {}", i + 1,
                                    list[i].name, start, truth(list[i].fixed), value));
      } else {
        lines.push_back(fmt::format("[{}] parameter Boolean {}(start={}, fixed={}) = {}", i + 1,
                                    list[i].name, truth(start), truth(list[i].fixed),
                                    truth(value)));
      }
    }
  };
  discrete(p.ints, l.int_param_off, 4);
  sub_block(LOG_INIT_V, "integer parameters", std::exchange(lines, {}));
  discrete(p.bools, l.bool_param_off, 5);
  sub_block(LOG_INIT_V, "boolean parameters", std::exchange(lines, {}));
  for (std::size_t i = 0; i < p.strings.size(); ++i) {
    const std::uint32_t slot = base + l.string_param_off + static_cast<std::uint32_t>(4 * i);
    lines.push_back(fmt::format("[{}] parameter String {}(start=\"{}\") = \"{}\"", i + 1,
                                p.strings[i].first, p.strings[i].second,
                                string_or_empty(engine, slot)));
  }
  sub_block(LOG_INIT_V, "string parameters", lines);
  log::close(LOG_INIT_V);
}

void log_initial_solution(SimEngine& engine, std::uint32_t base, const SimMeta& meta) {
  if (!log::active(LOG_SOTI)) return;
  const Layout& l = meta.layout;
  const SotiVars& soti = meta.soti;
  const auto flag = [](const std::vector<bool>& flags, std::size_t i) {
    return i < flags.size() && flags[i];
  };
  const auto real_line = [&](std::size_t i) {
    const std::uint32_t q = static_cast<std::uint32_t>(8 * i);
    const std::string start =
        flag(soti.real_flags, i)
            ? std::string()
            : fmt::format("start={}, ",
                          format_g(f64_or_zero(engine, base + l.real_start_off + q), 6));
    return fmt::format("[{}] Real {}({}nominal={}) = {} (pre: {})", i + 1, soti.reals[i], start,
                       format_g(f64_or_zero(engine, base + l.real_nominal_off + q), 6),
                       format_g(f64_or_zero(engine, base + l.real_off + q), 6),
                       format_g(f64_or_zero(engine, base + l.pre_real_off + q), 6));
  };
  log::info(LOG_SOTI, true, "### SOLUTION OF THE INITIALIZATION ###");
  const std::size_t n = l.state_count;
  std::vector<std::string> lines;
  std::size_t others_from = 0;
  if (n > 0 && soti.reals.size() >= 2 * n) {
    for (std::size_t i = 0; i < n; ++i) lines.push_back(real_line(i));
    sub_block(LOG_SOTI, "states variables", std::exchange(lines, {}));
    for (std::size_t i = n; i < 2 * n; ++i) {
      const std::uint32_t q = static_cast<std::uint32_t>(8 * i);
      lines.push_back(fmt::format("[{}] Real {} = {} (pre: {})", i + 1, soti.reals[i],
                                  format_g(f64_or_zero(engine, base + l.real_off + q), 6),
                                  format_g(f64_or_zero(engine, base + l.pre_real_off + q), 6)));
    }
    sub_block(LOG_SOTI, "derivatives variables", std::exchange(lines, {}));
    others_from = 2 * n;
  } else if (n > 0) {
    others_from = soti.reals.size();
  }
  for (std::size_t i = others_from; i < soti.reals.size(); ++i) lines.push_back(real_line(i));
  sub_block(LOG_SOTI, "other real variables", std::exchange(lines, {}));

  const std::vector<std::pair<std::uint32_t, std::int32_t>> imported =
      imported_discrete_starts(meta);
  const auto start_of = [&](std::uint32_t offset, std::int32_t start) {
    for (const auto& [at, value] : imported) {
      if (at == offset) return value;
    }
    return start;
  };
  const auto discrete = [&](const std::vector<std::pair<std::string, std::int32_t>>& list,
                            const std::vector<bool>& flags, std::uint32_t from,
                            std::uint32_t pre_from, bool boolean) {
    const auto shown = [boolean](std::int32_t v) {
      return boolean ? std::string(truth(v)) : std::to_string(v);
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t w = static_cast<std::uint32_t>(4 * i);
      const std::string start =
          flag(flags, i) ? std::string()
                         : fmt::format("(start={})", shown(start_of(from + w, list[i].second)));
      lines.push_back(fmt::format("[{}] {} {}{} = {} (pre: {})", i + 1,
                                  boolean ? "Boolean" : "Integer", list[i].first, start,
                                  shown(i32_or_zero(engine, base + from + w)),
                                  shown(i32_or_zero(engine, base + pre_from + w))));
    }
  };
  discrete(soti.ints, soti.int_flags, l.int_var_off, l.pre_int_off, false);
  sub_block(LOG_SOTI, "integer variables", std::exchange(lines, {}));
  discrete(soti.bools, soti.bool_flags, l.bool_var_off, l.pre_bool_off, true);
  sub_block(LOG_SOTI, "boolean variables", std::exchange(lines, {}));
  for (std::size_t i = 0; i < soti.strings.size(); ++i) {
    const std::string value =
        string_or_empty(engine, base + l.string_var_off + static_cast<std::uint32_t>(4 * i));
    lines.push_back(fmt::format("[{}] String {}(start=\"{}\") = \"{}\" (pre: \"{}\")", i + 1,
                                soti.strings[i].first, soti.strings[i].second, value, value));
  }
  sub_block(LOG_SOTI, "string variables", lines);
  log::close(LOG_SOTI);
}

quarbel::Result<StateSelection> init_model(SimEngine& engine, std::uint32_t base,
                                           const Layout& layout, std::span<const InputVar> inputs,
                                           double time, std::span<const StateSetInfo> sets,
                                           const SimMeta* meta) {
  const Run r{engine, base, layout, inputs, meta};
  stores().init_notice_logged = false;
  if (meta != nullptr) {
    for (const std::string& text : warnings_of(*meta)) log::warning(LOG_STDOUT, false, text);
  }
  if (rtclock::Clocks* clocks = rtclock::enabled()) {
    if (clocks->count[rtclock::INIT] == 0) rtclock::accumulate(rtclock::PRE_INIT);
    rtclock::start(rtclock::INIT);
  }
  if (meta != nullptr) install_event_dump(*meta);
  if (auto s = write_f64(engine, base, time); !s) return quarbel::fail(s.error().message);
  if (auto s = engine.call1_if_present("functionInitDelay", base); !s) {
    return quarbel::fail(s.error().message);
  }
  log::info(LOG_INIT, false, "### START INITIALIZATION ###");
  const auto steps = [&]() -> quarbel::Status {
    if (layout.relation_count != 0) {
      const std::vector<std::byte> unset(4u * std::size_t{layout.relation_count}, std::byte{0xFF});
      if (auto s = mem_write(engine, base + layout.relation_off, unset); !s) return s;
      if (auto s = discard_relations_outside(engine, base, layout); !s) return s;
    }
    reset_report_state();
    if (auto s = seed_start_values(engine, base, layout, inputs, meta); !s) return s;
    log::info(LOG_LS_V, true, "update static data of linear system solvers");
    engine.update_static_system_data(true);
    log::close(LOG_LS_V);
    log::info(LOG_NLS, true, "update static data of non-linear system solvers");
    engine.update_static_system_data(false);
    log::close(LOG_NLS);
    if (auto s = write_i32(engine, base + layout.initial_off, 1); !s) return s;
    const InitFlags flags = init_flags();
    if (flags.none) {
      log::info_fmt(LOG_INIT, false, "initialization method: {:<15} [{}]", "none",
                    "sets all variables to their start values and skips the initialization "
                    "process");
      return write_i32(engine, base + layout.failed_nls_off, 0);
    }
    log::info_fmt(LOG_INIT, false, "initialization method: {:<15} [{}]", "symbolic",
                  "solves the initialization problem symbolically - default");
    if (auto s = seed_pre_from_live(engine, base, layout); !s) return s;
    if (auto s = solve_initial_equations(r, flags); !s) return s;
    return check_removed_equations(r);
  };
  if (quarbel::Status s = steps(); !s) return quarbel::fail(s.error().message);
  if (meta != nullptr) {
    log_parameter_values(engine, base, *meta);
    log_initial_solution(engine, base, *meta);
  }
  log::info(LOG_INIT, false, "### END INITIALIZATION ###");
  quarbel::Result<StateSelection> selection = select_states(r, sets);
  if (!selection) return selection;
  if (auto s = settle_discrete_part(r); !s) return quarbel::fail(s.error().message);
  if (auto asserts = check_asserts(engine, base, 2); !asserts) {
    return quarbel::fail(asserts.error().message);
  }
  if (rtclock::enabled() != nullptr) rtclock::accumulate(rtclock::INIT);
  return selection;
}

quarbel::Result<StateSelection> run_initialization(SimEngine& engine, std::uint32_t base,
                                                   const Layout& layout,
                                                   std::span<const InputVar> inputs, double time,
                                                   std::span<const StateSetInfo> sets) {
  return terminate_check(engine, base, layout,
                         init_model(engine, base, layout, inputs, time, sets, nullptr));
}

quarbel::Result<StateSelection> run_initialization_model(SimEngine& engine, std::uint32_t base,
                                                         const SimMeta& meta) {
  const Layout& layout = meta.layout;
  quarbel::Result<StateSelection> selection =
      init_model(engine, base, layout, meta.input_vars, meta.start_time, meta.state_sets, &meta);
  if (!selection) return selection;
  if (auto s = log_event_status(engine, base, layout, LOG_EVENTS); !s) {
    return quarbel::fail(s.error().message);
  }
  return terminate_check(engine, base, layout, std::move(selection));
}

}  // namespace quarbel_sim_meta::driver
