// The metadata builder over small hand-built instances: scalar names, units, the variable list,
// the initialization-report and parameter lists, and sparsity descriptions.
#include "quarbel_simulation_runtime/meta.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "meta_fixture.hpp"

namespace {

namespace meta = quarbel_simulation_runtime::meta;
namespace qsm = quarbel_sim_meta;
using meta_fixture::MiniModel;
using meta_fixture::Pattern;
using quarbel_simulation_runtime::model_data::InitXml;

std::uint32_t column_of(const qsm::MetaVar& v) {
  const auto* c = std::get_if<qsm::LocationColumn>(&v.location);
  return c != nullptr ? c->index : UINT32_MAX;
}

qsm::SimMeta build(MiniModel& mm, const InitXml& xml = {}) {
  return meta::build(&mm.data, nullptr, xml, mm.layout, "prefix", {});
}

// ---- Scalar names.

struct NamesCase {
  std::string label;
  friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.label; }
  std::string name;
  std::vector<std::int32_t> sizes;
  bool derivative;
  std::vector<std::string> expected;
};

class ScalarNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ScalarNames, SplitsRowMajorWithOneBasedIndices) {
  const NamesCase& c = GetParam();
  std::vector<DIMENSION_INFO> dims;
  std::int64_t length = 1;
  for (const std::int32_t s : c.sizes) {
    dims.push_back({0, s, -1});
    length *= std::max(s, 0);
  }
  const meta::Shape shape{static_cast<std::int64_t>(dims.size()),
                          dims.empty() ? nullptr : dims.data(), length};
  EXPECT_EQ(meta::scalar_names(c.name, shape, c.derivative), c.expected);
}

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
  mm.states = 1;
  mm.reals.add("x", "", {2});
  mm.reals.add("der(x)", "", {2});
  mm.reals.add("y", "", {2, 3});
  mm.finish();
  const qsm::SimMeta meta = build(mm);
  ASSERT_EQ(meta.vars.size(), 11u);
  const qsm::MetaVar& time = meta.vars[0];
  EXPECT_EQ(time.name, "time");
  EXPECT_EQ(time.description, "Simulation time [s]");
  EXPECT_EQ(time.unit, "s");
  EXPECT_TRUE(std::holds_alternative<qsm::LocationNone>(time.location));
  const std::vector<std::string> names = {"x[1]",   "x[2]",   "der(x[1])", "der(x[2])",
                                          "y[1,1]", "y[1,2]", "y[1,3]",    "y[2,1]",
                                          "y[2,2]", "y[2,3]"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(meta.vars[i + 1].name, names[i]);
    EXPECT_EQ(column_of(meta.vars[i + 1]), i + 1) << names[i];
    EXPECT_TRUE(meta.vars[i + 1].record_flag == false);
  }
  EXPECT_EQ(meta.model_prefix, "prefix");
  EXPECT_EQ(meta.layout.state_count, 2u);
}

// ---- Sparsity descriptions.

struct SparsityCase {
  std::string label;
  friend void PrintTo(const SparsityCase& c, std::ostream* os) { *os << c.label; }
  std::vector<std::vector<std::uint32_t>> columns;
  std::vector<std::uint32_t> colours;
  std::int32_t colour_count;
  std::uint32_t size;
  bool present;
  std::vector<std::vector<std::uint32_t>> groups;
};

class SparsityInfo : public ::testing::TestWithParam<SparsityCase> {};

TEST_P(SparsityInfo, GroupsColumnsByColour) {
  const SparsityCase& c = GetParam();
  Pattern p(c.columns, c.colours, c.colour_count);
  const auto info = meta::sparsity_info(&p.record, c.size);
  ASSERT_EQ(info.has_value(), c.present);
  if (!info) return;
  EXPECT_EQ(info->colour_groups, c.groups);
  EXPECT_EQ(info->column_rows, c.columns);
  EXPECT_EQ(info->size, c.size);
  EXPECT_FALSE(info->sym.has_value());
}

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
  EXPECT_FALSE(meta::sparsity_info(nullptr, 0).has_value());
}

}  // namespace
