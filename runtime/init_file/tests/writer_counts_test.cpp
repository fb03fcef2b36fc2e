// The testkit writer's model counts, read back by the reader.

#include <gtest/gtest.h>

#include <quarbel_init_file/init_file.hpp>
#include <quarbel_testkit/init_writer.hpp>

namespace qif = quarbel_init_file;
namespace w = quarbel_testkit::init_writer;

namespace {

TEST(InitWriterCounts, CountsFollowTheContents) {
  w::Contents contents;
  contents.model.counts[w::DELAY_EXPRESSIONS] = 3;  // left as it is
  contents.model.counts[w::REAL_ALIASES] = 99;      // recomputed
  w::Variable u = w::variable("u", w::R_ALG);
  u.causality = 3;
  w::Variable y = w::variable("y", w::R_ALG);
  y.causality = 2;
  contents.variables = {u,
                        y,
                        w::variable("a1", w::R_ALI),
                        w::variable("a2", w::R_ALI),
                        w::variable("i1", w::I_ALI),
                        w::variable("b1", w::B_ALI),
                        w::variable("b2", w::B_ALI),
                        w::variable("s1", w::S_ALI)};
  for (auto& v : contents.variables)
    if (v.class_ == w::R_ALI || v.class_ == w::I_ALI || v.class_ == w::B_ALI ||
        v.class_ == w::S_ALI) {
      v.alias = 1;
      v.alias_target = 0;
    }
  contents.zero_crossings = {{"z1", {}}, {"z2", {}}};
  contents.linear_systems = {{}, {}, {}};
  contents.nonlinear_systems = {{}};
  contents.jacobians = {{"A", {}, {}, {}, 0, {}}, {"B", {}, {}, {}, 0, {}}};
  contents.equations = {{7, 0, {}, {}}, {2, 0, {}, {}}};
  w::set_counts_from_contents(contents);

  auto f = qif::InitFile::parse(w::write(contents));
  ASSERT_TRUE(f) << f.error().message;
  const qif::Model& m = f->model;
  EXPECT_EQ(m.number_of_real_aliases, 2u);
  EXPECT_EQ(m.number_of_integer_aliases, 1u);
  EXPECT_EQ(m.number_of_boolean_aliases, 2u);
  EXPECT_EQ(m.number_of_string_aliases, 1u);
  EXPECT_EQ(m.number_of_input_variables, 1u);
  EXPECT_EQ(m.number_of_output_variables, 1u);
  EXPECT_EQ(m.number_of_event_indicators, 2u);
  EXPECT_EQ(m.number_of_linear_systems, 3u);
  EXPECT_EQ(m.number_of_non_linear_systems, 1u);
  EXPECT_EQ(m.number_of_jacobians, 2u);
  EXPECT_EQ(m.number_of_equations, 8u);
  EXPECT_EQ(m.number_of_delay_expressions, 3u);
  // The derived counts agree with the stored alias counts.
  EXPECT_EQ(m.number_of_real_algebraic_alias_variables, m.number_of_real_aliases);
  EXPECT_EQ(m.number_of_boolean_alias_variables, m.number_of_boolean_aliases);
}

}  // namespace
