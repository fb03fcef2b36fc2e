// The FMI 3 entries of FMU states, called through packaged kit FMUs loaded by the test host:
// saving, restoring and releasing states, their bytes, the machine's state after a restore, and
// the byte strings that deserialization refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using Bytes = std::vector<fmi3Byte>;

using kit_fmu::load;
using kit_fmu::vr;

std::string size_message(std::size_t size) {
  return "fmi3DeserializeFMUState: The serialized state does not match size = " +
         std::to_string(size) + " or this model.";
}

class FmuStates : public ::testing::Test {
 protected:
  void SetUp() override {
    fmu = load("Decay");
    ASSERT_NE(fmu, nullptr);
    k = vr(*fmu, "k");
    dx = vr(*fmu, "der(x)");
  }
  std::unique_ptr<host::Instance> instance(host::Interface interface) {
    return kit_fmu::instance(*fmu, interface);
  }
  // A model-exchange instance after initialization (in Event Mode), with k set before it when
  // k0 is given. The kit FMUs carry dependency data in which parameters may be set up to the
  // end of the initialization only.
  std::unique_ptr<host::Instance> in_event_mode(std::optional<double> k0) {
    return initialized(host::Interface::ModelExchange, k0);
  }
  // The same for any interface.
  std::unique_ptr<host::Instance> initialized(host::Interface interface,
                                              std::optional<double> k0) {
    auto inst = instance(interface);
    if (!inst) return nullptr;
    if (k0) EXPECT_EQ(inst->set_float64({k}, {*k0}), fmi3OK);
    EXPECT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0),
              fmi3OK);
    EXPECT_EQ(f().fmi3ExitInitializationMode(inst->handle()), fmi3OK);
    return inst;
  }
  // k and der(x) = -k x.
  std::vector<double> k_and_derivative(host::Instance& inst) {
    auto v = inst.get_float64({k, dx});
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : std::vector<double>{};
  }
  Bytes serialize(fmi3Instance inst, fmi3FMUState state) {
    size_t size = 0;
    EXPECT_EQ(f().fmi3SerializedFMUStateSize(inst, state, &size), fmi3OK);
    Bytes out(size);
    EXPECT_EQ(f().fmi3SerializeFMUState(inst, state, out.data(), size), fmi3OK);
    return out;
  }
  const host::Functions& f() const { return fmu->functions(); }

  std::unique_ptr<host::Fmu> fmu;
  std::uint32_t k = 0, dx = 0;
};

TEST_F(FmuStates, SerializeDeserializeSerializeGiveTheSameBytes) {
  auto inst = in_event_mode(0.25);
  ASSERT_NE(inst, nullptr);
  fmi3FMUState state = nullptr;
  ASSERT_EQ(f().fmi3GetFMUState(inst->handle(), &state), fmi3OK);
  ASSERT_NE(state, nullptr);
  const Bytes first = serialize(inst->handle(), state);
  ASSERT_GT(first.size(), 4u);
  // The state word of Event Mode in front.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x08, 0, 0, 0}));
  fmi3FMUState copy = nullptr;
  ASSERT_EQ(f().fmi3DeserializeFMUState(inst->handle(), first.data(), first.size(), &copy),
            fmi3OK);
  ASSERT_NE(copy, nullptr);
  // A saved state does not need the instance to be turned into bytes.
  EXPECT_EQ(serialize(nullptr, copy), first);
  // The buffer must have the state's size exactly.
  Bytes buffer(first.size() + 1);
  EXPECT_EQ(f().fmi3SerializeFMUState(inst->handle(), state, buffer.data(), first.size() - 1),
            fmi3Error);
  EXPECT_EQ(f().fmi3SerializeFMUState(inst->handle(), state, buffer.data(), first.size() + 1),
            fmi3Error);
  EXPECT_EQ(f().fmi3SerializeFMUState(inst->handle(), state, nullptr, first.size()), fmi3Error);
  EXPECT_EQ(f().fmi3SerializeFMUState(inst->handle(), nullptr, buffer.data(), 0), fmi3Error);
  size_t size = 0;
  EXPECT_EQ(f().fmi3SerializedFMUStateSize(inst->handle(), nullptr, &size), fmi3Error);
  EXPECT_EQ(f().fmi3SerializedFMUStateSize(inst->handle(), state, nullptr), fmi3Error);
  EXPECT_TRUE(inst->log().empty());
  EXPECT_EQ(f().fmi3FreeFMUState(inst->handle(), &state), fmi3OK);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(f().fmi3FreeFMUState(inst->handle(), &copy), fmi3OK);
}

TEST_F(FmuStates, GetTwiceWithOneHandleReplacesTheFirstState) {
  auto a = in_event_mode(0.25);
  auto b = in_event_mode(std::nullopt);
  ASSERT_TRUE(a && b);
  fmi3FMUState state = nullptr, of_b = nullptr;
  ASSERT_EQ(f().fmi3GetFMUState(b->handle(), &of_b), fmi3OK);
  ASSERT_EQ(f().fmi3GetFMUState(a->handle(), &state), fmi3OK);
  const Bytes of_a = serialize(nullptr, state);
  // The first state is released here (the sanitizer's leak check would see it otherwise).
  ASSERT_EQ(f().fmi3GetFMUState(b->handle(), &state), fmi3OK);
  EXPECT_EQ(serialize(nullptr, state), serialize(nullptr, of_b));
  EXPECT_NE(serialize(nullptr, state), of_a);
  EXPECT_EQ(f().fmi3GetFMUState(a->handle(), nullptr), fmi3Error);
  EXPECT_EQ(f().fmi3FreeFMUState(a->handle(), &state), fmi3OK);
  EXPECT_EQ(f().fmi3FreeFMUState(a->handle(), &of_b), fmi3OK);
}

// A with k = 0.125 saves; B (k = 0.5 from its start) takes A's k with the state, since it never
// set k itself; C, which set k = 2 before its initialization, keeps its own.
TEST_F(FmuStates, AStateMovesBetweenInstancesAndSurvivesAReset) {
  auto a = in_event_mode(0.125);
  auto b = in_event_mode(std::nullopt);
  auto c = in_event_mode(2.0);
  ASSERT_TRUE(a && b && c);
  fmi3FMUState state = nullptr;
  ASSERT_EQ(f().fmi3GetFMUState(a->handle(), &state), fmi3OK);
  EXPECT_EQ(k_and_derivative(*b), (std::vector<double>{0.5, -0.5}));
  ASSERT_EQ(f().fmi3SetFMUState(b->handle(), state), fmi3OK);
  EXPECT_EQ(k_and_derivative(*b), (std::vector<double>{0.125, -0.125}));
  ASSERT_EQ(f().fmi3SetFMUState(c->handle(), state), fmi3OK);
  EXPECT_EQ(k_and_derivative(*c), (std::vector<double>{2.0, -2.0}));
  // The instance that made it is reset (its start values back): the state still restores into
  // it, and a state lives on after the instance that made it is gone.
  ASSERT_EQ(f().fmi3Reset(a->handle()), fmi3OK);
  auto ka = a->get_float64({k});
  ASSERT_TRUE(ka);
  EXPECT_EQ((*ka)[0], 0.5);
  ASSERT_EQ(f().fmi3SetFMUState(a->handle(), state), fmi3OK);
  ka = a->get_float64({k});
  ASSERT_TRUE(ka);
  EXPECT_EQ((*ka)[0], 0.125);
  a.reset();
  ASSERT_EQ(f().fmi3SetFMUState(b->handle(), state), fmi3OK);
  EXPECT_EQ(f().fmi3FreeFMUState(b->handle(), &state), fmi3OK);
}

// Model exchange leaves the initialization in Event Mode, co-simulation in Step Mode: a state
// saved there brings the machine of an instance of the same interface back from Error.
TEST_F(FmuStates, AStateSavedAfterInitializationBringsAMachineInErrorBack) {
  struct Case {
    host::Interface interface;
    Bytes word;
  };
  const Case cases[] = {{host::Interface::ModelExchange, {0x08, 0, 0, 0}},
                        {host::Interface::CoSimulation, {0x20, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.interface));
    auto saver = initialized(c.interface, 0.25);
    auto inst = initialized(c.interface, std::nullopt);
    ASSERT_TRUE(saver && inst);
    fmi3FMUState state = nullptr;
    ASSERT_EQ(f().fmi3GetFMUState(saver->handle(), &state), fmi3OK);
    const Bytes bytes = serialize(nullptr, state);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), c.word);
    // A call that the state does not allow puts the machine in Error; Terminate is then refused.
    ASSERT_EQ(f().fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0),
              fmi3Error);
    ASSERT_EQ(f().fmi3Terminate(inst->handle()), fmi3Error);
    ASSERT_EQ(f().fmi3SetFMUState(inst->handle(), state), fmi3OK);
    EXPECT_EQ(k_and_derivative(*inst), (std::vector<double>{0.25, -0.25}));
    EXPECT_EQ(f().fmi3Terminate(inst->handle()), fmi3OK);
    EXPECT_EQ(f().fmi3FreeFMUState(inst->handle(), &state), fmi3OK);
  }
}

TEST_F(FmuStates, OutsideErrorTheMachineKeepsItsState) {
  // A state saved in Instantiated, restored into an instance in Event Mode.
  auto fresh = instance(host::Interface::ModelExchange);
  auto running = in_event_mode(std::nullopt);
  ASSERT_TRUE(fresh && running);
  ASSERT_EQ(fresh->set_float64({k}, {0.75}), fmi3OK);
  fmi3FMUState state = nullptr;
  ASSERT_EQ(f().fmi3GetFMUState(fresh->handle(), &state), fmi3OK);
  const Bytes bytes = serialize(nullptr, state);
  ASSERT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x01, 0, 0, 0}));
  ASSERT_EQ(f().fmi3SetFMUState(running->handle(), state), fmi3OK);
  // Evaluated at once: der(x) = -0.75 x with x = 1.
  EXPECT_EQ(k_and_derivative(*running), (std::vector<double>{0.75, -0.75}));
  // Still Event Mode: Terminate is allowed (in Instantiated it would not be).
  EXPECT_EQ(f().fmi3Terminate(running->handle()), fmi3OK);
  // A state saved in Error restores no machine state either.
  ASSERT_EQ(f().fmi3ExitInitializationMode(fresh->handle()), fmi3Error);
  fmi3FMUState in_error = nullptr;
  ASSERT_EQ(f().fmi3GetFMUState(fresh->handle(), &in_error), fmi3OK);
  ASSERT_EQ(f().fmi3SetFMUState(fresh->handle(), in_error), fmi3OK);
  EXPECT_EQ(f().fmi3EnterInitializationMode(fresh->handle(), false, 0.0, 0.0, false, 0.0),
            fmi3Error);
  EXPECT_EQ(f().fmi3FreeFMUState(fresh->handle(), &state), fmi3OK);
  EXPECT_EQ(f().fmi3FreeFMUState(fresh->handle(), &in_error), fmi3OK);
}

TEST_F(FmuStates, SetAndFreeWithoutAState) {
  auto inst = in_event_mode(0.25);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(f().fmi3SetFMUState(inst->handle(), nullptr), fmi3Error);
  fmi3FMUState none = nullptr;
  EXPECT_EQ(f().fmi3FreeFMUState(inst->handle(), &none), fmi3OK);
  EXPECT_EQ(f().fmi3FreeFMUState(inst->handle(), nullptr), fmi3OK);
  EXPECT_EQ(f().fmi3FreeFMUState(nullptr, nullptr), fmi3OK);
  fmi3FMUState state = nullptr;
  EXPECT_EQ(f().fmi3GetFMUState(nullptr, &state), fmi3Error);
  EXPECT_EQ(f().fmi3SetFMUState(nullptr, state), fmi3Error);
  ASSERT_EQ(f().fmi3GetFMUState(inst->handle(), &state), fmi3OK);
  EXPECT_EQ(f().fmi3FreeFMUState(nullptr, &state), fmi3Error);
  EXPECT_NE(state, nullptr);
  EXPECT_TRUE(inst->log().empty());
  EXPECT_EQ(f().fmi3FreeFMUState(inst->handle(), &state), fmi3OK);
}

// Byte strings that deserialization refuses, each with the size message.
TEST_F(FmuStates, DeserializationRefusesWithTheSizeMessage) {
  auto inst = in_event_mode(0.25);
  ASSERT_NE(inst, nullptr);
  fmi3FMUState state = nullptr;
  ASSERT_EQ(f().fmi3GetFMUState(inst->handle(), &state), fmi3OK);
  const Bytes good = serialize(inst->handle(), state);
  ASSERT_EQ(f().fmi3FreeFMUState(inst->handle(), &state), fmi3OK);

  auto ball_fmu = load("BouncingBall");
  ASSERT_NE(ball_fmu, nullptr);
  auto ball = ball_fmu->instantiate(host::Interface::ModelExchange);
  ASSERT_TRUE(ball);
  fmi3FMUState ball_state = nullptr;
  ASSERT_EQ(ball_fmu->functions().fmi3GetFMUState((*ball)->handle(), &ball_state), fmi3OK);
  size_t ball_size = 0;
  ASSERT_EQ(ball_fmu->functions().fmi3SerializedFMUStateSize(nullptr, ball_state, &ball_size),
            fmi3OK);
  Bytes other(ball_size);
  ASSERT_EQ(ball_fmu->functions().fmi3SerializeFMUState(nullptr, ball_state, other.data(),
                                                         ball_size),
            fmi3OK);
  ASSERT_EQ(ball_fmu->functions().fmi3FreeFMUState((*ball)->handle(), &ball_state), fmi3OK);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"three_bytes", Bytes(good.begin(), good.begin() + 3)},
      {"empty", {}},
      {"one_byte_more", good},
      {"one_byte_less", Bytes(good.begin(), good.end() - 1)},
      {"two_state_bits", good},
      {"configuration_mode", good},
      {"no_state_bit", good},
      {"another_model", other},
  };
  cases[2].bytes.push_back(0);
  cases[4].bytes[0] = 0x09;
  cases[5].bytes[0] = 0x02;
  cases[6].bytes[0] = 0x00;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst->log().clear();
    fmi3FMUState out = nullptr;
    EXPECT_EQ(f().fmi3DeserializeFMUState(inst->handle(), c.bytes.data(), c.bytes.size(), &out),
              fmi3Error);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(inst->log().size(), 1u);
    EXPECT_EQ(inst->log()[0].message, size_message(c.bytes.size()));
    EXPECT_EQ(inst->log()[0].status, fmi3Error);
    EXPECT_EQ(inst->log()[0].category, "logStatusError");
  }
  // Argument errors have no message; a refused deserialization leaves the machine alone.
  inst->log().clear();
  fmi3FMUState out = nullptr;
  EXPECT_EQ(f().fmi3DeserializeFMUState(inst->handle(), good.data(), good.size(), nullptr),
            fmi3Error);
  EXPECT_EQ(f().fmi3DeserializeFMUState(inst->handle(), nullptr, good.size(), &out), fmi3Error);
  EXPECT_EQ(f().fmi3DeserializeFMUState(nullptr, good.data(), good.size(), &out), fmi3Error);
  EXPECT_TRUE(inst->log().empty());
  EXPECT_EQ(f().fmi3Terminate(inst->handle()), fmi3OK);
}

}  // namespace
