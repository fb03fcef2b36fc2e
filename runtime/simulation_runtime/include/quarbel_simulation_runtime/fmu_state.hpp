// The FMU state blob seen from outside an instance: checking that a blob fits the instance
// (split_fmu_state) and reading its string and operator-state part (fmi_host::read_opaque).
//
// Blob layout (integers and reals little-endian): the data region (D bytes of model memory); the
// strings of the three time slots (current first; per string a u64 length and its bytes), a
// delay-state flag word (0.0: none) with the DelayState words, a spatial-state flag word with the
// SpatialState words (together S bytes); the schedule words of the driver (W bytes: a count k and
// k sample times, a count m and m words of timer triples); the trailer u64 S, u64 W, u64 D.
//
// Both functions only read: a blob handed in by the host is checked whole before anything of an
// instance changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quarbel_simulation_runtime/abi.h"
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

}  // namespace quarbel_simulation_runtime::fmi
