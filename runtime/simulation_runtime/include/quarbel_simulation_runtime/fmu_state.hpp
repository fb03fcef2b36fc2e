// The FMU state blob seen from outside an instance: checking that a blob fits the instance
// (split_fmu_state) and reading its string and operator-state part (fmi_host::read_opaque).
//
// Blob layout (integers and reals little-endian): the data region (D bytes of model memory); the
// strings of the three time slots (current first; per string a u64 length and its bytes), a
// delay-state flag word (0.0: none) with the DelayState words, a spatial-state flag word with the
// SpatialState words (together S bytes); the schedule words of the driver (W bytes: a count k and
// k sample times, a count m and m words of timer triples); the trailer u64 S, u64 W, u64 D.
//
// The checks only read: a blob handed in by the host is checked whole before anything of an
// instance changes. get_fmu_state writes the blob of an instance core, set_fmu_state restores
// one; both run under the core's exclusive borrow with the instance entered.
//
// The data region is model memory from the time address up to the evaluation-context word: the
// context word, the error-stage pair and the engine's own area behind them describe the call in
// progress, not the model's state. A restore keeps some of it at current values (kept_ranges).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/spatial.hpp"

namespace quarbel_simulation_runtime::fmi_host {

// Part 2 of a blob: 3 * n strings (n the model's string values per time slot, current slot
// first), the restored delay state and spatial-distribution state when the blob has them.
struct Opaque {
  std::vector<std::span<const std::byte>> strings;
  std::optional<quarbel_solvers::delay::DelayState> delay;
  std::optional<quarbel_solvers::spatial::SpatialState> spatial;
};

// Reads part 2 for the model of data: every string wholly inside the bytes, then a whole number
// of words: the delay flag (0.0 none, any other value: the DelayState words follow, restoring as
// many expressions as the model has), the spatial flag (likewise), and nothing after them.
std::optional<Opaque> read_opaque(const SIM_DATA* data, std::span<const std::byte> bytes);

}  // namespace quarbel_simulation_runtime::fmi_host

namespace quarbel_simulation_runtime::fmi {

// An accepted blob: the blob, the data-region size D, where part 2 lies, and the schedule words.
struct Split {
  std::span<const std::byte> blob;
  std::uint64_t data_size = 0;
  std::uint64_t opaque_offset = 0;
  std::uint64_t opaque_size = 0;
  std::vector<double> schedule;
};

// The driver's test of schedule words (the co-simulation driver's, or that of the instance's
// sample and clock sets), so that a blob is accepted exactly when the driver takes its words.
using ScheduleFit = std::function<bool(std::span<const double> words)>;

// Accepts a blob whose trailer gives a data region of data_region_size bytes, sizes that add up
// to its length without overflow, a part 2 that read_opaque accepts for data, and schedule words
// holding both counts (W >= 16) that fit. Nothing is changed.
std::optional<Split> split_fmu_state(std::span<const std::byte> blob,
                                     std::uint64_t data_region_size, const SIM_DATA* data,
                                     const ScheduleFit& fit);

// ---- The blob of an instance core.

// A range of model-memory addresses [begin, end), relative to the time address.
struct AddressRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool operator==(const AddressRange&) const = default;
};

// D: the bytes from the time address up to the evaluation-context word.
std::uint64_t data_region_size(const quarbel_sim_meta::Layout& layout);

// The handles of the string variables, string parameters and external objects (with the padding
// up to the pre values): they name objects of the running instance, so a restore never replaces
// them.
AddressRange always_kept_range(const quarbel_sim_meta::Layout& layout);

// What a restore keeps at current values when the model has no dependency data: the real
// parameters, the integer parameters, and the boolean parameters together with the
// always-kept range.
std::array<AddressRange, 3> kept_ranges(const quarbel_sim_meta::Layout& layout);

// The driver's test of schedule words for the instance: the co-simulation driver's when it
// exists, else that of the instance's clock set (none: only the word shapes and times count).
bool schedule_fits(const CoreState& state, std::span<const double> words);

// split_fmu_state against the instance's data-region size, model data and schedule test.
std::optional<Split> split_for(const CoreState& state, std::span<const std::byte> blob);

// OK when split_for accepts the blob, else Error (no message); under the core's borrow.
std::uint8_t check_fmu_state(Core& core, std::span<const std::byte> blob);

// The blob of the instance's current state, behind `front` zero bytes that the caller fills
// (the call-sequence state word of a saved state). Pending tunable parameters are applied first
// (their status, when it is not GO_ON, is the answer) and the record of parameters set before
// initialization is cleared. Each saved string ends at its first zero byte. Error when model
// memory cannot be read.
quarbel_fmi3_wasm::Answer<std::vector<std::uint8_t>> get_fmu_state(Core& core,
                                                                  std::size_t front = 0);

// Restores a blob: OK, or the status of the failure. Every check that can refuse the blob runs
// before anything changes, so a refused blob (Error, no message) leaves the instance as it was:
// split_for, a saved string holding a zero byte (it cannot be stored as a C string), the current
// data region unreadable. Then the data region is written with the kept values of the current
// one in it (with dependency data the always-kept range and the parameters set before
// initialization since the last get_fmu_state with every parameter computed from them; without
// it the kept_ranges), the delay and spatialDistribution states and the three slots' strings are
// replaced, the kept string parameters and variables get their current texts back, every
// tunable parameter is marked for re-application, and in Running the model is evaluated once. A
// co-simulation driver is rebuilt at the restored model time with the clocks of the old one and
// takes the saved schedule; without one the instance's samples and clocks take it.
std::uint8_t set_fmu_state(Core& core, std::span<const std::byte> blob);

}  // namespace quarbel_simulation_runtime::fmi
