// Models written by the testkit writer read back field for field. The expected records are
// derived here from what was given to the writer (class indices, identifiers and derived counts
// computed independently of the reader).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <quarbel_init_file/init_file.hpp>
#include <quarbel_testkit/init_writer.hpp>
#include <random>

namespace qif = quarbel_init_file;
namespace w = quarbel_testkit::init_writer;

namespace quarbel_init_file {
void PrintTo(const Dimension& d, std::ostream* os) {
  *os << (d.by_reference ? "ref " : "size ") << d.value;
}
}  // namespace quarbel_init_file

namespace {

w::Contents rich_contents() {
  w::Contents contents;
  contents.model = {
      "Pkg.Model",    "Pkg_Model", "A model", "{1234-abcd}", "compiler 1.0", "2026-12-20T10:00:00Z",
      "/opt/quarbel", {}};
  for (std::size_t j = 0; j < contents.model.counts.size(); ++j)
    contents.model.counts[j] = std::uint32_t(100 + 3 * j);
  contents.model.counts[w::EVENT_INDICATORS] = 0xFFFFFFFFu;
  contents.experiment = {0.5, 10.0, 0.01, 1e-8, "ida", "csv", "x|y"};
  contents.enumerations = {{"Colors", {"red", "green", "blue"}}, {"Empty", {}}, {"One", {"only"}}};

  auto var = [&](std::string name, w::VarClass c) -> w::Variable& {
    contents.variables.push_back(w::variable(std::move(name), c));
    return contents.variables.back();
  };
  w::Variable& x = var("x", w::R_STA);
  x.start = {{1.5}};
  x.min = {{-1e300}};
  x.max = {{std::numeric_limits<double>::infinity()}};
  x.nominal = {{2.0}};
  x.flags = qif::FLAG_FIXED | qif::FLAG_USE_NOMINAL | qif::FLAG_RELATIVE_QUANTITY |
            qif::FLAG_FILE_WRITABLE;
  x.unit = "m";
  x.display_unit = "mm";
  x.description = "position";
  x.file_name = "a.mo";
  x.start_line = 3;
  x.start_column = 5;
  x.end_line = 3;
  x.end_column = 40;
  x.hide_result = 1;

  w::Variable& y = var("y[:]", w::R_STA);
  y.dimensions = {{{3, -1}, {-1, 1007}}};
  y.start = {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}};
  y.nominal = std::vector<w::Value>{};
  y.file_name = "b.mo";
  y.start_line = 70000;  // forces 32-bit position fields
  var("der(x)", w::R_DER).variability = 0;
  w::Variable& a = var("a", w::R_ALG);
  a.causality = 2;
  a.hide_result = 2;
  w::Variable& p = var("p", w::R_PAR);
  p.variability = 2;
  p.causality = 4;
  p.start = {{0.25}};
  p.file_name = "a.mo";
  w::Variable& xa = var("xa", w::R_ALI);
  xa.alias = 1;
  xa.alias_target = 0;
  w::Variable& ta = var("ta", w::R_ALI);
  ta.alias = 2;
  ta.alias_target = -1;
  w::Variable& i = var("i", w::I_ALG);
  i.start = {{std::int32_t{-7}}};
  i.min = {{std::int32_t{-10}}};
  i.max = {{std::int32_t{10}}};
  i.input_index = 3;
  i.causality = 3;
  w::Variable& e = var("e", w::I_ALG);
  e.base_type = w::ENUMERATION;
  e.declared_type = "Colors";
  e.start = {{std::int32_t{2}}};
  w::Variable& ip = var("ip", w::I_PAR);
  ip.start = {{std::numeric_limits<std::int32_t>::max()}};
  ip.min = {{std::numeric_limits<std::int32_t>::min()}};
  ip.input_index = 0;
  w::Variable& ext = var("obj", w::I_PAR);
  ext.base_type = w::EXTERNAL_OBJECT;
  ext.start = {{std::int32_t{42}}};
  w::Variable& ia = var("ia", w::I_ALI);
  ia.alias = 1;
  ia.alias_target = 7;
  w::Variable& b = var("b", w::B_ALG);
  b.start = {{true}};
  b.flags = qif::FLAG_IS_DISCRETE | qif::FLAG_IS_VALUE_CHANGEABLE;
  w::Variable& bp = var("bp", w::B_PAR);
  bp.start = {{false}};
  bp.dimensions = {{{2, -1}}};
  bp.start = {{true, false}};
  w::Variable& ba = var("ba", w::B_ALI);
  ba.alias = 2;
  ba.alias_target = 12;
  w::Variable& s = var("s", w::S_ALG);
  s.start = {{std::string("hello")}};
  w::Variable& sp = var("sp", w::S_PAR);
  sp.dimensions = {{{2, -1}}};
  sp.start = {{std::string("a"), std::string("\xC3\xBCn\xC3\xAF")}};
  sp.flags = qif::FLAG_IS_PROTECTED | qif::FLAG_IS_ENCRYPTED | qif::FLAG_INIT_NONLINEAR |
             qif::FLAG_CLASSIC_EXTRA | qif::FLAG_UNUSED;
  w::Variable& sa = var("sa", w::S_ALI);
  sa.alias = 1;
  sa.alias_target = 15;
  w::Variable& sen = var("sen", w::R_SEN);
  sen.input_index = -5;

  contents.jacobians = {
      {"A", {0, 2, 3}, {0, 1, 1}, {1, 2}, 2, std::nullopt},
      {"B", {}, {}, {}, 0, w::NonlinearPattern{{0, 1, 2}, {0, 2}, {7, 8}, {9, 10}}},
      {"C", {0, 1}, {0}, {1}, 1, w::NonlinearPattern{{0}, {0, 0, 1}, {}, {}}},
      {"D", {}, {}, {}, 0, std::nullopt},
  };
  contents.nonlinear_systems = {
      {12, 1, "NLS12", 2, 4, 5, 6, {3, 4, 5}, {1, 0, 0, 2, 3, 1}},
      {7, 0, "NLS7", 1, 0, 0, 0, {}, {}},
  };
  contents.linear_systems = {
      {4, {1, 2, 3, 4, 5, 6}, {{0, 1, 0, 1, 1}, {1, 3, 2, 2, -1}}},
      {9, {}, {}},
  };
  contents.zero_crossings = {{"x > 0", {1, 2}}, {"time > 1", {}}};
  contents.names = {"first", "", "third"};
  return contents;
}

// What the reader must give for `contents`, worked out from the contents alone.
qif::InitFile expected_file(const w::Contents& contents) {
  qif::InitFile f;
  const w::Model& m = contents.model;
  f.model.model_name = m.model_name;
  f.model.model_identifier = m.model_identifier;
  f.model.description = m.description;
  f.model.guid = m.guid;
  f.model.generation_tool = m.generation_tool;
  f.model.generation_date_and_time = m.generation_date_and_time;
  f.model.home = m.home;
  for (std::size_t j = 0; j < qif::STORED_COUNTS; ++j)
    f.model.*qif::MODEL_COUNTS[j].field = m.counts[j];
  const w::Experiment& e = contents.experiment;
  f.experiment = {e.start_time, e.stop_time,     e.step_size,      e.tolerance,
                  e.solver,     e.output_format, e.variable_filter};
  for (const auto& en : contents.enumerations) f.enumerations.push_back({en.name, en.literals});

  std::array<std::optional<std::uint32_t>, qif::CLASS_COUNT> first{};
  for (std::size_t i = 0; i < contents.variables.size(); ++i) {
    const w::Variable& v = contents.variables[i];
    qif::Variable r;
    r.name = v.name;
    if (contents.write_texts) {
      r.description = v.description;
      r.unit = v.unit;
      r.display_unit = v.display_unit;
      r.declared_type = v.declared_type;
    }
    r.file_name = v.file_name;
    if (v.alias != 0)
      r.alias_name = *v.alias_target < 0 ? "time" : contents.variables[*v.alias_target].name;
    if (v.dimensions)
      for (const w::Dimension& d : *v.dimensions)
        r.dimensions.push_back(d.value_reference >= 0 ? qif::Dimension{true, d.value_reference}
                                                      : qif::Dimension{false, d.size});
    auto values = [&](const std::optional<std::vector<w::Value>>& slot) {
      std::vector<qif::Value> out;
      if (!slot) return out;
      for (const w::Value& x : *slot)
        out.push_back(std::visit(
            [](const auto& y) -> qif::Value {
              using T = std::decay_t<decltype(y)>;
              if constexpr (std::is_same_v<T, std::int32_t>)
                return std::int64_t{y};
              else
                return y;
            },
            x));
      return out;
    };
    r.start = values(v.start);
    r.min = values(v.min);
    r.max = values(v.max);
    r.nominal = values(v.nominal);
    r.id = std::uint32_t(i + 1000);
    r.input_index = v.input_index.value_or(-1);
    if (!first[v.class_]) first[v.class_] = std::uint32_t(i);
    r.class_index = std::uint32_t(i) - *first[v.class_];
    ++f.class_counts[v.class_];
    r.start_line = v.start_line;
    r.start_column = v.start_column;
    r.end_line = v.end_line;
    r.end_column = v.end_column;
    r.flags = std::uint16_t(v.flags | (v.dimensions ? qif::FLAG_ARRAY : 0));
    r.class_ = v.class_;
    r.base_type = v.base_type;
    r.variability = v.variability;
    r.causality = v.causality;
    r.alias = v.alias;
    r.hide_result = v.hide_result;
    f.variables.push_back(std::move(r));
  }
  const auto& c = f.class_counts;
  qif::Model& d = f.model;
  d.number_of_continuous_states = c[qif::CLASS_REAL_STATE];
  d.number_of_real_algebraic_variables = c[qif::CLASS_REAL_ALGEBRAIC];
  d.number_of_real_algebraic_alias_variables = c[qif::CLASS_REAL_ALIAS];
  d.number_of_real_parameters = c[qif::CLASS_REAL_PARAMETER];
  d.number_of_integer_algebraic_variables = c[qif::CLASS_INTEGER_ALGEBRAIC];
  d.number_of_integer_alias_variables = c[qif::CLASS_INTEGER_ALIAS];
  d.number_of_integer_parameters = c[qif::CLASS_INTEGER_PARAMETER];
  d.number_of_boolean_algebraic_variables = c[qif::CLASS_BOOLEAN_ALGEBRAIC];
  d.number_of_boolean_alias_variables = c[qif::CLASS_BOOLEAN_ALIAS];
  d.number_of_boolean_parameters = c[qif::CLASS_BOOLEAN_PARAMETER];
  d.number_of_string_algebraic_variables = c[qif::CLASS_STRING_ALGEBRAIC];
  d.number_of_string_alias_variables = c[qif::CLASS_STRING_ALIAS];
  d.number_of_string_parameters = c[qif::CLASS_STRING_PARAMETER];

  for (const w::Jacobian& j : contents.jacobians) {
    qif::Jacobian r{j.name, j.column_pointers, j.row_indices, j.colours, j.colour_count, {}};
    if (j.colours.empty()) r.column_pointers.clear();
    if (j.pattern && j.pattern->offsets_b.size() > 1)
      r.pattern = qif::NonlinearPattern{j.pattern->offsets_a, j.pattern->offsets_b,
                                        j.pattern->items_a, j.pattern->items_b};
    f.jacobians.push_back(std::move(r));
  }
  for (const w::NonlinearSystem& n : contents.nonlinear_systems)
    f.nonlinear_systems.push_back({n.name, n.index_list,
                                   (n.flags & 4u) ? n.variable_map : std::vector<std::uint32_t>{},
                                   n.index, n.value_a, n.size, n.flags, n.value_b, n.value_c});
  for (const w::LinearSystem& l : contents.linear_systems)
    f.linear_systems.push_back({l.index, l.values, l.tuples});
  for (const w::ZeroCrossing& z : contents.zero_crossings)
    f.zero_crossings.push_back({z.name, z.indices});
  f.names = contents.names;
  return f;
}

void expect_same_variable(const qif::Variable& got, const qif::Variable& want) {
  SCOPED_TRACE("variable " + want.name);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.description, want.description);
  EXPECT_EQ(got.unit, want.unit);
  EXPECT_EQ(got.display_unit, want.display_unit);
  EXPECT_EQ(got.declared_type, want.declared_type);
  EXPECT_EQ(got.file_name, want.file_name);
  EXPECT_EQ(got.alias_name, want.alias_name);
  EXPECT_EQ(got.dimensions, want.dimensions);
  EXPECT_EQ(got.start, want.start);
  EXPECT_EQ(got.min, want.min);
  EXPECT_EQ(got.max, want.max);
  EXPECT_EQ(got.nominal, want.nominal);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.input_index, want.input_index);
  EXPECT_EQ(got.class_index, want.class_index);
  EXPECT_EQ(got.start_line, want.start_line);
  EXPECT_EQ(got.start_column, want.start_column);
  EXPECT_EQ(got.end_line, want.end_line);
  EXPECT_EQ(got.end_column, want.end_column);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.class_, want.class_);
  EXPECT_EQ(got.base_type, want.base_type);
  EXPECT_EQ(got.variability, want.variability);
  EXPECT_EQ(got.causality, want.causality);
  EXPECT_EQ(got.alias, want.alias);
  EXPECT_EQ(got.hide_result, want.hide_result);
  EXPECT_TRUE(got == want);
}

void expect_same_file(const qif::InitFile& got, const qif::InitFile& want) {
  for (const qif::ModelCount& c : qif::MODEL_COUNTS)
    EXPECT_EQ(got.model.*c.field, want.model.*c.field) << c.attribute;
  EXPECT_TRUE(got.model == want.model);
  EXPECT_TRUE(got.experiment == want.experiment);
  EXPECT_TRUE(got.enumerations == want.enumerations);
  ASSERT_EQ(got.variables.size(), want.variables.size());
  for (std::size_t i = 0; i < want.variables.size(); ++i)
    expect_same_variable(got.variables[i], want.variables[i]);
  EXPECT_EQ(got.class_counts, want.class_counts);
  ASSERT_EQ(got.jacobians.size(), want.jacobians.size());
  for (std::size_t j = 0; j < want.jacobians.size(); ++j) {
    SCOPED_TRACE("jacobian " + want.jacobians[j].name);
    EXPECT_EQ(got.jacobians[j].column_pointers, want.jacobians[j].column_pointers);
    EXPECT_EQ(got.jacobians[j].row_indices, want.jacobians[j].row_indices);
    EXPECT_EQ(got.jacobians[j].colours, want.jacobians[j].colours);
    EXPECT_EQ(got.jacobians[j].pattern.has_value(), want.jacobians[j].pattern.has_value());
    EXPECT_TRUE(got.jacobians[j] == want.jacobians[j]);
  }
  EXPECT_TRUE(got.nonlinear_systems == want.nonlinear_systems);
  EXPECT_TRUE(got.linear_systems == want.linear_systems);
  EXPECT_TRUE(got.zero_crossings == want.zero_crossings);
  EXPECT_EQ(got.names, want.names);
}

qif::InitFile parse_ok(const w::Bytes& bytes) {
  auto parsed = qif::InitFile::parse(bytes);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  return parsed ? std::move(*parsed) : qif::InitFile{};
}

TEST(InitFileRoundTrip, RichModelReadsBackFieldForField) {
  w::Contents contents = rich_contents();
  qif::InitFile got = parse_ok(w::write(contents));
  expect_same_file(got, expected_file(contents));
  // A few fields spelt out, so that the expectation does not rest on the mapping alone.
  EXPECT_EQ(got.model.number_of_event_indicators, 0xFFFFFFFFu);
  EXPECT_EQ(got.model.number_of_continuous_states, 2u);
  EXPECT_EQ(got.model.number_of_real_algebraic_alias_variables, 2u);
  EXPECT_EQ(got.model.number_of_integer_parameters, 2u);
  EXPECT_EQ(got.variables[10].name, "obj");
  EXPECT_EQ(got.variables[10].class_index, 1u);
  EXPECT_EQ(got.variables[6].alias_name, "time");
  EXPECT_EQ(got.variables[1].dimensions, (std::vector<qif::Dimension>{{false, 3}, {true, 1007}}));
  EXPECT_EQ(got.variables[16].start[1], qif::Value(std::string("\xC3\xBCn\xC3\xAF")));
  EXPECT_EQ(got.class_counts[qif::CLASS_REAL_DERIVATIVE], 1u);
  EXPECT_EQ(got.class_counts[qif::CLASS_REAL_SENSITIVITY], 1u);
}

// The writer's choice of element widths must not change what is read.
TEST(InitFileRoundTrip, EveryWidthCombinationReadsTheSame) {
  const w::Widths widths[] = {{2, 10, 2}, {4, 20, 4}, {2, 20, 4}, {4, 10, 2}};
  w::Contents contents = rich_contents();
  for (w::Variable& v : contents.variables) v.start_line %= 60000;  // fits 16-bit fields
  for (const w::Widths& wd : widths) {
    SCOPED_TRACE(testing::Message()
                 << wd.position_index << "/" << wd.positions << "/" << wd.text_index);
    contents.widths = wd;
    expect_same_file(parse_ok(w::write(contents)), expected_file(contents));
  }
}

TEST(InitFileRoundTrip, WithoutTextIndexEveryTextIsEmpty) {
  w::Contents contents = rich_contents();
  contents.write_texts = false;
  qif::InitFile got = parse_ok(w::write(contents));
  expect_same_file(got, expected_file(contents));
  EXPECT_EQ(got.variables[0].unit, "");
}

TEST(InitFileRoundTrip, EmptyModelHasNoVariablesAndZeroDerivedCounts) {
  w::Contents contents;
  qif::InitFile got = parse_ok(w::write(contents));
  expect_same_file(got, expected_file(contents));
  EXPECT_TRUE(got.variables.empty());
  EXPECT_EQ(got.experiment.solver, "dassl");
}

// Large counts and many variables: class indices restart with each class and stay exact.
TEST(InitFileRoundTrip, ManyVariablesKeepTheirClassIndices) {
  w::Contents contents;
  const w::VarClass classes[] = {w::R_STA, w::R_DER, w::R_ALG, w::I_PAR, w::S_ALG};
  for (w::VarClass c : classes)
    for (int k = 0; k < 700; ++k) {
      w::Variable v = w::variable("v" + std::to_string(c) + "_" + std::to_string(k), c);
      if (w::base_type_of(c) == w::REAL) v.start = {{double(k) / 7}};
      if (w::base_type_of(c) == w::INTEGER) v.start = {{std::int32_t(k)}};
      if (w::base_type_of(c) == w::STRING) v.start = {{std::string(std::size_t(k % 5), 'q')}};
      contents.variables.push_back(std::move(v));
    }
  qif::InitFile got = parse_ok(w::write(contents));
  expect_same_file(got, expected_file(contents));
  EXPECT_EQ(got.variables[2 * 700 + 699].class_index, 699u);
  EXPECT_EQ(got.model.number_of_real_algebraic_variables, 700u);
}

// Random models of every kind of variable, value slot, array shape, alias and system, each
// written and read back.
w::Contents random_contents(std::mt19937& rng) {
  auto below = [&](int n) { return int(rng() % unsigned(n)); };
  auto text = [&] {
    static const char* const WORDS[] = {
        "", "m", "kg", "a.b", "x[1]", "\xC3\xA9t\xC3\xA9", "long text here"};
    return std::string(WORDS[below(int(std::size(WORDS)))]);
  };
  // One value of a slot, in the pool the base type reads from.
  auto random_value = [&](std::uint8_t base_type) -> w::Value {
    if (base_type == w::REAL)
      return w::Value(std::in_place_index<0>, double(std::int32_t(rng())) / 64);
    if (base_type == w::BOOLEAN) return w::Value(std::in_place_index<2>, below(2) == 0);
    if (base_type == w::STRING) return w::Value(std::in_place_index<3>, text());
    return w::Value(std::in_place_index<1>, std::int32_t(rng()));
  };
  w::Contents contents;
  contents.experiment.tolerance = std::ldexp(1.0, -below(40));
  for (int e = below(3); e > 0; --e)
    contents.enumerations.push_back(
        {text() + "E", std::vector<std::string>(std::size_t(below(4)), "lit")});
  int n = 1 + below(60);
  std::vector<std::uint8_t> classes;
  for (int i = 0; i < n; ++i) classes.push_back(std::uint8_t(below(15)));
  std::sort(classes.begin(), classes.end());
  for (int i = 0; i < n; ++i) {
    w::Variable v = w::variable("v" + std::to_string(i), w::VarClass(classes[i]));
    if (w::base_type_of(w::VarClass(classes[i])) == w::INTEGER && below(3) == 0)
      v.base_type = below(2) ? w::ENUMERATION : w::EXTERNAL_OBJECT;
    v.variability = std::uint8_t(below(4));
    v.causality = std::uint8_t(below(6));
    v.hide_result = std::uint8_t(below(3));
    v.flags = std::uint16_t(rng() & 0x0EFF);  // all but the array bit, set by dimensions
    v.description = text();
    v.unit = text();
    v.display_unit = text();
    v.declared_type = text();
    v.file_name = below(2) ? "f" + std::to_string(below(3)) + ".mo" : "";
    v.start_line = std::uint32_t(rng() % 100000);
    v.start_column = std::uint32_t(below(200));
    v.end_line = v.start_line + std::uint32_t(below(3));
    v.end_column = std::uint32_t(below(200));
    bool array = below(4) == 0;
    if (array) {
      v.dimensions.emplace();
      for (int d = below(3); d >= 0; --d)
        v.dimensions->push_back(below(2) ? w::Dimension{below(5), -1} : w::Dimension{-1, below(9)});
    }
    std::optional<std::vector<w::Value>>* slots[] = {&v.start, &v.min, &v.max, &v.nominal};
    for (auto* slot : slots) {
      if (below(2)) continue;
      slot->emplace();
      for (int k = array ? below(4) : 1; k > 0; --k)
        (*slot)->emplace_back(random_value(v.base_type));
    }
    bool alias_class = classes[i] == w::R_ALI || classes[i] == w::I_ALI || classes[i] == w::B_ALI ||
                       classes[i] == w::S_ALI;
    if (alias_class || below(10) == 0) {
      v.alias = std::uint8_t(1 + below(2));
      v.alias_target = below(5) == 0 ? -1 : below(n);
    }
    if (below(5) == 0) v.input_index = below(20) - 1;
    contents.variables.push_back(std::move(v));
  }
  for (int j = below(3); j > 0; --j) {
    w::Jacobian jac{"J" + std::to_string(j), {}, {}, {}, std::uint32_t(below(4)), std::nullopt};
    int columns = below(4);
    if (columns > 0) {
      jac.column_pointers.push_back(0);
      for (int c = 0; c < columns; ++c) {
        int rows = below(3);
        for (int r = 0; r < rows; ++r) jac.row_indices.push_back(std::uint32_t(below(columns)));
        jac.column_pointers.push_back(std::uint32_t(jac.row_indices.size()));
        jac.colours.push_back(std::uint32_t(1 + below(2)));
      }
    }
    if (below(2)) {
      std::size_t m = std::size_t(below(3));
      jac.pattern =
          w::NonlinearPattern{std::vector<std::uint32_t>(std::size_t(1 + below(3)), 1),
                              std::vector<std::uint32_t>(std::size_t(2 + below(3)), 2),
                              std::vector<std::uint32_t>(m, 3), std::vector<std::uint32_t>(m, 4)};
    }
    contents.jacobians.push_back(std::move(jac));
  }
  for (int k = below(3); k > 0; --k) {
    std::uint32_t size = std::uint32_t(below(3));
    std::uint32_t flags = below(2) ? 4u : 0u;
    contents.nonlinear_systems.push_back(
        {std::uint32_t(rng()), std::uint32_t(rng()), text(), size, flags, std::uint32_t(rng()),
         std::uint32_t(rng()), std::vector<std::uint32_t>(std::size_t(below(4)), 5),
         flags ? std::vector<std::uint32_t>(3 * size, 6) : std::vector<std::uint32_t>{}});
  }
  for (int k = below(3); k > 0; --k)
    contents.linear_systems.push_back(
        {std::uint32_t(rng()),
         {1, 2, 3, 4, 5, std::uint32_t(rng())},
         std::vector<std::array<std::int32_t, 5>>(std::size_t(below(3)), {0, -1, 2, 3, 1})});
  for (int k = below(3); k > 0; --k)
    contents.zero_crossings.push_back(
        {text(), std::vector<std::uint32_t>(std::size_t(below(4)), 7)});
  for (int k = below(3); k > 0; --k) contents.names.push_back(text());
  contents.write_texts = below(5) != 0;
  return contents;
}

TEST(InitFileRoundTrip, RandomModelsReadBack) {
  std::mt19937 rng(20261220);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    w::Contents contents = random_contents(rng);
    expect_same_file(parse_ok(w::write(contents)), expected_file(contents));
    if (HasFailure()) break;
  }
}

}  // namespace
