// The kit models packaged as FMI 2.0 FMUs and driven through the FMI 2 host: the archive's
// library exports exactly the FMI 2 names, the description numbers each base type from 0 and
// agrees with the runtime's metadata, instantiation and its refusals, co-simulation and model
// exchange against closed-form solutions, and the call sequences of both interfaces against the
// FMI 2.0 tables.
#include "kit_fmus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarbel_fmi3_wasm/instance.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_testkit/fmi2_host.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
namespace h2 = quarbel_testkit::fmi_host::fmi2;
namespace kit = quarbel_testkit::models;
namespace fmi = quarbel_simulation_runtime::fmi;

std::set<std::string> exports() { return name_set(EXPORTS, ','); }

std::unique_ptr<host::Fmu> load(const std::string& model) {
  auto fmu = host::Fmu::load(kit_fmus().at(model));
  if (!fmu) ADD_FAILURE() << fmu.error().message;
  return fmu ? std::move(*fmu) : nullptr;
}

std::unique_ptr<h2::Instance> make(const host::Fmu& fmu, fmi2Type type,
                                   const h2::Instance::Options& options = {}) {
  auto inst = h2::Instance::create(fmu, type, options);
  if (!inst) ADD_FAILURE() << inst.error().message;
  return inst ? std::move(*inst) : nullptr;
}

// ---- The archive and its description.

class Fmi2Library : public ::testing::TestWithParam<std::string> {};

TEST_P(Fmi2Library, ExportsExactlyTheFmi2Functions) {
  auto fmu = load(GetParam());
  ASSERT_TRUE(fmu);
  const std::string so = fmu->directory() + "/binaries/x86_64-linux/" + GetParam() + ".so";
  const auto found = defined_symbols(so);
  ASSERT_TRUE(found);
  const std::set<std::string>& defined = *found;
  EXPECT_EQ(defined, exports());
  // Every name is one of the standard's, and none of FMI 3 is there.
  std::vector<std::string> missing;
  const h2::Functions f = h2::resolve(*fmu, &missing);
  for (const std::string& name : defined) {
    EXPECT_NE(std::find(h2::function_names().begin(), h2::function_names().end(), name),
              h2::function_names().end())
        << name;
  }
  EXPECT_EQ(fmu->missing().size(), host::function_names().size());
  ASSERT_NE(f.fmi2GetVersion, nullptr);
  ASSERT_NE(f.fmi2GetTypesPlatform, nullptr);
  EXPECT_STREQ(f.fmi2GetVersion(), "2.0");
  EXPECT_STREQ(f.fmi2GetTypesPlatform(), "default");
}

// Each variable's FMI 2 reference plus the scalars of the base types before its own is the
// runtime's reference of a variable of that type, and every runtime variable below the time is
// described once.
TEST_P(Fmi2Library, TheDescriptionAgreesWithTheRuntime) {
  auto fmu = load(GetParam());
  ASSERT_TRUE(fmu);
  const host::Description& d = fmu->description();
  const qbx_kit_model& model = kit::find(GetParam());
  EXPECT_EQ(d.fmi_version, "2.0");
  EXPECT_EQ(d.instantiation_token, model.guid);
  EXPECT_EQ(d.model_exchange, GetParam());
  EXPECT_EQ(d.co_simulation, GetParam());

  testkit::TempDir work;
  auto instance = kit::KitInstance::create(model, work.path());
  ASSERT_TRUE(instance) << instance.error().message;
  auto em = fmi::engine_and_meta((*instance)->data(), (*instance)->td());
  ASSERT_TRUE(em) << em.error().message;
  const MODEL_DATA& m = *(*instance)->model();
  const std::uint32_t reals = m.realScalarCount + m.realParamScalarCount + m.realAliasScalarCount;
  const std::uint32_t integers =
      m.integerScalarCount + m.integerParamScalarCount + m.integerAliasScalarCount;
  const std::uint32_t booleans =
      m.booleanScalarCount + m.booleanParamScalarCount + m.booleanAliasScalarCount;
  const std::map<std::string, std::uint32_t> offsets = {
      {"Real", 0}, {"Integer", reals}, {"Boolean", reals + integers},
      {"String", reals + integers + booleans}};
  std::map<std::uint32_t, const quarbel_sim_meta::FmiVr*> runtime;
  std::uint32_t time = 0;
  for (const auto& e : em->meta.value_refs) {
    runtime[e.value_reference] = &e;
    if (e.address == 0 && e.real != 0) time = e.value_reference;
  }
  std::set<std::uint32_t> described;
  for (const host::Variable& v : d.variables) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(offsets.count(v.type), 1u) << v.type;
    const std::uint32_t unified = v.value_reference + offsets.at(v.type);
    ASSERT_EQ(runtime.count(unified), 1u) << unified;
    const auto& e = *runtime.at(unified);
    EXPECT_EQ(e.real != 0, v.type == "Real");
    EXPECT_EQ(e.string != 0, v.type == "String");
    EXPECT_TRUE(described.insert(unified).second);
    if (v.name == "time") {
      EXPECT_EQ(unified, time);
      EXPECT_EQ(v.causality, "independent");
    }
    if (v.type == "Integer" || v.type == "Boolean") {
      EXPECT_EQ(v.variability, "discrete");
    }
  }
  for (const auto& e : em->meta.value_refs) {
    if (e.value_reference < time && e.element_count != 0) {
      EXPECT_EQ(described.count(e.value_reference), 1u) << e.value_reference;
    }
  }
  // Each derivative is the Real just after its state's block and names that state.
  EXPECT_EQ(d.derivatives.size(), static_cast<std::size_t>(m.numberOfContinuousStates));
  for (const host::Variable& v : d.variables) {
    if (!v.derivative) continue;
    const host::Variable* state = nullptr;
    for (const host::Variable& w : d.variables) {
      if (w.type == "Real" && w.value_reference == *v.derivative) state = &w;
    }
    ASSERT_NE(state, nullptr) << v.name;
    EXPECT_EQ(v.name, "der(" + state->name + ")");
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, Fmi2Library,
                         ::testing::Values("Decay", "BouncingBall", "SampleCounter"),
                         [](const auto& info) { return info.param; });

TEST(Fmi2Description, TheBallNumbersEachTypeFromZero) {
  auto fmu = load("BouncingBall");
  ASSERT_TRUE(fmu);
  std::map<std::string, std::pair<std::string, std::uint32_t>> got;
  for (const host::Variable& v : fmu->description().variables) {
    got[v.name] = {v.type, v.value_reference};
  }
  using P = std::pair<std::string, std::uint32_t>;
  EXPECT_EQ(got, (std::map<std::string, P>{{"h", {"Real", 0}},
                                           {"v", {"Real", 1}},
                                           {"der(h)", {"Real", 2}},
                                           {"der(v)", {"Real", 3}},
                                           {"g", {"Real", 4}},
                                           {"e", {"Real", 5}},
                                           {"bounces", {"Integer", 0}},
                                           {"impact", {"Boolean", 0}},
                                           {"time", {"Real", 8}}}));
  EXPECT_EQ(fmu->description().derivatives, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(fmu->description().number_of_event_indicators, 1u);
}

// ---- Instantiation.

struct Log {
  std::vector<h2::Instance::Message> got;
};

// A logger that keeps the format unexpanded.
void log_to(fmi2ComponentEnvironment env, fmi2String name, fmi2Status status, fmi2String category,
            fmi2String message, ...) {
  static_cast<Log*>(env)->got.push_back({status, name, category, message});
}

TEST(Fmi2Instantiation, RefusalsAreLoggedUnderError) {
  auto fmu = load("Decay");
  ASSERT_TRUE(fmu);
  struct Case {
    const char* name;
    int type;
    const char* text;
  };
  const Case cases[] = {
      {"ball", 2, "fmi2Instantiate: fmuType 2 is neither Model Exchange nor Co-Simulation."},
      {"ball", -1, "fmi2Instantiate: fmuType -1 is neither Model Exchange nor Co-Simulation."},
      {"", 1, "fmi2Instantiate: Missing instance name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    h2::Instance::Options o;
    o.name = c.name;
    auto inst = h2::Instance::create(*fmu, static_cast<fmi2Type>(c.type), o);
    ASSERT_FALSE(inst);
    EXPECT_NE(inst.error().message.find(c.text), std::string::npos) << inst.error().message;
  }
  // The messages themselves: status, category and the instance name they came with.
  const h2::Functions f = h2::resolve(*fmu);
  Log log;
  const fmi2CallbackFunctions callbacks{&log_to, nullptr, nullptr, nullptr, &log};
  const std::string guid = fmu->description().instantiation_token;
  EXPECT_EQ(f.fmi2Instantiate("ball", static_cast<fmi2Type>(2), guid.c_str(), nullptr,
                              &callbacks, fmi2False, fmi2False),
            nullptr);
  ASSERT_EQ(log.got.size(), 1u);
  EXPECT_EQ(log.got[0].status, fmi2Error);
  EXPECT_EQ(log.got[0].category, "error");
  EXPECT_EQ(log.got[0].instance_name, "ball");
  // No callbacks, or no logger: null without a word.
  const fmi2CallbackFunctions silent{nullptr, nullptr, nullptr, nullptr, &log};
  EXPECT_EQ(f.fmi2Instantiate("ball", fmi2CoSimulation, guid.c_str(), nullptr, nullptr, fmi2False,
                              fmi2False),
            nullptr);
  EXPECT_EQ(f.fmi2Instantiate("ball", fmi2CoSimulation, guid.c_str(), nullptr, &silent, fmi2False,
                              fmi2False),
            nullptr);
  EXPECT_EQ(log.got.size(), 1u);
}

// The resources are found from a file URI whose path is percent-escaped, even when the
// directory's name holds characters that must be escaped; a wrong GUID is refused.
TEST(Fmi2Instantiation, ResourceLocationAsEscapedFileUri) {
  auto fmu = load("Decay");
  ASSERT_TRUE(fmu);
  testkit::TempDir dir;
  const std::string odd = dir.path() + "/res 100%";
  ASSERT_EQ(std::system(("cp -r '" + fmu->resource_path() + "' '" + odd + "'").c_str()), 0);
  h2::Instance::Options o;
  o.resource_location = h2::file_uri(odd);
  ASSERT_NE(o.resource_location->find("res%20100%25"), std::string::npos);
  auto inst = make(*fmu, fmi2CoSimulation, o);
  ASSERT_TRUE(inst);
  host::CsOptions cs;
  cs.stop = 0.1;
  cs.step = 0.1;
  cs.tolerance = 1e-8;
  cs.outputs = {0};
  auto run = h2::co_simulation(*inst, cs);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->size(), 1u);
  EXPECT_NEAR((*run)[0].values[0], std::exp(-0.05), 1e-6);

  h2::Instance::Options wrong;
  wrong.guid = "{not-this-model}";
  auto refused = h2::Instance::create(*fmu, fmi2CoSimulation, wrong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Wrong GUID {not-this-model}"), std::string::npos)
      << refused.error().message;
}

// ---- Co-simulation.

// A co-simulation run of a fresh instance of the model's FMU with a tolerance of 1e-8.
struct CsRun {
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<h2::Instance> inst;
  std::vector<h2::Step> steps;
};

// With `open_end` the experiment has no stop time, so that steps may go on after the run.
::testing::AssertionResult run_cs(CsRun& r, const std::string& model, double stop, double step,
                                  std::vector<std::uint32_t> outputs = {}, bool open_end = false) {
  r.fmu = load(model);
  if (!r.fmu) return ::testing::AssertionFailure() << "load";
  r.inst = make(*r.fmu, fmi2CoSimulation);
  if (!r.inst) return ::testing::AssertionFailure() << "instantiate";
  host::CsOptions o;
  if (open_end) {
    const h2::Functions& f = r.inst->f();
    fmi2Component c = r.inst->handle();
    if (f.fmi2SetupExperiment(c, fmi2True, 1e-8, 0.0, fmi2False, 0.0) != fmi2OK ||
        f.fmi2EnterInitializationMode(c) != fmi2OK || f.fmi2ExitInitializationMode(c) != fmi2OK) {
      return ::testing::AssertionFailure() << "initialization";
    }
    o.initialize = false;
  }
  o.stop = stop;
  o.step = step;
  o.tolerance = 1e-8;
  o.outputs = std::move(outputs);
  auto run = h2::co_simulation(*r.inst, o);
  if (!run) return ::testing::AssertionFailure() << run.error().message;
  r.steps = std::move(*run);
  return ::testing::AssertionSuccess();
}

fmi2Integer integer(h2::Instance& inst, fmi2ValueReference vr) {
  fmi2Integer n = -1;
  EXPECT_EQ(inst.f().fmi2GetInteger(inst.handle(), &vr, 1, &n), fmi2OK);
  return n;
}

// x(t) = exp(-k t) with k = 0.5 at every communication point; the status queries report each
// step as done at its end.
TEST(Fmi2CoSimulation, DecayFollowsItsClosedForm) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "Decay", 1.0, 0.1, {0, 3}));
  ASSERT_EQ(r.steps.size(), 10u);
  for (std::size_t k = 0; k < r.steps.size(); ++k) {
    const h2::Step& s = r.steps[k];
    const double t = 0.1 * static_cast<double>(k + 1);
    SCOPED_TRACE(t);
    EXPECT_EQ(s.status, fmi2OK);
    EXPECT_EQ(s.do_step_status, fmi2OK);
    EXPECT_FALSE(s.terminated);
    EXPECT_DOUBLE_EQ(s.last_successful_time, t);
    EXPECT_NEAR(s.values[0], std::exp(-0.5 * t), 1e-6);
    EXPECT_DOUBLE_EQ(s.values[1], t);
  }
}

// The ball in co-simulation: before the first impact it falls freely, h = 1 - g t^2 / 2; after
// it the bounce counter is 1 (Integer 0) and the ball rises.
TEST(Fmi2CoSimulation, BallCountsItsFirstImpact) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "BouncingBall", 0.6, 0.05, {0, 1}));
  ASSERT_EQ(r.steps.size(), 12u);
  const double g = 9.81, t1 = std::sqrt(2.0 / g);
  for (const h2::Step& s : r.steps) {
    const double t = s.from + s.size;
    ASSERT_EQ(s.status, fmi2OK) << t;
    if (t < t1) {
      EXPECT_NEAR(s.values[0], 1.0 - 0.5 * g * t * t, 1e-5) << t;
    } else {
      // Leaving the ground at t1 with 0.8 g t1.
      const double d = t - t1, v0 = 0.8 * g * t1;
      EXPECT_NEAR(s.values[0], v0 * d - 0.5 * g * d * d, 1e-4) << t;
      EXPECT_NEAR(s.values[1], v0 - g * d, 1e-4) << t;
    }
  }
  EXPECT_EQ(integer(*r.inst, 0), 1);
}

// Steps of exactly the sample period count every sample: after the step to k * 0.1 the count
// holds the samples at 0, 0.1, ..., k * 0.1.
TEST(Fmi2CoSimulation, SampleCounterCountsEverySample) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "SampleCounter", 1.0, 0.1, {0}));
  ASSERT_EQ(r.steps.size(), 10u);
  for (std::size_t k = 0; k < r.steps.size(); ++k) {
    // level = count / 2 after the samples up to (k + 1) * 0.1.
    EXPECT_EQ(r.steps[k].values[0], 0.5 * static_cast<double>(k + 2)) << k;
  }
  EXPECT_EQ(integer(*r.inst, 0), 11);
}

// The status functions of a co-simulation instance, also before any step.
TEST(Fmi2CoSimulation, StatusFunctions) {
  auto fmu = load("Decay");
  ASSERT_TRUE(fmu);
  auto inst = make(*fmu, fmi2CoSimulation);
  ASSERT_TRUE(inst);
  const h2::Functions& f = inst->f();
  fmi2Component c = inst->handle();
  fmi2Status status = fmi2Fatal;
  EXPECT_EQ(f.fmi2GetStatus(c, fmi2PendingStatus, &status), fmi2Error);
  EXPECT_EQ(f.fmi2GetStatus(c, fmi2DoStepStatus, &status), fmi2OK);
  EXPECT_EQ(status, fmi2OK);
  EXPECT_EQ(f.fmi2GetStatus(c, fmi2DoStepStatus, nullptr), fmi2Error);
  fmi2String pending = nullptr;
  EXPECT_EQ(f.fmi2GetStringStatus(c, fmi2PendingStatus, &pending), fmi2OK);
  ASSERT_NE(pending, nullptr);
  EXPECT_STREQ(pending, "");
  fmi2Integer integer = 7;
  for (const fmi2StatusKind kind :
       {fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated}) {
    EXPECT_EQ(f.fmi2GetIntegerStatus(c, kind, &integer), fmi2Error);
  }
  EXPECT_EQ(integer, 7);
  EXPECT_EQ(f.fmi2CancelStep(c), fmi2Error);
  fmi2Real last = NAN;
  EXPECT_EQ(f.fmi2GetRealStatus(c, fmi2LastSuccessfulTime, &last), fmi2OK);
  EXPECT_EQ(last, 0.0);
  fmi2Boolean terminated = fmi2True;
  EXPECT_EQ(f.fmi2GetBooleanStatus(c, fmi2Terminated, &terminated), fmi2OK);
  EXPECT_EQ(terminated, fmi2False);
  EXPECT_EQ(f.fmi2GetBooleanStatus(c, fmi2DoStepStatus, &terminated), fmi2Error);
  EXPECT_TRUE(inst->log().empty());
}

// Eight instances of one FMU, each on a thread of its own, give bit for bit what one instance
// gives run alone, each stepped on a grid of its own.
TEST(Fmi2CoSimulation, EightThreadsAsAlone) {
  auto fmu = load("Decay");
  ASSERT_TRUE(fmu);
  constexpr int N = 8;
  const auto run = [&](int i) {
    std::vector<double> out;
    auto inst = h2::Instance::create(*fmu, fmi2CoSimulation);
    if (!inst) return out;
    // Each on a grid of its own.
    host::CsOptions o;
    o.step = 0.05 + 0.01 * i;
    o.stop = 2.0;
    o.outputs = {0};
    auto steps = h2::co_simulation(**inst, o);
    if (!steps) {
      ADD_FAILURE() << steps.error().message;
      return out;
    }
    for (const h2::Step& s : *steps) out.push_back(s.values.empty() ? NAN : s.values[0]);
    return out;
  };
  std::vector<std::vector<double>> alone;
  for (int i = 0; i < N; ++i) alone.push_back(run(i));
  std::vector<std::vector<double>> threaded(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) threads.emplace_back([&, i] { threaded[i] = run(i); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    ASSERT_FALSE(alone[i].empty()) << i;
    EXPECT_EQ(threaded[i], alone[i]) << i;
    EXPECT_NEAR(alone[i].back(), std::exp(-0.5 * 2.0), 1e-5) << i;
  }
}

// A step past the stop time fails: the model's time is recorded as the last successful time,
// the terminate flag is clear, the recorded status is the failure's, and the machine still takes
// the next step.
TEST(Fmi2CoSimulation, FailingStepRecordsTheModelTime) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "Decay", 0.3, 0.1));
  h2::Instance& inst = *r.inst;
  const h2::Functions& f = inst.f();
  inst.log().clear();
  EXPECT_EQ(f.fmi2DoStep(inst.handle(), 0.3, 0.1, fmi2True), fmi2Error);
  fmi2Real last = NAN;
  ASSERT_EQ(f.fmi2GetRealStatus(inst.handle(), fmi2LastSuccessfulTime, &last), fmi2OK);
  EXPECT_DOUBLE_EQ(last, 0.3);
  fmi2Boolean terminated = fmi2True;
  ASSERT_EQ(f.fmi2GetBooleanStatus(inst.handle(), fmi2Terminated, &terminated), fmi2OK);
  EXPECT_EQ(terminated, fmi2False);
  fmi2Status recorded = fmi2OK;
  ASSERT_EQ(f.fmi2GetStatus(inst.handle(), fmi2DoStepStatus, &recorded), fmi2OK);
  EXPECT_EQ(recorded, fmi2Error);
  const std::size_t logged = inst.log().size();
  (void)f.fmi2DoStep(inst.handle(), 0.3, 0.0, fmi2True);
  for (std::size_t k = logged; k < inst.log().size(); ++k) {
    EXPECT_EQ(inst.log()[k].message.find("Illegal"), std::string::npos) << inst.log()[k].message;
  }
}

// Input derivatives: first order of any Real is taken; order 2 and a reference of an Integer
// are refused with the value-reference text.
TEST(Fmi2CoSimulation, InputDerivativesOfFirstOrderOnly) {
  auto fmu = load("BouncingBall");
  ASSERT_TRUE(fmu);
  auto inst = make(*fmu, fmi2CoSimulation);
  ASSERT_TRUE(inst);
  const h2::Functions& f = inst->f();
  struct Case {
    const char* name;
    std::vector<fmi2ValueReference> vrs;
    std::vector<fmi2Integer> orders;
    fmi2Status expected;
    std::string message;
  };
  const std::string text = "fmi3SetInputDerivatives: value reference {} is not a Real input "
                           "with a first-order derivative of this FMU";
  const auto with = [&](int vr) {
    std::string t = text;
    return t.replace(t.find("{}"), 2, std::to_string(vr));
  };
  const Case cases[] = {
      {"FirstOrderOfAnyReal", {0, 4}, {1, 1}, fmi2OK, ""},
      {"SecondOrderRefused", {0, 1}, {1, 2}, fmi2Error, with(1)},
      // Real references are not translated: 6 is the core's reference of the Integer bounces.
      {"IntegerRefused", {6}, {1}, fmi2Error, with(6)},
      {"Empty", {}, {}, fmi2OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst->log().clear();
    const std::vector<fmi2Real> values(c.vrs.size(), 0.5);
    const fmi2Status status = f.fmi2SetRealInputDerivatives(
        inst->handle(), c.vrs.data(), c.vrs.size(), c.orders.data(), values.data());
    if (c.message.empty()) {
      EXPECT_TRUE(inst->log().empty());
    } else {
      ASSERT_EQ(inst->log().size(), 1u);
      EXPECT_EQ(inst->log()[0].message, c.message);
      EXPECT_EQ(inst->log()[0].category, "logStatusError");
    }
    EXPECT_EQ(status, c.expected);
  }
  // A null array where data is due.
  const fmi2ValueReference vr = 0;
  EXPECT_EQ(f.fmi2SetRealInputDerivatives(inst->handle(), &vr, 1, nullptr, nullptr), fmi2Error);
}

// An order below 0 asks the core for order 0 (not refused on its own, as FMI 3 refuses it);
// the kit models have no output derivatives, so the core answers with its text.
TEST(Fmi2CoSimulation, NegativeOutputDerivativeOrderReachesTheCore) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "Decay", 0.1, 0.1));
  h2::Instance& inst = *r.inst;
  for (const fmi2Integer order : {-1, 0, 1}) {
    SCOPED_TRACE(order);
    inst.log().clear();
    const fmi2ValueReference x = 0;
    fmi2Real value = NAN;
    EXPECT_EQ(inst.f().fmi2GetRealOutputDerivatives(inst.handle(), &x, 1, &order, &value),
              fmi2Error);
    ASSERT_EQ(inst.log().size(), 1u);
    EXPECT_EQ(inst.log()[0].message, quarbel_fmi3_wasm::NO_OUTPUT_DERIVATIVE);
    EXPECT_TRUE(std::isnan(value));
  }
}

// ---- FMU states.

// The bytes of a saved state, through its size and SerializeFMUstate.
std::vector<fmi2Byte> serialized(h2::Instance& inst, fmi2FMUstate state) {
  std::size_t size = 0;
  EXPECT_EQ(inst.f().fmi2SerializedFMUstateSize(inst.handle(), state, &size), fmi2OK);
  std::vector<fmi2Byte> bytes(size);
  EXPECT_EQ(inst.f().fmi2SerializeFMUstate(inst.handle(), state, bytes.data(), size), fmi2OK);
  return bytes;
}

// A state serialized with its exact size deserializes into a state of the same bytes; any other
// size is refused, and bytes one short are refused with the size they came with.
TEST(Fmi2FmuStates, SerializeAndDeserialize) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "Decay", 0.5, 0.1));
  h2::Instance& inst = *r.inst;
  const h2::Functions& f = inst.f();
  fmi2FMUstate state = nullptr;
  ASSERT_EQ(f.fmi2GetFMUstate(inst.handle(), &state), fmi2OK);
  ASSERT_NE(state, nullptr);
  const std::vector<fmi2Byte> bytes = serialized(inst, state);
  ASSERT_GT(bytes.size(), 4u);
  std::vector<fmi2Byte> buffer(bytes.size() + 1);
  EXPECT_EQ(f.fmi2SerializeFMUstate(inst.handle(), state, buffer.data(), bytes.size() - 1),
            fmi2Error);
  EXPECT_EQ(f.fmi2SerializeFMUstate(inst.handle(), state, buffer.data(), bytes.size() + 1),
            fmi2Error);
  EXPECT_EQ(f.fmi2SerializeFMUstate(inst.handle(), state, nullptr, bytes.size()), fmi2Error);
  std::size_t size = 0;
  EXPECT_EQ(f.fmi2SerializedFMUstateSize(inst.handle(), nullptr, &size), fmi2Error);
  EXPECT_EQ(f.fmi2SerializedFMUstateSize(inst.handle(), state, nullptr), fmi2Error);

  fmi2FMUstate copy = nullptr;
  ASSERT_EQ(f.fmi2DeSerializeFMUstate(inst.handle(), bytes.data(), bytes.size(), &copy), fmi2OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, state);
  EXPECT_EQ(serialized(inst, copy), bytes);
  EXPECT_TRUE(inst.log().empty());

  fmi2FMUstate refused = nullptr;
  EXPECT_EQ(f.fmi2DeSerializeFMUstate(inst.handle(), bytes.data(), bytes.size() - 1, &refused),
            fmi2Error);
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(inst.log().size(), 1u);
  EXPECT_EQ(inst.log()[0].status, fmi2Error);
  EXPECT_EQ(inst.log()[0].category, "logStatusError");
  EXPECT_EQ(inst.log()[0].message,
            "fmi2DeSerializeFMUstate: The serialized state does not match size = " +
                std::to_string(bytes.size() - 1) + " or this model.");
  // Null pointers are refused without a word, a zero size with no buffer too.
  inst.log().clear();
  EXPECT_EQ(f.fmi2DeSerializeFMUstate(inst.handle(), nullptr, 0, &refused), fmi2Error);
  EXPECT_EQ(f.fmi2DeSerializeFMUstate(inst.handle(), bytes.data(), bytes.size(), nullptr),
            fmi2Error);
  EXPECT_TRUE(inst.log().empty());
  // Too short for the state word.
  EXPECT_EQ(f.fmi2DeSerializeFMUstate(inst.handle(), bytes.data(), 3, &refused), fmi2Error);
  EXPECT_EQ(inst.log().size(), 1u);

  EXPECT_EQ(f.fmi2FreeFMUstate(inst.handle(), &copy), fmi2OK);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(f.fmi2FreeFMUstate(inst.handle(), &copy), fmi2OK);
  EXPECT_EQ(f.fmi2FreeFMUstate(nullptr, nullptr), fmi2OK);
  EXPECT_EQ(f.fmi2FreeFMUstate(inst.handle(), &state), fmi2OK);
}

// Steps from a restored state repeat the steps taken from it the first time.
TEST(Fmi2FmuStates, RestoredStepsRepeatTheRun) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "BouncingBall", 0.3, 0.1, {}, true));
  h2::Instance& inst = *r.inst;
  const h2::Functions& f = inst.f();
  fmi2FMUstate state = nullptr;
  ASSERT_EQ(f.fmi2GetFMUstate(inst.handle(), &state), fmi2OK);
  const auto steps_from = [&](double t) {
    std::vector<double> out;
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(f.fmi2DoStep(inst.handle(), t + 0.1 * k, 0.1, fmi2True), fmi2OK)
          << (inst.log().empty() ? "" : inst.log().back().message);
      auto v = inst.get_real({0, 1});
      if (v) out.insert(out.end(), v->begin(), v->end());
    }
    const fmi2ValueReference bounces = 0;
    fmi2Integer n = -1;
    EXPECT_EQ(f.fmi2GetInteger(inst.handle(), &bounces, 1, &n), fmi2OK);
    out.push_back(n);
    return out;
  };
  const std::vector<double> first = steps_from(0.3);
  ASSERT_EQ(first.back(), 1.0);  // the impact at 0.45 lies in the steps
  // The integrator restarts at the restored time, so the first steps after a restore agree with
  // the steps that went on from there to the tolerance, and every restore repeats them exactly.
  ASSERT_EQ(f.fmi2SetFMUstate(inst.handle(), state), fmi2OK);
  const std::vector<double> second = steps_from(0.3);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t k = 0; k < first.size(); ++k) EXPECT_NEAR(second[k], first[k], 1e-5) << k;
  ASSERT_EQ(f.fmi2SetFMUstate(inst.handle(), state), fmi2OK);
  EXPECT_EQ(steps_from(0.3), second);
  EXPECT_EQ(f.fmi2SetFMUstate(inst.handle(), nullptr), fmi2Error);
  EXPECT_EQ(f.fmi2FreeFMUstate(inst.handle(), &state), fmi2OK);
}

// After a refused call the machine is in the error state; restoring a state saved in step
// complete brings it back there, so that stepping is accepted again.
TEST(Fmi2FmuStates, RestoreAfterARefusal) {
  CsRun r;
  ASSERT_TRUE(run_cs(r, "Decay", 0.2, 0.1, {}, true));
  h2::Instance& inst = *r.inst;
  const h2::Functions& f = inst.f();
  fmi2FMUstate state = nullptr;
  ASSERT_EQ(f.fmi2GetFMUstate(inst.handle(), &state), fmi2OK);
  EXPECT_EQ(f.fmi2EnterEventMode(inst.handle()), fmi2Error);
  EXPECT_EQ(f.fmi2DoStep(inst.handle(), 0.2, 0.1, fmi2True), fmi2Error);
  inst.log().clear();
  ASSERT_EQ(f.fmi2SetFMUstate(inst.handle(), state), fmi2OK);
  EXPECT_TRUE(inst.log().empty());
  EXPECT_EQ(f.fmi2DoStep(inst.handle(), 0.2, 0.1, fmi2True), fmi2OK);
  fmi2Boolean terminated = fmi2True;
  ASSERT_EQ(f.fmi2GetBooleanStatus(inst.handle(), fmi2Terminated, &terminated), fmi2OK);
  EXPECT_EQ(terminated, fmi2False);
  EXPECT_EQ(f.fmi2FreeFMUstate(inst.handle(), &state), fmi2OK);
}

// ---- Model exchange.

// The host's own integrator over the ball: the impacts at the closed-form times, the counter
// after each.
TEST(Fmi2ModelExchange, BallImpactsAtTheirClosedFormTimes) {
  auto fmu = load("BouncingBall");
  ASSERT_TRUE(fmu);
  auto inst = make(*fmu, fmi2ModelExchange);
  ASSERT_TRUE(inst);
  host::MeOptions o;
  o.stop = 1.5;
  o.step = 1e-3;
  o.outputs = {0, 1};
  auto run = h2::model_exchange(*inst, o);
  ASSERT_TRUE(run) << run.error().message;
  const double g = 9.81;
  std::vector<double> impacts;
  double t = std::sqrt(2.0 / g), v = 0.8 * g * t;
  while (t <= o.stop) {
    impacts.push_back(t);
    t += 2 * v / g;
    v *= 0.8;
  }
  // The impact leaves the height a hair below zero; its return above zero right after is the
  // relation's own event, not another impact.
  std::vector<double> located;
  for (const double e : run->state_events) {
    if (located.empty() || e - located.back() > 1e-9) located.push_back(e);
  }
  ASSERT_EQ(located.size(), impacts.size());
  for (std::size_t k = 0; k < impacts.size(); ++k) {
    EXPECT_NEAR(located[k], impacts[k], 1e-6) << k;
  }
  EXPECT_EQ(integer(*inst, 0), static_cast<fmi2Integer>(impacts.size()));
}

// The sample counter's time events, announced by fmi2NewDiscreteStates, at every 0.1.
TEST(Fmi2ModelExchange, SampleCounterTimeEvents) {
  auto fmu = load("SampleCounter");
  ASSERT_TRUE(fmu);
  auto inst = make(*fmu, fmi2ModelExchange);
  ASSERT_TRUE(inst);
  host::MeOptions o;
  o.stop = 0.55;
  o.step = 0.01;
  auto run = h2::model_exchange(*inst, o);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->time_events.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(run->time_events[k], 0.1 * static_cast<double>(k + 1), 1e-12) << k;
  }
  EXPECT_EQ(integer(*inst, 0), 6);
}

}  // namespace
