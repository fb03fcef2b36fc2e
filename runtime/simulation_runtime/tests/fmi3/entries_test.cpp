// The FMI 3 entries of instantiation, initialization, termination, reset and the Float64
// variables, called through packaged kit FMUs loaded by the test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;

using kit_fmu::load;
using kit_fmu::messages;
using kit_fmu::vr;

// Loads the Decay FMU anew for each test and looks up its two variables. Instances are locals of
// the tests, so they are destroyed before the fixture releases the FMU.
class Decay : public ::testing::Test {
 protected:
  void SetUp() override {
    fmu = load("Decay");
    // Fatal because the lookups below dereference fmu. A fatal failure in SetUp also keeps the
    // test body from running.
    ASSERT_NE(fmu, nullptr);
    x = vr(*fmu, "x");
    k = vr(*fmu, "k");
  }
  // Returns null after recording the error, so callers assert on the pointer. Tests that expect
  // the instantiation to fail call fmu->instantiate directly, since this helper would count the
  // failure against them.
  std::unique_ptr<host::Instance> instance(host::Interface interface,
                                           host::Fmu::Options options = {}) {
    auto inst = fmu->instantiate(interface, options);
    EXPECT_TRUE(inst) << inst.error().message;
    return inst ? std::move(*inst) : nullptr;
  }
  const host::Functions& f() const { return fmu->functions(); }

  std::unique_ptr<host::Fmu> fmu;
  std::uint32_t x = 0, k = 0;
};

TEST_F(Decay, EachInterfaceReadsTheStartValuesAfterInitialization) {
  for (const host::Interface interface :
       {host::Interface::ModelExchange, host::Interface::CoSimulation}) {
    auto inst = instance(interface);
    ASSERT_NE(inst, nullptr);
    // The two false flags say that no tolerance and no stop time are given, so the zeros after
    // them carry no meaning. The start time is 0.
    ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0),
              fmi3OK);
    ASSERT_EQ(f().fmi3ExitInitializationMode(inst->handle()), fmi3OK);
    auto values = inst->get_float64({x, k});
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_EQ(*values, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(f().fmi3Terminate(inst->handle()), fmi3OK);
  }
}

TEST_F(Decay, AParameterSetBeforeInitializationIsReadBack) {
  auto inst = instance(host::Interface::CoSimulation);
  ASSERT_NE(inst, nullptr);
  ASSERT_EQ(inst->set_float64({k}, {2.0}), fmi3OK) << testing::PrintToString(messages(*inst));
  ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  // The getter is used while still in Initialization Mode. k shows the value set earlier and x its
  // start value, in the order of the request.
  auto values = inst->get_float64({k, x});
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, (std::vector<double>{2.0, 1.0}));
}

TEST_F(Decay, TheCountsOfAFloat64CallAreCheckedExactly) {
  auto inst = instance(host::Interface::ModelExchange);
  ASSERT_NE(inst, nullptr);
  ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  const fmi3ValueReference refs[] = {x, k};
  // Filled with a value the model does not give, so any write shows. The third entry lies beyond
  // the two references and catches a write past the end.
  double out[3] = {-7.0, -7.0, -7.0};
  struct Case {
    const fmi3ValueReference* vrs;
    size_t n_vrs;
    double* values;
    size_t n_values;
    fmi3Status expected;
  };
  // Both counts must be equal here because each reference stands for one scalar. A null array is
  // accepted only together with a count of 0.
  const Case cases[] = {
      {nullptr, 0, nullptr, 0, fmi3OK},  // empty
      {refs, 0, out, 0, fmi3OK},
      {refs, 0, out, 1, fmi3Error},      // values for no reference
      {refs, 2, out, 1, fmi3Error},      // fewer values than references
      {refs, 1, out, 2, fmi3Error},      // more values than references
      {refs, 2, nullptr, 2, fmi3Error},  // no array for the values
      {nullptr, 2, out, 2, fmi3Error},   // no references: an empty list against two values
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f().fmi3GetFloat64(inst->handle(), c.vrs, c.n_vrs, c.values, c.n_values),
              c.expected)
        << c.n_vrs << " references, " << c.n_values << " values";
  }
  // A refused call writes nothing.
  EXPECT_EQ(out[0], -7.0);
  EXPECT_EQ(out[1], -7.0);
  EXPECT_EQ(f().fmi3GetFloat64(inst->handle(), refs, 2, out, 2), fmi3OK);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.5);
  // The good call fills as many entries as there are references and leaves the third alone.
  EXPECT_EQ(out[2], -7.0);

  const double two[] = {3.0, 4.0};
  // The setter follows the same rules: empty is accepted, while a missing array or one value for
  // two references is refused.
  EXPECT_EQ(f().fmi3SetFloat64(inst->handle(), nullptr, 0, nullptr, 0), fmi3OK);
  EXPECT_EQ(f().fmi3SetFloat64(inst->handle(), refs, 1, nullptr, 1), fmi3Error);
  EXPECT_EQ(f().fmi3SetFloat64(inst->handle(), refs, 2, two, 1), fmi3Error);
}

TEST_F(Decay, AnUnknownValueReferenceIsRefused) {
  auto inst = instance(host::Interface::CoSimulation);
  ASSERT_NE(inst, nullptr);
  ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  // A reference that the model does not have. Unlike the wrong counts passed elsewhere, the test
  // expects this error to be logged.
  const fmi3ValueReference bad[] = {100000};
  double out = 0.0;
  EXPECT_EQ(f().fmi3GetFloat64(inst->handle(), bad, 1, &out, 1), fmi3Error);
  EXPECT_EQ(f().fmi3SetFloat64(inst->handle(), bad, 1, &out, 1), fmi3Error);
  ASSERT_FALSE(inst->log().empty());
  // Whatever the two refused calls logged must carry the error status and its category; the number
  // and text of the entries are left open.
  for (const host::LogEntry& e : inst->log()) {
    EXPECT_EQ(e.status, fmi3Error);
    EXPECT_EQ(e.category, "logStatusError");
  }
}

TEST_F(Decay, ANullHandleIsRefusedWithoutAMessage) {
  // Without an instance there is no logger to report to, so the status is the whole answer. The
  // arguments are otherwise valid, which leaves the handle as the reason for the refusal.
  double v = 0.0;
  const fmi3ValueReference refs[] = {x};
  EXPECT_EQ(f().fmi3GetFloat64(nullptr, refs, 1, &v, 1), fmi3Error);
  EXPECT_EQ(f().fmi3SetFloat64(nullptr, refs, 1, &v, 1), fmi3Error);
  EXPECT_EQ(f().fmi3EnterInitializationMode(nullptr, false, 0.0, 0.0, false, 0.0), fmi3Error);
  EXPECT_EQ(f().fmi3ExitInitializationMode(nullptr), fmi3Error);
  EXPECT_EQ(f().fmi3Terminate(nullptr), fmi3Error);
  EXPECT_EQ(f().fmi3Reset(nullptr), fmi3Error);
  EXPECT_EQ(f().fmi3SetDebugLogging(nullptr, true, 0, nullptr), fmi3Error);
  // Returns nothing to check; the test passes this line when the call comes back.
  f().fmi3FreeInstance(nullptr);
}

TEST_F(Decay, ARefusedCallPutsTheMachineInErrorUntilReset) {
  auto inst = instance(host::Interface::CoSimulation);
  ASSERT_NE(inst, nullptr);
  // Leaving Initialization Mode without having entered it is the illegal call that puts the
  // machine in Error.
  ASSERT_EQ(f().fmi3ExitInitializationMode(inst->handle()), fmi3Error);
  ASSERT_EQ(messages(*inst), (std::vector<std::string>{
                                 "fmi3ExitInitializationMode: Illegal call sequence. "
                                 "fmi3ExitInitializationMode is not allowed in Instantiated."}));
  EXPECT_EQ(inst->log()[0].status, fmi3Error);
  EXPECT_EQ(inst->log()[0].category, "logStatusError");
  // Cleared so that the later comparison lists just the messages of calls made in Error.
  inst->log().clear();
  // In Error a getter still answers; what needs another state is refused with the state's name.
  double v = 0.0;
  const fmi3ValueReference refs[] = {k};
  EXPECT_EQ(f().fmi3GetFloat64(inst->handle(), refs, 1, &v, 1), fmi3OK);
  EXPECT_EQ(v, 0.5);
  // v holds the 0.5 just read, a value the model accepts, so the refusal comes from the state and
  // not from the number.
  EXPECT_EQ(f().fmi3SetFloat64(inst->handle(), refs, 1, &v, 1), fmi3Error);
  EXPECT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0),
            fmi3Error);
  // An exact list in call order: the getter between the two clears and checks adds no entry, and
  // the two refused calls add one each.
  EXPECT_EQ(messages(*inst),
            (std::vector<std::string>{
                "fmi3SetFloat64: Illegal call sequence. fmi3SetFloat64 is not allowed in Error.",
                "fmi3EnterInitializationMode: Illegal call sequence. "
                "fmi3EnterInitializationMode is not allowed in Error."}));
  EXPECT_EQ(f().fmi3SetDebugLogging(inst->handle(), true, 0, nullptr), fmi3OK);
  // Reset is accepted in Error and leads back to Instantiated, which the two initialization calls
  // after it prove by succeeding.
  ASSERT_EQ(f().fmi3Reset(inst->handle()), fmi3OK);
  EXPECT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  EXPECT_EQ(f().fmi3ExitInitializationMode(inst->handle()), fmi3OK);
}

TEST_F(Decay, ResetBringsBackTheStartValues) {
  auto inst = instance(host::Interface::ModelExchange);
  ASSERT_NE(inst, nullptr);
  // 3.0 differs from the start value 0.5, so the read after the reset can tell a restored value
  // from one that was kept.
  ASSERT_EQ(inst->set_float64({k}, {3.0}), fmi3OK);
  ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  ASSERT_EQ(f().fmi3ExitInitializationMode(inst->handle()), fmi3OK);
  ASSERT_EQ(f().fmi3Terminate(inst->handle()), fmi3OK);
  ASSERT_EQ(f().fmi3Reset(inst->handle()), fmi3OK);
  auto values = inst->get_float64({k});
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, (std::vector<double>{0.5}));
  // Back in Instantiated: initialization may start again.
  EXPECT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
}

TEST_F(Decay, AWrongTokenFailsTheInstantiationWithItsReason) {
  host::Fmu::Options options;
  options.token = "{not-the-guid}";
  // Instantiated directly, as the failure is the expected result here.
  auto inst = fmu->instantiate(host::Interface::CoSimulation, options);
  ASSERT_FALSE(inst);
  // Searched for as a part of the message, which may hold more text around it. The name of the
  // entry, the token given and the token expected must all appear.
  EXPECT_NE(inst.error().message.find("fmi3InstantiateCoSimulation: Wrong GUID {not-the-guid}. "
                                      "Expected " +
                                      fmu->description().instantiation_token + "."),
            std::string::npos)
      << inst.error().message;
}

TEST_F(Decay, ANullResourcePathFindsTheResourcesBesideTheLibrary) {
  host::Fmu::Options options;
  options.resource_path = "";  // passed as null
  auto inst = instance(host::Interface::CoSimulation, options);
  ASSERT_NE(inst, nullptr);
  // The instance has to initialize and give the right k as well, so a successful instantiation
  // alone does not pass the test.
  ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  auto values = inst->get_float64({k});
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, (std::vector<double>{0.5}));
}

TEST_F(Decay, AMissingResourcesDirectoryFailsTheInstantiation) {
  host::Fmu::Options options;
  // The directory does not exist below the unpacked FMU. Only the entry's name is checked in the
  // message, since the reason after it is left open.
  options.resource_path = fmu->directory() + "/no-such-directory/";
  auto inst = fmu->instantiate(host::Interface::ModelExchange, options);
  ASSERT_FALSE(inst);
  EXPECT_NE(inst.error().message.find("fmi3InstantiateModelExchange: "), std::string::npos)
      << inst.error().message;
}

TEST_F(Decay, SetDebugLoggingTakesAnyCategoryList) {
  auto inst = instance(host::Interface::CoSimulation);
  ASSERT_NE(inst, nullptr);
  // One list with a category the model knows, a null entry and an unknown name. The null entry
  // must be tolerated between the other two.
  const fmi3String categories[] = {"logEvents", nullptr, "noSuchCategory"};
  EXPECT_EQ(f().fmi3SetDebugLogging(inst->handle(), true, 3, categories), fmi3OK);
  // The unknown name is reported by the instance, the call still succeeds.
  const std::vector<std::string> logged = messages(*inst);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "logging category 'noSuchCategory' is not supported by model"),
            logged.end())
      << testing::PrintToString(logged);
  // A count of 5 with a null array: the entry must not read the list, however large the count.
  EXPECT_EQ(f().fmi3SetDebugLogging(inst->handle(), true, 5, nullptr), fmi3OK);
  EXPECT_EQ(f().fmi3SetDebugLogging(inst->handle(), false, 0, nullptr), fmi3OK);
}

TEST(KitFmus, TwoModelsRunSideBySideInOneProcess) {
  auto decay = load("Decay");
  auto ball = load("BouncingBall");
  ASSERT_TRUE(decay && ball);
  auto a = decay->instantiate(host::Interface::CoSimulation);
  auto b = ball->instantiate(host::Interface::CoSimulation);
  ASSERT_TRUE(a && b);
  // Both instances are alive while each is initialized, and the values are read only after both
  // are done.
  for (auto* inst : {a->get(), b->get()}) {
    ASSERT_EQ(inst->f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0),
              fmi3OK);
    ASSERT_EQ(inst->f().fmi3ExitInitializationMode(inst->handle()), fmi3OK);
  }
  // Value references belong to one model, so each name is looked up in its own FMU.
  auto x = (*a)->get_float64({vr(*decay, "x")});
  auto h = (*b)->get_float64({vr(*ball, "h")});
  ASSERT_TRUE(x && h);
  EXPECT_EQ((*x)[0], 1.0);
  EXPECT_EQ((*h)[0], 1.0);
}

}  // namespace
