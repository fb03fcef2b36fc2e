// The FMI 3 getters and setters of every variable type but Float64, the variable dependencies
// and the clock, interval and shift entries, called through packaged kit FMUs loaded by the test
// host: the states each entry is allowed in, and what the routes answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using kit_fmu::load;
using kit_fmu::messages;
using kit_fmu::vr;

// ---- The states each entry is allowed in.

// The states the scaffolding of a test can reach, with the calls that reach them.
struct State {
  // EntryStates compares this text with the end of the refusal message, so it must match the
  // runtime's wording exactly, spaces and capitals included.
  const char* name;  // as refusals name it
  // A single bit, tested against EntryRow::mask. The bits are distinct powers of two, so a mask is
  // the sum of the states that allow an entry.
  std::uint32_t bit;
  // The interface matters because the same calls end in different states: run() gives Event Mode
  // for model exchange, Step Mode for co-simulation and Clock Activation Mode for scheduled
  // execution.
  host::Interface interface;
  // Called on a newly instantiated instance and leaves it in the named state. It returns nothing
  // and reports trouble through fatal assertions, so the caller has to check for those.
  std::function<void(host::Instance&)> reach;
};

// Starts at time 0 with no tolerance and no stop time defined. A failing ASSERT_EQ returns from
// this helper only, so test bodies wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void initialize(host::Instance& i) {
  ASSERT_EQ(i.f().fmi3EnterInitializationMode(i.handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
}
// Takes a new instance through initialization and out of it. The state it lands in is chosen by
// the interface the instance was made for, not by anything passed here.
void run(host::Instance& i) {
  initialize(i);
  ASSERT_EQ(i.f().fmi3ExitInitializationMode(i.handle()), fmi3OK);
}

// The table is built on the first call and shared afterwards. No state here has the bit 0x002, so
// whether a mask contains that bit makes no difference to the tests.
const std::vector<State>& states() {
  static const std::vector<State> all = {
      {"Instantiated", 0x001, host::Interface::ModelExchange, [](host::Instance&) {}},
      {"Initialization Mode", 0x004, host::Interface::ModelExchange, initialize},
      {"Event Mode", 0x008, host::Interface::ModelExchange, run},
      {"Continuous-Time Mode", 0x010, host::Interface::ModelExchange,
       [](host::Instance& i) {
         run(i);
         ASSERT_EQ(i.f().fmi3EnterContinuousTimeMode(i.handle()), fmi3OK);
       }},
      {"Step Mode", 0x020, host::Interface::CoSimulation, run},
      {"Clock Activation Mode", 0x040, host::Interface::ScheduledExecution, run},
      {"Terminated", 0x080, host::Interface::ModelExchange,
       [](host::Instance& i) {
         run(i);
         ASSERT_EQ(i.f().fmi3Terminate(i.handle()), fmi3OK);
       }},
      {"Error", 0x100, host::Interface::ModelExchange,
       [](host::Instance& i) {
         // A refused call puts the machine into Error.
         ASSERT_EQ(i.f().fmi3ExitInitializationMode(i.handle()), fmi3Error);
         // The provoked refusal has logged a message of its own, which is no part of what the
         // entry under test says.
         i.log().clear();
       }},
  };
  return all;
}

// One entry, called with an empty request; `allowed` answers in the states of `mask`.
struct EntryRow {
  const char* name;
  // The sum of the State::bit values in which the call is accepted. For example 0x04c is 0x040 +
  // 0x008 + 0x004: Clock Activation Mode, Event Mode and Initialization Mode.
  std::uint32_t mask;
  // The status expected in an accepted state. It is fmi3OK but for fmi3GetVariableDependencies,
  // which answers fmi3Error there too; for that row the empty log is what tells an accepted call
  // from a refused one.
  fmi3Status allowed;
  std::function<fmi3Status(host::Instance&)> call;
};

// Builds the row from the type's name alone: QBX_EMPTY_GET(Int8, 0x1fd) joins the literals into
// "fmi3GetInt8" and pastes the tokens into a call of fmi3GetInt8. The name in the message and the
// function called therefore cannot drift apart.
#define QBX_EMPTY_GET(TYPE, MASK)                                                                 \
  EntryRow {                                                                                      \
    "fmi3Get" #TYPE, MASK, fmi3OK,                                                                \
        [](host::Instance& i) { return i.f().fmi3Get##TYPE(i.handle(), nullptr, 0, nullptr, 0); } \
  }
// The setter's twin of the macro above. It also passes null arrays with both counts zero, so no
// variable is touched and the state alone decides the answer.
#define QBX_EMPTY_SET(TYPE, MASK)                                                                 \
  EntryRow {                                                                                      \
    "fmi3Set" #TYPE, MASK, fmi3OK,                                                                \
        [](host::Instance& i) { return i.f().fmi3Set##TYPE(i.handle(), nullptr, 0, nullptr, 0); } \
  }

// The mask 0x1fd covers each state of states(). The mask 0x06f leaves out Continuous-Time Mode
// (0x010), Terminated (0x080) and Error (0x100); Float32's setter has 0x07f, which adds
// Continuous-Time Mode back, as a real value may change between events.
const std::vector<EntryRow>& entry_rows() {
  static const std::vector<EntryRow> rows = {
      QBX_EMPTY_GET(Float32, 0x1fd),
      QBX_EMPTY_GET(Int8, 0x1fd),
      QBX_EMPTY_GET(UInt8, 0x1fd),
      QBX_EMPTY_GET(Int16, 0x1fd),
      QBX_EMPTY_GET(UInt16, 0x1fd),
      QBX_EMPTY_GET(Int32, 0x1fd),
      QBX_EMPTY_GET(UInt32, 0x1fd),
      QBX_EMPTY_GET(Int64, 0x1fd),
      QBX_EMPTY_GET(UInt64, 0x1fd),
      QBX_EMPTY_GET(Boolean, 0x1fd),
      QBX_EMPTY_GET(String, 0x1fd),
      QBX_EMPTY_SET(Float32, 0x07f),
      QBX_EMPTY_SET(Int8, 0x06f),
      QBX_EMPTY_SET(UInt8, 0x06f),
      QBX_EMPTY_SET(Int16, 0x06f),
      QBX_EMPTY_SET(UInt16, 0x06f),
      QBX_EMPTY_SET(Int32, 0x06f),
      QBX_EMPTY_SET(UInt32, 0x06f),
      QBX_EMPTY_SET(Int64, 0x06f),
      QBX_EMPTY_SET(UInt64, 0x06f),
      QBX_EMPTY_SET(Boolean, 0x06f),
      QBX_EMPTY_SET(String, 0x06f),
      {"fmi3GetBinary", 0x1fd, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3GetBinary(i.handle(), nullptr, 0, nullptr, nullptr, 0);
       }},
      {"fmi3SetBinary", 0x06f, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3SetBinary(i.handle(), nullptr, 0, nullptr, nullptr, 0);
       }},
      {"fmi3GetVariableDependencies", 0x1fd, fmi3Error,
       [](host::Instance& i) {
         // Asks for the dependencies of value reference 0 with null arrays and room for none. The
         // call has no count of references that could be zero, so this is as near to an empty
         // request as it gets.
         return i.f().fmi3GetVariableDependencies(i.handle(), 0, nullptr, nullptr, nullptr, nullptr,
                                                  0);
       }},
      {"fmi3GetClock", 0x008, fmi3OK,
       [](host::Instance& i) { return i.f().fmi3GetClock(i.handle(), nullptr, 0, nullptr); }},
      {"fmi3SetClock", 0x008, fmi3OK,
       [](host::Instance& i) { return i.f().fmi3SetClock(i.handle(), nullptr, 0, nullptr); }},
      {"fmi3GetIntervalDecimal", 0x04c, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3GetIntervalDecimal(i.handle(), nullptr, 0, nullptr, nullptr);
       }},
      {"fmi3GetIntervalFraction", 0x04c, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3GetIntervalFraction(i.handle(), nullptr, 0, nullptr, nullptr, nullptr);
       }},
      {"fmi3SetIntervalDecimal", 0x004, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3SetIntervalDecimal(i.handle(), nullptr, 0, nullptr);
       }},
      {"fmi3SetIntervalFraction", 0x004, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3SetIntervalFraction(i.handle(), nullptr, 0, nullptr, nullptr);
       }},
      {"fmi3GetShiftDecimal", 0x004, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3GetShiftDecimal(i.handle(), nullptr, 0, nullptr);
       }},
      {"fmi3GetShiftFraction", 0x004, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3GetShiftFraction(i.handle(), nullptr, 0, nullptr, nullptr);
       }},
      {"fmi3SetShiftDecimal", 0x004, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3SetShiftDecimal(i.handle(), nullptr, 0, nullptr);
       }},
      {"fmi3SetShiftFraction", 0x004, fmi3OK,
       [](host::Instance& i) {
         return i.f().fmi3SetShiftFraction(i.handle(), nullptr, 0, nullptr, nullptr);
       }},
  };
  return rows;
}
#undef QBX_EMPTY_GET
#undef QBX_EMPTY_SET

class EntryStates : public testing::TestWithParam<EntryRow> {};

// In its states an entry answers the empty request without a message; in every other state it
// is a call-sequence error, named with the state, and the machine is in Error afterwards.
TEST_P(EntryStates, AnswerInTheirStatesAndRefuseTheOthers) {
  const EntryRow& row = GetParam();
  auto fmu = load("TwoClocks");
  ASSERT_NE(fmu, nullptr);
  for (const State& state : states()) {
    SCOPED_TRACE(state.name);
    // Each state gets an instance of its own, since a refused call leaves the machine in Error and
    // would spoil the states that follow.
    auto inst = fmu->instantiate(state.interface);
    ASSERT_TRUE(inst) << inst.error().message;
    host::Instance& i = **inst;
    // Without this wrapper a failed assertion inside reach would end only the helper, and the row
    // would be judged in the wrong state.
    ASSERT_NO_FATAL_FAILURE(state.reach(i));
    // Drops whatever reaching the state has logged, so that the comparisons below see the messages
    // of row.call alone.
    i.log().clear();
    // For example fmi3GetClock has 0x008: Event Mode gives a nonzero result and is allowed, while
    // Step Mode (0x020) gives zero and is refused.
    const bool allowed = (row.mask & state.bit) != 0;
    EXPECT_EQ(row.call(i), allowed ? row.allowed : fmi3Error);
    if (allowed) {
      EXPECT_EQ(messages(i), std::vector<std::string>{});
    } else {
      // The entry's name stands twice in a refusal, as in "fmi3GetClock: Illegal call sequence.
      // fmi3GetClock is not allowed in Step Mode."
      const std::string name = row.name;
      EXPECT_EQ(messages(i), std::vector<std::string>{name + ": Illegal call sequence. " + name +
                                                      " is not allowed in " + state.name + "."});
      // The refusal has put the machine into Error: a call of the Initialization Mode only is
      // refused there too.
      i.log().clear();
      // The status alone would not prove the change, because this call is also refused in the
      // state before; the message naming Error does.
      EXPECT_EQ(i.f().fmi3SetShiftDecimal(i.handle(), nullptr, 0, nullptr), fmi3Error);
      EXPECT_EQ(messages(i), std::vector<std::string>{
                                 "fmi3SetShiftDecimal: Illegal call sequence. fmi3SetShiftDecimal "
                                 "is not allowed in Error."});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryStates, testing::ValuesIn(entry_rows()),
                         [](const testing::TestParamInfo<EntryRow>& i) {
                           // Drops the leading "fmi3", so fmi3GetInt8 becomes the test name
                           // GetInt8. GoogleTest needs these names to be unique and made of
                           // letters, digits and underscores.
                           return std::string(i.param.name).substr(4);
                         });

// ---- The routes, on the bouncing ball: h, v, der(h), der(v), g, e, bounces (Integer), impact
// (Boolean).

class Ball : public ::testing::Test {
 protected:
  // Leaves each test an instance in Event Mode with an empty log. Integer and boolean setters are
  // allowed in that state, so when the tests below see one refused there, the cause is the
  // variable, the value or the counts and not the order of calls. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    fmu = load("BouncingBall");
    ASSERT_NE(fmu, nullptr);
    h = vr(*fmu, "h");
    bounces = vr(*fmu, "bounces");
    impact = vr(*fmu, "impact");
    auto made = fmu->instantiate(host::Interface::ModelExchange);
    ASSERT_TRUE(made) << made.error().message;
    inst = std::move(*made);
    ASSERT_NO_FATAL_FAILURE(run(*inst));
    inst->log().clear();
  }
  const host::Functions& f() const { return fmu->functions(); }
  fmi3Instance handle() const { return inst->handle(); }

  // Declared before inst, so it is destroyed after it: the instance must not outlive the FMU whose
  // functions it is called through.
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<host::Instance> inst;
  std::uint32_t h = 0, bounces = 0, impact = 0;
};

// Both getters receive the same two references, one Integer and one Boolean, so each also reads a
// variable of the other type. The slots start at values the answer cannot be (-7, 7, true), which
// exposes a slot left unwritten.
TEST_F(Ball, Int32AndBooleanReadEachOthersVariables) {
  const fmi3ValueReference refs[] = {bounces, impact};
  fmi3Int32 ints[2] = {-7, -7};
  fmi3Boolean bools[2] = {true, true};
  ASSERT_EQ(f().fmi3GetInt32(handle(), refs, 2, ints, 2), fmi3OK);
  ASSERT_EQ(f().fmi3GetBoolean(handle(), refs, 2, bools, 2), fmi3OK);
  EXPECT_EQ(ints[0], 0);
  EXPECT_EQ(ints[1], 0);
  EXPECT_FALSE(bools[0]);
  EXPECT_FALSE(bools[1]);
  fmi3Int64 wide[2] = {-7, -7};
  fmi3UInt64 unsigned_wide[2] = {7, 7};
  ASSERT_EQ(f().fmi3GetInt64(handle(), refs, 2, wide, 2), fmi3OK);
  ASSERT_EQ(f().fmi3GetUInt64(handle(), refs, 2, unsigned_wide, 2), fmi3OK);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(unsigned_wide[0], 0u);
  EXPECT_EQ(unsigned_wide[1], 0u);
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

// The ball's discrete variables may not be set from outside: every integer setter asks the
// instance and is refused, the value stays.
TEST_F(Ball, TheIntegerSettersAskWhetherAVariableMayBeSet) {
  // The values 3, 1, 4 and 5 all fit a 32-bit integer, so the range check cannot be what refuses
  // them.
  const fmi3ValueReference refs[] = {bounces};
  const fmi3Int32 three[] = {3};
  const fmi3Boolean yes[] = {true};
  const fmi3Int64 four[] = {4};
  const fmi3UInt64 five[] = {5};
  EXPECT_EQ(f().fmi3SetInt32(handle(), refs, 1, three, 1), fmi3Error);
  // This refusal still speaks of the variable and not of an illegal call sequence: a refused value
  // reference, unlike a call in the wrong state, does not put the machine into Error.
  EXPECT_EQ(f().fmi3SetBoolean(handle(), refs, 1, yes, 1), fmi3Error);
  EXPECT_EQ(f().fmi3SetInt64(handle(), refs, 1, four, 1), fmi3Error);
  EXPECT_EQ(f().fmi3SetUInt64(handle(), refs, 1, five, 1), fmi3Error);
  fmi3Int32 slot = -7;
  ASSERT_EQ(f().fmi3GetInt32(handle(), refs, 1, &slot, 1), fmi3OK);
  EXPECT_EQ(slot, 0);
  std::vector<std::string> expected;
  // The names follow the order of the calls above, because the log is compared as a whole and in
  // order.
  for (const char* name : {"fmi3SetInt32", "fmi3SetBoolean", "fmi3SetInt64", "fmi3SetUInt64"}) {
    expected.push_back(std::string(name) + ": value reference " + std::to_string(bounces) +
                       " is not a variable that can be set now of this FMU");
  }
  EXPECT_EQ(messages(*inst), expected);
}

// The number of values must equal the number of references, and a null reference array counts as
// no references whatever its count says. A mismatch gives fmi3Error but logs nothing, as the empty
// log at the end shows.
TEST_F(Ball, TheCountsOfATypedCallAreCheckedExactly) {
  const fmi3ValueReference refs[] = {bounces, impact};
  fmi3Int32 ints[2] = {-7, -7};
  fmi3Int64 wide[2] = {-7, -7};
  struct Case {
    const char* what;
    const fmi3ValueReference* refs;
    std::size_t n_refs;
    // False passes a null value array while n_values keeps its count.
    bool values;
    std::size_t n_values;
    fmi3Status expected;
  };
  for (const Case& c : {Case{"nothing", refs, 0, true, 0, fmi3OK},
                        Case{"a value for no reference", refs, 0, true, 1, fmi3Error},
                        Case{"fewer values", refs, 2, true, 1, fmi3Error},
                        Case{"more values", refs, 1, true, 2, fmi3Error},
                        Case{"no value array", refs, 2, false, 2, fmi3Error},
                        Case{"null references, no values", nullptr, 2, true, 0, fmi3OK},
                        Case{"null references, two values", nullptr, 2, true, 2, fmi3Error}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f().fmi3GetInt32(handle(), c.refs, c.n_refs, c.values ? ints : nullptr, c.n_values),
              c.expected);
    EXPECT_EQ(f().fmi3GetInt64(handle(), c.refs, c.n_refs, c.values ? wide : nullptr, c.n_values),
              c.expected);
  }
  // A refused call writes nothing.
  EXPECT_EQ(ints[0], -7);
  EXPECT_EQ(wide[0], -7);
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

// The messages show the order of the checks in a wide setter: first the variable's type, then the
// value's range, and only then whether it may be set now. That is why bounces, which may not be
// set at all, is refused here for its range.
TEST_F(Ball, TheWideTypesRefuseRealsAndValuesTheSlotCannotHold) {
  const fmi3ValueReference real[] = {h};
  const fmi3ValueReference count[] = {bounces};
  fmi3Int64 wide = -7;
  EXPECT_EQ(f().fmi3GetInt64(handle(), real, 1, &wide, 1), fmi3Error);
  // This is 2^32 + 1, which would turn into a harmless-looking 1 if it were cut to 32 bits.
  const fmi3Int64 too_large[] = {4294967297};
  EXPECT_EQ(f().fmi3SetInt64(handle(), count, 1, too_large, 1), fmi3Error);
  // This is 2^31, one more than the largest signed 32-bit value, 2147483647.
  const fmi3UInt64 above[] = {2147483648u};
  EXPECT_EQ(f().fmi3SetUInt64(handle(), count, 1, above, 1), fmi3Error);
  const fmi3ValueReference alias_of_nothing[] = {h};
  // The value is too large here as well, but h is a real and the type is checked first, so the
  // message does not mention the range.
  EXPECT_EQ(f().fmi3SetInt64(handle(), alias_of_nothing, 1, too_large, 1), fmi3Error);
  EXPECT_EQ(wide, -7);
  const std::string hv = std::to_string(h), bv = std::to_string(bounces);
  EXPECT_EQ(messages(*inst),
            (std::vector<std::string>{
                "fmi3GetInt64: value reference " + hv + " is not an Int64 variable of this FMU",
                "fmi3SetInt64: value 4294967297 of value reference " + bv +
                    " does not fit the 32-bit integer it is stored in",
                "fmi3SetUInt64: value 2147483648 of value reference " + bv +
                    " does not fit the 32-bit integer it is stored in",
                "fmi3SetInt64: value reference " + hv +
                    " is not a settable Int64 variable of this FMU"}));
}

TEST_F(Ball, TheTypesWithoutVariablesAnswerOnlyTheEmptyRequest) {
  const fmi3ValueReference refs[] = {h};
  struct Row {
    const char* name;
    // Takes the number of references, then the number of values.
    std::function<fmi3Status(std::size_t, std::size_t)> call;
  };
  const fmi3Float32 f32[1] = {1.0f};
  const fmi3UInt32 u32[1] = {1};
  fmi3Float32 f32_out[1] = {-7.0f};
  fmi3UInt8 u8_out[1] = {7};
  const Row rows[] = {
      {"GetFloat32",
       [&](std::size_t n, std::size_t m) {
         return f().fmi3GetFloat32(handle(), refs, n, f32_out, m);
       }},
      {"GetUInt8", [&](std::size_t n,
                       std::size_t m) { return f().fmi3GetUInt8(handle(), refs, n, u8_out, m); }},
      {"SetFloat32",
       [&](std::size_t n, std::size_t m) { return f().fmi3SetFloat32(handle(), refs, n, f32, m); }},
      {"SetUInt32",
       [&](std::size_t n, std::size_t m) { return f().fmi3SetUInt32(handle(), refs, n, u32, m); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(0, 0), fmi3OK);
    // The counts agree, but h is no variable of these types. Unlike the Int64 entries, these
    // refuse it without a message.
    EXPECT_EQ(r.call(1, 1), fmi3Error);
    EXPECT_EQ(r.call(0, 1), fmi3Error);
    EXPECT_EQ(r.call(1, 0), fmi3Error);
  }
  EXPECT_EQ(f32_out[0], -7.0f);
  EXPECT_EQ(u8_out[0], 7);
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

// Between events only the continuous values may change: Float64 setters are allowed in
// Continuous-Time Mode, the integer and boolean ones are call-sequence errors.
TEST_F(Ball, InContinuousTimeModeOnlyFloat64MayBeSet) {
  ASSERT_EQ(f().fmi3EnterContinuousTimeMode(handle()), fmi3OK);
  const fmi3ValueReference state[] = {h};
  const double half[] = {0.5};
  EXPECT_EQ(f().fmi3SetFloat64(handle(), state, 1, half, 1), fmi3OK);
  auto read = inst->get_float64({h});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)[0], 0.5);
  // Checked before the integer setter runs, since its refusal adds a message.
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
  const fmi3ValueReference count[] = {bounces};
  const fmi3Int32 one[] = {1};
  // In Event Mode the same setter is refused because bounces cannot be set. Here the state is
  // checked first, so the message is about the call sequence.
  EXPECT_EQ(f().fmi3SetInt32(handle(), count, 1, one, 1), fmi3Error);
  EXPECT_EQ(messages(*inst),
            std::vector<std::string>{"fmi3SetInt32: Illegal call sequence. fmi3SetInt32 is not "
                                     "allowed in Continuous-Time Mode."});
}

// The ball has no external objects: its first would have the value reference after every
// variable, parameter and alias (8), and there is none, before or at it.
TEST_F(Ball, ABinaryReferenceWithoutAnObjectIsIllegal) {
  std::size_t sizes[2] = {99, 99};
  fmi3Binary values[2] = {nullptr, nullptr};
  // A null reference array asks for nothing even with counts of 2, so the call succeeds and the 99
  // stays in place.
  EXPECT_EQ(f().fmi3GetBinary(handle(), nullptr, 2, sizes, values, 2), fmi3OK);
  EXPECT_EQ(sizes[0], 99u);
  for (const fmi3ValueReference ref : {7u, 8u}) {
    SCOPED_TRACE(ref);
    // Each round must log exactly two messages, the getter's and then the setter's, as the indexes
    // below rely on that.
    inst->log().clear();
    EXPECT_EQ(f().fmi3GetBinary(handle(), &ref, 1, sizes, values, 1), fmi3Error);
    const std::size_t size = 8;
    // Points at real memory of at least 8 bytes, so the setter has a valid buffer and only the
    // reference can be at fault.
    const fmi3Binary data = reinterpret_cast<fmi3Binary>(&sizes);
    EXPECT_EQ(f().fmi3SetBinary(handle(), &ref, 1, &size, &data, 1), fmi3Error);
    ASSERT_EQ(inst->log().size(), 2u);
    EXPECT_EQ(inst->log()[0].message,
              "fmi3GetBinary: illegal value reference " + std::to_string(ref) + ".");
    EXPECT_EQ(inst->log()[1].message,
              "fmi3SetBinary: illegal value reference " + std::to_string(ref) + ".");
    EXPECT_EQ(inst->log()[0].category, "logStatusError");
    EXPECT_EQ(inst->log()[0].status, fmi3Error);
  }
  EXPECT_EQ(sizes[0], 99u);
}

}  // namespace
