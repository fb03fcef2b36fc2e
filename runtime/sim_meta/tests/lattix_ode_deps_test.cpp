// The ODE task-dependency file: every message, the skipping rules for equation indices, the
// name rules of the dependencies, and the indexed derivation against the plain pairwise rule.
#include <gtest/gtest.h>

#include <random>

#include "quarbel_sim_meta/lattix/ode_deps.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;
using Deps = std::vector<std::vector<std::int32_t>>;

// Takes equation objects already joined by commas; an empty string gives an empty array.
std::string file_of(const std::string& equations) {
  return "{\"ode-equations\":[" + equations + "]}";
}

// An equation object of the given fields (texts are JSON fragments).
std::string eq(const std::string& index, const std::string& tag, const std::string& defines,
               const std::string& uses, const std::string& extra = "") {
  // The index is pasted in as raw JSON, so a test can pass a quoted string, null or a number too
  // large for a double. Any extra fields must bring their own leading comma.
  return "{\"eqIndex\":" + index + ",\"section\":\"regular\",\"tag\":\"" + tag +
         "\",\"defines\":" + defines + ",\"uses\":" + uses + extra + "}";
}

// The file name given here is the one the parse error quotes.
quarbel::Result<std::vector<TaskDeps>> load_text(const std::string& text) {
  return ode_deps_from_text(text, "m_ode.json");
}

// The inner numbers are positions in the returned list, not equation indices.
Deps deps_of(const std::vector<TaskDeps>& list) {
  Deps out;
  for (const auto& t : list) out.push_back(t.deps);
  return out;
}

// The name also becomes the suffix of the test's name, so it must be unique in the table and use
// only letters, digits and underscores.
struct Message {
  const char* name;
  std::string text;
  std::string message;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Message.
void PrintTo(const Message& c, std::ostream* os) {
  *os << c.name;
}

class OdeDepsRefuses : public ::testing::TestWithParam<Message> {};

// The ASSERT ends the test before error() is read from a result that holds a value.
TEST_P(OdeDepsRefuses, WithTheExactText) {
  auto r = load_text(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
}

// Ends right after the key's colon, so the caller must append the array of internal equations. The
// display value gets the equation past the display check, which lets the cases reach the internal
// ones.
const std::string SYS = ",\"display\":\"linear\",\"internal-equations\":";

// The number at the front of a message is the index of the equation at fault. For an internal
// equation that is its own index, 12 and not the enclosing 9, or -1 when it has none. A missing
// section, tag or display leaves the end of the message empty. The last case shows that one bad
// equation fails the whole load, even after a good one.
INSTANTIATE_TEST_SUITE_P(
    Table, OdeDepsRefuses,
    ::testing::Values(
        Message{
            "unparsable", "{\"ode-equations\":[",
            "Fatal : Could not parse dependency json file 'm_ode.json': unexpected end of input"},
        Message{"unknown_section",
                file_of("{\"eqIndex\":5,\"section\":\"initial\",\"tag\":\"assign\"}"),
                "5 : Unkown section!initial"},
        Message{"missing_section", file_of("{\"eqIndex\":5,\"tag\":\"assign\"}"),
                "5 : Unkown section!"},
        Message{"unknown_tag", file_of(eq("6", "when", "[]", "[]")),
                "6 : Equation type not yet handled: when"},
        Message{"missing_tag", file_of("{\"eqIndex\":6,\"section\":\"regular\"}"),
                "6 : Equation type not yet handled: "},
        Message{"assign_two_defines", file_of(eq("7", "assign", "[\"x\",\"y\"]", "[]")),
                "7 : Assign with more than one define!"},
        Message{"assign_no_define", file_of(eq("7", "assign", "[]", "[]")),
                "7 : Assign with more than one define!"},
        Message{"assign_defines_not_array", file_of(eq("7", "assign", "\"x\"", "[]")),
                "7 : Assign with more than one define!"},
        Message{"system_display_nonlinear",
                file_of(eq("8", "system", "[]", "[]", ",\"display\":\"nonlinear\"")),
                "8 : System (system) Equation display not yet handled: nonlinear"},
        Message{"tornsystem_display_missing", file_of(eq("8", "tornsystem", "[]", "[]")),
                "8 : System (tornsystem) Equation display not yet handled: "},
        Message{"internal_unknown_tag",
                file_of(eq("9", "system", "[]", "[]", SYS + "[{\"eqIndex\":12,\"tag\":\"when\"}]")),
                "12 : Internal Equation type not yet handled: when"},
        Message{"internal_missing_tag_and_index",
                file_of(eq("9", "system", "[]", "[]", SYS + "[{\"uses\":[]}]")),
                "-1 : Internal Equation type not yet handled: "},
        Message{"internal_empty_object", file_of(eq("9", "system", "[]", "[]", SYS + "[{}]")),
                "-1 : Internal Equation type not yet handled: "},
        Message{"internal_not_an_object", file_of(eq("9", "system", "[]", "[]", SYS + "[3]")),
                "-1 : Internal Equation type not yet handled: "},
        Message{"internal_float_index",
                file_of(eq("9", "system", "[]", "[]", SYS + "[{\"eqIndex\":13.0,\"tag\":\"x\"}]")),
                "13 : Internal Equation type not yet handled: x"},
        Message{"error_after_good_equations",
                file_of(eq("1", "assign", "[\"x\"]", "[]") + "," + eq("2", "bad", "[]", "[]")),
                "2 : Equation type not yet handled: bad"}),
    [](const auto& info) { return std::string(info.param.name); });

// The path holds a ".." step on purpose: the message must repeat it without normalising it.
TEST(OdeDeps, MissingFileNamesThePathAsPassed) {
  const std::string path = "./no/such/dir/../m_ode.json";
  auto r = load_ode_json(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Fatal : Could not open dependency json file './no/such/dir/../m_ode.json'. Please "
            "make sure the file is generated in the correct place and is readable.");
}

// A root or list of the wrong JSON type counts as no equations rather than as an error. In the
// last text the empty object has no section or tag either, so the index rule has to skip it before
// those checks could refuse it.
TEST(OdeDeps, FileWithoutEquationsGivesAnEmptyList) {
  for (const char* text : {"{}", "{\"ode-equations\":[]}", "{\"ode-equations\":{}}", "[1]",
                           "{\"ode-equations\":[1,{},[]]}"}) {
    SCOPED_TRACE(text);
    auto r = load_text(text);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
}

TEST(OdeDeps, EquationIndicesSkippedOrNarrowed) {
  // Each equation defines its own variable and uses the previous one's; skipped equations take
  // no position, so the kept ones chain through the positions that remain.
  struct Case {
    // JSON text for the index; value is compared only when kept is true.
    const char* index;
    bool kept;
    std::int32_t value;
  };
  // Whole numbers are narrowed to their low 32 bits, and zero is skipped after that step:
  // 4294967301 is 2^32 + 5 and becomes 5, -4294967295 becomes 1, 4294967296 becomes 0 and is
  // dropped, and 9223372036854775807 has all low bits set and becomes -1. A float is kept if it is
  // whole and within integer range, so 7.0 stays while 2.5 and 1e300 go.
  const Case cases[] = {
      {"0", false, 0},          {"\"3\"", false, 0},
      {"2.5", false, 0},        {"7.0", true, 7},
      {"4294967301", true, 5},  {"4294967301.0", true, 5},
      {"1e300", false, 0},      {"1e400", false, 0},
      {"-1e400", false, 0},     {"-1", true, -1},
      {"-4294967295", true, 1}, {"4294967296", false, 0},
      {"null", false, 0},       {"9223372036854775807", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The third object has no index and is skipped in all cases, so the last equation sits at
    // position 2 or 1, depending on the index under test.
    const std::string text = file_of(
        eq("100", "assign", "[\"a\"]", "[]") + "," + eq(c.index, "assign", "[\"b\"]", "[\"a\"]") +
        "," + "{\"section\":\"regular\",\"tag\":\"assign\",\"defines\":[\"c\"]}," +
        eq("101", "assign", "[\"d\"]", "[\"a\",\"b\"]"));
    auto r = load_text(text);
    ASSERT_TRUE(r) << r.error().message;
    if (c.kept) {
      // With b kept, the last equation uses a from position 0 and b from position 1.
      ASSERT_EQ(r->size(), 3u);
      EXPECT_EQ((*r)[1].eq_index, c.value);
      EXPECT_EQ(deps_of(*r), (Deps{{}, {0}, {0, 1}}));
    } else {
      // With b skipped nothing defines it, so the last equation moves up to position 1 and depends
      // on position 0 alone.
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[1].eq_index, 101);
      EXPECT_EQ(deps_of(*r), (Deps{{}, {0}}));
    }
  }
}

// Both names are bare, without JSON quotes; the test adds them.
struct NameCase {
  const char* name;
  const char* defines;
  const char* uses;
  bool depends;
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class OdeDepsNames : public ::testing::TestWithParam<NameCase> {};

// The defining equation comes first and has no uses, so the second list alone shows whether the
// two names match.
TEST_P(OdeDepsNames, EarlierDefinitionMakesADependency) {
  const NameCase& c = GetParam();
  auto r = load_text(file_of(eq("1", "assign", std::string("[\"") + c.defines + "\"]", "[]") + "," +
                             eq("2", "residual", "[]", std::string("[\"") + c.uses + "\"]")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(deps_of(*r),
            (Deps{{}, c.depends ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OdeDepsNames,
    ::testing::Values(NameCase{"same_name", "x", "x", true},
                      NameCase{"member_of_defined", "a", "a.b", true},
                      NameCase{"defined_element_of_used", "a.b[1]", "a", true},
                      NameCase{"sibling_members", "a.c", "a.b", false},
                      NameCase{"derivative_of_member", "der(a)", "der(a.b)", true},
                      NameCase{"derivative_not_the_variable", "a", "der(a.b)", false},
                      NameCase{"prefix_without_separator", "ab", "a", false},
                      NameCase{"subscript_of_defined", "x", "x[3]", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same pair in the other order would give a dependency; here the definition sits at position
// 1, after its use at position 0.
TEST(OdeDeps, LaterDefinitionIsNoDependency) {
  auto r = load_text(
      file_of(eq("1", "residual", "[]", "[\"x\"]") + "," + eq("2", "assign", "[\"x\"]", "[]")));
  ASSERT_TRUE(r);
  EXPECT_EQ(deps_of(*r), (Deps{{}, {}}));
}

// The number is not counted as a define, so the two-entry list still passes as a single one.
TEST(OdeDeps, AssignAcceptsOneStringBesideANumber) {
  auto r = load_text(
      file_of(eq("1", "assign", "[\"x\",3]", "[]") + "," + eq("2", "residual", "[]", "[\"x\"]")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(deps_of(*r), (Deps{{}, {0}}));
}

TEST(OdeDeps, SystemOwnUsesAndInternalResidualUses) {
  // The system defines s and uses s and u: only u stays a use. Its internal torn equation
  // defines t (first string only) and uses t and v (t dropped); the internal residual's uses
  // s and w are all kept. Later equations reveal the system's sets through their dependencies.
  const std::string internals =
      "[{\"eqIndex\":20,\"tag\":\"torn\",\"defines\":[\"t\",\"t2\"],\"uses\":[\"t\",\"v\"]},"
      "{\"eqIndex\":21,\"tag\":\"residual\",\"uses\":[\"s\",\"w\"]}]";
  const std::string text = file_of(
      eq("1", "algorithm", "[\"s\",\"u\",\"v\",\"w\",\"t\"]", "[]") + "," +  // 0: defines all
      eq("2", "system", "[\"s\"]", "[\"s\",\"u\"]",
         ",\"display\":\"non-linear\",\"internal-equations\":" + internals) +
      "," + eq("3", "residual", "[]", "[\"t2\"]") + "," + eq("4", "residual", "[]", "[\"t\"]"));
  auto r = load_text(text);
  ASSERT_TRUE(r) << r.error().message;
  // The system at position 1 reaches 0 through u, v and w. Position 2 uses t2, which no equation
  // is recorded as defining, so its list is empty. Position 3 uses t, defined by the algorithm and
  // by the system's torn equation, hence 0 and 1.
  EXPECT_EQ(deps_of(*r), (Deps{{}, {0}, {}, {0, 1}}));
}

TEST(OdeDeps, EnclosingVariables) {
  using V = std::vector<std::string>;
  // The name is cut before each dot or opening bracket, shortest prefix first, and the full name
  // is not listed. Inside der(...) the cuts apply to the argument and the wrapper is put back, so
  // der(.) yields der() from an empty prefix. Without the closing parenthesis the text is cut like
  // a plain name, giving der(a.
  EXPECT_EQ(enclosing_variables("a.b[2].c"), (V{"a", "a.b", "a.b[2]"}));
  EXPECT_EQ(enclosing_variables("der(x.y)"), (V{"der(x)"}));
  EXPECT_EQ(enclosing_variables("x"), V{});
  EXPECT_EQ(enclosing_variables("der(x)"), V{});
  EXPECT_EQ(enclosing_variables("der()"), V{});
  EXPECT_EQ(enclosing_variables("der(.)"), (V{"der()"}));
  EXPECT_EQ(enclosing_variables("der(a.b"), (V{"der(a"}));
  EXPECT_EQ(enclosing_variables("a[1].b[2]"), (V{"a", "a[1]", "a[1].b"}));
}

TEST(OdeDeps, InvalidUtf8DecodedLossilyBeforeParsing) {
  // \xff in a use becomes U+FFFD and so matches the earlier definition of that character.
  testkit::TempDir dir;
  // The bytes ef bf bd are U+FFFD in UTF-8, so after decoding both names are an a followed by that
  // character.
  const std::string path =
      dir.file("m_ode.json", file_of(eq("1", "assign", "[\"a\xef\xbf\xbd\"]", "[]") + "," +
                                     eq("2", "residual", "[]", "[\"a\xff\"]")));
  auto r = load_ode_json(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(deps_of(*r), (Deps{{}, {0}}));
}

// The pairwise rule, written plainly: j < i is a dependency when uses(i) meets defines(j), the
// enclosing names of uses(i) meet defines(j), or uses(i) meets the enclosing names of defines(j).
Deps pairwise(const std::vector<Node>& nodes) {
  // Collects the enclosing names of a whole set; a name itself is included only if it encloses
  // another one.
  const auto enclosing = [](const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const auto& n : names) {
      for (auto& e : enclosing_variables(n)) out.insert(e);
    }
    return out;
  };
  const auto meet = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& x : a) {
      if (b.count(x)) return true;
    }
    return false;
  };
  Deps out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto euse = enclosing(nodes[i].uses);
    // Walking j upwards keeps the list ascending, which the comparison of whole vectors relies on.
    // Enclosing names of both sides are never compared with each other, so siblings such as a.b
    // and a.c stay independent.
    for (std::size_t j = 0; j < i; ++j) {
      if (meet(nodes[i].uses, nodes[j].defines) || meet(euse, nodes[j].defines) ||
          meet(nodes[i].uses, enclosing(nodes[j].defines))) {
        out[i].push_back(static_cast<std::int32_t>(j));
      }
    }
  }
  return out;
}

// Four short parts, at most two suffixes and indices of 0 or 1 make equal and enclosing names
// frequent, so that the random files do contain dependencies. About a quarter of the names are
// wrapped, as in der(a.b[1]).
std::string random_name(std::mt19937& rng) {
  static const char* parts[] = {"a", "b", "x", "yy"};
  std::string n = parts[rng() % 4];
  for (unsigned k = rng() % 3; k > 0; --k) {
    n += rng() % 2 ? "." + std::string(parts[rng() % 4]) : "[" + std::to_string(rng() % 2) + "]";
  }
  return rng() % 4 == 0 ? "der(" + n + ")" : n;
}

TEST(OdeDeps, IndexedDerivationEqualsThePairwiseRuleOnRandomFiles) {
  // The fixed seed makes a failing file number reproducible. The environment variable changes how
  // many files are tried, and the default is 1000.
  std::mt19937 rng(1234);
  const char* env = std::getenv("QUARBEL_LATTIX_DEPS_FILES");
  const int files = env != nullptr ? std::atoi(env) : 1000;
  for (int f = 0; f < files; ++f) {
    const std::size_t n = 1 + rng() % 25;
    std::vector<Node> nodes;
    std::string eqs;
    for (std::size_t i = 0; i < n; ++i) {
      Node node;
      // Indices start at 1 because the loader skips zero; with none skipped, positions in the file
      // and in nodes agree.
      node.index = static_cast<std::int32_t>(i + 1);
      std::string defs, uses;
      for (unsigned k = rng() % 3; k > 0; --k) {
        const std::string name = random_name(rng);
        // A repeated name collapses in the set but stays twice in the JSON text, so the loader
        // must give the same result for duplicates.
        node.defines.insert(name);
        defs += (defs.empty() ? "\"" : ",\"") + name + "\"";
      }
      for (unsigned k = rng() % 4; k > 0; --k) {
        const std::string name = random_name(rng);
        node.uses.insert(name);
        uses += (uses.empty() ? "\"" : ",\"") + name + "\"";
      }
      if (!eqs.empty()) eqs += ",";
      // The algorithm tag is used because assign refuses a list with no define or with two, and
      // both occur here.
      eqs += eq(std::to_string(i + 1), "algorithm", "[" + defs + "]", "[" + uses + "]");
      nodes.push_back(std::move(node));
    }
    const Deps expected = pairwise(nodes);
    // The derivation is checked on the nodes directly first and then through the JSON text, so a
    // failure in the second check alone points at the reading of the file.
    ASSERT_EQ(deps_of(task_dependencies(nodes)), expected) << "file " << f;
    auto loaded = load_text(file_of(eqs));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(deps_of(*loaded), expected) << "file " << f;
  }
}

}  // namespace
