// The integer and boolean variables across fmi3GetFMUState and fmi3SetFMUState of the packaged
// kit FMUs: right after a state is set into an instance whose kept values equal those at the
// saving, they read bit for bit what they read when the state was saved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using kit_fmu::messages;

struct Read {
  std::vector<fmi3Int32> ints;
  std::vector<std::uint8_t> bools;  // the bytes as handed out
  bool operator==(const Read&) const = default;
};

Read read(host::Instance& i, const std::vector<fmi3ValueReference>& ints,
          const std::vector<fmi3ValueReference>& bools) {
  Read out;
  out.ints.assign(ints.size(), -7);
  const std::unique_ptr<fmi3Boolean[]> b(new fmi3Boolean[bools.size() + 1]());
  EXPECT_EQ(i.f().fmi3GetInt32(i.handle(), ints.data(), ints.size(), out.ints.data(), ints.size()),
            fmi3OK);
  EXPECT_EQ(i.f().fmi3GetBoolean(i.handle(), bools.data(), bools.size(), b.get(), bools.size()),
            fmi3OK);
  out.bools.resize(bools.size());
  if (!bools.empty()) std::memcpy(out.bools.data(), b.get(), bools.size());
  return out;
}

struct StateCase {
  const char* model;
  std::vector<std::string> ints, bools;
};
void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.model;
}

class FmuStateVariables : public testing::TestWithParam<StateCase> {};

TEST_P(FmuStateVariables, ReadWhatTheyReadWhenTheStateWasSaved) {
  const StateCase& c = GetParam();
  auto fmu = kit_fmu::load(c.model);
  ASSERT_NE(fmu, nullptr);
  std::vector<fmi3ValueReference> ints, bools;
  for (const std::string& name : c.ints) ints.push_back(kit_fmu::vr(*fmu, name));
  for (const std::string& name : c.bools) bools.push_back(kit_fmu::vr(*fmu, name));
  const host::Functions& f = fmu->functions();

  auto saved_from = fmu->instantiate(host::Interface::ModelExchange);
  ASSERT_TRUE(saved_from) << saved_from.error().message;
  host::Instance& a = **saved_from;
  ASSERT_EQ(f.fmi3EnterInitializationMode(a.handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  ASSERT_EQ(f.fmi3ExitInitializationMode(a.handle()), fmi3OK);
  const Read at_saving = read(a, ints, bools);
  fmi3FMUState state = nullptr;
  ASSERT_EQ(f.fmi3GetFMUState(a.handle(), &state), fmi3OK);

  // Into the instance it came from, and into a fresh one of the same FMU (the same parameters).
  EXPECT_EQ(f.fmi3SetFMUState(a.handle(), state), fmi3OK);
  EXPECT_EQ(read(a, ints, bools), at_saving);
  auto fresh = fmu->instantiate(host::Interface::ModelExchange);
  ASSERT_TRUE(fresh) << fresh.error().message;
  host::Instance& b = **fresh;
  ASSERT_EQ(f.fmi3SetFMUState(b.handle(), state), fmi3OK) << testing::PrintToString(messages(b));
  EXPECT_EQ(read(b, ints, bools), at_saving);

  // And through its serialized bytes.
  std::size_t size = 0;
  ASSERT_EQ(f.fmi3SerializedFMUStateSize(a.handle(), state, &size), fmi3OK);
  std::vector<fmi3Byte> bytes(size);
  ASSERT_EQ(f.fmi3SerializeFMUState(a.handle(), state, bytes.data(), size), fmi3OK);
  auto third = fmu->instantiate(host::Interface::ModelExchange);
  ASSERT_TRUE(third) << third.error().message;
  host::Instance& d = **third;
  fmi3FMUState copy = nullptr;
  ASSERT_EQ(f.fmi3DeserializeFMUState(d.handle(), bytes.data(), size, &copy), fmi3OK);
  ASSERT_EQ(f.fmi3SetFMUState(d.handle(), copy), fmi3OK);
  EXPECT_EQ(read(d, ints, bools), at_saving);
  EXPECT_EQ(f.fmi3FreeFMUState(d.handle(), &copy), fmi3OK);
  EXPECT_EQ(f.fmi3FreeFMUState(a.handle(), &state), fmi3OK);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, FmuStateVariables,
    testing::Values(StateCase{"TwoClocks", {"ticks", "events", "updates", "updatedClock"}, {}},
                    StateCase{"BouncingBall", {"bounces", "impact"}, {"impact", "bounces"}}),
    [](const testing::TestParamInfo<StateCase>& i) { return std::string(i.param.model); });

// The two-clock model's clock updates ran at its initialization, so a fresh instance reads other
// integers than the saved one did: the state really carries them over.
TEST(FmuStateVariables, AFreshInstanceReadsOtherIntegersBeforeTheState) {
  auto fmu = kit_fmu::load("TwoClocks");
  ASSERT_NE(fmu, nullptr);
  const host::Functions& f = fmu->functions();
  const std::vector<fmi3ValueReference> ints = {kit_fmu::vr(*fmu, "updates"),
                                                kit_fmu::vr(*fmu, "updatedClock")};
  auto saved_from = fmu->instantiate(host::Interface::ModelExchange);
  auto fresh = fmu->instantiate(host::Interface::ModelExchange);
  ASSERT_TRUE(saved_from && fresh);
  host::Instance& a = **saved_from;
  host::Instance& b = **fresh;
  ASSERT_EQ(f.fmi3EnterInitializationMode(a.handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  ASSERT_EQ(f.fmi3ExitInitializationMode(a.handle()), fmi3OK);
  const Read at_saving = read(a, ints, {});
  EXPECT_NE(read(b, ints, {}), at_saving);
  fmi3FMUState state = nullptr;
  ASSERT_EQ(f.fmi3GetFMUState(a.handle(), &state), fmi3OK);
  ASSERT_EQ(f.fmi3SetFMUState(b.handle(), state), fmi3OK);
  EXPECT_EQ(read(b, ints, {}), at_saving);
  EXPECT_EQ(f.fmi3FreeFMUState(a.handle(), &state), fmi3OK);
}

}  // namespace
