// The metadata builder over small hand-built instances: scalar names, units, the variable list,
// the initialization-report and parameter lists, and sparsity descriptions.
#include "quarbel_simulation_runtime/meta.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/qbx_string.h"
#include "classic_runtime_support/simulation_options.h"
#include "meta_fixture.hpp"

namespace {

namespace meta = quarbel_simulation_runtime::meta;
namespace qsm = quarbel_sim_meta;
using meta_fixture::MiniModel;
using meta_fixture::Pattern;
using quarbel_simulation_runtime::model_data::InitXml;

// A variable without a column gives the largest 32-bit value, so a comparison with a real column
// number fails plainly and no null pointer is read.
std::uint32_t column_of(const qsm::MetaVar& v) {
  const auto* c = std::get_if<qsm::LocationColumn>(&v.location);
  return c != nullptr ? c->index : UINT32_MAX;
}

// Runs the builder without a thread record and without optional words, which is enough here
// because no model in this file installs a callback.
qsm::SimMeta build(MiniModel& mm, const InitXml& xml = {}) {
  return meta::build(&mm.data, nullptr, xml, mm.layout, "prefix", {});
}

// ---- Scalar names.

struct NamesCase {
  std::string label;
  friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.label; }
  std::string name;
  std::vector<std::int32_t> sizes;
  // When this is set and there are dimensions, the indices go inside the closing parenthesis:
  // der(y) becomes der(y[1]) and not der(y)[1].
  bool derivative;
  std::vector<std::string> expected;
};

class ScalarNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ScalarNames, SplitsRowMajorWithOneBasedIndices) {
  const NamesCase& c = GetParam();
  std::vector<DIMENSION_INFO> dims;
  // Starting from 1 gives a scalar, which has no dimensions, exactly one name.
  std::int64_t length = 1;
  for (const std::int32_t s : c.sizes) {
    dims.push_back({0, s, -1});
    // A negative size counts as 0. Sizes 2 and 3 give 6 names, while 2 and 0, or a lone -3, give
    // none.
    length *= std::max(s, 0);
  }
  // The shape only points at the dimensions, so dims must live until the names have been made. A
  // scalar passes a null pointer with a count of 0.
  const meta::Shape shape{static_cast<std::int64_t>(dims.size()),
                          dims.empty() ? nullptr : dims.data(), length};
  EXPECT_EQ(meta::scalar_names(c.name, shape, c.derivative), c.expected);
}

// The last index runs fastest, so in the two by three case x[1,3] is followed by x[2,1].
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarNames,
    ::testing::Values(
        NamesCase{"scalar", "x", {}, false, {"x"}},
        NamesCase{"scalar_derivative_keeps_name", "der(x)", {}, true, {"der(x)"}},
        NamesCase{"two_by_three", "x", {2, 3}, false,
                  {"x[1,1]", "x[1,2]", "x[1,3]", "x[2,1]", "x[2,2]", "x[2,3]"}},
        NamesCase{"derivative_inside_parenthesis", "der(y)", {2}, true,
                  {"der(y[1])", "der(y[2])"}},
        NamesCase{"derivative_flag_off", "der(y)", {2}, false, {"der(y)[1]", "der(y)[2]"}},
        NamesCase{"zero_size", "z", {2, 0}, false, {}},
        NamesCase{"negative_size_counts_zero", "z", {-3}, false, {}},
        NamesCase{"three_dimensions", "a", {1, 2, 2}, false,
                  {"a[1,1,1]", "a[1,1,2]", "a[1,2,1]", "a[1,2,2]"}},
        NamesCase{"ten_elements", "v", {10}, false,
                  {"v[1]", "v[2]", "v[3]", "v[4]", "v[5]", "v[6]", "v[7]", "v[8]", "v[9]",
                   "v[10]"}}),
    [](const auto& info) { return info.param.label; });

// ---- The variable list.

TEST(MetaBuild, TimeComesFirstAndArraysTakeConsecutiveColumns) {
  MiniModel mm;
  // This counts records and not scalars: one state record with two elements becomes the two states
  // that the layout reports at the end of the test.
  mm.states = 1;
  mm.reals.add("x", "", {2});
  mm.reals.add("der(x)", "", {2});
  mm.reals.add("y", "", {2, 3});
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  // The time plus 2 + 2 + 6 scalars.
  ASSERT_EQ(meta.vars.size(), 11u);
  const qsm::MetaVar& time = meta.vars[0];
  EXPECT_EQ(time.name, "time");
  EXPECT_EQ(time.description, "Simulation time [s]");
  EXPECT_EQ(time.unit, "s");
  // The time entry carries no column of its own, so code that reads a location has to handle this
  // third kind.
  EXPECT_TRUE(std::holds_alternative<qsm::LocationNone>(time.location));
  const std::vector<std::string> names = {"x[1]",   "x[2]",   "der(x[1])", "der(x[2])",
                                          "y[1,1]", "y[1,2]", "y[1,3]",    "y[2,1]",
                                          "y[2,2]", "y[2,3]"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(meta.vars[i + 1].name, names[i]);
    // Columns run on across records: x takes 1 and 2, its derivative 3 and 4, and y 5 to 10.
    EXPECT_EQ(column_of(meta.vars[i + 1]), i + 1) << names[i];
    EXPECT_TRUE(meta.vars[i + 1].record_flag == false);
  }
  EXPECT_EQ(meta.model_prefix, "prefix");
  EXPECT_EQ(meta.layout.state_count, 2u);
}

// A description entry with these texts at position index of group tag.
void describe(InitXml& xml, std::string_view tag, std::size_t index, const char* unit,
              const char* display_unit = "", std::uint16_t flags = 0,
              const char* declared = "") {
  // The tag must name an existing group, since the lookup result is used without a check.
  auto& group = xml.groups[*quarbel_simulation_runtime::model_data::group_index(tag)];
  // Positions skipped on the way to index become blank entries, so a test can describe the second
  // variable and leave the first without a unit.
  if (group.size() <= index) group.resize(index + 1);
  quarbel_simulation_runtime::model_data::XmlVar v;
  v.var.unit = unit;
  v.var.display_unit = display_unit;
  v.var.flags = flags;
  v.var.base_type = quarbel_init_file::BASE_REAL;
  // A declared type turns the entry into an enumeration; without one it stays a real.
  if (*declared != 0) {
    v.var.base_type = quarbel_init_file::BASE_ENUMERATION;
    v.var.declared_type = declared;
  }
  group[index] = std::move(v);
}

TEST(MetaBuild, WithoutStatesEveryRealIsAlgebraic) {
  MiniModel mm;
  mm.reals.add("a", "length", {});
  mm.reals.add("b", "speed", {});
  mm.finish();
  InitXml xml;
  // The two entries are indexed from 0 in the algebraic group, because no states or derivatives
  // come before them.
  describe(xml, "rAlg", 0, "m", "mm");
  describe(xml, "rAlg", 1, "", "", quarbel_init_file::FLAG_IS_DISCRETE |
                                       quarbel_init_file::FLAG_RELATIVE_QUANTITY);
  describe(xml, "rSta", 1, "wrong");  // a state group would give b this unit
  const qsm::SimMeta meta = build(mm, xml);
  ASSERT_EQ(meta.vars.size(), 3u);
  // The unit is appended to the description in brackets; with an empty unit, as for b, the text
  // stays as it is.
  EXPECT_EQ(meta.vars[1].description, "length [m]");
  EXPECT_EQ(meta.vars[1].unit, "m");
  EXPECT_EQ(meta.vars[1].display_unit, "mm");
  EXPECT_FALSE(meta.vars[1].is_discrete);
  EXPECT_EQ(meta.vars[2].description, "speed");
  EXPECT_EQ(meta.vars[2].unit, "");
  EXPECT_TRUE(meta.vars[2].is_discrete);
  EXPECT_TRUE(meta.vars[2].relative_quantity);
}

TEST(MetaBuild, StateAndDerivativeShareTheirDescriptionIndex) {
  MiniModel mm;
  // With two states the five reals split into x and v, their two derivatives, and y.
  mm.states = 2;
  for (const char* n : {"x", "v", "der(x)", "der(v)", "y"}) mm.reals.add(n, "", {});
  mm.finish();
  InitXml xml;
  // Each group counts from 0 on its own: entry 1 of the states is v, entry 1 of the derivatives is
  // der(v), and entry 0 of the algebraic variables is y, although y is the fifth real.
  describe(xml, "rSta", 1, "m/s");
  describe(xml, "rDer", 1, "m/s2");
  describe(xml, "rAlg", 0, "N");
  const qsm::SimMeta meta = build(mm, xml);
  ASSERT_EQ(meta.vars.size(), 6u);
  const std::vector<std::string> units = {"", "m/s", "", "m/s2", "N"};
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(meta.vars[i + 1].unit, units[i]) << i;
}

TEST(MetaBuild, FlagsOfTheRecordsCarryOver) {
  MiniModel mm;
  // A variable hidden from the results gets bit 4 in its flags, while the separate word set on the
  // next line becomes record_flag.
  mm.reals.add("a", "", {}).hideInResult = 1;
  mm.reals.list.back().reserved0 = 1;
  mm.ints.add("i", "", {});
  mm.finish();
  mm.model.filePrefix = "Model";
  const qsm::SimMeta meta = build(mm);
  ASSERT_EQ(meta.vars.size(), 3u);
  EXPECT_EQ(meta.vars[1].flags, 4);
  EXPECT_TRUE(meta.vars[1].record_flag);
  EXPECT_EQ(meta.vars[2].flags, 0);
  EXPECT_FALSE(meta.vars[2].record_flag);
  // The integer is discrete although nothing in its record or description says so.
  EXPECT_TRUE(meta.vars[2].is_discrete);
  EXPECT_EQ(meta.vars[2].value_type, 1);
  // The model name comes from the file prefix in the model record, which is separate from the
  // prefix passed to the builder.
  EXPECT_EQ(meta.model_name, "Model");
}

// Two reals, one integer scalar, two boolean scalars, one string and their parameters: every
// group in its columns or at its parameter addresses.
TEST(MetaBuild, EveryGroupHasItsPlace) {
  MiniModel mm;
  mm.reals.add("r", "", {2});
  mm.ints.add("i", "", {});
  mm.bools.add("b", "", {2});
  mm.strings.add("s", "", {});
  mm.real_params.add("rp", "", {});
  mm.real_params.add("rq", "", {2});
  mm.int_params.add("ip", "", {});
  mm.bool_params.add("bp", "", {});
  mm.string_params.add("sp", "", {2});
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  const qsm::Layout& l = mm.layout;
  // One expected entry: index is a column when column is set and a byte address otherwise. The
  // field real is compared only for addresses.
  struct Want {
    std::string name;
    bool column;
    std::uint32_t index;
    bool real;
    std::uint8_t type;
  };
  const std::vector<Want> want = {
      {"r[1]", true, 1, false, 0},          {"r[2]", true, 2, false, 0},
      {"i", true, 3, false, 1},             {"b[1]", true, 4, false, 2},
      {"b[2]", true, 5, false, 2},          {"s", true, 6, false, 3},
      {"rp", false, l.real_param_off, true, 0}, {"rq[1]", false, l.real_param_off + 8, true, 0},
      {"rq[2]", false, l.real_param_off + 16, true, 0}, {"ip", false, l.int_param_off, false, 1},
      {"bp", false, l.bool_param_off, false, 2}, {"sp[1]", false, l.string_param_off, false, 3},
      {"sp[2]", false, l.string_param_off + 4, false, 3}};
  // The additional entry is the time.
  ASSERT_EQ(meta.vars.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const qsm::MetaVar& v = meta.vars[i + 1];
    EXPECT_EQ(v.name, want[i].name);
    EXPECT_EQ(v.value_type, want[i].type) << v.name;
    // Variables of all four types share one run of columns: reals 1 and 2, the integer 3, booleans
    // 4 and 5, the string 6. Parameters take no column and are found by address, with reals 8
    // bytes apart and strings 4.
    if (want[i].column) {
      EXPECT_EQ(column_of(v), want[i].index) << v.name;
    } else {
      const auto* a = std::get_if<qsm::LocationAddress>(&v.location);
      ASSERT_NE(a, nullptr) << v.name;
      EXPECT_EQ(a->index, want[i].index) << v.name;
      EXPECT_EQ(a->real_valued, want[i].real) << v.name;
      // Integer, boolean and string parameters are not marked discrete either, unlike variables of
      // those types.
      EXPECT_FALSE(v.is_discrete) << v.name;
    }
  }
}

struct AliasCase {
  std::string label;
  int kind;  // 0 real, 1 integer, 2 boolean, 3 string
  // The value 0 means a variable, 1 a parameter and 2 the time.
  std::int32_t target_kind;
  bool negated;
  // The expected mark depends on the type: 1 for a negated number, 2 for a negated boolean, and 0
  // for a string even when its negated flag is set.
  std::uint8_t negation;
  std::string name;
  bool column;
  std::uint32_t index;  // column, or offset from the kind's parameter start
  friend void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.label; }
};

class Aliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(Aliases, PointAtTheirTarget) {
  const AliasCase& c = GetParam();
  MiniModel mm;
  mm.states = 1;
  for (const char* n : {"x", "der(x)"}) mm.reals.add(n, "", {});
  mm.reals.add("w", "", {2});
  mm.ints.add("i0", "", {});
  mm.ints.add("i", "", {2});
  mm.bools.add("b", "", {});
  mm.strings.add("s", "", {});
  mm.real_params.add("p0", "", {});
  mm.real_params.add("p", "", {});
  mm.int_params.add("ip", "", {});
  mm.bool_params.add("bp0", "", {});
  mm.bool_params.add("bp", "", {});
  mm.string_params.add("sp", "", {});
  // Each alias names the second record of its kind, or the first where there is one.
  meta_fixture::Aliases* lists[4] = {&mm.real_aliases, &mm.int_aliases, &mm.bool_aliases,
                                     &mm.string_aliases};
  // Rows are the alias kinds, and the two columns give the target for a variable and for a
  // parameter. The numbers are record indices, not scalar positions: w is record 2, yet its first
  // element is in column 3.
  const std::int32_t targets[4][2] = {{2, 1}, {1, 0}, {0, 1}, {0, 0}};
  // The time has no record, so the index passed for it is 0.
  const std::int32_t target = c.target_kind == 2 ? 0 : targets[c.kind][c.target_kind];
  lists[c.kind]->add("al", c.target_kind, target, c.negated).info.comment = "an alias";
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  std::vector<const qsm::MetaVar*> found;
  for (const auto& v : meta.vars) {
    // Bit 8 of the flags marks an alias entry. An alias of an array gives one entry for each
    // element, and the test looks at the first.
    if ((v.flags & 8) != 0) found.push_back(&v);
  }
  ASSERT_FALSE(found.empty());
  const qsm::MetaVar& v = *found[0];
  EXPECT_EQ(v.name, c.name);
  EXPECT_EQ(v.description, "an alias");
  EXPECT_EQ(v.value_type, c.kind);
  EXPECT_FALSE(v.record_flag);
  // Discreteness follows the alias's own type, so just the real aliases are not discrete.
  EXPECT_EQ(v.is_discrete, c.kind != 0);
  const std::uint32_t starts[4] = {mm.layout.real_param_off, mm.layout.int_param_off,
                                   mm.layout.bool_param_off, mm.layout.string_param_off};
  if (c.column) {
    const auto* col = std::get_if<qsm::LocationColumn>(&v.location);
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->index, c.index);
    EXPECT_EQ(col->negation, c.negation);
  } else {
    const auto* a = std::get_if<qsm::LocationAddress>(&v.location);
    ASSERT_NE(a, nullptr);
    // An alias of a parameter shares the parameter's address. The real p is the second parameter,
    // so its offset is 8; the boolean bp is also second but only 4 bytes in.
    EXPECT_EQ(a->index, starts[c.kind] + c.index);
    EXPECT_EQ(a->negation, c.negation);
    EXPECT_EQ(a->real_valued, c.kind == 0);
  }
}

// Columns: time 0, x 1, der(x) 2, w 3..4, i0 5, i 6..7, b 8, s 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, Aliases,
    ::testing::Values(
        AliasCase{"real_variable", 0, 0, false, 0, "al[1]", true, 3},
        AliasCase{"real_negated", 0, 0, true, 1, "al[1]", true, 3},
        AliasCase{"real_parameter", 0, 1, true, 1, "al", false, 8},
        AliasCase{"time", 0, 2, false, 0, "al", true, 0},
        AliasCase{"integer_negated", 1, 0, true, 1, "al[1]", true, 6},
        AliasCase{"integer_parameter", 1, 1, false, 0, "al", false, 0},
        AliasCase{"boolean_negated", 2, 0, true, 2, "al", true, 8},
        AliasCase{"boolean_parameter_negated", 2, 1, true, 2, "al", false, 4},
        AliasCase{"string_negated_flag_ignored", 3, 0, true, 0, "al", true, 9},
        AliasCase{"string_parameter", 3, 1, false, 0, "al", false, 0}),
    [](const auto& info) { return info.param.label; });

TEST(MetaBuild, AliasOfADerivativeIsNamedAsOne) {
  MiniModel mm;
  mm.states = 1;
  mm.reals.add("x", "", {2});
  mm.reals.add("der(x)", "", {2});
  // The target is record 1, the derivative array, so the alias has two elements and its indices go
  // inside its own parentheses. They share columns 3 and 4 with the target.
  mm.real_aliases.add("der(y)", 0, 1, false);
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  // The time, four reals and two alias elements.
  ASSERT_EQ(meta.vars.size(), 7u);
  EXPECT_EQ(meta.vars[5].name, "der(y[1])");
  EXPECT_EQ(column_of(meta.vars[5]), 3u);
  EXPECT_EQ(meta.vars[6].name, "der(y[2])");
  EXPECT_EQ(column_of(meta.vars[6]), 4u);
}

TEST(MetaBuild, AliasTargetOutsideItsRecordsIsOneScalar) {
  MiniModel mm;
  mm.reals.add("x", "", {3});
  // Neither 7 nor -1 is the index of a record, as x is the only one. With no target to take
  // dimensions from, each alias becomes a single entry under its plain name.
  mm.real_aliases.add("far", 0, 7, false);
  mm.real_aliases.add("neg", 0, -1, false);
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  ASSERT_EQ(meta.vars.size(), 6u);
  EXPECT_EQ(meta.vars[4].name, "far");
  EXPECT_EQ(meta.vars[5].name, "neg");
}

TEST(MetaBuild, IntegerEnumerationsComeFromTheDescription) {
  MiniModel mm;
  mm.ints.add("mode", "", {});
  mm.int_params.add("level", "", {});
  mm.finish();
  InitXml xml;
  // The declared type name links the variable to the list of literals stored under the same name.
  // The parameter has no description entry and so gets no enumeration.
  describe(xml, "iAlg", 0, "", "", 0, "Colour");
  xml.enumerations["Colour"] = {"red", "green"};
  const qsm::SimMeta meta = build(mm, xml);
  ASSERT_EQ(meta.vars.size(), 3u);
  ASSERT_TRUE(meta.vars[1].enumeration.has_value());
  EXPECT_EQ(meta.vars[1].enumeration->type_name, "Colour");
  EXPECT_EQ(meta.vars[1].enumeration->literals, (std::vector<std::string>{"red", "green"}));
  EXPECT_FALSE(meta.vars[2].enumeration.has_value());
}

TEST(MetaBuild, NameTableHoldsEveryRealScalarAtItsPosition) {
  MiniModel mm;
  mm.reals.add("y", "", {2});
  mm.reals.add("z", "", {});
  mm.finish();
  // The result follows the order of the requested names and not that of the table, and a null name
  // is skipped without leaving a gap.
  const char* names[4] = {"z", "y[2]", nullptr, "y[1]"};
  const auto inputs = meta::input_vars(names, 4, {"y[1]", "y[2]", "z"}, mm.layout);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].name, "z");
  // The name z is at table position 2, so its value is at 8 + 16 = 24, while its start value is
  // only 16 bytes into an area that has no time word in front.
  EXPECT_EQ(inputs[0].value_address, 24u);
  EXPECT_EQ(inputs[0].start_address, mm.layout.real_start_off + 16u);
  EXPECT_EQ(inputs[1].value_address, 16u);
  EXPECT_EQ(inputs[2].value_address, 8u);
}

TEST(MetaBuild, SensitivitiesOnlyWithTheirFlag) {
  MiniModel mm;
  mm.reals.add("x", "", {});
  mm.real_params.add("k", "", {});
  mm.real_params.add("c", "", {2});
  // The list holds the two sensitivity parameters first and then the two sensitivity variables,
  // which is why the second count below is 4 and not 2.
  mm.sens.add("c", "", {});
  mm.sens.add("missing", "", {});
  mm.sens.add("dx/dc", "a sensitivity", {});
  mm.sens.add("dx/dmissing", "", {});
  mm.model.numberOfSensitivityParameters = 2;
  mm.model.numberOfSensitivityVariables = 4;
  mm.ints.add("i", "", {});
  mm.finish();
  qsm::SimMeta meta = build(mm);
  EXPECT_TRUE(meta.sens_param_addresses.empty());
  EXPECT_EQ(meta.vars.size(), 6u);  // time, x, i, k, c[1], c[2]
  // This flag is global to the process, so it is set for one build only.
  qbx_flag[FLAG_IDA_SENSITIVITY] = 1;
  meta = build(mm);
  qbx_flag[FLAG_IDA_SENSITIVITY] = 0;
  // The parameter k takes the first 8 bytes, so c starts at offset 8. The array c contributes one
  // address, and the unknown name contributes none.
  EXPECT_EQ(meta.sens_param_addresses, (std::vector<std::uint32_t>{mm.layout.real_param_off + 8}));
  // The six entries from before plus two sensitivity variables.
  ASSERT_EQ(meta.vars.size(), 8u);
  EXPECT_EQ(meta.vars[2].name, "dx/dc");
  EXPECT_EQ(meta.vars[2].description, "a sensitivity");
  // The list order and the column order differ: the sensitivities are listed before i, but their
  // columns come after it.
  EXPECT_EQ(column_of(meta.vars[2]), 3u);  // after time, x and i
  EXPECT_EQ(meta.vars[3].name, "dx/dmissing");
  EXPECT_EQ(column_of(meta.vars[3]), 4u);
  EXPECT_EQ(meta.vars[4].name, "i");
}

// ---- Start values, the report lists and the parameter lists.

TEST(MetaBuild, AOneElementStartServesEveryScalar) {
  MiniModel mm;
  double one = 2.5;
  std::int32_t dims1[1] = {1};
  STATIC_REAL_DATA& p = mm.real_params.add("p", "", {3});
  // The start value is given as a dimension count, the sizes and the data. Its one element has to
  // serve all three scalars of p.
  p.start = {1, dims1, &one, 0};
  p.fixed = 1;
  double three[3] = {1.0, 2.0, 3.0};
  std::int32_t dims3[1] = {3};
  // Three start values for four scalars: the array is longer than one element, so it is not
  // repeated, and q[4] gets 0.
  mm.real_params.add("q", "", {4}).start = {1, dims3, three, 0};
  std::int32_t seven = 7;
  mm.int_params.add("n", "", {2}).start = {1, dims1, &seven, 0};
  mm.bool_params.add("f", "", {});
  qbx_string_t text = qbx_string_new("abc");
  mm.string_params.add("s", "", {2}).start = {1, dims1, &text, 0};
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  // The text is released before the string parameters are compared, so the description must hold
  // its own copy of it.
  qbx_rc_release(text);
  const auto& r = meta.params.reals;
  // Three scalars of p and four of q, so r[3] is the first element of q.
  ASSERT_EQ(r.size(), 7u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r[k].start, 2.5);
    EXPECT_TRUE(r[k].fixed);
  }
  EXPECT_EQ(r[3].name, "q[1]");
  EXPECT_EQ(r[5].start, 3.0);
  EXPECT_EQ(r[6].start, 0.0);  // beyond the array
  EXPECT_FALSE(r[6].fixed);
  ASSERT_EQ(meta.params.ints.size(), 2u);
  EXPECT_EQ(meta.params.ints[1].start, 7);
  ASSERT_EQ(meta.params.bools.size(), 1u);
  // A parameter without a start value is reported as 0.
  EXPECT_EQ(meta.params.bools[0].start, 0);
  ASSERT_EQ(meta.params.strings.size(), 2u);
  EXPECT_EQ(meta.params.strings[1], (std::pair<std::string, std::string>{"s[2]", "abc"}));
}

TEST(SotiVars, ReportListsWithoutDerivativeWrapping) {
  MiniModel mm;
  mm.states = 1;
  // This attribute belongs to the record and is passed on to each of its scalars, so both elements
  // of x are flagged and neither derivative is.
  mm.reals.add("x", "", {2}).attrFlag10 = 1;
  mm.reals.add("der(x)", "", {2});
  std::int32_t starts[2] = {4, 5};
  std::int32_t dims[1] = {2};
  mm.ints.add("n", "", {2}).start = {1, dims, starts, 0};
  mm.bools.add("b", "", {}).attrFlag10 = 1;
  mm.strings.add("s", "", {});
  mm.finish();
  const qsm::SotiVars soti = meta::soti_vars(&mm.model, &mm.state);
  // The report puts the indices behind the whole name, so der(x)[1] here is the variable that the
  // main list calls der(x[1]).
  EXPECT_EQ(soti.reals, (std::vector<std::string>{"x[1]", "x[2]", "der(x)[1]", "der(x)[2]"}));
  EXPECT_EQ(soti.real_flags, (std::vector<bool>{true, true, false, false}));
  using Named = std::vector<std::pair<std::string, std::int32_t>>;
  EXPECT_EQ(soti.ints, (Named{{"n[1]", 4}, {"n[2]", 5}}));
  EXPECT_EQ(soti.bools, (Named{{"b", 0}}));
  EXPECT_EQ(soti.bool_flags, (std::vector<bool>{true}));
  EXPECT_EQ(soti.strings, (std::vector<std::pair<std::string, std::string>>{{"s", ""}}));
  // No table of discrete ranges is set, so nothing is marked, yet the list still has one entry for
  // each of the four reals.
  EXPECT_EQ(soti.real_discrete, (std::vector<bool>(4, false)));
  EXPECT_TRUE(soti.extra.empty());
}

struct RangeCase {
  std::string label;
  // For reals, integers and booleans in turn the table holds a number of ranges followed by that
  // many pairs of first record and end record, the end not included. In {1, 1, 2, 0, 0} the reals
  // have one range, which covers record 1 only, and the other two have none.
  std::vector<std::int64_t> table;
  std::vector<bool> reals, ints, bools;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }
};

class DiscreteRanges : public ::testing::TestWithParam<RangeCase> {};

// Reals: r0 (1 scalar), r1 (2 scalars), r2 (1); integers: i0 (2), i1 (1); booleans: b0 (1).
TEST_P(DiscreteRanges, MarkOnlyInsideTheirLists) {
  const RangeCase& c = GetParam();
  MiniModel mm;
  mm.reals.add("r0", "", {});
  mm.reals.add("r1", "", {2});
  mm.reals.add("r2", "", {});
  mm.ints.add("i0", "", {2});
  mm.ints.add("i1", "", {});
  mm.bools.add("b0", "", {});
  mm.finish();
  // The model keeps a pointer to the table, so the test makes a local copy that stays alive while
  // the lists are built.
  std::vector<std::int64_t> table = c.table;
  mm.model.discreteRanges = table.data();
  const qsm::SotiVars soti = meta::soti_vars(&mm.model, &mm.state);
  // Ranges count records, but the marks are for scalars: record 1 has two elements, so its range
  // marks positions 1 and 2.
  EXPECT_EQ(soti.real_discrete, c.reals);
  EXPECT_EQ(soti.int_discrete, c.ints);
  EXPECT_EQ(soti.bool_discrete, c.bools);
}

// A range that starts below 0 or ends beyond the records is dropped as a whole and not cut short:
// 1 to 9 marks none of the reals, although records 1 and 2 exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscreteRanges,
    ::testing::Values(
        RangeCase{"nothing", {0, 0, 0}, {false, false, false, false}, {false, false, false}, {false}},
        RangeCase{"second_real_record", {1, 1, 2, 0, 0},
                  {false, true, true, false}, {false, false, false}, {false}},
        RangeCase{"to_the_end", {1, 2, 3, 1, 0, 2, 1, 0, 1},
                  {false, false, false, true}, {true, true, true}, {true}},
        RangeCase{"two_ranges", {2, 0, 1, 2, 3, 0, 0},
                  {true, false, false, true}, {false, false, false}, {false}},
        RangeCase{"end_before_start", {1, 2, 1, 0, 0},
                  {false, false, false, false}, {false, false, false}, {false}},
        RangeCase{"beyond_the_records", {1, 1, 9, 1, 0, 3, 0},
                  {false, false, false, false}, {false, false, false}, {false}},
        RangeCase{"negative_index", {1, -1, 1, 0, 0},
                  {false, false, false, false}, {false, false, false}, {false}}),
    [](const auto& info) { return info.param.label; });

// ---- Sparsity descriptions.

struct SparsityCase {
  std::string label;
  friend void PrintTo(const SparsityCase& c, std::ostream* os) { *os << c.label; }
  std::vector<std::vector<std::uint32_t>> columns;
  // One colour for each column, counted from 1, so a usable colour lies between 1 and
  // colour_count.
  std::vector<std::uint32_t> colours;
  std::int32_t colour_count;
  // The number of columns the caller expects. It must match the pattern, and each row index must
  // be below it.
  std::uint32_t size;
  // False where the builder must return nothing for the whole pattern, even if a single column is
  // at fault.
  bool present;
  std::vector<std::vector<std::uint32_t>> groups;
};

class SparsityInfo : public ::testing::TestWithParam<SparsityCase> {};

TEST_P(SparsityInfo, GroupsColumnsByColour) {
  const SparsityCase& c = GetParam();
  Pattern p(c.columns, c.colours, c.colour_count);
  const auto info = meta::sparsity_info(&p.record, c.size);
  // This is an assertion because the lines below read the description; cases that expect none end
  // right after it.
  ASSERT_EQ(info.has_value(), c.present);
  if (!info) return;
  // Groups are ordered by colour, and each lists its columns in ascending order. Colours 1, 2, 1
  // give the groups {0, 2} and {1}.
  EXPECT_EQ(info->colour_groups, c.groups);
  EXPECT_EQ(info->column_rows, c.columns);
  EXPECT_EQ(info->size, c.size);
  EXPECT_FALSE(info->sym.has_value());
}

// The accepted cases include two limits: a column without rows keeps its place in its colour
// group, and a colour that no column uses still gets a group, which stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SparsityInfo,
    ::testing::Values(
        SparsityCase{"two_colours", {{0, 1}, {1}, {2}}, {1, 2, 1}, 2, 3, true, {{0, 2}, {1}}},
        SparsityCase{"colour_above_count", {{0}, {1}, {2}}, {1, 3, 1}, 2, 3, false, {}},
        SparsityCase{"colour_zero", {{0}, {1}, {2}}, {1, 0, 1}, 2, 3, false, {}},
        SparsityCase{"no_colours", {{0}, {1}}, {1, 1}, 0, 2, false, {}},
        SparsityCase{"size_differs", {{0}, {1}}, {1, 2}, 2, 3, false, {}},
        SparsityCase{"row_outside", {{0}, {2}}, {1, 2}, 2, 2, false, {}},
        SparsityCase{"empty_column", {{}, {0, 1}}, {1, 1}, 1, 2, true, {{0, 1}}},
        SparsityCase{"unused_colour_stays_empty", {{0}, {1}}, {1, 1}, 2, 2, true, {{0, 1}, {}}}),
    [](const auto& info) { return info.param.label; });

TEST(SparsityInfoNull, NoPatternGivesNone) {
  // The size of 0 would fit an empty pattern, so the null pointer itself has to be handled.
  EXPECT_FALSE(meta::sparsity_info(nullptr, 0).has_value());
}

}  // namespace
