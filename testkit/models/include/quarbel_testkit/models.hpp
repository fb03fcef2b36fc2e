// The test model kit seen from C++: the init file of each kit model (kit_model.h) and the list of
// all models, so that a test can run one check over every model.
//
//   const auto& model = quarbel_testkit::models::find("Decay");
//   auto contents = quarbel_testkit::models::init_contents(model);
//   write_file(dir + "/Decay_init.bin", init_writer::write(contents));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "quarbel_testkit/init_writer.hpp"
#include "quarbel_testkit/kit_model.h"

namespace quarbel_testkit::models {

// Every kit model, in a fixed order; the models compiled in DAE mode (which set the process's
// DAE-mode flag) are not among them.
std::span<const qbx_kit_model* const> all();

// The kit model of that name, DAE-mode models included; ends the test program when there is none.
const qbx_kit_model& find(std::string_view name);

// The init file of the Tridiagonal kit model for n unknowns (its own file has n = 1000).
init_writer::Contents tridiagonal_contents(std::uint32_t n);

// The init file of the NonlinearChain kit model for n equations (its own file has n = 100).
init_writer::Contents chain_contents(std::uint32_t n);

// The init file of a kit model: its variables (in class order, with their start values), counts,
// zero crossings and experiment, as the model compiler writes them for the model.
init_writer::Contents init_contents(const qbx_kit_model& model);

}  // namespace quarbel_testkit::models
