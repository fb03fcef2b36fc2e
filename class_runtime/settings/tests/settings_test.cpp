// The settings records: construction values bit for bit, setters reaching the getters through
// the runtime's interfaces, and the Newton tolerances derived from the global tolerance.

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "class_settings/DgesvSolverSettings.hpp"
#include "class_settings/NewtonSettings.hpp"
#include "class_settings/SolverSettings.hpp"

namespace {

struct FixedGlobalSettings : IGlobalSettings {
  explicit FixedGlobalSettings(double t) : tolerance(t) {}
  double getTolerance() override { return tolerance; }
  double tolerance;
};

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(SolverSettings, ConstructionValuesBitForBit) {
  FixedGlobalSettings global(1e-6);
  SolverSettings concrete(&global);
  ISolverSettings& s = concrete;
  EXPECT_EQ(bits(s.gethInit()), bits(0.001));
  // Ten times DBL_EPSILON, 1.25 × 2^-49, printed as 2.220446049250313e-15.
  EXPECT_EQ(bits(s.getLowerLimit()), bits(10.0 * DBL_EPSILON));
  EXPECT_EQ(bits(s.getLowerLimit()), bits(0x1.4p-49));
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.16g", s.getLowerLimit());
  EXPECT_STREQ(printed, "2.220446049250313e-15");
  EXPECT_EQ(bits(s.getUpperLimit()), bits(0.001));
  EXPECT_EQ(bits(s.getEndTimeTol()), bits(1e-7));
  EXPECT_EQ(bits(s.getRTol()), bits(1e-6));
  EXPECT_EQ(bits(s.getATol()), bits(1e-6));
  EXPECT_EQ(s.getGlobalSettings(), &global);
  EXPECT_FALSE(s.getDenseOutput());
}

TEST(NewtonSettings, ConstructionValues) {
  NewtonSettings concrete;
  INonLinSolverSettings& s = concrete;
  EXPECT_EQ(s.getNewtMax(), 50);
  EXPECT_EQ(bits(s.getRtol()), bits(1e-8));
  EXPECT_EQ(bits(s.getAtol()), bits(1e-8));
  EXPECT_EQ(bits(s.getDelta()), bits(1.0));
  EXPECT_FALSE(s.getContinueOnError());
  EXPECT_EQ(s.getGlobalSettings(), nullptr);
}

TEST(DgesvSolverSettings, ConstructionValue) {
  DgesvSolverSettings concrete;
  ILinSolverSettings& s = concrete;
  EXPECT_FALSE(s.getUseSparseFormat());
}

// Each setter with a value distinct from the default, read back through the interface.
struct DoubleField {
  const char* name;
  std::function<void(ISolverSettings&, double)> set;
  std::function<double(ISolverSettings&)> get;
};
void PrintTo(const DoubleField& c, std::ostream* os) { *os << c.name; }

class SolverSettingsField : public testing::TestWithParam<DoubleField> {};

TEST_P(SolverSettingsField, GetterReturnsWhatSetterStored) {
  SolverSettings concrete(nullptr);
  ISolverSettings& s = concrete;
  for (double v : {0.25, -3.5, 0.0, std::numeric_limits<double>::denorm_min()}) {
    GetParam().set(s, v);
    EXPECT_EQ(bits(GetParam().get(s)), bits(v)) << v;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SolverSettingsField,
    testing::Values(
        DoubleField{"hInit", &ISolverSettings::sethInit, &ISolverSettings::gethInit},
        DoubleField{"LowerLimit", &ISolverSettings::setLowerLimit, &ISolverSettings::getLowerLimit},
        DoubleField{"UpperLimit", &ISolverSettings::setUpperLimit, &ISolverSettings::getUpperLimit},
        DoubleField{"EndTimeTol", &ISolverSettings::setEndTimeTol, &ISolverSettings::getEndTimeTol},
        DoubleField{"ATol", &ISolverSettings::setATol, &ISolverSettings::getATol},
        DoubleField{"RTol", &ISolverSettings::setRTol, &ISolverSettings::getRTol}),
    [](const testing::TestParamInfo<DoubleField>& i) { return std::string(i.param.name); });

TEST(SolverSettings, FieldsAreIndependent) {
  SolverSettings concrete(nullptr);
  ISolverSettings& s = concrete;
  s.sethInit(1.0);
  s.setLowerLimit(2.0);
  s.setUpperLimit(3.0);
  s.setEndTimeTol(4.0);
  s.setATol(5.0);
  s.setRTol(6.0);
  s.setDenseOutput(true);
  EXPECT_EQ(s.gethInit(), 1.0);
  EXPECT_EQ(s.getLowerLimit(), 2.0);
  EXPECT_EQ(s.getUpperLimit(), 3.0);
  EXPECT_EQ(s.getEndTimeTol(), 4.0);
  EXPECT_EQ(s.getATol(), 5.0);
  EXPECT_EQ(s.getRTol(), 6.0);
  EXPECT_TRUE(s.getDenseOutput());
  s.setDenseOutput(false);
  EXPECT_FALSE(s.getDenseOutput());
}

TEST(NewtonSettings, GettersReturnWhatSettersStored) {
  NewtonSettings concrete;
  INonLinSolverSettings& s = concrete;
  s.setNewtMax(7);
  s.setRtol(0.5);
  s.setAtol(0.25);
  s.setDelta(0.125);
  s.setContinueOnError(true);
  EXPECT_EQ(s.getNewtMax(), 7);
  EXPECT_EQ(s.getRtol(), 0.5);
  EXPECT_EQ(s.getAtol(), 0.25);
  EXPECT_EQ(s.getDelta(), 0.125);
  EXPECT_TRUE(s.getContinueOnError());
  s.setNewtMax(std::numeric_limits<long int>::max());
  EXPECT_EQ(s.getNewtMax(), std::numeric_limits<long int>::max());
}

TEST(DgesvSolverSettings, GetterReturnsWhatSetterStored) {
  DgesvSolverSettings concrete;
  ILinSolverSettings& s = concrete;
  s.setUseSparseFormat(true);
  EXPECT_TRUE(s.getUseSparseFormat());
  s.setUseSparseFormat(false);
  EXPECT_FALSE(s.getUseSparseFormat());
}

TEST(Settings, LoadChangesNothing) {
  SolverSettings solver(nullptr);
  solver.sethInit(0.5);
  static_cast<ISolverSettings&>(solver).load("settings.xml");
  EXPECT_EQ(solver.gethInit(), 0.5);
  EXPECT_EQ(bits(solver.getRTol()), bits(1e-6));

  NewtonSettings newton;
  newton.setDelta(2.0);
  static_cast<INonLinSolverSettings&>(newton).load("settings.xml");
  EXPECT_EQ(newton.getDelta(), 2.0);
  EXPECT_EQ(newton.getNewtMax(), 50);

  DgesvSolverSettings dense;
  dense.setUseSparseFormat(true);
  static_cast<ILinSolverSettings&>(dense).load("settings.xml");
  EXPECT_TRUE(dense.getUseSparseFormat());
}

struct ToleranceCase {
  const char* name;
  double global;
  double expected;  // max(1e-12, 0.01 × global), worked out by hand
};
void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }

class NewtonToleranceFromGlobal : public testing::TestWithParam<ToleranceCase> {};

TEST_P(NewtonToleranceFromGlobal, BothTolerancesFollow) {
  FixedGlobalSettings global(GetParam().global);
  NewtonSettings concrete;
  INonLinSolverSettings& s = concrete;
  s.setGlobalSettings(&global);
  EXPECT_EQ(s.getGlobalSettings(), &global);
  EXPECT_DOUBLE_EQ(s.getRtol(), GetParam().expected);
  EXPECT_DOUBLE_EQ(s.getAtol(), GetParam().expected);
  EXPECT_EQ(s.getNewtMax(), 50);
  EXPECT_EQ(s.getDelta(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    All, NewtonToleranceFromGlobal,
    testing::Values(ToleranceCase{"Micro", 1e-6, 1e-8}, ToleranceCase{"Pico", 1e-12, 1e-12},
                    ToleranceCase{"AtTheBound", 1e-10, 1e-12},
                    ToleranceCase{"Coarse", 1e-2, 1e-4}),
    [](const testing::TestParamInfo<ToleranceCase>& i) { return std::string(i.param.name); });

TEST(NewtonSettings, BoundIsExactlyOnePico) {
  FixedGlobalSettings global(1e-12);
  NewtonSettings s;
  s.setGlobalSettings(&global);
  EXPECT_EQ(bits(s.getRtol()), bits(1e-12));
  EXPECT_EQ(bits(s.getAtol()), bits(1e-12));
}

TEST(NewtonSettings, NullGlobalSettingsKeepTolerances) {
  NewtonSettings s;
  s.setRtol(0.5);
  s.setGlobalSettings(nullptr);
  EXPECT_EQ(s.getGlobalSettings(), nullptr);
  EXPECT_EQ(s.getRtol(), 0.5);
  EXPECT_EQ(bits(s.getAtol()), bits(1e-8));
}

}  // namespace
