// The init files of the kit models (see models.hpp and each model's C file).
#include "quarbel_testkit/models.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace quarbel_testkit::models {

namespace w = quarbel_testkit::init_writer;

namespace {

constexpr std::array<const qbx_kit_model*, 19> MODELS = {
    &qbx_kit_decay,          &qbx_kit_oscillator,         &qbx_kit_bouncing_ball,
    &qbx_kit_sample_counter, &qbx_kit_clocked,            &qbx_kit_delay_spatial,
    &qbx_kit_sized_array,    &qbx_kit_dense_linear,       &qbx_kit_tridiagonal,
    &qbx_kit_torn_linear,    &qbx_kit_nonlinear_pair,     &qbx_kit_square_root,
    &qbx_kit_asserting_residual, &qbx_kit_strict_tearing, &qbx_kit_homotopy_cubic,
    &qbx_kit_nonlinear_chain, &qbx_kit_ideal_switches,  &qbx_kit_two_clocks,
    &qbx_kit_decay_chain,
};

// Models compiled in DAE mode: their set-up sets the process's DAE-mode flag, so they stay out
// of the list of every model.
constexpr std::array<const qbx_kit_model*, 1> DAE_MODELS = {&qbx_kit_dae_decay};

constexpr std::uint32_t NO_JACOBIAN = 0xFFFFFFFFu;  // -1 as the record's word

// The system's variables, one scalar each, as positions 0 ... n-1 of the system, and the
// equation of that index naming them.
void one_scalar_each(w::Contents& c, w::LinearSystem& system, std::uint32_t n) {
  w::Equation equation;
  equation.index = system.index;
  for (std::uint32_t i = 0; i < n; ++i) {
    system.tuples.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(i), 0, 1, 1});
    equation.first.push_back(w::var_ref(i));
  }
  c.equations = {equation};
  c.linear_systems = {system};
}

w::Variable bounded(std::string name, double nominal, double min, double max) {
  w::Variable v = w::variable(std::move(name), w::R_ALG);
  v.nominal = {{nominal}};
  v.min = {{min}};
  v.max = {{max}};
  return v;
}

w::Variable with_start(std::string name, w::VarClass c, w::Value start) {
  w::Variable v = w::variable(std::move(name), c);
  v.start = {{std::move(start)}};
  return v;
}

w::Variable discrete(w::Variable v) {
  v.variability = 1;
  v.flags |= 1u;  // isDiscrete
  return v;
}

w::Variable parameter(std::string name, w::VarClass c, w::Value start) {
  w::Variable v = with_start(std::move(name), c, std::move(start));
  v.variability = 2;
  v.causality = 4;
  return v;
}

void tridiagonal_system(w::Contents& c, std::uint32_t n) {
  // The parameter n is variable 1 of the file: its identifier is 1001.
  const w::Dimension by_n{-1, 1001};
  w::Variable x = w::variable("x", w::R_ALG);
  x.dimensions = {{by_n}};
  x.nominal = {{2.0}};
  c.variables = {x, parameter("n", w::I_PAR, static_cast<std::int32_t>(n))};
  w::LinearSystem system;
  system.index = 20;
  system.values = {0, n, n > 0 ? 3 * n - 2 : 0, NO_JACOBIAN, 0, 1};
  system.tuples = {{0, 0, 0, static_cast<std::int32_t>(n), 1}};
  w::Equation equation;
  equation.index = 20;
  equation.first = {w::var_ref(0)};
  c.equations = {equation};
  c.linear_systems = {system};
}

// A nonlinear system at position 0 whose iteration variables are the first `size` reals (one
// scalar each), with the equation of its index naming them.
void nonlinear_system(w::Contents& c, std::uint32_t index, std::uint32_t size,
                      std::uint32_t flags = 0) {
  w::NonlinearSystem system;
  system.index = index;
  system.name = "NLSJac" + std::to_string(index);
  system.size = size;
  system.flags = flags | 4u;
  system.value_c = NO_JACOBIAN;
  w::Equation equation;
  equation.index = index;
  for (std::uint32_t i = 0; i < size; ++i) {
    system.index_list.push_back(i);
    system.variable_map.insert(system.variable_map.end(), {1, i, 0});
    equation.first.push_back(w::var_ref(i));
  }
  c.equations = {equation};
  c.nonlinear_systems = {system};
}

void chain_system(w::Contents& c, std::uint32_t n) {
  // The parameter n is variable 1 of the file: its identifier is 1001.
  const w::Dimension by_n{-1, 1001};
  w::Variable x = w::variable("x", w::R_ALG);
  x.dimensions = {{by_n}};
  c.variables = {x, parameter("n", w::I_PAR, static_cast<std::int32_t>(n))};
  w::NonlinearSystem system;
  system.index = 60;
  system.name = "NLSJac60";
  system.size = n;
  system.flags = 4u;
  system.value_b = 1;  // prefers the sparse solver
  system.value_c = NO_JACOBIAN;
  w::Jacobian jacobian;
  jacobian.name = "NLSJac60";
  jacobian.column_pointers = {0};
  for (std::uint32_t col = 0; col < n; ++col) {
    for (std::uint32_t row = col > 0 ? col - 1 : 0; row <= col + 1 && row < n; ++row) {
      jacobian.row_indices.push_back(row);
    }
    jacobian.column_pointers.push_back(static_cast<std::uint32_t>(jacobian.row_indices.size()));
    jacobian.colours.push_back(col % 3 + 1);
    system.index_list.push_back(col);
    system.variable_map.insert(system.variable_map.end(), {1, 0, col});
  }
  jacobian.colour_count = n < 3 ? n : 3;
  c.jacobians = {jacobian};
  c.nonlinear_systems = {system};
  w::Equation equation;
  equation.index = 60;
  equation.first = {w::var_ref(0)};
  c.equations = {equation};
}

w::Contents header(const qbx_kit_model& model) {
  w::Contents c;
  c.model.model_name = model.name;
  c.model.model_identifier = model.name;
  c.model.guid = model.guid;
  c.experiment.stop_time = 1.0;
  c.experiment.step_size = 0.01;
  return c;
}

void fill(w::Contents& c, const qbx_kit_model& model) {
  const std::string name = model.name;
  auto& vars = c.variables;
  if (name == "Decay") {
    vars = {with_start("x", w::R_STA, 1.0), w::variable("der(x)", w::R_DER),
            parameter("k", w::R_PAR, 0.5)};
  } else if (name == "DecayChain") {
    for (int i = 1; i <= QBX_KIT_DECAY_CHAIN_STATES; ++i) {
      vars.push_back(with_start("x" + std::to_string(i), w::R_STA, 1.0));
    }
    for (int i = 1; i <= QBX_KIT_DECAY_CHAIN_STATES; ++i) {
      vars.push_back(w::variable("der(x" + std::to_string(i) + ")", w::R_DER));
    }
    vars.push_back(parameter("k", w::R_PAR, 0.5));
  } else if (name == "DaeDecay") {
    vars = {with_start("x", w::R_STA, 1.0), w::variable("der(x)", w::R_DER),
            w::variable("z", w::R_ALG), parameter("k", w::R_PAR, 0.5)};
  } else if (name == "Oscillator") {
    vars = {with_start("x", w::R_STA, 1.0), with_start("v", w::R_STA, 0.0),
            w::variable("der(x)", w::R_DER), w::variable("der(v)", w::R_DER),
            parameter("w", w::R_PAR, 2.0)};
  } else if (name == "BouncingBall") {
    vars = {with_start("h", w::R_STA, 1.0),    with_start("v", w::R_STA, 0.0),
            w::variable("der(h)", w::R_DER),   w::variable("der(v)", w::R_DER),
            parameter("g", w::R_PAR, 9.81),    parameter("e", w::R_PAR, 0.8),
            discrete(with_start("bounces", w::I_ALG, std::int32_t{0})),
            discrete(with_start("impact", w::B_ALG, false))};
    c.zero_crossings = {{"h <= 0.0", {1}}};
    c.model.counts[w::RELATIONS] = 1;
  } else if (name == "SampleCounter") {
    vars = {w::variable("level", w::R_ALG),
            discrete(with_start("count", w::I_ALG, std::int32_t{0}))};
    c.model.counts[w::TIME_EVENTS] = 1;
  } else if (name == "Clocked") {
    vars = {w::variable("fast", w::R_ALG), discrete(with_start("ticks", w::I_ALG, std::int32_t{0}))};
    c.model.counts[w::BASE_CLOCKS] = 1;
  } else if (name == "TwoClocks") {
    vars = {w::variable("sampled", w::R_ALG), w::variable("eventTime", w::R_ALG),
            discrete(with_start("ticks", w::I_ALG, std::int32_t{0})),
            discrete(with_start("events", w::I_ALG, std::int32_t{0})),
            discrete(with_start("updates", w::I_ALG, std::int32_t{0})),
            discrete(with_start("updatedClock", w::I_ALG, std::int32_t{-1}))};
    c.model.counts[w::BASE_CLOCKS] = 2;
  } else if (name == "DelaySpatial") {
    vars = {with_start("x", w::R_STA, 0.0), w::variable("der(x)", w::R_DER),
            w::variable("y", w::R_ALG), w::variable("out0", w::R_ALG),
            w::variable("out1", w::R_ALG)};
    c.zero_crossings = {{"delay(x, 0.5)", {2}}};
    c.model.counts[w::DELAY_EXPRESSIONS] = 1;
    c.model.counts[w::SPATIAL_DISTRIBUTIONS] = 1;
  } else if (name == "SizedArray") {
    // The parameter n is variable 2 of the file: its identifier is 1002, the value reference by
    // which the array dimensions name it.
    const w::Dimension by_n{-1, 1002};
    w::Variable x = with_start("x", w::R_STA, 1.0);
    x.dimensions = {{by_n}};
    w::Variable der = w::variable("der(x)", w::R_DER);
    der.dimensions = {{by_n}};
    vars = {x, der, parameter("n", w::I_PAR, std::int32_t{3})};
  } else if (name == "DenseLinear") {
    vars = {bounded("x1", 10.0, -100.0, 100.0), bounded("x2", 20.0, -200.0, 200.0),
            bounded("x3", 30.0, -300.0, 300.0)};
    w::LinearSystem system;
    system.index = 12;
    system.values = {0, 3, 9, NO_JACOBIAN, 0, 0};
    one_scalar_each(c, system, 3);
  } else if (name == "Tridiagonal") {
    tridiagonal_system(c, 1000);
  } else if (name == "TornLinear") {
    vars = {w::variable("x1", w::R_ALG), w::variable("x2", w::R_ALG), w::variable("x3", w::R_ALG),
            w::variable("x4", w::R_ALG)};
    w::Jacobian jacobian;
    jacobian.name = "LSJac0";
    jacobian.column_pointers = {0, 2, 4, 6, 8};
    jacobian.row_indices = {0, 2, 1, 3, 0, 2, 1, 3};
    jacobian.colours = {1, 1, 2, 2};
    jacobian.colour_count = 2;
    c.jacobians = {jacobian};
    w::LinearSystem system;
    system.index = 30;
    system.values = {0, 4, 8, 0, 1, 0};
    one_scalar_each(c, system, 4);
  } else if (name == "NonlinearPair") {
    vars = {with_start("x", w::R_ALG, 0.8), with_start("y", w::R_ALG, 2.4)};
    nonlinear_system(c, 40, 2);
    w::Jacobian jacobian;
    jacobian.name = "NLSJac40";
    jacobian.column_pointers = {0, 2, 4};
    jacobian.row_indices = {0, 1, 0, 1};
    jacobian.colours = {1, 2};
    jacobian.colour_count = 2;
    c.jacobians = {jacobian};
  } else if (name == "SquareRoot") {
    vars = {bounded("x", 4.0, 0.0, 100.0), parameter("p", w::R_PAR, 2.0)};
    vars[0].start = {{1.0}};
    nonlinear_system(c, 41, 1);
  } else if (name == "AssertingResidual") {
    vars = {with_start("x", w::R_ALG, 1.0)};
    nonlinear_system(c, 42, 1);
  } else if (name == "StrictTearing") {
    vars = {with_start("x", w::R_ALG, 1.0), w::variable("strict", w::R_ALG)};
    nonlinear_system(c, 43, 1);
  } else if (name == "HomotopyCubic") {
    vars = {with_start("x", w::R_ALG, 1.0), w::variable("lambda", w::R_ALG)};
    nonlinear_system(c, 44, 2, 1u);
  } else if (name == "NonlinearChain") {
    chain_system(c, 100);
  } else if (name == "IdealSwitches") {
    vars = {w::variable("x", w::R_ALG), w::variable("passes", w::R_ALG)};
    for (int k = 0; k < 8; ++k) vars.push_back(w::variable("t" + std::to_string(k), w::R_ALG));
    vars.push_back(w::variable("b0", w::B_ALG));
    vars.push_back(w::variable("b1", w::B_ALG));
    c.model.counts[w::MIXED_SYSTEMS] = 1;
  } else {
    std::fprintf(stderr, "kit model %s has no init file\n", model.name);
    std::abort();
  }
}

}  // namespace

std::span<const qbx_kit_model* const> all() {
  return MODELS;
}

const qbx_kit_model& find(std::string_view name) {
  for (const auto& list : {std::span<const qbx_kit_model* const>(MODELS),
                           std::span<const qbx_kit_model* const>(DAE_MODELS)}) {
    for (const qbx_kit_model* model : list) {
      if (name == model->name) return *model;
    }
  }
  std::fprintf(stderr, "no kit model %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

w::Contents tridiagonal_contents(std::uint32_t n) {
  w::Contents c = header(qbx_kit_tridiagonal);
  tridiagonal_system(c, n);
  w::set_counts_from_contents(c);
  return c;
}

w::Contents chain_contents(std::uint32_t n) {
  w::Contents c = header(qbx_kit_nonlinear_chain);
  chain_system(c, n);
  w::set_counts_from_contents(c);
  return c;
}

w::Contents init_contents(const qbx_kit_model& model) {
  w::Contents c = header(model);
  fill(c, model);
  w::set_counts_from_contents(c);
  return c;
}

}  // namespace quarbel_testkit::models
