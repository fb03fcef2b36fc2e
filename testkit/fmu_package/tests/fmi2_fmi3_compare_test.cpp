// The same kit model packaged as an FMI 2 and as an FMI 3 FMU, both in co-simulation (the FMI 3
// one without event mode, so that each handles every event inside its step), stepped side by
// side on one grid: after every step both answer with the same status, flags and last
// successful time, and every variable the FMI 3 build has a getter for reads the same, bit for
// bit (the FMI 3 build exports only the Float64 getter of the typed ones).
#include "kit_fmus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarbel_testkit/fmi2_host.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
namespace h2 = quarbel_testkit::fmi_host::fmi2;

// A variable read back as text that keeps every bit: a double as its 64-bit pattern, an
// integer or a boolean as its number, a string as itself.
using Reading = std::map<std::string, std::string>;

std::string bits(double x) { return "f" + std::to_string(std::bit_cast<std::uint64_t>(x)); }

// Every variable of an FMI 3 instance by name whose type's getter the FMU exports; a failing
// getter is recorded in the reading.
Reading read3(host::Instance& inst) {
  Reading out;
  const host::Functions& f = inst.f();
  for (const host::Variable& v : inst.fmu().description().variables) {
    const fmi3ValueReference vr = v.value_reference;
    fmi3Status s = fmi3Error;
    std::string text;
    if (v.type == "Float64" && f.fmi3GetFloat64 != nullptr) {
      fmi3Float64 x = 0;
      s = f.fmi3GetFloat64(inst.handle(), &vr, 1, &x, 1);
      text = bits(x);
    } else if (v.type == "Int32" && f.fmi3GetInt32 != nullptr) {
      fmi3Int32 n = 0;
      s = f.fmi3GetInt32(inst.handle(), &vr, 1, &n, 1);
      text = "i" + std::to_string(n);
    } else if (v.type == "Boolean" && f.fmi3GetBoolean != nullptr) {
      fmi3Boolean b = false;
      s = f.fmi3GetBoolean(inst.handle(), &vr, 1, &b, 1);
      text = b ? "b1" : "b0";
    } else if (v.type == "String" && f.fmi3GetString != nullptr) {
      fmi3String str = nullptr;
      s = f.fmi3GetString(inst.handle(), &vr, 1, &str, 1);
      text = "s" + std::string(str != nullptr ? str : "<null>");
    } else {
      continue;  // no getter, or a clock (which FMI 2 does not have)
    }
    out[v.name] = s == fmi3OK ? text : "status " + std::string(host::status_name(s));
  }
  return out;
}

// Every variable of an FMI 2 instance by name, in the same texts as read3.
Reading read2(h2::Instance& inst) {
  Reading out;
  const h2::Functions& f = inst.f();
  for (const host::Variable& v : inst.fmu().description().variables) {
    const fmi2ValueReference vr = v.value_reference;
    fmi2Status s = fmi2Error;
    std::string text;
    if (v.type == "Real") {
      fmi2Real x = 0;
      s = f.fmi2GetReal(inst.handle(), &vr, 1, &x);
      text = bits(x);
    } else if (v.type == "Integer") {
      fmi2Integer n = 0;
      s = f.fmi2GetInteger(inst.handle(), &vr, 1, &n);
      text = "i" + std::to_string(n);
    } else if (v.type == "Boolean") {
      fmi2Boolean b = fmi2False;
      s = f.fmi2GetBoolean(inst.handle(), &vr, 1, &b);
      text = b != fmi2False ? "b1" : "b0";
    } else if (v.type == "String") {
      fmi2String str = nullptr;
      s = f.fmi2GetString(inst.handle(), &vr, 1, &str);
      text = "s" + std::string(str != nullptr ? str : "<null>");
    } else {
      ADD_FAILURE() << "unknown FMI 2 type " << v.type << " of " << v.name;
      continue;
    }
    out[v.name] = s == fmi2OK ? text : "status " + std::string(h2::status_name(s));
  }
  return out;
}

// The names of the FMI 3 reading whose FMI 2 reading differs, each with both texts.
std::string differences(const Reading& a, const Reading& b) {
  std::string out;
  for (const auto& [name, text] : a) {
    const auto it = b.find(name);
    const std::string other = it == b.end() ? "<absent>" : it->second;
    if (other != text) out += " " + name + ": FMI 3 " + text + ", FMI 2 " + other + ";";
  }
  return out;
}

struct Case {
  std::string model;
  double stop, step;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.model << " step " << c.step << " to " << c.stop;
}

class Fmi2AgainstFmi3 : public ::testing::TestWithParam<Case> {};

TEST_P(Fmi2AgainstFmi3, EveryVariableBitForBitAtEveryCommunicationPoint) {
  const Case& c = GetParam();
  auto fmu3 = host::Fmu::load(kit_fmus(KIT_FMUS3).at(c.model));
  ASSERT_TRUE(fmu3) << fmu3.error().message;
  auto fmu2 = host::Fmu::load(kit_fmus().at(c.model));
  ASSERT_TRUE(fmu2) << fmu2.error().message;
  ASSERT_EQ((*fmu3)->description().fmi_version, "3.0");
  ASSERT_EQ((*fmu2)->description().fmi_version, "2.0");

  auto inst3 = (*fmu3)->instantiate(host::Interface::CoSimulation);  // without event mode
  ASSERT_TRUE(inst3) << inst3.error().message;
  ASSERT_FALSE((*inst3)->cs().event_mode_used);
  auto inst2 = h2::Instance::create(**fmu2, fmi2CoSimulation);
  ASSERT_TRUE(inst2) << inst2.error().message;
  host::Instance& i3 = **inst3;
  h2::Instance& i2 = **inst2;
  const host::Functions& f3 = i3.f();
  const h2::Functions& f2 = i2.f();

  const double tolerance = 1e-8;
  ASSERT_EQ(f3.fmi3EnterInitializationMode(i3.handle(), true, tolerance, 0.0, true, c.stop),
            fmi3OK);
  ASSERT_EQ(f2.fmi2SetupExperiment(i2.handle(), fmi2True, tolerance, 0.0, fmi2True, c.stop),
            fmi2OK);
  ASSERT_EQ(f2.fmi2EnterInitializationMode(i2.handle()), fmi2OK);
  ASSERT_EQ(f3.fmi3ExitInitializationMode(i3.handle()), fmi3OK);
  ASSERT_EQ(f2.fmi2ExitInitializationMode(i2.handle()), fmi2OK);
  // Both describe the same variables (clocks aside) under the same names.
  std::vector<std::string> names3, names2;
  for (const host::Variable& v : (*fmu3)->description().variables) {
    if (v.type != "Clock") names3.push_back(v.name);
  }
  for (const host::Variable& v : (*fmu2)->description().variables) names2.push_back(v.name);
  std::sort(names3.begin(), names3.end());
  std::sort(names2.begin(), names2.end());
  EXPECT_EQ(names3, names2);
  {
    const Reading r3 = read3(i3);
    ASSERT_FALSE(r3.empty());
    ASSERT_EQ(differences(r3, read2(i2)), "") << "after initialization";
  }

  // The grid start + k * step, the last step cut at the stop time.
  double t = 0.0;
  int steps = 0;
  for (std::int64_t k = 1; t < c.stop - 1e-12; ++k) {
    const double target = std::min(static_cast<double>(k) * c.step, c.stop);
    SCOPED_TRACE(target);
    fmi3Boolean event = true, terminate = true, early = true;
    fmi3Float64 last3 = -1.0;
    const fmi3Status s3 = f3.fmi3DoStep(i3.handle(), t, target - t, true, &event, &terminate,
                                        &early, &last3);
    const fmi2Status s2 = f2.fmi2DoStep(i2.handle(), t, target - t, fmi2True);
    ASSERT_EQ(s3, fmi3OK);
    ASSERT_EQ(s2, fmi2OK);
    EXPECT_FALSE(event);
    EXPECT_FALSE(terminate);
    EXPECT_FALSE(early);
    fmi2Real last2 = -2.0;
    fmi2Boolean terminated = fmi2True;
    ASSERT_EQ(f2.fmi2GetRealStatus(i2.handle(), fmi2LastSuccessfulTime, &last2), fmi2OK);
    ASSERT_EQ(f2.fmi2GetBooleanStatus(i2.handle(), fmi2Terminated, &terminated), fmi2OK);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(last2), std::bit_cast<std::uint64_t>(last3));
    EXPECT_EQ(last3, target);
    EXPECT_EQ(terminated, fmi2False);
    ASSERT_EQ(differences(read3(i3), read2(i2)), "");
    t = target;
    ++steps;
  }
  EXPECT_GT(steps, 0);
  // Neither logged anything: no warning in one that the other did not give.
  EXPECT_TRUE(i3.log().empty()) << i3.log().front().message;
  EXPECT_TRUE(i2.log().empty()) << i2.log().front().message;
}

// Step sizes that divide the events' spacing and ones that put events inside steps: the decay
// has none, the ball's impacts are state events, the counter's samples time events every 0.1.
INSTANTIATE_TEST_SUITE_P(Kit, Fmi2AgainstFmi3,
                         ::testing::Values(Case{"Decay", 1.0, 0.1}, Case{"Decay", 1.0, 0.013},
                                           Case{"BouncingBall", 1.5, 0.05},
                                           Case{"BouncingBall", 1.5, 0.007},
                                           Case{"SampleCounter", 1.0, 0.1},
                                           Case{"SampleCounter", 1.0, 0.03},
                                           Case{"SampleCounter", 1.0, 0.25}));

}  // namespace
