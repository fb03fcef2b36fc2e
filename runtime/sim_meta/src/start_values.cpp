/*
 * Fills a model's memory with its start values, layering sources so that later writes win: model
 * defaults, values imported from a file, then command-line overrides. Overrides and imports wait
 * in a shared store until a seeding function applies them through the engine, at offsets from a
 * base address. Real variables are started from a separate start block that is copied over the
 * live block, while integers, booleans and strings are written straight to their live slots. The
 * order of calls in the seeding functions decides which source prevails, and the first failed
 * write or engine call they check ends the sequence with its error.
 */
#include "quarbel_sim_meta/start_values.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/ext_input.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {
namespace {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_INIT;
using quarbel_solvers::LOG_INIT_V;
using quarbel_solvers::LOG_STDOUT;

// Writes one value of a kind at an address.
quarbel::Status write_value(SimEngine& engine, std::uint32_t address, WTy type, double value) {
  if (type == WTy::Real) return write_f64(engine, address, value);
  return write_i32(engine, address, to_i32(value));
}

// The entries of an area [start, end) of 4-byte slots that a list of `listed` entries fills.
std::uint32_t slots_in(std::uint32_t start, std::uint32_t end, std::size_t listed) {
  // The comparison keeps the unsigned difference from wrapping when the area is reversed. An area
  // from 100 to 112 holds 3 slots, so 5 listed entries give 3.
  const std::uint32_t area = end > start ? (end - start) / 4u : 0u;
  return static_cast<std::uint32_t>(std::min<std::size_t>(area, listed));
}

bool inside(std::uint32_t offset, std::uint32_t start, std::uint32_t end) {
  return offset >= start && offset < end;
}

// False for zero, subnormal, infinite and NaN values, which cannot serve as a scale.
bool is_normal_nominal(double x) { return std::isnormal(x); }

// The roster's six kinds with their labels and the start-suppression flags of the variables.
struct RosterKind {
  // Points into the roster given to kinds_of, so that roster must outlive the array.
  const std::vector<RosterEntry>* entries;
  std::string_view label;
  const std::vector<bool>* suppressed;  // null for parameters
};

// The position in this array is the kind code used throughout: 0 to 2 are real, integer and
// boolean variables, 3 to 5 the parameters in the same order. Reordering the rows would break the
// numeric checks on kind and the running indices of stored values.
std::array<RosterKind, 6> kinds_of(const ImportRoster& roster, const SimMeta& meta) {
  return {{{&roster.real_vars, "real variables", &meta.soti.real_flags},
           {&roster.int_vars, "integer variables", &meta.soti.int_flags},
           {&roster.bool_vars, "boolean variables", &meta.soti.bool_flags},
           {&roster.real_params, "real parameters", nullptr},
           {&roster.int_params, "integer parameters", nullptr},
           {&roster.bool_params, "boolean parameters", nullptr}}};
}

// An entry beyond the end of the flag list counts as not suppressed.
bool suppressed(const RosterKind& kind, std::size_t i) {
  return kind.suppressed != nullptr && i < kind.suppressed->size() && (*kind.suppressed)[i];
}

// Walks the stored values (ordered by running index) along the roster's running indices.
class ValueCursor {
 public:
  // Keeps only a reference, so the values must outlive the cursor.
  explicit ValueCursor(const std::vector<std::pair<std::uint32_t, double>>& values)
      : values_(values) {}
  // Moves forward only, so callers must ask in ascending order. With values stored at 2 and 5,
  // asking for 0, 2, 3, 5 gives nothing, the first value, nothing, the second value. A hit is
  // consumed, and a duplicate index left behind is skipped by the next higher request.
  std::optional<double> at(std::uint32_t running) {
    while (next_ < values_.size() && values_[next_].first < running) ++next_;
    if (next_ < values_.size() && values_[next_].first == running) return values_[next_++].second;
    return std::nullopt;
  }

 private:
  const std::vector<std::pair<std::uint32_t, double>>& values_;
  std::size_t next_ = 0;
};

bool iim_none() {
  return quarbel_solvers::simflags::with([](const quarbel_solvers::simflags::SimFlags& f) {
    return f.iim == quarbel_solvers::simflags::InitMethod::none;
  });
}

std::unordered_set<std::string> override_names() {
  return quarbel_solvers::simflags::with([](const quarbel_solvers::simflags::SimFlags& f) {
    // The names are copied into owned strings, so the set stays usable after the flags callback
    // returns.
    std::unordered_set<std::string> names;
    for (const auto& [name, value] : f.override_pairs) names.emplace(name);
    return names;
  });
}

std::optional<std::string> csv_input() {
  return quarbel_solvers::simflags::with(
      [](const quarbel_solvers::simflags::SimFlags& f) { return f.csvInput; });
}

bool has_iif() {
  return quarbel_solvers::simflags::with(
      [](const quarbel_solvers::simflags::SimFlags& f) { return f.iif.has_value(); });
}

std::int32_t discrete_value(std::uint8_t kind, double value) {
  // Booleans become 1 for any non-zero value, so 0.3 gives 1 here, while integer kinds go through
  // to_i32.
  const bool boolean = kind == 2 || kind == 5;
  return boolean ? (value != 0.0 ? 1 : 0) : to_i32(value);
}

}  // namespace

void set_param_overrides(std::vector<Override> params, std::vector<Override> starts,
                         std::vector<StringOverride> strings) {
  // The old lists are released when the parameters go out of scope.
  std::swap(stores().param_overrides, params);
  // All three lists are replaced together, so an empty argument clears its list.
  std::swap(stores().start_overrides, starts);
  std::swap(stores().string_overrides, strings);
}

// These accessors return copies, so a caller's loop is unaffected if the store is replaced
// meanwhile.
std::vector<Override> overrides_store::params() { return stores().param_overrides; }
std::vector<Override> overrides_store::starts() { return stores().start_overrides; }
std::vector<StringOverride> overrides_store::strings() { return stores().string_overrides; }
std::optional<StartImports> imports_store::get() { return stores().imports; }

// Stops at the first failed write; entries already written stay in memory.
quarbel::Status apply_overrides(SimEngine& engine, std::uint32_t base,
                                std::span<const Override> list) {
  for (const Override& o : list) {
    if (auto s = write_value(engine, base + o.offset, o.type, o.value); !s) return s;
  }
  return {};
}

// Applies default starts, then imported ones, then overrides to the discrete slots, so a
// command-line value beats both others. Without metadata only the real block is copied.
quarbel::Status set_all_vars_to_start(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                      const SimMeta* meta, bool imported) {
  if (meta != nullptr) {
    const SotiVars& soti = meta->soti;
    // The variable area ends where the parameters begin, so the clamp keeps a longer list from
    // running into them.
    const std::uint32_t ints = slots_in(layout.int_var_off, layout.int_param_off, soti.ints.size());
    for (std::uint32_t i = 0; i < ints; ++i) {
      const auto s = write_i32(engine, base + layout.int_var_off + 4 * i, soti.ints[i].second);
      if (!s) return s;
    }
    const std::uint32_t bools =
        slots_in(layout.bool_var_off, layout.bool_param_off, soti.bools.size());
    for (std::uint32_t i = 0; i < bools; ++i) {
      const auto s = write_i32(engine, base + layout.bool_var_off + 4 * i, soti.bools[i].second);
      if (!s) return s;
    }
    const std::uint32_t strings =
        slots_in(layout.string_var_off, layout.string_param_off, soti.strings.size());
    for (std::uint32_t i = 0; i < strings; ++i) {
      const auto s =
          engine.set_string(base + layout.string_var_off + 4 * i, soti.strings[i].second);
      if (!s) return s;
    }
    if (imported) {
      // The defaults just written have replaced any discrete values import_start_values put in
      // these slots, so they are written again.
      for (const auto& [offset, value] : imported_discrete_starts(*meta)) {
        if (auto s = write_i32(engine, base + offset, value); !s) return s;
      }
    }
    // The override list can hold offsets of other areas too; those outside the integer and boolean
    // variables are passed over here.
    for (const Override& o : stores().start_overrides) {
      if (!inside(o.offset, layout.int_var_off, layout.int_param_off) &&
          !inside(o.offset, layout.bool_var_off, layout.bool_param_off)) {
        continue;
      }
      if (auto s = write_i32(engine, base + o.offset, to_i32(o.value)); !s) return s;
    }
    for (const StringOverride& o : stores().string_overrides) {
      if (!inside(o.offset, layout.string_var_off, layout.string_param_off)) continue;
      if (auto s = engine.set_string(base + o.offset, o.text); !s) return s;
    }
  }
  // Reals go through a host buffer from the start block to the live block, so changes to a real
  // start must be made before this point.
  const std::uint32_t size = layout.real_block_bytes();
  if (size == 0) return {};
  std::vector<std::byte> block(size);
  if (auto s = mem_read(engine, base + layout.real_start_off, block); !s) return s;
  return mem_write(engine, base + layout.real_off, block);
}

quarbel::Status update_bound_values(SimEngine& engine, std::uint32_t base, std::uint32_t attr_off,
                                    const SimMeta* meta) {
  // Parameters are updated before the attributes, which can then build on the new parameter
  // values.
  if (auto s = engine.call1("functionUpdateBoundParameters", base); !s) return s;
  if (auto s = engine.call1("functionUpdateBoundVariableAttributes", base); !s) return s;
  if (engine.logs_bound_updates() || meta == nullptr) return {};
  // Attribute k of attr_log is the 8-byte real at attr_off + 8k, so k = 3 is read 24 bytes in.
  const auto value_of = [&](std::size_t k) {
    return read_f64(engine, base + attr_off + static_cast<std::uint32_t>(8 * k));
  };
  const std::vector<AttrLog>& attrs = meta->attr_log;
  // Nominal warnings go to the standard stream even when LOG_INIT is inactive. An unreadable value
  // counts as 1.0.
  for (std::size_t k = 0; k < attrs.size(); ++k) {
    if (attrs[k].kind != 2) continue;
    const double x = value_of(k).value_or(1.0);
    if (auto text = nominal_warning(attrs[k].name, x)) log::warning(LOG_STDOUT, false, *text);
  }
  if (!log::active(LOG_INIT)) return {};
  static constexpr std::array<std::string_view, 4> names = {"min", "max", "nominal", "start"};
  // The index doubles as the kind code in attr_log. Each pass opens a block that must be closed
  // below, even when the detailed stream is inactive and only the heading appears.
  for (std::uint8_t kind = 0; kind < names.size(); ++kind) {
    if (kind == 3) {
      log::info(LOG_INIT, true, "updating primary start-values");
    } else {
      log::info_fmt(LOG_INIT, true, "updating {}-values", names[kind]);
    }
    if (log::active(LOG_INIT_V)) {
      for (std::size_t k = 0; k < attrs.size(); ++k) {
        if (attrs[k].kind != kind) continue;
        double x = value_of(k).value_or(0.0);
        // Shows the nominal as a magnitude: -0.01 prints as 0.01, and 0 prints as 1.
        if (kind == 2) x = is_normal_nominal(x) ? std::fabs(x) : 1.0;
        if (kind == 3) {
          log::info_fmt(LOG_INIT_V, false, "updated start value: {}(start={})", attrs[k].name,
                        format_g(x, 6));
        } else {
          log::info_fmt(LOG_INIT_V, false, "{}({}={})", attrs[k].name, names[kind],
                        format_g(x, 6));
        }
      }
    }
    log::close(LOG_INIT);
  }
  return {};
}

std::vector<ImportedSlot> imported_slots(const SimMeta& meta) {
  std::vector<ImportedSlot> slots;
  const std::optional<StartImports>& imports = stores().imports;
  if (!imports) return slots;
  // Initialization method none lifts the suppression flags, so every stored value that matches an
  // entry is used.
  const bool none = iim_none();
  const ImportRoster roster = meta.import_roster();
  ValueCursor cursor(imports->values);
  std::uint32_t running = 0;
  const auto kinds = kinds_of(roster, meta);
  for (std::uint8_t kind = 0; kind < kinds.size(); ++kind) {
    const auto& entries = *kinds[kind].entries;
    // The running index counts through all six kinds and advances on skipped entries too. With 3
    // real and 2 integer variables, the first boolean variable has index 5.
    for (std::size_t i = 0; i < entries.size(); ++i, ++running) {
      const std::optional<double> value = cursor.at(running);
      if (!value || (suppressed(kinds[kind], i) && !none)) continue;
      slots.push_back({kind, entries[i].offset, *value});
    }
  }
  return slots;
}

// Keeps only integer and boolean variables, the kinds whose live slots set_all_vars_to_start
// resets to defaults.
std::vector<std::pair<std::uint32_t, std::int32_t>> imported_discrete_starts(const SimMeta& meta) {
  std::vector<std::pair<std::uint32_t, std::int32_t>> starts;
  for (const ImportedSlot& slot : imported_slots(meta)) {
    if (slot.kind == 1 || slot.kind == 2) {
      starts.emplace_back(slot.offset, discrete_value(slot.kind, slot.value));
    }
  }
  return starts;
}

// Writes stored values to memory and tells the engine about each one. Without stored imports it
// succeeds and does nothing.
quarbel::Status import_start_values(SimEngine& engine, std::uint32_t base, const SimMeta& meta) {
  const std::optional<StartImports>& stored = stores().imports;
  if (!stored) return {};
  const StartImports& imports = *stored;
  log::info_fmt(LOG_INIT, false, "import start values\nfile: {}\ntime: {}", imports.file,
                format_g(imports.time, 6));
  if (imports.outside) {
    log::warning_fmt(LOG_STDOUT, false,
                     "Initialization time {} is outside of the time range [{}, {}] of input-file "
                     "<{}>. Only parameters are imported.",
                     format_g(imports.time, 6), format_g(imports.range_start, 6),
                     format_g(imports.range_end, 6), imports.file);
  }
  const bool none = iim_none();
  const std::unordered_set<std::string> overridden = override_names();
  const ImportRoster roster = meta.import_roster();
  const auto kinds = kinds_of(roster, meta);
  ValueCursor cursor(imports.values);
  std::uint32_t running = 0;
  for (std::uint8_t kind = 0; kind < kinds.size(); ++kind) {
    const RosterKind& k = kinds[kind];
    const auto& entries = *k.entries;
    log::info_fmt(LOG_INIT, false, "import {}", k.label);
    const bool variable = kind < 3;
    if (variable && imports.outside) {
      // The skipped variables still use up their indices; without this step parameters would be
      // matched with values of variables.
      running += static_cast<std::uint32_t>(entries.size());
      continue;
    }
    // Drops the plural s, so "real variables" becomes "real variable" in messages about one entry.
    const std::string_view label = k.label.substr(0, k.label.size() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i, ++running) {
      const RosterEntry& e = entries[i];
      const std::optional<double> value = cursor.at(running);
      if (suppressed(k, i) && !none) continue;
      // An overridden name is left unwritten and is not reported to the engine, so the command
      // line keeps priority.
      if (overridden.contains(std::string(e.name))) {
        log::info_fmt(LOG_INIT, false, "| skip import of {} {}: overridden on command line", label,
                      e.name);
        continue;
      }
      if (!value) {
        // Names that are empty or start with $ or der($ are skipped without a warning when the
        // file has no value for them.
        const bool hidden = e.name.empty() || e.name.starts_with("$") ||
                            e.name.starts_with("der($");
        if (!hidden) {
          log::warning_fmt(LOG_INIT, false, "unable to import {} {} from given file", label,
                           e.name);
        }
        continue;
      }
      // The engine receives the position within the kind, not the running index.
      engine.set_imported_start(kind, static_cast<std::uint32_t>(i), *value);
      const bool real = kind == 0 || kind == 3;
      if (real) {
        if (auto s = write_f64(engine, base + e.offset, *value); !s) return s;
        log::info_fmt(LOG_INIT, false, "| {}(start={})", e.name, format_g(*value, 6));
        continue;
      }
      const std::int32_t v = discrete_value(kind, *value);
      if (auto s = write_i32(engine, base + e.offset, v); !s) return s;
      if (kind == 2 || kind == 5) {
        log::info_fmt(LOG_INIT, false, "| {}(start={})", e.name, v != 0 ? "true" : "false");
      } else {
        log::info_fmt(LOG_INIT, false, "| {}(start={})", e.name, v);
      }
    }
  }
  return {};
}

// Parameter overrides follow functionParameters, which would otherwise replace them, and precede
// functionInitStartValues so that starts computed from parameters see the overridden values.
quarbel::Status set_start_values(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                 std::span<const InputVar> inputs, const SimMeta* meta) {
  if (auto s = engine.call1("functionParameters", base); !s) return s;
  if (auto s = apply_overrides(engine, base, overrides_store::params()); !s) return s;
  for (const StringOverride& o : overrides_store::strings()) {
    if (auto s = engine.set_string(base + o.offset, o.text); !s) return s;
  }
  if (auto s = engine.call1("functionInitStartValues", base); !s) return s;
  if (!inputs.empty()) {
    if (const std::optional<std::string> path = csv_input()) {
      extinput::load_and_apply(engine, base, inputs, *path);
    }
  }
  if (auto s = set_all_vars_to_start(engine, base, layout, meta, false); !s) return s;
  // The pre values are taken from the live ones, so this must follow the copy of the starts.
  if (auto s = seed_pre_from_live(engine, base, layout); !s) return s;
  if (!layout.options.old_real) return {};
  // With old values enabled, the real block is duplicated so that the first step finds a history
  // equal to the start.
  return engine.copy_bytes(base + layout.real_off, base + layout.old_real_off,
                           layout.real_block_bytes());
}

quarbel::Status seed_start_values(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                  std::span<const InputVar> inputs, const SimMeta* meta) {
  if (auto s = set_start_values(engine, base, layout, inputs, meta); !s) return s;
  const bool iif = has_iif();
  if (iif) {
    // With an import file, bound values are updated first so that the update cannot overwrite what
    // is imported next.
    if (auto s = update_bound_values(engine, base, layout.attr_value_off, meta); !s) return s;
    if (meta != nullptr) {
      if (auto s = import_start_values(engine, base, *meta); !s) return s;
    }
  }
  // Start overrides come after the import to win over it, and before the copy below so that
  // changed real starts reach the live variables.
  if (auto s = apply_overrides(engine, base, overrides_store::starts()); !s) return s;
  if (auto s = set_all_vars_to_start(engine, base, layout, meta, true); !s) return s;
  // Without an import file, the bound update waits until the overridden starts are in the live
  // variables.
  if (!iif) {
    if (auto s = update_bound_values(engine, base, layout.attr_value_off, meta); !s) return s;
  }
  if (auto s = engine.call1_if_present("functionInitSpatialDistribution", base); !s) return s;
  return write_i32(engine, base + layout.discrete_eval_off, 2);
}

// A shorter sequence than seed_start_values: it neither updates bound values nor runs the full
// import, though imported discrete starts are still applied by the last call.
quarbel::Status seed_start_state(SimEngine& engine, std::uint32_t base, const SimMeta& meta) {
  // Time sits at the base address itself and is set first, so the model functions called next can
  // read it.
  if (auto s = write_f64(engine, base, meta.start_time); !s) return s;
  if (auto s = engine.call1_if_present("functionInitDelay", base); !s) return s;
  if (auto s = set_start_values(engine, base, meta.layout, meta.input_vars, &meta); !s) return s;
  if (auto s = apply_overrides(engine, base, overrides_store::starts()); !s) return s;
  return set_all_vars_to_start(engine, base, meta.layout, &meta, true);
}

}  // namespace quarbel_sim_meta::driver
