#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <quarbel_init_file/init_file.hpp>
#include <unordered_map>

#include "file_bytes.hpp"
#include "format.hpp"

namespace quarbel_init_file {

using format::Section;
using format::SectionId;
using quarbel::Result;
using quarbel::Status;

const std::array<ModelCount, STORED_COUNTS + DERIVED_COUNTS> MODEL_COUNTS = {{
    {"numberOfEventIndicators", &Model::number_of_event_indicators},
    {"numberOfTimeEvents", &Model::number_of_time_events},
    {"numberOfInputVariables", &Model::number_of_input_variables},
    {"numberOfOutputVariables", &Model::number_of_output_variables},
    {"numberOfExternalObjects", &Model::number_of_external_objects},
    {"numberOfFunctions", &Model::number_of_functions},
    {"numberOfRealAliases", &Model::number_of_real_aliases},
    {"numberOfIntegerAliases", &Model::number_of_integer_aliases},
    {"numberOfBooleanAliases", &Model::number_of_boolean_aliases},
    {"numberOfStringAliases", &Model::number_of_string_aliases},
    {"numberOfDiscreteReals", &Model::number_of_discrete_reals},
    {"numberOfRelations", &Model::number_of_relations},
    {"numberOfMathEvents", &Model::number_of_math_events},
    {"numberOfEquations", &Model::number_of_equations},
    {"numberOfMixedSystems", &Model::number_of_mixed_systems},
    {"numberOfLinearSystems", &Model::number_of_linear_systems},
    {"numberOfNonLinearSystems", &Model::number_of_non_linear_systems},
    {"numberOfStateSets", &Model::number_of_state_sets},
    {"numberOfJacobians", &Model::number_of_jacobians},
    {"numberOfOptimizeConstraints", &Model::number_of_optimize_constraints},
    {"numberOfOptimizeFinalConstraints", &Model::number_of_optimize_final_constraints},
    {"numberOfDelayExpressions", &Model::number_of_delay_expressions},
    {"numberOfBaseClocks", &Model::number_of_base_clocks},
    {"numberOfSpatialDistributions", &Model::number_of_spatial_distributions},
    {"numberOfSensitivityVariables", &Model::number_of_sensitivity_variables},
    {"numberOfSensitivityParameters", &Model::number_of_sensitivity_parameters},
    {"numberOfSetcVariables", &Model::number_of_setc_variables},
    {"numberOfDataReconciliationVariables", &Model::number_of_data_reconciliation_variables},
    {"numberOfSetbVariables", &Model::number_of_setb_variables},
    {"numberOfRelatedBoundaryConditions", &Model::number_of_related_boundary_conditions},
    {"numberOfContinuousStates", &Model::number_of_continuous_states},
    {"numberOfRealAlgebraicVariables", &Model::number_of_real_algebraic_variables},
    {"numberOfRealAlgebraicAliasVariables", &Model::number_of_real_algebraic_alias_variables},
    {"numberOfRealParameters", &Model::number_of_real_parameters},
    {"numberOfIntegerAlgebraicVariables", &Model::number_of_integer_algebraic_variables},
    {"numberOfIntegerAliasVariables", &Model::number_of_integer_alias_variables},
    {"numberOfIntegerParameters", &Model::number_of_integer_parameters},
    {"numberOfBooleanAlgebraicVariables", &Model::number_of_boolean_algebraic_variables},
    {"numberOfBooleanAliasVariables", &Model::number_of_boolean_alias_variables},
    {"numberOfBooleanParameters", &Model::number_of_boolean_parameters},
    {"numberOfStringAlgebraicVariables", &Model::number_of_string_algebraic_variables},
    {"numberOfStringAliasVariables", &Model::number_of_string_alias_variables},
    {"numberOfStringParameters", &Model::number_of_string_parameters},
}};

namespace {

constexpr std::uint64_t MODEL_RECORD_BYTES = 148;
constexpr std::uint64_t MODEL_STRINGS = 7;
constexpr std::uint64_t EXPERIMENT_RECORD_BYTES = 44;
constexpr std::uint64_t ENUMERATION_RECORD_BYTES = 12;
constexpr std::uint64_t INPUT_PAIR_BYTES = 8;
constexpr std::uint64_t TEXT_RECORD_BYTES = 16;
constexpr std::uint64_t JACOBIAN_RECORD_BYTES = 36;
constexpr std::uint64_t NONLINEAR_RECORD_BYTES = 40;
constexpr std::uint64_t LINEAR_RECORD_BYTES = 36;
constexpr std::uint64_t ZERO_CROSSING_RECORD_BYTES = 12;
constexpr std::uint32_t NONLINEAR_HAS_VARIABLE_MAP = 1u << 2;
constexpr std::uint64_t LINEAR_TUPLE_WIDTH = 5;
constexpr std::uint32_t ALIAS_TO_TIME = 0xFFFFFFFFu;  // the target -1

// Fields of the variable kind word.
constexpr std::uint32_t KIND_ARRAY = 1u << 24;
constexpr int KIND_FIRST_PRESENT_BIT = 28;  // bits 28 to 31: start, min, max, nominal present
constexpr std::uint8_t INVALID_CLASS = 15;
constexpr std::uint8_t FIRST_INVALID_BASE_TYPE = 6;
constexpr std::size_t SLOTS = 4;

// Classes whose variable counts become the derived model counts, in their order.
constexpr std::array<std::uint8_t, DERIVED_COUNTS> DERIVED_COUNT_CLASSES = {
    CLASS_REAL_STATE,        CLASS_REAL_ALGEBRAIC,    CLASS_REAL_ALIAS,
    CLASS_REAL_PARAMETER,    CLASS_INTEGER_ALGEBRAIC, CLASS_INTEGER_ALIAS,
    CLASS_INTEGER_PARAMETER, CLASS_BOOLEAN_ALGEBRAIC, CLASS_BOOLEAN_ALIAS,
    CLASS_BOOLEAN_PARAMETER, CLASS_STRING_ALGEBRAIC,  CLASS_STRING_ALIAS,
    CLASS_STRING_PARAMETER};

// Parses one file's sections into an InitFile, step by step in the format's order of checking;
// each step returns the first error it meets.
class Parser {
 public:
  Parser(const format::Sections& sections, std::uint64_t file_size)
      : s_(sections), budget_(file_size) {}

  Result<InitFile> run() {
    using Step = Status (Parser::*)();
    static constexpr Step STEPS[] = {
        &Parser::record_lengths, &Parser::experiment,   &Parser::enumerations,
        &Parser::names,          &Parser::source_files, &Parser::input_indices,
        &Parser::variables,      &Parser::model,        &Parser::jacobians,
        &Parser::nonlinear,      &Parser::linear,       &Parser::zero_crossings,
        &Parser::name_list};
    for (Step step : STEPS)
      if (Status st = (this->*step)(); !st) return std::unexpected(std::move(st.error()));
    return std::move(out_);
  }

 private:
  const Section& section(SectionId id) const { return s_[id]; }

  Status text(std::string& into, std::uint64_t offset) {
    auto r = format::string(section(format::STRINGS), offset, budget_);
    if (!r) return std::unexpected(std::move(r.error()));
    into = std::move(*r);
    return {};
  }

  Status indices(std::vector<std::uint32_t>& into, std::uint64_t start, std::uint64_t count) {
    auto r = format::slice(section(format::INDICES), start, count, budget_);
    if (!r) return std::unexpected(std::move(r.error()));
    into = std::move(*r);
    return {};
  }

  // Fills `into` with the strings named by each whole u32 of a section of string offsets.
  Status string_list(std::vector<std::string>& into, SectionId id) {
    const Section& list = section(id);
    std::uint64_t n = list.records(4);
    into.resize(n);
    for (std::uint64_t j = 0; j < n; ++j)
      if (Status st = text(into[j], list.u32(4 * j)); !st) return st;
    return {};
  }

  Status record_lengths() {
    if (section(format::MODEL).size() < MODEL_RECORD_BYTES)
      return quarbel::fail("the model section is missing");
    if (section(format::EXPERIMENT).size() < EXPERIMENT_RECORD_BYTES)
      return quarbel::fail("the experiment section is missing");
    return {};
  }

  Status experiment() {
    const Section& rec = section(format::EXPERIMENT);
    Experiment& e = out_.experiment;
    if (Status st = text(e.solver, rec.u32(32)); !st) return st;
    if (Status st = text(e.output_format, rec.u32(36)); !st) return st;
    if (Status st = text(e.variable_filter, rec.u32(40)); !st) return st;
    double* reals[] = {&e.start_time, &e.stop_time, &e.step_size, &e.tolerance};
    for (std::size_t j = 0; j < std::size(reals); ++j)
      std::memcpy(reals[j], rec.bytes.data() + 8 * j, sizeof(double));
    return {};
  }

  Status enumerations() {
    const Section& literals = section(format::LITERALS);
    return each_record(format::ENUMERATIONS, ENUMERATION_RECORD_BYTES, out_.enumerations,
                       [&](const Record& r, Enumeration& en) -> Status {
                         std::uint64_t count = r.word(1);
                         std::uint64_t first = r.word(2);
                         en.literals.reserve(std::min(count, literals.records(4)));
                         for (std::uint64_t k = first; k < first + count; ++k) {
                           if (4 * k + 4 > literals.size())
                             return quarbel::fail("enumeration literal out of range");
                           if (Status st = text(en.literals.emplace_back(), literals.u32(4 * k));
                               !st)
                             return st;
                         }
                         return text(en.name, r.word(0));
                       });
  }

  Status names() {
    variable_count_ = section(format::KINDS).records(4);
    names_ = format::split_names(section(format::NAMES), variable_count_);
    if (names_.size() < variable_count_) return quarbel::fail("fewer names than variables");
    return {};
  }

  Status source_files() { return string_list(files_, format::FILES); }

  Status input_indices() {
    const Section& pairs = section(format::INPUTS);
    std::uint64_t n = pairs.records(INPUT_PAIR_BYTES);
    inputs_.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j)
      inputs_[pairs.u32(INPUT_PAIR_BYTES * j)] = std::int32_t(pairs.u32(INPUT_PAIR_BYTES * j + 4));
    return {};
  }

  // Field f of position record k, from a section of u32 fields (width 20) or else u16 fields.
  Result<std::uint32_t> position_field(std::uint64_t k, std::uint64_t f) const {
    const Section& positions = section(format::POSITIONS);
    if (positions.width == 20) {
      std::uint64_t at = 4 * (5 * k + f);
      if (at + 4 <= positions.size()) return positions.u32(at);
    } else {
      std::uint64_t at = 2 * (5 * k + f);
      if (at + 2 <= positions.size()) return format::load_u16(positions.bytes, at);
    }
    return quarbel::fail(fmt::format("position {} out of range", k));
  }

  // Text field f (description, unit, display unit, declared type) of variable i.
  Status text_field(std::string& into, std::uint64_t i, std::uint64_t f) {
    const Section& index = section(format::TEXT_INDEX);
    if (index.empty()) return {};
    auto t = index.index(i);
    if (!t) return std::unexpected(std::move(t.error()));
    std::uint64_t at = TEXT_RECORD_BYTES * *t + 4 * f;
    const Section& records = section(format::TEXTS);
    if (at + 4 > records.size()) return quarbel::fail("text out of range");
    return text(into, records.u32(at));
  }

  // Reads `count` values of one slot (a negative count reads until the pool ends and fails).
  Status slot_values(std::vector<Value>& into, std::int64_t count, std::uint8_t base_type) {
    bool real = base_type == BASE_REAL;
    std::uint64_t left = real ? cursor_->reals_left() : cursor_->integers_left();
    if (count > 0) into.reserve(std::min(std::uint64_t(count), left));
    for (std::int64_t j = 0; count < 0 || j < count; ++j) {
      if (real) {
        auto v = cursor_->real();
        if (!v) return std::unexpected(std::move(v.error()));
        into.emplace_back(*v);
        continue;
      }
      auto v = cursor_->integer();
      if (!v) return std::unexpected(std::move(v.error()));
      if (base_type == BASE_BOOLEAN) {
        into.emplace_back(*v != 0);
      } else if (base_type == BASE_STRING) {
        std::string s;
        if (Status st = text(s, std::uint32_t(*v)); !st) return st;
        into.emplace_back(std::move(s));
      } else {
        into.emplace_back(*v);
      }
    }
    return {};
  }

  Status integer(std::int64_t& into) {
    auto v = cursor_->integer();
    if (!v) return std::unexpected(std::move(v.error()));
    into = *v;
    return {};
  }

  // The name of variable `target` while variable `current` is read: names of the variables
  // already read have moved into their records.
  const std::string& name_of(std::uint64_t target, std::uint64_t current) const {
    return target < current ? out_.variables[target].name : names_[target];
  }

  Status variable(std::uint64_t i, Variable& v) {
    std::uint32_t word = section(format::KINDS).u32(4 * i);
    std::uint8_t cls = word & 0xF;
    std::uint8_t base = (word >> 4) & 0x7;
    if (cls == INVALID_CLASS || base >= FIRST_INVALID_BASE_TYPE)
      return quarbel::fail(fmt::format("variable {}: invalid class or base type", i));
    if (!first_of_class_[cls]) first_of_class_[cls] = i;
    ++out_.class_counts[cls];
    auto k = section(format::POSITION_INDEX).index(i);
    if (!k) return std::unexpected(std::move(k.error()));

    std::array<std::int64_t, SLOTS> counts = {1, 1, 1, 1};
    auto present = [&](std::size_t slot) { return (word >> (KIND_FIRST_PRESENT_BIT + slot)) & 1; };
    if (word & KIND_ARRAY) {
      std::int64_t d;
      if (Status st = integer(d); !st) return st;
      for (std::int64_t j = 0; j < d; ++j) {
        std::int64_t first, second;
        if (Status st = integer(first); !st) return st;
        if (Status st = integer(second); !st) return st;
        v.dimensions.push_back(second >= 0 ? Dimension{true, second} : Dimension{false, first});
      }
      for (std::size_t slot = 0; slot < SLOTS; ++slot)
        if (present(slot))
          if (Status st = integer(counts[slot]); !st) return st;
    }
    std::vector<Value>* slots[SLOTS] = {&v.start, &v.min, &v.max, &v.nominal};
    for (std::size_t slot = 0; slot < SLOTS; ++slot)
      if (present(slot))
        if (Status st = slot_values(*slots[slot], counts[slot], base); !st) return st;

    std::uint8_t alias = std::min<std::uint8_t>((word >> 12) & 0x3, 2);
    if (alias != 0) {
      const Section& targets = section(format::ALIASES);
      std::uint32_t target = 0;
      bool found = 4 * (alias_position_ + 1) <= targets.size();
      if (found) {
        target = targets.u32(4 * alias_position_);
        found = target == ALIAS_TO_TIME || target < variable_count_;
      }
      if (!found)
        return quarbel::fail(fmt::format("the alias variable {} has no target", names_[i]));
      const std::string& target_name = target == ALIAS_TO_TIME ? TIME : name_of(target, i);
      if (Status st = budget_.take(target_name.size()); !st) return st;
      v.alias_name = target_name;
      ++alias_position_;
    }

    v.name = std::move(names_[i]);  // later look-ups of this name use v.name (see name_of)
    if (Status st = text_field(v.description, i, 0); !st) return st;
    auto file = position_field(*k, 0);
    if (!file) return std::unexpected(std::move(file.error()));
    if (*file < files_.size()) {
      if (Status st = budget_.take(files_[*file].size()); !st) return st;
      v.file_name = files_[*file];
    }
    if (Status st = text_field(v.unit, i, 1); !st) return st;
    if (Status st = text_field(v.display_unit, i, 2); !st) return st;
    if (Status st = text_field(v.declared_type, i, 3); !st) return st;
    auto input = inputs_.find(std::uint32_t(i));
    v.input_index = input == inputs_.end() ? -1 : input->second;
    v.class_index = std::uint32_t(i - *first_of_class_[cls]);
    std::uint32_t* fields[] = {&v.start_line, &v.start_column, &v.end_line, &v.end_column};
    for (std::size_t f = 0; f < std::size(fields); ++f) {
      auto value = position_field(*k, f + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      *fields[f] = *value;
    }

    v.id = std::uint32_t(i + 1000);
    v.class_ = cls;
    v.base_type = base;
    v.variability = (word >> 7) & 0x3;
    v.causality = std::min<std::uint8_t>((word >> 9) & 0x7, 5);
    v.alias = alias;
    v.hide_result = std::min<std::uint8_t>((word >> 14) & 0x3, 2);
    v.flags = std::uint16_t((word >> 16) & 0x0FFF);
    return {};
  }

  Status variables() {
    format::Cursor cursor(section(format::REALS), section(format::INTEGERS));
    cursor_ = &cursor;
    // Each variable has a name piece, so the count is bounded by the names section.
    out_.variables.resize(variable_count_);
    for (std::uint64_t i = 0; i < variable_count_; ++i)
      if (Status st = variable(i, out_.variables[i]); !st) return st;
    cursor_ = nullptr;
    for (std::size_t j = 0; j < DERIVED_COUNTS; ++j)
      out_.model.*MODEL_COUNTS[STORED_COUNTS + j].field =
          out_.class_counts[DERIVED_COUNT_CLASSES[j]];
    return {};
  }

  Status model() {
    const Section& rec = section(format::MODEL);
    Model& m = out_.model;
    std::string* texts[MODEL_STRINGS] = {
        &m.model_name,      &m.model_identifier,         &m.description, &m.guid,
        &m.generation_tool, &m.generation_date_and_time, &m.home};
    for (std::size_t j = 0; j < MODEL_STRINGS; ++j)
      if (Status st = text(*texts[j], rec.u32(4 * j)); !st) return st;
    for (std::size_t j = 0; j < STORED_COUNTS; ++j)
      m.*MODEL_COUNTS[j].field = rec.u32(4 * (MODEL_STRINGS + j));
    return {};
  }

  // The u32 words of one fixed-size record.
  struct Record {
    const Section& section;
    std::uint64_t at;
    std::uint32_t word(std::uint64_t w) const { return section.u32(at + 4 * w); }
  };

  // Runs `fill` for each whole record of a section of fixed-size records, into one element of
  // `into` each.
  template <class T, class Fill>
  Status each_record(SectionId id, std::uint64_t record_bytes, std::vector<T>& into, Fill fill) {
    const Section& records = section(id);
    std::uint64_t n = records.records(record_bytes);
    into.resize(n);
    for (std::uint64_t j = 0; j < n; ++j)
      if (Status st = fill(Record{records, record_bytes * j}, into[j]); !st) return st;
    return {};
  }

  Status jacobians() {
    return each_record(format::JACOBIANS, JACOBIAN_RECORD_BYTES, out_.jacobians,
                       [&](const Record& r, Jacobian& jac) -> Status {
                         std::uint64_t n = r.word(1), z = r.word(2), s = r.word(4);
                         std::uint64_t a = r.word(5), b = r.word(6), m = r.word(7), t = r.word(8);
                         if (Status st = text(jac.name, r.word(0)); !st) return st;
                         jac.colour_count = r.word(3);
                         if (b != 0) {
                           NonlinearPattern& p = jac.pattern.emplace();
                           if (Status st = indices(p.offsets_a, t, a + 1); !st) return st;
                           if (Status st = indices(p.offsets_b, t + a + 1, b + 1); !st) return st;
                           if (Status st = indices(p.items_a, t + a + b + 2, m); !st) return st;
                           if (Status st = indices(p.items_b, t + a + b + 2 + m, m); !st) return st;
                         }
                         if (n != 0) {
                           if (Status st = indices(jac.column_pointers, s, n + 1); !st) return st;
                           if (Status st = indices(jac.row_indices, s + n + 1, z); !st) return st;
                           if (Status st = indices(jac.colours, s + n + 1 + z, n); !st) return st;
                         }
                         return {};
                       });
  }

  Status nonlinear() {
    return each_record(format::NONLINEAR_SYSTEMS, NONLINEAR_RECORD_BYTES, out_.nonlinear_systems,
                       [&](const Record& r, NonlinearSystem& sys) -> Status {
                         sys.index = r.word(0);
                         sys.value_a = r.word(1);
                         sys.size = r.word(3);
                         sys.flags = r.word(4);
                         sys.value_b = r.word(5);
                         sys.value_c = r.word(6);
                         if (Status st = text(sys.name, r.word(2)); !st) return st;
                         if (Status st = indices(sys.index_list, r.word(8), r.word(7)); !st)
                           return st;
                         std::uint64_t map_length = (sys.flags & NONLINEAR_HAS_VARIABLE_MAP)
                                                        ? 3 * std::uint64_t(sys.size)
                                                        : 0;
                         return indices(sys.variable_map, r.word(9), map_length);
                       });
  }

  Status linear() {
    return each_record(format::LINEAR_SYSTEMS, LINEAR_RECORD_BYTES, out_.linear_systems,
                       [&](const Record& r, LinearSystem& sys) -> Status {
                         sys.index = r.word(0);
                         for (std::size_t w = 0; w < sys.values.size(); ++w)
                           sys.values[w] = r.word(w + 1);
                         std::vector<std::uint32_t> flat;
                         std::uint64_t k = r.word(7);
                         if (Status st = indices(flat, r.word(8), LINEAR_TUPLE_WIDTH * k); !st)
                           return st;
                         sys.tuples.resize(k);
                         for (std::uint64_t t = 0; t < k; ++t)
                           for (std::size_t e = 0; e < LINEAR_TUPLE_WIDTH; ++e)
                             sys.tuples[t][e] = std::int32_t(flat[LINEAR_TUPLE_WIDTH * t + e]);
                         return {};
                       });
  }

  Status zero_crossings() {
    return each_record(format::ZERO_CROSSINGS, ZERO_CROSSING_RECORD_BYTES, out_.zero_crossings,
                       [&](const Record& r, ZeroCrossing& zc) -> Status {
                         if (Status st = text(zc.name, r.word(0)); !st) return st;
                         return indices(zc.indices, r.word(2), r.word(1));
                       });
  }

  Status name_list() { return string_list(out_.names, format::NAME_LIST); }

  static inline const std::string TIME = "time";

  const format::Sections& s_;
  format::Budget budget_;
  InitFile out_;
  std::uint64_t variable_count_ = 0;
  std::vector<std::string> names_;
  std::vector<std::string> files_;
  std::unordered_map<std::uint32_t, std::int32_t> inputs_;
  std::array<std::optional<std::uint64_t>, CLASS_COUNT> first_of_class_{};
  std::uint64_t alias_position_ = 0;
  format::Cursor* cursor_ = nullptr;
};

}  // namespace

Result<InitFile> InitFile::parse(std::span<const std::uint8_t> bytes) {
  auto table = format::sections(bytes);
  if (!table) return std::unexpected(std::move(table.error()));
  return Parser(*table, bytes.size()).run();
}

Result<InitFile> InitFile::read(const std::string& path) {
  return file_bytes::read_and_parse(path, [](std::span<const std::uint8_t> b) { return parse(b); });
}

}  // namespace quarbel_init_file
