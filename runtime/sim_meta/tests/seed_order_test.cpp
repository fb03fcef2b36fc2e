// The order in which the start values, their corrections and the seeding reach model memory,
// over a table of flag sets, recorded by an engine that writes down every call and write.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "quarbel_sim_meta/start_values.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "recording_engine.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::InputVar;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_sim_meta::WTy;
using recording_engine::RecordingEngine;
using Trace = std::vector<std::string>;

Layout seed_layout() {
  LayoutCounts c;
  c.states = 1;
  c.other_reals = 1;
  c.real_params = 1;
  c.int_vars = 1;
  c.int_params = 1;
  c.bool_vars = 1;
  c.string_vars = 1;
  c.string_params = 1;
  c.attr_values = 1;
  quarbel_sim_meta::LayoutOptions o;
  o.old_real = 1;
  return Layout::build(c, o);
}

SimMeta seed_meta(const Layout& l) {
  SimMeta m;
  m.layout = l;
  m.start_time = 0.5;
  m.soti.reals = {"x", "der(x)", "y"};
  m.soti.ints = {{"i", 5}};
  m.soti.bools = {{"b", 1}};
  m.soti.strings = {{"s", "start"}};
  m.soti.real_flags = {false, false, true};  // y: start suppressed
  m.params.reals = {{"p", 1.0, true}};
  m.params.ints = {{"k", 2, true}};
  m.attr_log = {{"x", 2}};
  m.input_vars = {{"u", 0, l.real_start_off + 16, true}};  // y is the input
  return m;
}

// The steps of set_all_vars_to_start with metadata and without overrides.
const Trace kStarts = {"write int vars", "write bool vars", "string string vars", "write reals"};
const Trace kBound = {"functionUpdateBoundParameters", "functionUpdateBoundVariableAttributes"};

Trace join(std::initializer_list<Trace> parts) {
  Trace out;
  for (const Trace& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SeedCase {
  std::string name;
  // Sets the flags and the stores; `csv` is a file the case may name.
  std::function<void(simflags::SimFlags&, const Layout&, const std::string& csv)> setup;
  Trace expected;
  double y_start;  // the real start of y afterwards
  double old_y;    // y in the second copy of the real block (taken before the imports)
  std::int32_t i;  // the integer variable afterwards
};

std::ostream& operator<<(std::ostream& os, const SeedCase& c) {
  return os << c.name;
}

std::vector<SeedCase> seed_cases() {
  const Trace head = {"functionParameters", "functionInitStartValues"};
  const Trace tail_set = {"seed pre", "copy reals -> old reals"};
  const Trace end = {"functionInitSpatialDistribution (absent)", "write discrete eval"};
  std::vector<SeedCase> cases;
  cases.push_back({"Defaults", [](auto&, auto&, auto&) {},
                   join({head, kStarts, tail_set, kStarts, kBound, end}), 0.0, 0.0, 5});
  cases.push_back(
      {"Overrides",
       [](simflags::SimFlags&, const Layout& l, const std::string&) {
         d::set_param_overrides(
             {{l.real_param_off, WTy::Real, 7.0}},
             {{l.int_var_off, WTy::Integer, 3.7}, {l.real_start_off + 16, WTy::Real, 4.5}},
             {{l.string_var_off, "over"}, {l.string_param_off, "param"}});
       },
       join({{"functionParameters", "write real params", "string string vars",
              "string string params", "functionInitStartValues"},
             {"write int vars", "write bool vars", "string string vars", "write int vars",
              "string string vars", "write reals"},
             tail_set,
             {"write int vars", "write real starts"},
             {"write int vars", "write bool vars", "string string vars", "write int vars",
              "string string vars", "write reals"},
             kBound,
             end}),
       4.5, 0.0, 3});
  cases.push_back(
      {"CsvInput",
       [](simflags::SimFlags& f, const Layout&, const std::string& csv) { f.csvInput = csv; },
       join({head, {"write real starts"}, kStarts, tail_set, kStarts, kBound, end}), 2.5, 2.5, 5});
  cases.push_back({"CsvInputUnreadable",
                   [](simflags::SimFlags& f, const Layout&, const std::string& csv) {
                     f.csvInput = csv + ".missing";
                   },
                   join({head, kStarts, tail_set, kStarts, kBound, end}), 0.0, 0.0, 5});
  // x (running index 0), y (2, start suppressed), i (3) and k (6) imported.
  const Trace starts_imported = {"write int vars", "write bool vars", "string string vars",
                                 "write int vars", "write reals"};
  const auto imports = [](simflags::SimFlags& f, const Layout&, const std::string&) {
    f.iif = "start.mat";
    d::stores().imports =
        d::StartImports{false, 0, 1, "start.mat", {{0, 1.5}, {2, 9.0}, {3, 8.0}, {6, 4.0}}, 0.5};
  };
  cases.push_back({"InitialValueFile", imports,
                   join({head,
                         kStarts,
                         tail_set,
                         kBound,
                         {"imported start 0/0", "write real starts", "imported start 1/0",
                          "write int vars", "imported start 4/0", "write int params"},
                         starts_imported,
                         end}),
                   0.0, 0.0, 8});
  cases.push_back(
      {"InitialValueFileWithoutInitialization",
       [imports](simflags::SimFlags& f, const Layout& l, const std::string& csv) {
         imports(f, l, csv);
         f.iim = simflags::InitMethod::none;
       },
       join({head,
             kStarts,
             tail_set,
             kBound,
             {"imported start 0/0", "write real starts", "imported start 0/2", "write real starts",
              "imported start 1/0", "write int vars", "imported start 4/0", "write int params"},
             starts_imported,
             end}),
       9.0, 0.0, 8});
  return cases;
}

class SeedOrder : public driver_fixture::Captured, public testing::WithParamInterface<SeedCase> {};

TEST_P(SeedOrder, StepsInOrderAndDiscreteWordTwo) {
  const SeedCase& c = GetParam();
  const Layout l = seed_layout();
  const SimMeta meta = seed_meta(l);
  const testkit::TempDir dir;
  const std::string csv = dir.file("input.csv", "time,u\n0,0\n1,10\n");
  simflags::SimFlags flags;
  c.setup(flags, l, csv);
  simflags::set_flags(flags);
  RecordingEngine engine(l);
  engine.define_ok({"functionParameters", "functionInitStartValues",
                    "functionUpdateBoundParameters", "functionUpdateBoundVariableAttributes"});
  engine.put_f64(0, 0.25);
  engine.put_f64(l.attr_value_off, 1.0);
  ASSERT_TRUE(d::seed_start_values(engine, 0, l, meta.input_vars, &meta));
  EXPECT_EQ(engine.take(), c.expected);
  EXPECT_EQ(engine.get_i32(l.discrete_eval_off), 2);
  EXPECT_EQ(engine.get_f64(l.real_start_off + 16), c.y_start);
  EXPECT_EQ(engine.get_f64(l.real_off + 16), c.y_start);
  EXPECT_EQ(engine.get_f64(l.old_real_off + 16), c.old_y);
  EXPECT_EQ(engine.get_i32(l.int_var_off), c.i);
}

INSTANTIATE_TEST_SUITE_P(Flags, SeedOrder, testing::ValuesIn(seed_cases()),
                         [](const auto& info) { return info.param.name; });

class Seeding : public driver_fixture::Captured {
 protected:
  Layout l = seed_layout();
  SimMeta meta = seed_meta(l);
  RecordingEngine engine{l};
  void SetUp() override {
    engine.define_ok({"functionParameters", "functionInitStartValues",
                      "functionUpdateBoundParameters", "functionUpdateBoundVariableAttributes"});
  }
};

TEST_F(Seeding, StartStateOfANewInstance) {
  d::set_param_overrides({}, {{l.int_var_off, WTy::Integer, -2.0}}, {});
  engine.define_ok({"functionInitDelay"});
  engine.put_f64(l.real_start_off, 3.0);
  ASSERT_TRUE(d::seed_start_state(engine, 0, meta));
  EXPECT_EQ(
      engine.take(),
      join({{"write time", "functionInitDelay", "functionParameters", "functionInitStartValues"},
            {"write int vars", "write bool vars", "string string vars", "write int vars",
             "write reals"},
            // The start override, then the metadata start it corrects again.
            {"seed pre", "copy reals -> old reals"},
            {"write int vars", "write bool vars", "string string vars", "write int vars",
             "write reals"}}));
  EXPECT_EQ(engine.get_f64(0), 0.5);
  EXPECT_EQ(engine.get_f64(l.real_off), 3.0);
  EXPECT_EQ(engine.get_f64(l.pre_real_off), 3.0);
  EXPECT_EQ(engine.get_i32(l.int_var_off), -2);
  EXPECT_EQ(engine.get_i32(l.bool_var_off), 1);
  EXPECT_EQ(engine.strings[l.string_var_off], "start");
  // Neither the bound values nor the seeding word belong to a start state.
  EXPECT_EQ(engine.calls("functionUpdateBoundParameters"), 0);
  EXPECT_EQ(engine.get_i32(l.discrete_eval_off), 0);
}

TEST_F(Seeding, WithoutMetadataOnlyTheRealBlock) {
  const Layout plain = [] {
    LayoutCounts c;
    c.states = 1;
    c.int_vars = 1;
    return Layout::build(c, {});
  }();
  RecordingEngine e(plain);
  e.define_ok({"functionParameters", "functionInitStartValues", "functionUpdateBoundParameters",
               "functionUpdateBoundVariableAttributes"});
  ASSERT_TRUE(d::seed_start_values(e, 0, plain, {}, nullptr));
  EXPECT_EQ(e.take(), join({{"functionParameters", "functionInitStartValues", "write reals",
                             "seed pre", "write reals"},
                            kBound,
                            {"functionInitSpatialDistribution (absent)", "write discrete eval"}}));
}

// A failing step ends the seeding with its error; nothing after it runs.
struct FailCase {
  std::string name;
  std::string failing;  // the model function that throws
  Trace expected;
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) {
  return os << c.name;
}

class SeedFailure : public Seeding, public testing::WithParamInterface<FailCase> {};

TEST_P(SeedFailure, EndsAtTheFailingStep) {
  const FailCase& c = GetParam();
  engine.define(c.failing, [](auto&) { return false; });
  const auto status = d::seed_start_values(engine, 0, l, meta.input_vars, &meta);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(engine.take(), c.expected);
  EXPECT_EQ(engine.get_i32(l.discrete_eval_off), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SeedFailure,
    testing::Values(FailCase{"Parameters", "functionParameters", {"functionParameters"}},
                    FailCase{"InitStartValues",
                             "functionInitStartValues",
                             {"functionParameters", "functionInitStartValues"}},
                    FailCase{"BoundParameters", "functionUpdateBoundParameters",
                             join({{"functionParameters", "functionInitStartValues"},
                                   kStarts,
                                   {"seed pre", "copy reals -> old reals"},
                                   kStarts,
                                   {"functionUpdateBoundParameters"}})},
                    FailCase{"SpatialDistribution", "functionInitSpatialDistribution",
                             join({{"functionParameters", "functionInitStartValues"},
                                   kStarts,
                                   {"seed pre", "copy reals -> old reals"},
                                   kStarts,
                                   kBound,
                                   {"functionInitSpatialDistribution"}})}),
    [](const auto& info) { return info.param.name; });

TEST_F(Seeding, AFailingStringOverrideStopsBeforeTheStartValues) {
  d::set_param_overrides({}, {}, {{0xFFFFFF00u, "nowhere"}});
  const auto status = d::set_start_values(engine, 0, l, {}, &meta);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "no such string slot");
  EXPECT_EQ(engine.calls("functionInitStartValues"), 0);
}

TEST_F(Seeding, InputsWithoutAFileAreNotRead) {
  engine.put_f64(l.real_start_off + 16, 6.0);
  ASSERT_TRUE(d::set_start_values(engine, 0, l, meta.input_vars, &meta));
  EXPECT_EQ(engine.get_f64(l.real_off + 16), 6.0);
  EXPECT_EQ(log(), "");
}

}  // namespace
