// The FMI 3 types the instance core does not serve: Int64 and UInt64 over the 32-bit integer
// slots of a fake engine's model memory, Binary over hand-made model data with two external
// objects, and the types without variables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_fmi3_wasm/me_state.hpp"
#include "quarbel_simulation_runtime/fmi3_typed.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace w3 = quarbel_fmi3_wasm;
namespace capi = quarbel_simulation_runtime::fmi3_capi;
using capi::Wide;
using quarbel_sim_meta::FmiVr;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::fake_engine::FakeEngine;
using V = std::vector<std::uint32_t>;
using W = std::vector<std::uint64_t>;

// Shared by the whole test program because the log hook is a plain function; the Wides constructor
// empties it, so a test sees only the messages since its latest Wides.
std::vector<std::string>& sent() {
  static std::vector<std::string> texts;
  return texts;
}
void capture(std::uint8_t, std::string_view, std::string_view text) {
  sent().emplace_back(text);
}

// Keeps the two's complement pattern, so a signed expectation can be written as the 64-bit word
// the reader returns: bits(-1) is 2^64 - 1 and bits(-5) is 2^64 - 5.
std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Value references of the table:
//   0 n (integer, 5)     1 m (integer, -1)     2 -n (negated alias of n)
//   3 not b (complemented alias of b)          4 b (boolean, 0)
//   5 a real             6 a string            7..9 an integer array of three (10, 20, 30)
//   10 low (integer, INT32_MIN)                11 -low (negated alias of low)
struct Wides {
  w3::MeState<FakeEngine> s;

  // Builds the table listed above and fills the integer slots. The instance is left in its
  // starting phase, before initialization, so writes are also recorded as overrides unless a test
  // sets another phase.
  Wides() {
    w3::init_logging("wide", true);
    w3::LOG_HOOK.store(&capture);
    sent().clear();
    LayoutCounts c;
    c.other_reals = 1;
    // The table uses six of these slots: n, m, the three array elements and low, at the byte
    // offsets 0 to 20.
    c.int_vars = 7;
    c.bool_vars = 1;
    c.string_vars = 1;
    s.layout = Layout::build(c, {});
    s.engine = std::make_unique<FakeEngine>(s.layout);
    // A sign of 0 is a plain variable, 1 a negated alias and 2 a complemented alias. An entry
    // counts as integer or boolean as long as neither its real nor its string flag is set
    // afterwards.
    const auto entry = [](std::uint32_t vr, std::uint32_t address, std::uint8_t sign = 0,
                          std::uint32_t length = 1) {
      FmiVr e;
      e.value_reference = vr;
      e.address = address;
      e.element_count = length;
      e.negation = sign;
      return e;
    };
    const std::uint32_t i = s.layout.int_var_off, b = s.layout.bool_var_off;
    FmiVr real = entry(5, s.layout.real_off);
    real.real = 1;
    FmiVr text = entry(6, s.layout.string_var_off);
    text.string = 1;
    // The entries are listed so that the position equals the value reference, which address()
    // relies on. An alias repeats the address of its variable, as 2 does with 0, and 8 and 9 also
    // name the last two elements of the array at 7.
    s.vrs = w3::Vrs::create({entry(0, i), entry(1, i + 4), entry(2, i, 1), entry(3, b, 2),
                             entry(4, b), real, text, entry(7, i + 8, 0, 3), entry(8, i + 12),
                             entry(9, i + 16), entry(10, i + 20), entry(11, i + 20, 1)});
    put(0, 5);
    put(1, -1);
    put(7, 10);
    put(8, 20);
    put(9, 30);
    put(10, I32_MIN);
    // Cleared after the set-up so that a later 1 can only come from the write under test.
    s.stale = 0;
  }
  // Looks the entry up by position, so it holds only for references 0 to 11 of this table.
  std::uint32_t address(std::uint32_t vr) const { return s.vrs.entries[vr].address; }
  void put(std::uint32_t vr, std::int32_t v) { s.engine->put_i32(address(vr), v); }
  // The raw slot without the alias sign: slot(2) would give 5, where an Int64 read of reference 2
  // gives -5.
  std::int32_t slot(std::uint32_t vr) { return s.engine->get_i32(address(vr)); }
};

// ---- Reads.

struct ReadCase {
  const char* name;
  Wide type;
  V refs;
  W values;               // the 64-bit words read
  std::string refusal;    // the message of a refused read (then no values)
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class WideReads : public testing::TestWithParam<ReadCase> {};

// A refused read returns no values at all, even for the good references before the bad one: {0, 5}
// does not give back the 5 of reference 0.
TEST_P(WideReads, WidenTheSlot) {
  const ReadCase& c = GetParam();
  Wides w;
  const auto got = capi::read_wide(w.s, c.type, c.refs);
  if (c.refusal.empty()) {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, c.values);
    EXPECT_TRUE(sent().empty());
  } else {
    EXPECT_EQ(got.status, w3::fmi_types::Error);
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(sent(), std::vector<std::string>{c.refusal});
  }
}

// A slot is widened with its sign, so -1 reads as 2^64 - 1 through UInt64. Int64 applies the alias
// sign and UInt64 does not: reference 2 gives -5 and 5. Negating INT32_MIN does not fit 32 bits
// and gives INT32_MIN again. One array reference yields all its elements, so {7, 0} gives four
// words.
INSTANTIATE_TEST_SUITE_P(
    Table, WideReads,
    testing::Values(
        ReadCase{"Int64Plain", Wide::Int64, {0, 1}, {5, bits(-1)}, ""},
        ReadCase{"Int64NegatedAlias", Wide::Int64, {2}, {bits(-5)}, ""},
        ReadCase{"UInt64IgnoresTheAliasSign", Wide::UInt64, {2}, {5}, ""},
        ReadCase{"UInt64OfMinusOne", Wide::UInt64, {1}, {U64_MAX}, ""},
        ReadCase{"Int64ComplementedAlias", Wide::Int64, {3, 4}, {1, 0}, ""},
        ReadCase{"NegatedMostNegativeStaysItself", Wide::Int64, {11}, {bits(I32_MIN)}, ""},
        ReadCase{"UInt64OfTheMostNegative", Wide::UInt64, {10},
                 {bits(std::int64_t{I32_MIN})}, ""},
        ReadCase{"AnArrayExpands", Wide::Int64, {7, 0}, {10, 20, 30, 5}, ""},
        ReadCase{"Int64OfAReal", Wide::Int64, {0, 5}, {},
                 "fmi3GetInt64: value reference 5 is not an Int64 variable of this FMU"},
        ReadCase{"UInt64OfAString", Wide::UInt64, {6}, {},
                 "fmi3GetUInt64: value reference 6 is not a UInt64 variable of this FMU"},
        ReadCase{"BeyondTheTable", Wide::Int64, {12}, {},
                 "fmi3GetInt64: value reference 12 is not an Int64 variable of this FMU"}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// ---- Writes.

struct WriteCase {
  const char* name;
  Wide type;
  // The 64-bit word as passed in; for Int64 it holds the two's complement pattern of the signed
  // value.
  std::uint64_t value;
  std::optional<std::int32_t> slot;  // none: refused with the range message
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WideWrites : public testing::TestWithParam<WriteCase> {};

// A value is stored exactly when the getter of its type gives it back from the slot.
TEST_P(WideWrites, StoreOnlyWhatTheGetterGivesBack) {
  const WriteCase& c = GetParam();
  Wides w;
  // Reference 0 starts at 5, a value no case writes, so an untouched slot can be told from a
  // stored one.
  const std::uint8_t status = capi::write_wide(w.s, c.type, V{0}, W{c.value});
  if (c.slot) {
    ASSERT_EQ(status, w3::fmi_types::OK);
    EXPECT_EQ(w.slot(0), *c.slot);
    const auto back = capi::read_wide(w.s, c.type, V{0});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, W{c.value});
    // Before initialization the slot value is kept for the initialization.
    ASSERT_EQ(w.s.param_overrides.size(), 1u);
    // Overrides are keyed by the slot address and not by the value reference.
    EXPECT_EQ(w.s.param_overrides[0].key, w.address(0));
    EXPECT_EQ(w.s.param_overrides[0].kind, 0u);
    // The override is kept as a double, which holds any 32-bit integer exactly.
    EXPECT_EQ(w.s.param_overrides[0].value, static_cast<double>(*c.slot));
    EXPECT_TRUE(sent().empty());
  } else {
    EXPECT_EQ(status, w3::fmi_types::Error);
    EXPECT_EQ(w.slot(0), 5);
    EXPECT_TRUE(w.s.param_overrides.empty());
    // The refusal prints the word in the signedness of its type: the same bits read -2147483649
    // for Int64 and 18446744071562067967 for UInt64.
    const bool is_int = c.type == Wide::Int64;
    const std::string text =
        is_int ? std::to_string(static_cast<std::int64_t>(c.value)) : std::to_string(c.value);
    EXPECT_EQ(sent(), std::vector<std::string>{std::string(is_int ? "fmi3SetInt64" : "fmi3SetUInt64") +
                                               ": value " + text +
                                               " of value reference 0 does not fit the 32-bit "
                                               "integer it is stored in"});
  }
}

// A value fits when its low 32 bits, widened again with their sign, give the same word. 4294967297
// has the low bits 1 and would read back as 1, so it is refused. 2147483648 would read back as
// 2^64 - 2^31 and 4294967295 as 2^64 - 1, so both are refused, while 2^64 - 1 itself is stored as
// -1.
INSTANTIATE_TEST_SUITE_P(
    Table, WideWrites,
    testing::Values(WriteCase{"Int64Seven", Wide::Int64, 7, 7},
                    WriteCase{"Int64Largest", Wide::Int64, bits(I32_MAX), I32_MAX},
                    WriteCase{"Int64Smallest", Wide::Int64, bits(I32_MIN), I32_MIN},
                    WriteCase{"Int64AboveTheRange", Wide::Int64, bits(std::int64_t{I32_MAX} + 1),
                              std::nullopt},
                    WriteCase{"Int64BelowTheRange", Wide::Int64, bits(std::int64_t{I32_MIN} - 1),
                              std::nullopt},
                    WriteCase{"Int64TwoToThe32PlusOne", Wide::Int64, 4294967297u, std::nullopt},
                    WriteCase{"UInt64Seven", Wide::UInt64, 7, 7},
                    WriteCase{"UInt64LargestPositiveSlot", Wide::UInt64, 2147483647u, I32_MAX},
                    WriteCase{"UInt64TwoToThe31", Wide::UInt64, 2147483648u, std::nullopt},
                    WriteCase{"UInt64AllLowBits", Wide::UInt64, 4294967295u, std::nullopt},
                    WriteCase{"UInt64Largest", Wide::UInt64, U64_MAX, -1},
                    WriteCase{"UInt64OfTheMostNegativeSlot", Wide::UInt64,
                              bits(std::int64_t{I32_MIN}), I32_MIN},
                    WriteCase{"UInt64JustBelowThat", Wide::UInt64,
                              bits(std::int64_t{I32_MIN} - 1), std::nullopt}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// Aliases can be read but not written. The count is checked against the expanded elements, so one
// value for the array at 7 is reported as 1 for 3.
TEST(WideWrites, RefuseAliasesOtherClassesAndCountMismatches) {
  struct Row {
    const char* what;
    Wide type;
    V refs;
    W values;
    std::string message;
  };
  for (const Row& r :
       {Row{"alias", Wide::Int64, {2}, {1},
            "fmi3SetInt64: value reference 2 is not a settable Int64 variable of this FMU"},
        Row{"complemented alias", Wide::UInt64, {3}, {1},
            "fmi3SetUInt64: value reference 3 is not a settable UInt64 variable of this FMU"},
        Row{"real", Wide::Int64, {5}, {1},
            "fmi3SetInt64: value reference 5 is not a settable Int64 variable of this FMU"},
        Row{"beyond", Wide::UInt64, {40}, {1},
            "fmi3SetUInt64: value reference 40 is not a settable UInt64 variable of this FMU"},
        Row{"array with one value", Wide::Int64, {7}, {1},
            "fmi3SetInt64: 1 values for 3 value references"},
        Row{"two values for one", Wide::UInt64, {0}, {1, 2},
            "fmi3SetUInt64: 2 values for 1 value references"}}) {
    SCOPED_TRACE(r.what);
    // A new fixture for each row, which also empties the message list.
    Wides w;
    EXPECT_EQ(capi::write_wide(w.s, r.type, r.refs, r.values), w3::fmi_types::Error);
    EXPECT_EQ(sent(), std::vector<std::string>{r.message});
    EXPECT_EQ(w.slot(0), 5);
    EXPECT_EQ(w.slot(7), 10);
    // Nothing was stored, so the instance must not be marked stale.
    EXPECT_EQ(w.s.stale, 0);
  }
}

// References are written in order up to the first one that fails, and nothing is rolled back. The
// mark records that some slots have already changed.
TEST(WideWrites, AStopKeepsTheValuesBeforeItAndMarksTheInstanceStale) {
  for (const std::uint64_t last : {std::uint64_t{3}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(last);
    Wides w;
    // The two rounds stop for different reasons: the value 3 goes to reference 5, a real, while
    // 2^40 goes to the integer at 8 but does not fit its slot.
    const V refs = {0, 1, last == 3 ? 5u : 8u};
    EXPECT_EQ(capi::write_wide(w.s, Wide::Int64, refs, W{11, 12, last}), w3::fmi_types::Error);
    EXPECT_EQ(w.slot(0), 11);
    EXPECT_EQ(w.slot(1), 12);
    EXPECT_EQ(w.slot(8), 20);
    EXPECT_EQ(w.s.stale, 1);
  }
  // When the very first reference fails, no slot has changed and no mark is set. The valid
  // reference 0 after it is not written either.
  Wides first;
  EXPECT_EQ(capi::write_wide(first.s, Wide::Int64, V{5, 0}, W{1, 2}), w3::fmi_types::Error);
  EXPECT_EQ(first.s.stale, 0);
  EXPECT_EQ(first.slot(0), 5);
}

TEST(WideWrites, AfterInitializationAChangeMarksTheInputsAndNoOverrideIsKept) {
  Wides w;
  w.s.phase = w3::Phase::Running;
  // The slot already holds 5. Writing the same value still marks the instance stale but does not
  // count as a change of the inputs.
  ASSERT_EQ(capi::write_wide(w.s, Wide::UInt64, V{0}, W{5}), w3::fmi_types::OK);
  EXPECT_EQ(w.s.inputs_changed, 0);
  EXPECT_EQ(w.s.stale, 1);
  // Only the middle element differs, 21 instead of 20, and one changed element is enough to set
  // the mark.
  ASSERT_EQ(capi::write_wide(w.s, Wide::Int64, V{7}, W{10, 21, 30}), w3::fmi_types::OK);
  EXPECT_EQ(w.s.inputs_changed, 1);
  EXPECT_EQ(w.slot(8), 21);
  EXPECT_TRUE(w.s.param_overrides.empty());
}

// The second write to reference 0 replaces its override in place: 0 stays first with 3.0, followed
// by reference 1 with 2.0, so there are two entries for three writes.
TEST(WideWrites, BeforeInitializationTheLastValueOfAnAddressIsKept) {
  Wides w;
  ASSERT_EQ(capi::write_wide(w.s, Wide::Int64, V{0, 1, 0}, W{1, 2, 3}), w3::fmi_types::OK);
  ASSERT_EQ(w.s.param_overrides.size(), 2u);
  EXPECT_EQ(w.s.param_overrides[0].value, 3.0);
  EXPECT_EQ(w.s.param_overrides[1].value, 2.0);
}

// The phase is checked before anything is stored, so even a valid reference and value leave the
// slot at 5.
TEST(WideWrites, AreRefusedAfterAnError) {
  Wides w;
  w.s.phase = w3::Phase::Failed;
  EXPECT_EQ(capi::write_wide(w.s, Wide::Int64, V{0}, W{1}), w3::fmi_types::Error);
  EXPECT_EQ(sent(), std::vector<std::string>{"fmi3SetInt64: not allowed after an error"});
  EXPECT_EQ(w.slot(0), 5);
}

// ---- Binary.

struct HostLog {
  std::vector<std::string> messages;
  std::vector<std::string> categories;
  std::vector<int> statuses;
};
void host_log(fmi3InstanceEnvironment env, fmi3Status status, fmi3String category,
              fmi3String message) {
  // The environment pointer is the address of the log that Objects passes to its logger. The texts
  // are copied, so the lists do not depend on the caller's strings.
  auto* log = static_cast<HostLog*>(env);
  log->statuses.push_back(status);
  log->categories.emplace_back(category);
  log->messages.emplace_back(message);
}

// Model data whose twelve counts add up to 7, with two external objects.
struct Objects {
  MODEL_DATA model{};
  SIM_STATE state{};
  SIM_DATA data{};
  int first = 1, second = 2;
  // The external objects are these two pointers. A Binary value is the address of one of these
  // elements, not the address of the int behind it.
  void* slots[2] = {&first, &second};
  HostLog log;
  // The logger, the state and the data point at other members of the same Objects, so an instance
  // has to be used where it was built; a copy would still refer to the original.
  quarbel_simulation_runtime::fmi_native::Logger logger =
      quarbel_simulation_runtime::fmi_native::Logger::fmi3(&host_log, &log);

  Objects() {
    // 2 + 1 + 1 + 1 + 1 + 1 = 7. The counts not set here stay zero through the empty initializer.
    model.realScalarCount = 2;
    model.integerScalarCount = 1;
    model.booleanParamScalarCount = 1;
    model.stringParamScalarCount = 1;
    model.realAliasScalarCount = 1;
    model.stringAliasScalarCount = 1;
    model.numberOfExternalObjects = 2;
    state.externalObjects = slots;
    data.model = &model;
    data.state = &state;
  }
};
// The reference of the first object, equal to the sum of the counts above; the second object has S
// + 1 = 8.
constexpr fmi3ValueReference S = 7;

TEST(Binary, TheFirstObjectFollowsEveryScalarAndAlias) {
  Objects o;
  EXPECT_EQ(capi::first_external_object(o.model), 7);
  const fmi3ValueReference refs[] = {S, S + 1};
  std::size_t sizes[2] = {};
  fmi3Binary values[2] = {};
  ASSERT_EQ(capi::get_binary(o.data, o.logger, refs, 2, sizes, values, 2), fmi3OK);
  for (int k = 0; k < 2; ++k) {
    // The size is that of a pointer, 8 bytes, since the handle is the content.
    EXPECT_EQ(sizes[k], 8u);
    EXPECT_EQ(values[k], reinterpret_cast<fmi3Binary>(&o.slots[k]));
  }
  // The host gets from the value to the object by copying 8 bytes out of the slot, which gives the
  // handle kept there.
  void* handle = nullptr;
  std::memcpy(&handle, values[1], 8);
  EXPECT_EQ(handle, &o.second);
  EXPECT_TRUE(o.log.messages.empty());
}

TEST(Binary, ReferencesBesideTheObjectsAreIllegal) {
  // With S = 7 these are 6 just below the objects, 9 just past the second one, and the two ends of
  // the reference range, 0 and 4294967295.
  for (const fmi3ValueReference vr : {S - 1, S + 2, fmi3ValueReference{0}, ~fmi3ValueReference{0}}) {
    SCOPED_TRACE(vr);
    Objects o;
    const fmi3ValueReference refs[] = {S, vr};
    // The 99 would be overwritten if the getter filled in anything for the refused position.
    std::size_t sizes[2] = {0, 99};
    fmi3Binary values[2] = {};
    EXPECT_EQ(capi::get_binary(o.data, o.logger, refs, 2, sizes, values, 2), fmi3Error);
    EXPECT_EQ(sizes[0], 8u);  // positions before the refusal are filled
    EXPECT_EQ(sizes[1], 99u);
    EXPECT_EQ(o.log.messages,
              std::vector<std::string>{"fmi3GetBinary: illegal value reference " +
                                       std::to_string(vr) + "."});
    EXPECT_EQ(o.log.categories, std::vector<std::string>{"logStatusError"});
    EXPECT_EQ(o.log.statuses, std::vector<int>{fmi3Error});
  }
}

TEST(Binary, GetterCountsAndNullArrays) {
  // The outputs are shared by all rows and must stay zero and null: neither the refused calls nor
  // the accepted ones fill anything in.
  const fmi3ValueReference refs[] = {S, S};
  std::size_t sizes[2] = {};
  fmi3Binary values[2] = {};
  struct Row {
    const char* what;
    const fmi3ValueReference* refs;
    std::size_t n_refs;
    std::size_t* sizes;
    fmi3Binary* values;
    std::size_t n_values;
    fmi3Status expected;
  };
  // Differing counts and a null output array are refused, whereas null references pass with
  // nothing written even though the count is 2. Unlike an illegal reference, these refusals send
  // no message to the host.
  for (const Row& r : {Row{"counts differ", refs, 2, sizes, values, 1, fmi3Error},
                       Row{"nothing asked", refs, 0, nullptr, nullptr, 0, fmi3OK},
                       Row{"null sizes", refs, 2, nullptr, values, 2, fmi3Error},
                       Row{"null values", refs, 2, sizes, nullptr, 2, fmi3Error},
                       Row{"null references", nullptr, 2, sizes, values, 2, fmi3OK}}) {
    SCOPED_TRACE(r.what);
    Objects o;
    EXPECT_EQ(capi::get_binary(o.data, o.logger, r.refs, r.n_refs, r.sizes, r.values, r.n_values),
              r.expected);
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_EQ(values[0], nullptr);
    EXPECT_TRUE(o.log.messages.empty());
  }
}

// Setting a Binary never replaces an object. The call passes only when the 8 bytes given equal the
// handle already in the slot, so both slots are the same afterwards in each row.
TEST(Binary, TheSetterAcceptsOnlyTheSlotsOwnHandle) {
  struct Row {
    const char* what;
    fmi3ValueReference vr;
    std::size_t size;
    bool own;       // the slot's own handle, else another object's
    bool null_data;
    fmi3Status expected;
  };
  for (const Row& r : {Row{"own handle", S, 8, true, false, fmi3OK},
                       Row{"another handle", S, 8, false, false, fmi3Error},
                       Row{"size 4", S, 4, true, false, fmi3Error},
                       Row{"null data", S, 8, true, true, fmi3Error},
                       Row{"not an object", S - 1, 8, true, false, fmi3Error}}) {
    SCOPED_TRACE(r.what);
    Objects o;
    int foreign = 3;
    // A local copy of the handle, so the setter has to compare the bytes it is given; the address
    // passed in is not that of the slot.
    void* handle = r.own ? o.slots[0] : &foreign;
    const fmi3ValueReference refs[] = {r.vr};
    const std::size_t sizes[] = {r.size};
    const fmi3Binary values[] = {r.null_data ? nullptr : reinterpret_cast<fmi3Binary>(&handle)};
    EXPECT_EQ(capi::set_binary(o.data, o.logger, refs, 1, sizes, values, 1), r.expected);
    EXPECT_EQ(o.slots[0], &o.first);
    EXPECT_EQ(o.slots[1], &o.second);
    if (r.expected == fmi3OK) {
      EXPECT_TRUE(o.log.messages.empty());
    } else {
      // Each refusal has the same text, whether the size, the data or the reference was wrong, so
      // the message alone does not tell them apart.
      EXPECT_EQ(o.log.messages, std::vector<std::string>{"fmi3SetBinary: illegal value reference " +
                                                         std::to_string(r.vr) + "."});
      EXPECT_EQ(o.log.categories, std::vector<std::string>{"logStatusError"});
    }
  }
}

// The count and the arrays are checked before any element. With null references the call passes
// although the size 4 and the null data would both be refused for a real reference.
TEST(Binary, SetterCountsAndNullArrays) {
  Objects o;
  const fmi3ValueReference refs[] = {S};
  const std::size_t sizes[] = {4};  // would be refused if it were looked at
  const fmi3Binary values[] = {nullptr};
  EXPECT_EQ(capi::set_binary(o.data, o.logger, refs, 1, sizes, nullptr, 1), fmi3Error);
  EXPECT_EQ(capi::set_binary(o.data, o.logger, refs, 1, nullptr, values, 1), fmi3Error);
  EXPECT_EQ(capi::set_binary(o.data, o.logger, refs, 1, sizes, values, 2), fmi3Error);
  EXPECT_EQ(capi::set_binary(o.data, o.logger, nullptr, 1, sizes, values, 1), fmi3OK);
  EXPECT_EQ(capi::set_binary(o.data, o.logger, refs, 0, nullptr, nullptr, 0), fmi3OK);
  EXPECT_TRUE(o.log.messages.empty());
}

// The scalar counts still add up to 7, but with no objects there is nothing at that reference. The
// getter must refuse it from the count alone, as the object array is null here.
TEST(Binary, AModelWithoutObjectsHasNoBinaryReference) {
  Objects o;
  o.model.numberOfExternalObjects = 0;
  o.state.externalObjects = nullptr;
  const fmi3ValueReference refs[] = {S};
  std::size_t sizes[1] = {};
  fmi3Binary values[1] = {};
  EXPECT_EQ(capi::get_binary(o.data, o.logger, refs, 1, sizes, values, 1), fmi3Error);
  EXPECT_EQ(o.log.messages, std::vector<std::string>{"fmi3GetBinary: illegal value reference 7."});
}

// ---- Strings handed to the host.

TEST(CStrings, ATextWithAZeroByteIsHandedOutEmpty) {
  // The input is a std::string so that it can hold a zero byte, which a C string cannot carry past
  // its end.
  struct Row {
    std::string text;
    std::string handed_out;
  };
  // The explicit lengths 3 and 1 keep the zero bytes; without them the constructor would stop at
  // the first one. A text with a zero byte comes out empty rather than cut, so "a\0b" must not
  // give "a". Bytes above 127, as in the last row, pass through unchanged.
  for (const Row& r : {Row{"label", "label"}, Row{"", ""}, Row{std::string("a\0b", 3), ""},
                       Row{std::string("\0", 1), ""}, Row{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}}) {
    SCOPED_TRACE(r.text.size());
    const std::unique_ptr<char[]> copy = capi::c_string(r.text);
    EXPECT_STREQ(copy.get(), r.handed_out.c_str());
  }
}

// ---- The types without variables.

TEST(TypesWithoutVariables, AnswerOnlyTheEmptyRequest) {
  // Both counts have to be zero: (0, 1) and (1, 0) are refused just as two equal counts of 2 are.
  EXPECT_EQ(capi::refuse_typed(0, 0), fmi3OK);
  EXPECT_EQ(capi::refuse_typed(0, 1), fmi3Error);
  EXPECT_EQ(capi::refuse_typed(1, 0), fmi3Error);
  EXPECT_EQ(capi::refuse_typed(2, 2), fmi3Error);
}

}  // namespace
