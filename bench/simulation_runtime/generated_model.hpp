// A kit init file of n variables for the benchmarks of the instance set-up and assembly.
#pragma once

#include <cstdint>
#include <string>

#include "quarbel_testkit/init_writer.hpp"
#include "quarbel_testkit/models.hpp"

namespace generated_model {

namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;

// The decay model with n variables in the proportions of a mid-sized model: a quarter states
// (each with its derivative), a third algebraic reals, the rest integer, boolean and real
// parameters, all with start values.
inline w::Contents generated(int n) {
  w::Contents c = kit::init_contents(qbx_kit_decay);
  c.variables.clear();
  const int states = n / 8, algebraic = n / 3, params = n / 6, integers = n / 12;
  const int booleans = n - 2 * states - algebraic - params - integers;
  auto with_start = [](std::string name, w::VarClass k, w::Value v) {
    w::Variable var = w::variable(std::move(name), k);
    var.start = {{std::move(v)}};
    return var;
  };
  for (int i = 0; i < states; ++i) c.variables.push_back(with_start("x" + std::to_string(i), w::R_STA, 1.0 + i));
  for (int i = 0; i < states; ++i) c.variables.push_back(w::variable("der(x" + std::to_string(i) + ")", w::R_DER));
  for (int i = 0; i < algebraic; ++i) c.variables.push_back(with_start("y" + std::to_string(i), w::R_ALG, 0.5 * i));
  for (int i = 0; i < params; ++i) c.variables.push_back(with_start("p" + std::to_string(i), w::R_PAR, 2.0));
  for (int i = 0; i < integers; ++i) c.variables.push_back(with_start("n" + std::to_string(i), w::I_ALG, std::int32_t{i}));
  for (int i = 0; i < booleans; ++i) c.variables.push_back(with_start("b" + std::to_string(i), w::B_ALG, true));
  w::set_counts_from_contents(c);
  return c;
}

}  // namespace generated_model
