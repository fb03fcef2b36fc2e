// The driver's description of one model instance: its variables, experiment, Jacobians, state
// sets, clocks and the model-memory Layout.
//
// The metadata builder of the engine binding fills a SimMeta; the driver only reads it. Every
// record owns its lists and texts. Addresses are model-memory addresses (layout.hpp): offsets
// from the instance's time address, 32-bit unsigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"

namespace quarbel_sim_meta {

// The value kind of a variable; also the type tag of overrides.
enum class WTy : std::uint8_t { Real = 0, Integer = 1, Boolean = 2, String = 3 };

// An enumeration type: its name and literal names.
struct Enumeration {
  std::string type_name;
  std::vector<std::string> literals;
};

// Where a variable's value is found. Negation: 0 none, 1 arithmetic minus, 2 logical not.
struct LocationNone {};
struct LocationColumn {  // a column of an output row (0 is time)
  std::uint8_t negation = 0;
  std::uint32_t index = 0;
};
struct LocationAddress {  // a model-memory address
  std::uint8_t negation = 0;
  bool real_valued = false;  // the address holds an 8-byte real
  std::uint32_t index = 0;
};
using Location = std::variant<LocationNone, LocationColumn, LocationAddress>;

// One scalar of the model.
struct MetaVar {
  std::string name;
  std::string description;
  std::string unit;
  std::string display_unit;
  std::optional<Enumeration> enumeration;
  Location location;
  bool relative_quantity = false;
  bool is_discrete = false;
  bool record_flag = false;       // the information record carries its second flag
  std::uint8_t value_type = 0;    // 0 real, 1 integer, 2 boolean, 3 string
  std::uint8_t flags = 0;         // 4: hidden from results; 8: an alias
};

// An array variable of the result writer (no builder of this system makes one).
struct VarArray {
  std::string name;
  std::vector<std::uint32_t> dimensions;
  std::vector<std::uint32_t> scalars;
};

// A unit definition of the result writer (no builder of this system makes one).
struct UnitDef {
  std::string name;
  std::string definition;
};

// One entry of the FMI value-reference list. Negation: 0 none, 1 minus, 2 not.
struct FmiVr {
  std::uint32_t value_reference = 0;
  std::uint32_t address = 0;
  std::uint32_t second_address = 0;      // scalars of real variables only, else 0
  std::uint32_t derivative_address = 0;  // the derivative partner, 0 when none
  std::uint32_t element_count = 0;
  std::uint8_t negation = 0;
  std::uint8_t real = 0;
  std::uint8_t string = 0;
};

// The lists of the initialization report.
struct SotiVars {
  std::vector<std::string> reals;  // every real scalar, states first, without der() wrapping
  std::vector<std::pair<std::string, std::int32_t>> ints;   // name, start value
  std::vector<std::pair<std::string, std::int32_t>> bools;  // name, start value
  std::vector<std::pair<std::string, std::string>> strings; // name, start text
  // One per scalar of reals, ints, bools: the scalar lies in a discrete-variable range.
  std::vector<bool> real_discrete, int_discrete, bool_discrete;
  // One per scalar: the record's third flag (the report leaves the start part out).
  std::vector<bool> real_flags, int_flags, bool_flags;
  std::vector<std::string> extra;  // left empty
};

// Parameter names, start values and fixed flags.
struct ParamVars {
  struct Real {
    std::string name;
    double start = 0.0;
    bool fixed = false;
  };
  struct Discrete {
    std::string name;
    std::int32_t start = 0;
    bool fixed = false;
  };
  std::vector<Real> reals;
  std::vector<Discrete> ints;
  std::vector<Discrete> bools;
  std::vector<std::pair<std::string, std::string>> strings;  // name, start text
};

// A bound attribute; entry k's value is the f64 at Layout::attr_value_off + 8k.
struct AttrLog {
  std::string name;
  std::uint8_t kind = 0;  // 0 min, 1 max, 2 nominal, 3 start
};

// The variable names of one nonlinear system.
struct NlsVars {
  std::vector<std::string> names;
};

// One dynamic state set.
struct StateSetInfo {
  std::vector<std::uint32_t> candidate_addresses;  // f64 value of each candidate
  std::vector<std::uint32_t> state_addresses;      // f64 value of each state slot
  std::vector<std::uint32_t> selection_words;      // states x candidates matrix, row-major
  std::vector<std::uint32_t> seed_addresses;       // per candidate column of the Jacobian
  std::vector<std::uint32_t> result_addresses;     // per Jacobian row
  std::vector<std::string> candidate_names;
  std::uint32_t candidates = 0;
  std::uint32_t states = 0;
  std::uint32_t rows = 0;
};

// One sub-clock of a base clock.
struct SubClockMeta {
  std::int64_t shift_numerator = 0;
  std::int64_t shift_denominator = 0;
  std::int64_t factor_numerator = 0;
  std::int64_t factor_denominator = 0;
  bool hold_events = false;
  bool external_solver = false;
};

// One base clock.
struct BaseClockMeta {
  std::vector<SubClockMeta> subclocks;
  std::int32_t first_subclock = 0;  // index of its first sub-clock in the model's records
  bool event_clock = false;
  bool inferred = false;
};

// A model input.
struct InputVar {
  std::string name;
  std::uint32_t value_address = 0;
  std::uint32_t start_address = 0;
  bool is_real = true;
};

// The adjoint part of a symbolic Jacobian.
struct JacAdjoint {
  std::vector<std::int32_t> seeds;           // per row
  std::vector<std::int32_t> results;         // per column; -1: none
  std::vector<std::int32_t> clear;           // further result words to clear
  std::vector<std::vector<std::uint32_t>> colour_groups;  // lists of row indices
  bool constant_eqns = false;
};

// The symbolic forward part of a Jacobian.
struct JacSym {
  std::vector<std::int32_t> seeds;    // seed offset per column
  std::vector<std::int32_t> results;  // result offset per row; -1: no result, value 0
  std::optional<JacAdjoint> adjoint;
  bool constant_eqns = false;
};

// A square sparse Jacobian (the ODE Jacobian df/dx as SimMeta::jac_a).
struct JacAInfo {
  std::vector<std::vector<std::uint32_t>> colour_groups;  // columns that may be seeded together
  std::vector<std::vector<std::uint32_t>> column_rows;    // per column: rows with a non-zero
  std::optional<JacSym> sym;
  std::uint32_t size = 0;  // column count n

  // A deep copy: every list copied element by element; absent parts stay absent.
  JacAInfo clone() const { return *this; }
};

// The DAE-mode description.
struct DaeInfo {
  std::vector<std::uint32_t> algebraic_addresses;
  std::optional<JacAInfo> pattern;
};

// The linearization description.
struct LinInfo {
  std::vector<std::pair<std::uint32_t, bool>> inputs;
  std::vector<std::pair<std::uint32_t, bool>> outputs;
  std::string texts[3];
  std::uint32_t sizes[8] = {};  // s, s, p, p, s, m, s, m
  bool first_setting = false;
  std::uint8_t second_setting = 0;
  std::uint8_t sym_mask = 0;
};

// One task of the parallel evaluation.
struct LattixTask {
  std::vector<std::uint32_t> dependencies;
  std::uint32_t equation = 0;
};

// The task list of the parallel evaluation.
struct LattixInfo {
  std::vector<LattixTask> tasks;
};

// One Jacobian of the optimization description.
struct OptJac {
  std::vector<std::vector<std::uint32_t>> colour_groups;
  std::vector<std::vector<std::uint32_t>> column_rows;
  std::vector<std::uint32_t> seed_addresses;
  std::vector<std::uint32_t> result_addresses;
  std::string column_function;
  std::string constant_function;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
};

// An objective term of the optimization description.
struct OptTerm {
  std::optional<std::int32_t> first_index;
  std::optional<std::int32_t> second_index;
  std::uint32_t real_index = 0;
};

// The optimization description.
struct OptInfo {
  std::vector<std::uint32_t> input_values;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> input_indices;
  std::vector<std::string> names;
  std::vector<std::uint32_t> parameter_addresses;
  std::optional<OptJac> jac_b, jac_c, jac_d;
  std::optional<std::string> error;
  std::uint32_t reserved = 0;
  std::optional<OptTerm> first_term, second_term;
  std::uint32_t constraints = 0;
  std::uint32_t final_constraints = 0;
};

// A variable of the data-reconciliation description.
struct ReconVar {
  std::string name;
  std::string first_text;
  std::string second_text;
  std::uint32_t address = 0;
  bool flag = false;
};

// A matrix of the data-reconciliation description.
struct ReconMatrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t address = 0;
};

// The data-reconciliation description.
struct ReconInfo {
  std::vector<ReconVar> vars;
  std::vector<ReconVar> setc;
  std::vector<ReconVar> setb;
  std::string texts[2];
  std::string compiler_version;
  std::optional<ReconMatrix> f, h;
  std::uint32_t boundary_conditions = 0;
};

// A function of the profiling description.
struct ProfFn {
  std::string name;
  std::string text;
  std::uint32_t numbers[4] = {};
};

// A variable entry of the profiling description.
struct ProfVar {
  std::string name;
  std::string comment;
  std::uint32_t index = 0;
  std::uint8_t kind = 0;
};

// An equation of the profiling description.
struct ProfEq {
  std::vector<std::string> variables;
  std::uint32_t position = 0;
};

// The profiling description (present only when profiling is on).
struct ProfileInfo {
  std::vector<ProfFn> fns;
  std::vector<ProfVar> vars;
  std::vector<ProfEq> eqs;
  std::vector<std::int32_t> block_equations;
  std::uint8_t flag = 0;
};

// A record no operation of this system sets.
struct ReservedInfo {};

// One entry of the import roster: the variable's name (borrowed from the SimMeta), its offset
// from the time address and whether it holds an 8-byte real.
struct RosterEntry {
  std::string_view name;
  std::uint32_t offset = 0;
  bool real = false;
};

// The variables that can take imported start values, in six lists: real variables (their
// start values), integer variables, boolean variables, real, integer and boolean parameters.
struct ImportRoster {
  std::vector<RosterEntry> real_vars, int_vars, bool_vars;
  std::vector<RosterEntry> real_params, int_params, bool_params;
};

// The description of one model instance.
struct SimMeta {
  std::string solver_method;
  std::string cs_solver;  // when not empty it chooses the integration method
  std::string spare_texts[2];
  std::string output_format;
  std::string model_prefix;
  std::string model_name;
  std::vector<MetaVar> vars;  // every scalar, time first
  std::vector<VarArray> var_arrays;
  std::vector<UnitDef> unit_defs;
  std::vector<StateSetInfo> state_sets;
  std::vector<FmiVr> value_refs;  // sorted by value reference
  std::vector<std::string> zc_names;
  std::vector<std::vector<std::uint32_t>> zc_equations;
  std::vector<std::string> relation_names;
  std::vector<std::uint32_t> sample_indices;
  SotiVars soti;
  ParamVars params;
  std::vector<AttrLog> attr_log;
  // [0]: texts logged as warnings before initialization; [1]: the texts of the removed initial
  // equations, numbered from 1 by the residual index of functionRemovedInitialEquations.
  std::vector<std::string> spare_lists[2];
  std::vector<std::uint32_t> sens_param_addresses;
  std::vector<NlsVars> nls_vars;
  std::vector<BaseClockMeta> base_clocks;
  std::vector<InputVar> input_vars;
  std::optional<JacAInfo> jac_a;
  std::optional<DaeInfo> dae;
  std::optional<LinInfo> lin;
  std::optional<LattixInfo> lattix;
  std::optional<OptInfo> opt;
  std::optional<ReconInfo> recon;
  std::optional<ProfileInfo> profile;
  std::optional<ReservedInfo> reserved;
  double start_time = 0.0;
  double stop_time = 0.0;
  double tolerance = 0.0;
  Layout layout;
  std::uint32_t intervals = 0;
  std::uint32_t reserved_vr = 0;
  std::uint32_t linear_system_count = 0;

  // The communication step: the calling thread's -stepSize when given, else
  // (stop_time - start_time) / intervals, with 500 intervals when intervals is 0.
  double step_size() const;

  // The six lists of the import roster; entry i of each list pairs the i-th name of its source
  // (soti.reals, soti.ints, soti.bools, params.reals, params.ints, params.bools) with
  // real_start_off + 8i, int_var_off + 4i, bool_var_off + 4i, real_param_off + 8i,
  // int_param_off + 4i and bool_param_off + 4i. The names point into this SimMeta.
  ImportRoster import_roster() const;
};

// The warning for a nominal value the solvers cannot use: none for a normal number (finite,
// not zero, not subnormal); otherwise "The nominal value of <name> is <x>, but it must be nonzero
// and finite. The solvers use 1.0 instead." with x as %g.
std::optional<std::string> nominal_warning(std::string_view name, double x);

}  // namespace quarbel_sim_meta
