// Nominal normalisation of real variable records: magnitudes and signs, the replacement of
// unusable nominals by 1.0, and the warning (at most one per call, only with use-nominal set).

#include "classic_equation_solvers/varinfo.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"

namespace {

std::vector<std::string> WARNINGS;
void capture(int type, int stream, int, const char* text) {
  if (type == 2) WARNINGS.push_back(std::to_string(stream) + ": " + text);
}

// A real record whose nominal array holds the given values; released at the end.
struct Record {
  STATIC_REAL_DATA r{};
  explicit Record(const std::vector<double>& nominals, int use_nominal = 1) {
    simple_alloc_1d_real_array(&r.nominal, int(nominals.size()));
    for (std::size_t k = 0; k < nominals.size(); ++k)
      put_real_element(nominals[k], int(k), &r.nominal);
    r.useNominal = use_nominal;
    WARNINGS.clear();
    qbx_message_sink = capture;
  }
  ~Record() {
    qbx_message_sink = nullptr;
    qbx_array_release(&r.nominal);
    qbx_array_release(&r.nominalSign);
  }
  std::vector<double> values(const base_array_s& a) const {
    const double* d = static_cast<const double*>(a.elements);
    return std::vector<double>(d, d + base_array_nr_of_elements(a));
  }
};

std::string warning(const std::string& name, const std::string& value) {
  return "1: The nominal value of " + name + " is " + value +
         ", but it must be nonzero and finite. The solvers use 1.0 instead.";
}

struct Case {
  const char* name;
  double nominal;
  double magnitude;
  double sign;
  const char* shown;  // the value as the warning shows it, null when none is due
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class NormalizeNominal : public testing::TestWithParam<Case> {};

TEST_P(NormalizeNominal, SplitsMagnitudeAndSign) {
  const Case& c = GetParam();
  for (int use_nominal : {1, 0}) {
    SCOPED_TRACE(use_nominal);
    Record rec({c.nominal}, use_nominal);
    normalizeNominal(&rec.r, "v");
    EXPECT_EQ(rec.values(rec.r.nominal), std::vector<double>{c.magnitude});
    EXPECT_EQ(rec.values(rec.r.nominalSign), std::vector<double>{c.sign});
    if (c.shown != nullptr && use_nominal) {
      EXPECT_EQ(WARNINGS, std::vector<std::string>{warning("v", c.shown)});
    } else {
      EXPECT_TRUE(WARNINGS.empty());
    }
  }
}

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Values, NormalizeNominal,
    testing::Values(Case{"positive", 2.5, 2.5, 1.0, nullptr},
                    Case{"negative", -5.0, 5.0, -1.0, nullptr},
                    Case{"smallest_normal", DBL_MIN, DBL_MIN, 1.0, nullptr},
                    Case{"largest_finite", -DBL_MAX, DBL_MAX, -1.0, nullptr},
                    Case{"zero", 0.0, 1.0, 1.0, "0"}, Case{"negative_zero", -0.0, 1.0, 1.0, "-0"},
                    Case{"subnormal", 4.9406564584124654e-324, 1.0, 1.0, "4.94066e-324"},
                    Case{"negative_subnormal", -1e-310, 1.0, -1.0, "-1e-310"},
                    Case{"infinite", INF, 1.0, 1.0, "inf"},
                    Case{"negative_infinite", -INF, 1.0, -1.0, "-inf"},
                    Case{"nan", NAN_, 1.0, 1.0, "nan"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(NormalizeNominalArray, OneWarningPerCallForTheFirstBadElement) {
  Record rec({0.0, -3.0, INF, 0.0});
  normalizeNominal(&rec.r, "arr");
  EXPECT_EQ(rec.values(rec.r.nominal), (std::vector<double>{1.0, 3.0, 1.0, 1.0}));
  EXPECT_EQ(rec.values(rec.r.nominalSign), (std::vector<double>{1.0, -1.0, 1.0, 1.0}));
  EXPECT_EQ(WARNINGS, std::vector<std::string>{warning("arr", "0")});
  normalizeNominal(&rec.r, "arr");  // already normal: nothing to say on a second call
  EXPECT_EQ(WARNINGS.size(), 1u);
}

TEST(NormalizeNominalArray, SignArrayIsRemadeWhenItsLengthDiffers) {
  Record rec({-1.0, 2.0, -3.0});
  simple_alloc_1d_real_array(&rec.r.nominalSign, 1);
  normalizeNominal(&rec.r, "arr");
  EXPECT_EQ(rec.values(rec.r.nominalSign), (std::vector<double>{-1.0, 1.0, -1.0}));
  const void* kept = rec.r.nominalSign.elements;
  put_real_element(-7.0, 0, &rec.r.nominal);
  normalizeNominal(&rec.r, "arr");  // same length: the storage is kept
  EXPECT_EQ(rec.r.nominalSign.elements, kept);
  EXPECT_EQ(rec.values(rec.r.nominalSign), (std::vector<double>{-1.0, 1.0, 1.0}));
  EXPECT_EQ(rec.values(rec.r.nominal), (std::vector<double>{7.0, 2.0, 3.0}));
}

TEST(NormalizeNominalArray, AnEmptyNominalGivesAnEmptySignArray) {
  Record rec({});
  normalizeNominal(&rec.r, "e");
  EXPECT_NE(rec.r.nominalSign.elements, nullptr);
  EXPECT_EQ(base_array_nr_of_elements(rec.r.nominalSign), 0);
  EXPECT_TRUE(WARNINGS.empty());
}

}  // namespace

// ---- Equation-system error texts, the name tables and the release of a variable's texts.

#include <cstdlib>
#include <cstring>

#include "classic_fixture.hpp"

namespace {

struct ErrorCase {
  const char* name;
  int kind;
  double value;
  const char* text;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}
class ErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTexts, WarnOnLogNlsTaggedWithTheEquation) {
  const ErrorCase& c = GetParam();
  classic_test::Capture capture({LOG_NLS});
  EQUATION_INFO eq{};
  eq.id = 17;
  printErrorEqSyst(c.kind, eq, c.value);
  ASSERT_EQ(classic_test::messages().size(), 1u);
  const auto& m = classic_test::messages()[0];
  EXPECT_EQ(m.type, 2);
  EXPECT_EQ(m.stream, LOG_NLS);
  EXPECT_EQ(m.text, c.text);
  EXPECT_EQ(m.indexes, (std::vector<int>{1, 17}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorTexts,
    ::testing::Values(
        ErrorCase{"Error", 0, 2.5, "Error solving nonlinear system 17 at time 2.5"},
        ErrorCase{"StartingPoints", 1, 0.125,
                  "Solving nonlinear system 17: iteration not making progress, trying with "
                  "different starting points (+0.125)"},
        ErrorCase{"DecreaseFactor", 2, 0.5,
                  "Solving nonlinear system 17: iteration not making progress, trying to decrease "
                  "factor to 0.5"},
        ErrorCase{"ImproperInput", 3, 1e-3,
                  "improper input parameters to nonlinear eq. syst: 17 at time 0.001"},
        ErrorCase{"Unknown", 9, -4.0, "Unknown equation system error: 9 17 -4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VarInfo, ErrorTextOnlyOnAnActiveStream) {
  classic_test::Capture capture;
  EQUATION_INFO eq{};
  printErrorEqSyst(0, eq, 1.0);
  EXPECT_TRUE(classic_test::messages().empty());
}

TEST(VarInfo, NameTables) {
  const std::vector<std::string> kinds(var_kind_names, var_kind_names + 4);
  const std::vector<std::string> types(var_type_names, var_type_names + 5);
  EXPECT_EQ(kinds, (std::vector<std::string>{"unknown", "state", "variable", "parameter"}));
  EXPECT_EQ(types, (std::vector<std::string>{"unknown", "real", "integer", "boolean", "string"}));
}

TEST(VarInfo, FreeVarInfoReleasesTheTexts) {
  VarInfo info{};
  info.id = 1003;
  info.name = strdup("x");
  info.comment = strdup("a comment");
  info.fileInfo.sourceFile = strdup("model.mo");
  info.fileInfo.firstLine = 4;
  freeVarInfo(&info);  // the leak check sees anything left behind
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.comment, nullptr);
  EXPECT_EQ(info.fileInfo.sourceFile, nullptr);
  EXPECT_EQ(info.id, 1003);
  EXPECT_EQ(info.fileInfo.firstLine, 4);
  freeVarInfo(&info);  // nothing left: a second release is harmless
}

}  // namespace
