// Start values and what corrects them before the initial equations are solved: parameter,
// start-value and string overrides, imported start values and the bound attributes.
//
// The override and import stores are thread-locals of the instance (thread_state.hpp); the
// functions here only read them, so every initialization applies them again.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/thread_state.hpp"

namespace quarbel_sim_meta::driver {

// A value as a 32-bit integer: truncated toward zero, saturated to the 32-bit range, NaN as 0.
inline std::int32_t to_i32(double x) noexcept {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(x);
}

// Replaces the three override stores (the old contents are released).
void set_param_overrides(std::vector<Override> params, std::vector<Override> starts,
                         std::vector<StringOverride> strings);

namespace overrides_store {
std::vector<Override> params();
std::vector<Override> starts();
std::vector<StringOverride> strings();
}  // namespace overrides_store

namespace imports_store {
std::optional<StartImports> get();
}

// Writes each entry at base + its offset in list order (reals as 8-byte floats, the other kinds
// by to_i32); the first failing write ends it with its error.
quarbel::Status apply_overrides(SimEngine& engine, std::uint32_t base,
                                std::span<const Override> list);

// With metadata: the integer and boolean variables' metadata starts, with `imported` the
// imported discrete starts, then the start overrides of integer and boolean variables (by
// to_i32) and the string overrides of string variables, and the string variables' starts
// before those. Always: the real start-value block copied over the real-variable block.
// Only as many entries as both the list and the layout's area hold are written.
quarbel::Status set_all_vars_to_start(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                      const SimMeta* meta, bool imported);

// functionUpdateBoundParameters and functionUpdateBoundVariableAttributes; unless the engine
// logs the bound updates itself, with metadata the nominal warnings (LOG_STDOUT) and the
// LOG_INIT blocks of the updated attributes (values of the attribute block at `attr_off`).
quarbel::Status update_bound_values(SimEngine& engine, std::uint32_t base, std::uint32_t attr_off,
                                    const SimMeta* meta);

// One imported value: roster kind (0 real, 1 integer, 2 boolean variables, 3 to 5 the same for
// parameters), offset from the time address, value.
struct ImportedSlot {
  std::uint8_t kind = 0;
  std::uint32_t offset = 0;
  double value = 0.0;
};

// Every roster entry with an imported value (start-suppressed variables only when -iim is
// none); empty without an import store.
std::vector<ImportedSlot> imported_slots(const SimMeta& meta);

// The integer and boolean variables of imported_slots: (offset, value), integers by to_i32,
// booleans 1 when not 0.
std::vector<std::pair<std::uint32_t, std::int32_t>> imported_discrete_starts(const SimMeta& meta);

// Writes the imported start values with their LOG_INIT report; outside the file's time range
// (warning on LOG_STDOUT) only parameters. Entries named by an override assignment of the flag
// set are skipped. Nothing without an import store.
quarbel::Status import_start_values(SimEngine& engine, std::uint32_t base, const SimMeta& meta);

// The start values before the overrides of starts: functionParameters, the parameter overrides,
// every string override, functionInitStartValues, the -csvInput file applied to the inputs'
// start values (only with inputs; its problems are logged, never returned), the starts copied
// into the variables (without the imported discrete starts), the pre() values seeded from the
// live ones and, when the layout keeps one, the second copy of the real block refreshed. The
// first failing step ends it with its error.
quarbel::Status set_start_values(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                 std::span<const InputVar> inputs, const SimMeta* meta);

// Everything that stands in model memory before the initial equations run: set_start_values;
// with -iif the bound values and then (with metadata) the imported starts; the start
// overrides; the starts copied into the variables with the imported discrete starts; without
// -iif the bound values; functionInitSpatialDistribution when present; last, 2 in the
// discrete-evaluation word (start values are being seeded).
quarbel::Status seed_start_values(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                  std::span<const InputVar> inputs, const SimMeta* meta);

// The start state of a new instance: the metadata's start time as the time,
// functionInitDelay when present, set_start_values with the metadata's layout and inputs, the
// start overrides and the starts copied into the variables with the imported discrete starts.
quarbel::Status seed_start_state(SimEngine& engine, std::uint32_t base, const SimMeta& meta);

}  // namespace quarbel_sim_meta::driver
