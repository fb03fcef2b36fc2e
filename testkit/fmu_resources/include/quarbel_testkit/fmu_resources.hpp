// The resources directory of a kit model's FMU, and the generated symbols of the FMU set-up.
//
// `write` fills a directory as the FMU's resources directory: "<model>_init.bin" from the init
// writer, "<model>_paramdeps.bin" from the parameter-dependency writer (always, unless a test
// leaves it out) and, for co-simulation, an optional "<model>_flags.json" holding
// {"s": "<solver>"}.
//
// The set-up functions that generated code defines once per FMU (generated_fmu.h) are defined by
// this library for the kit model a test selects, so that one test program can set up every kit
// model in turn. A selection may also replace the model's callback-table entry 78 (called once
// during set-up) or let the model's set-up function raise an assertion.
//
//   testkit::TempDir dir;
//   ASSERT_TRUE(fmu_resources::write(qbx_kit_decay, dir.path()));
//   fmu_resources::select(qbx_kit_decay);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_testkit/init_writer.hpp"
#include "quarbel_testkit/kit_model.h"
#include "quarbel_testkit/paramdeps_writer.hpp"

namespace quarbel_testkit::fmu_resources {

struct Options {
  // The init file's contents; models::init_contents(model) when absent.
  std::optional<init_writer::Contents> init;
  // The parameter-dependency file's contents (an empty table by default); absent with
  // write_paramdeps false.
  paramdeps_writer::Contents paramdeps;
  bool write_paramdeps = true;
  // The co-simulation solver named in the flags file; no flags file when absent.
  std::optional<std::string> solver;
};

// Writes the model's resource files into dir.
quarbel::Status write(const qbx_kit_model& model, const std::string& dir,
                      const Options& options = {});

// One FMI 3 array variable: value reference and length.
struct ArrayVar {
  std::uint32_t vr;
  std::uint32_t length;
};

// How the selected model's set-up behaves beside the kit model's own.
struct Selection {
  std::vector<ArrayVar> arrays;  // the FMI 3 array table (at most 64 entries)
  // Entry 78 of the callback table, replacing the model's (null: the model's own).
  qbx_model_fn entry78 = nullptr;
  // The set-up function raises an assertion after filling the records.
  bool setup_asserts = false;
};

// The kit model that the generated set-up symbols stand for from now on. Not thread-safe: select
// before the set-ups that use it start.
void select(const qbx_kit_model& model, const Selection& selection = {});

// The text of the assertion that a set-up function raises when asked to.
inline constexpr const char* SETUP_ASSERTION = "the kit model refuses to be set up";

}  // namespace quarbel_testkit::fmu_resources
