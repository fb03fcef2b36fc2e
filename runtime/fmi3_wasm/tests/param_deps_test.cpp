// The value-reference table, the slot numbering of model memory, and the tunable-parameter table
// read from parameter-dependency files.
#include "quarbel_fmi3_wasm/param_deps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <quarbel_testkit/paramdeps_writer.hpp>

namespace {

namespace fw = quarbel_fmi3_wasm;
namespace pd = quarbel_fmi3_wasm::param_deps;
namespace pw = quarbel_testkit::paramdeps_writer;
using quarbel_sim_meta::FmiVr;
using quarbel_sim_meta::Layout;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Value references

FmiVr vr(std::uint32_t ref, std::uint32_t address, std::uint32_t length = 0,
         std::uint8_t real = 1, std::uint8_t string = 0) {
  FmiVr v;
  v.value_reference = ref;
  v.address = address;
  v.second_address = address + 1000;
  v.derivative_address = 0;
  v.element_count = length;
  v.negation = 0;
  v.real = real;
  v.string = string;
  return v;
}

TEST(Vrs, TableIsIndexedByValueReferenceWithEmptyGaps) {
  FmiVr negated = vr(4, 64, 0, 0);
  negated.negation = 1;
  negated.derivative_address = 24;
  const fw::Vrs t = fw::Vrs::create({vr(0, 8), vr(1, 16, 3), negated});
  ASSERT_EQ(t.entries.size(), 5u);
  EXPECT_EQ(t.entries[0].address, 8u);
  EXPECT_EQ(t.entries[0].start_key, 1008u);
  EXPECT_EQ(t.entries[1].length, 3u);
  EXPECT_TRUE(t.entries[2].empty());
  EXPECT_TRUE(t.entries[3].empty());
  const fw::VrEntry& e = t.entries[4];
  EXPECT_EQ(e.value_reference, 4u);
  EXPECT_EQ(e.alias_sign, 1u);
  EXPECT_EQ(e.derivative_address, 24u);
  EXPECT_EQ(e.real, 0u);
  EXPECT_EQ(e.kind, 0u);
}

TEST(Vrs, MetadataWithoutVariablesGivesOneEmptyEntry) {
  const fw::Vrs t = fw::Vrs::create({});
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_TRUE(t.entries[0].empty());
}

TEST(Vrs, CopyingStopsAtTheFirstEmptyListEntry) {
  const fw::Vrs t = fw::Vrs::create({vr(0, 8), vr(1, 16, 0, 0, 2), vr(2, 24)});
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_FALSE(t.entries[0].empty());
  EXPECT_TRUE(t.entries[1].empty());
  EXPECT_TRUE(t.entries[2].empty());
}

// The packed read codes: the class, with the alias and array marks; a plain scalar's code is
// its class alone.
TEST(Vrs, ReadTableMirrorsTheEntries) {
  using R = fw::VrRead;
  FmiVr negated = vr(2, 24);
  negated.negation = 1;
  FmiVr complemented_int = vr(3, 32, 0, 0);
  complemented_int.negation = 2;
  FmiVr string_alias = vr(7, 56, 0, 0, 1);
  string_alias.negation = 1;
  fw::Vrs t = fw::Vrs::create({vr(0, 8), vr(1, 16, 3), negated, complemented_int,
                               vr(4, 40, 1, 0), vr(5, 48, 0, 0, 1), string_alias});
  struct Row {
    std::uint32_t vr;
    std::uint32_t address;
    std::uint32_t code;
  };
  const Row rows[] = {
      {0, 8, R::READ_REAL},
      {1, 16, R::READ_REAL | R::READ_ARRAY},
      {2, 24, R::READ_REAL | R::READ_ALIAS},
      {3, 32, R::READ_INTEGER | R::READ_ALIAS},
      {4, 40, R::READ_INTEGER},
      {5, 48, R::READ_STRING},
      {6, 0, 0},
      {7, 56, R::READ_STRING | R::READ_ALIAS},
  };
  ASSERT_EQ(t.reads.size(), t.entries.size());
  ASSERT_EQ(t.reads.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vr);
    EXPECT_EQ(t.reads[row.vr].address, row.address);
    EXPECT_EQ(t.reads[row.vr].code, row.code);
  }
  // An entry changed after creation reaches the read table through rebuild_reads().
  t.entries[0].alias_sign = 2;
  t.entries.push_back(t.entries[4]);
  t.rebuild_reads();
  ASSERT_EQ(t.reads.size(), t.entries.size());
  EXPECT_EQ(t.reads[0].code, R::READ_REAL | R::READ_ALIAS);
  EXPECT_EQ(t.reads.back().code, R::READ_INTEGER);
}

struct ExpandCase {
  std::string name;
  std::vector<std::uint32_t> in;
  std::vector<std::uint32_t> out;
};

class Expand : public testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, GivesOneScalarReferencePerElement) {
  // 0 scalar, 1 a 3-element array, 2 and 3 its elements' references unused, 5 a scalar of
  // length 1, 4 without a variable.
  const fw::Vrs t = fw::Vrs::create({vr(0, 8), vr(1, 16, 3), vr(5, 48, 1)});
  EXPECT_EQ(t.expand(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Expand,
    testing::Values(ExpandCase{"Empty", {}, {}}, ExpandCase{"Scalar", {0}, {0}},
                    ExpandCase{"ThreeElementArray", {1}, {1, 2, 3}},
                    ExpandCase{"LengthOneIsScalar", {5}, {5}},
                    ExpandCase{"WithoutVariablePassesThrough", {4}, {4}},
                    ExpandCase{"OutsideTablePassesThrough", {7000}, {7000}},
                    ExpandCase{"InOrder", {5, 1, 0, 1}, {5, 1, 2, 3, 0, 1, 2, 3}},
                    ExpandCase{"LargestMinusOnePasses", {0xFFFFFFFEu}, {0xFFFFFFFEu}},
                    ExpandCase{"LargestGivesNothing", {0xFFFFFFFFu, 0}, {0}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Slots

// All eight ranges non-empty: reals [8, 64) and [64, 96), integers [96, 104) and [104, 116),
// booleans [116, 120) and [120, 128), strings [128, 136) and [136, 140).
Layout eight_ranges() {
  quarbel_sim_meta::LayoutCounts c;
  c.states = 2;
  c.other_reals = 3;
  c.real_params = 4;
  c.int_vars = 2;
  c.int_params = 3;
  c.bool_vars = 1;
  c.bool_params = 2;
  c.string_vars = 2;
  c.string_params = 1;
  c.ext_objects = 2;
  return Layout::build(c, {});
}

struct TypeRanges {
  std::uint32_t var_start, param_start, end, stride, type;
};

TEST(Slots, LayoutOfTheTestHasTheExpectedRanges) {
  const Layout l = eight_ranges();
  EXPECT_EQ(l.real_off, 8u);
  EXPECT_EQ(l.real_param_off, 64u);
  EXPECT_EQ(l.int_var_off, 96u);
  EXPECT_EQ(l.int_param_off, 104u);
  EXPECT_EQ(l.bool_var_off, 116u);
  EXPECT_EQ(l.bool_param_off, 120u);
  EXPECT_EQ(l.string_var_off, 128u);
  EXPECT_EQ(l.string_param_off, 136u);
  EXPECT_EQ(l.ext_object_off, 140u);
}

constexpr TypeRanges TYPES[] = {
    {8, 64, 96, 8, 0}, {96, 104, 116, 4, 1}, {116, 120, 128, 4, 2}, {128, 136, 140, 4, 3}};

TEST(Slots, EveryValueStartMapsToItsSlotAndBack) {
  const Layout l = eight_ranges();
  for (const auto& t : TYPES) {
    std::uint32_t position = 0;
    for (std::uint32_t a = t.var_start; a < t.end; a += t.stride, ++position) {
      SCOPED_TRACE("address " + std::to_string(a));
      const auto slot = pd::slot_of(l, a);
      ASSERT_TRUE(slot);
      EXPECT_EQ(*slot, position * 8 + t.type);
      EXPECT_EQ(pd::slot_off(l, *slot), (pd::SlotAddress{a, t.stride, t.type}));
      EXPECT_EQ(pd::is_param(l, a), a >= t.param_start);
      for (std::uint32_t inside = a + 1; inside < a + t.stride; ++inside) {
        EXPECT_EQ(pd::slot_of(l, inside), slot) << "inside the value at " << inside;
      }
    }
    // The first position past the type's parameters has no address.
    EXPECT_FALSE(pd::slot_off(l, position * 8 + t.type)) << "type " << t.type;
    EXPECT_FALSE(pd::slot_off(l, (position + 1000) * 8 + t.type));
  }
}

TEST(Slots, EveryValidSlotMapsToAnAddressAndBack) {
  const Layout l = eight_ranges();
  int valid = 0;
  for (std::uint32_t slot = 0; slot < 8 * 20; ++slot) {
    const auto at = pd::slot_off(l, slot);
    if (!at) continue;
    ++valid;
    EXPECT_EQ(pd::slot_of(l, at->address), slot);
  }
  EXPECT_EQ(valid, 11 + 5 + 3 + 3);
}

TEST(Slots, OutsideTheRangesThereIsNoSlot) {
  const Layout l = eight_ranges();
  for (const std::uint32_t a : {0u, 7u, 140u, 141u, 152u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(pd::slot_of(l, a)) << a;
    EXPECT_FALSE(pd::is_param(l, a)) << a;
  }
  for (std::uint32_t type = 4; type < 8; ++type) {
    EXPECT_FALSE(pd::slot_off(l, type)) << type;
    EXPECT_FALSE(pd::slot_off(l, 8 + type)) << type;
  }
  EXPECT_FALSE(pd::slot_off(l, 0xFFFFFFF8u));  // a far real position
}

TEST(Slots, MapSizeFollowsTheLargestGroup) {
  // Reals: 7 variables and 4 parameters.
  EXPECT_EQ(pd::map_size(eight_ranges()), 8u * 11 + 8);
  quarbel_sim_meta::LayoutCounts c;
  c.ext_objects = 40;
  EXPECT_EQ(pd::map_size(Layout::build(c, {})), 8u * 40 + 8);
  EXPECT_EQ(pd::map_size(Layout::build({}, {})), 8u);
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(Reader, VarintDropsGroupsAtShiftSixtyFourAndBeyond) {
  // 5, then ten continuation groups (up to shift 77) holding ones, then the end.
  Bytes b = {0x85};
  for (int i = 0; i < 10; ++i) b.push_back(i < 8 ? 0x80 : 0xFF);
  b.push_back(0x7F);
  pd::Reader r{b};
  const auto v = r.varint();
  ASSERT_TRUE(v);
  // The group at shift 63 keeps its lowest bit; the groups after it are dropped.
  EXPECT_EQ(*v, 5u | (std::uint64_t{1} << 63));
  EXPECT_EQ(r.position, b.size());
}

TEST(Reader, VarintOffTheEndFails) {
  const Bytes b = {0x80, 0x80};
  pd::Reader r{b};
  EXPECT_FALSE(r.varint());
  EXPECT_EQ(r.position, 2u);
}

TEST(Reader, SlotListCountBeyondTheBytesLeftFails) {
  const Bytes fits = {2, 1, 2};
  pd::Reader ok{fits};
  EXPECT_EQ(ok.slots(), (std::vector<std::uint32_t>{1, 2}));
  const Bytes lies = {3, 1, 2};
  pd::Reader bad{lies};
  EXPECT_FALSE(bad.slots());
  const Bytes none = {0};
  pd::Reader empty{none};
  EXPECT_EQ(empty.slots(), (std::vector<std::uint32_t>{}));
}

// ---------------------------------------------------------------------------------------------
// Tunable parameters

Bytes file_of(const pw::Contents& c) { return pw::write(c); }

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The header of a version-1 file with flag 1, in hex.
const std::string HEADER = "51 42 58 46 4d 55 50 00 01 00 00 00 01";

Bytes with(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

Bytes slot_entry_file(std::uint64_t slot) {
  pw::Contents c;
  c.properties.push_back({slot, pw::TUNABLE});
  return file_of(c);
}

enum class Outcome { Fails, NoDeps, Deps };

struct FileCase {
  std::string name;
  Bytes file;
  Outcome outcome;
};

std::vector<FileCase> file_cases() {
  pw::Contents plain;
  plain.entries.push_back({1, {pw::slot(7, pw::REAL)}, {pw::slot(8, pw::REAL)}});
  plain.properties.push_back({pw::slot(7, pw::REAL), pw::TUNABLE});
  pw::Contents flag0 = plain;
  flag0.global_flag = 0;
  pw::Contents v2 = plain;
  v2.version = 2;
  pw::Contents magic = plain;
  magic.magic[7] = '1';
  pw::Contents empty;
  Bytes cut = file_of(plain);
  cut.pop_back();
  Bytes many_blocks = hex(HEADER);
  pw::push_varint(many_blocks, 5000);  // more blocks than the file has bytes
  many_blocks.insert(many_blocks.end(), 990, 0);
  return {
      {"NoBytes", {}, Outcome::NoDeps},
      {"FlagByteZero", file_of(flag0), Outcome::NoDeps},
      {"FlagByteZeroHeaderOnly", hex("51 42 58 46 4d 55 50 00 01 00 00 00 00"), Outcome::NoDeps},
      {"ThirteenBytesWithFlagOne", hex(HEADER), Outcome::Fails},
      {"TwelveBytes", hex("51 42 58 46 4d 55 50 00 01 00 00 00"), Outcome::Fails},
      {"WrongMagic", file_of(magic), Outcome::Fails},
      {"VersionTwo", file_of(v2), Outcome::Fails},
      {"NoBlocksNoEntries", file_of(empty), Outcome::Deps},
      {"NoBlocksNoEntriesByHand", with(hex(HEADER), {0x00, 0x00}), Outcome::Deps},
      {"PlainFile", file_of(plain), Outcome::Deps},
      {"OneTrailingByte", with(file_of(plain), {0x00}), Outcome::Fails},
      {"CutShort", cut, Outcome::Fails},
      // One block (flag 1) whose depends-on list claims 5 slots with 3 bytes left.
      {"SlotCountBeyondBytesLeft", with(hex(HEADER), {0x01, 0x01, 0x05, 0x01, 0x02, 0x00}),
       Outcome::Fails},
      {"BlockCountBeyondFileSize", many_blocks, Outcome::Fails},
      {"EntrySlotTwoToTheTwentyEight", slot_entry_file(std::uint64_t{1} << 28), Outcome::Fails},
      {"EntrySlotTwoToTheTwentyEightMinusOne", slot_entry_file((std::uint64_t{1} << 28) - 1),
       Outcome::Deps},
      // Block lists name slot 2^28 (varint 80 80 80 80 01) and 2^28 - 1 (ff ff ff 7f).
      {"BlockSlotTwoToTheTwentyEight",
       with(hex(HEADER), {0x01, 0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00}),
       Outcome::Fails},
      {"BlockSlotTwoToTheTwentyEightMinusOne",
       with(hex(HEADER), {0x01, 0x01, 0x01, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00}), Outcome::Deps},
      {"EntryWithoutBitByte", with(hex(HEADER), {0x00, 0x01, 0x05}), Outcome::Fails},
      {"BlockWithoutFlagByte", with(hex(HEADER), {0x01}), Outcome::Fails},
  };
}

class TunableFiles : public testing::TestWithParam<FileCase> {};

TEST_P(TunableFiles, ParseOrFail) {
  const auto t = fw::Tunable::create(GetParam().file, eight_ranges());
  switch (GetParam().outcome) {
    case Outcome::Fails:
      EXPECT_FALSE(t);
      break;
    case Outcome::NoDeps:
      ASSERT_TRUE(t);
      EXPECT_FALSE(t->deps);
      EXPECT_TRUE(t->bits.empty());
      EXPECT_TRUE(t->changed.empty());
      EXPECT_TRUE(t->initial_changed.empty());
      EXPECT_FALSE(t->kept());
      break;
    case Outcome::Deps:
      ASSERT_TRUE(t);
      ASSERT_TRUE(t->deps);
      EXPECT_EQ(t->bits.size(), pd::map_size(eight_ranges()));
      EXPECT_EQ(t->changed.size(), t->bits.size());
      EXPECT_EQ(t->initial_changed.size(), t->bits.size());
      break;
  }
  if (t) {
    EXPECT_EQ(t->changed_mark, 0);
    EXPECT_EQ(t->applied_mark, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TunableFiles, testing::ValuesIn(file_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Tunable, BitsComeFromTheEntriesAndALaterEntryWins) {
  pw::Contents c;
  c.properties = {{3, 1}, {9, pw::TUNABLE}, {3, 8}, {10, 4}};
  const auto t = fw::Tunable::create(file_of(c), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  EXPECT_EQ(t->bits[3], 8);
  EXPECT_EQ(t->bits[9], pw::TUNABLE);
  EXPECT_EQ(t->bits[10], 4);
  EXPECT_EQ(t->bits[0], 0);
}

TEST(Tunable, FlagBytesAreReadAsZeroOrOne) {
  const auto t = fw::Tunable::create(
      with(hex(HEADER), {0x02, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  EXPECT_EQ(t->deps->flags, (std::vector<std::uint8_t>{1, 0}));
}

TEST(Tunable, VarintGroupsBeyondSixtyFourBitsAreDroppedInCounts) {
  // Block count 0 spelled with eleven continuation groups.
  Bytes b = hex(HEADER);
  for (int i = 0; i < 11; ++i) b.push_back(0x80);
  b.push_back(0x00);
  b.push_back(0x00);  // no entries
  const auto t = fw::Tunable::create(b, eight_ranges());
  ASSERT_TRUE(t && t->deps);
  EXPECT_TRUE(t->deps->flags.empty());
}

// The chain: block 0 depends on p (real slot 56) and affects q (64); block 1 depends on q and
// affects r (72); block 2 depends on r, has flag 0 and affects s (80); block 3 depends on s and
// affects u (88); block 4 depends on an unrelated slot.
pw::Contents chain() {
  pw::Contents c;
  c.entries = {{1, {56}, {64}}, {1, {64}, {72}}, {0, {72}, {80}}, {1, {80}, {88}}, {1, {8}, {16}}};
  c.properties = {{56, pw::TUNABLE}, {8, pw::TUNABLE}, {80, pw::TUNABLE}};
  return c;
}

TEST(ParamDeps, ChangedSlotSelectsTheChainThroughPassingBlocks) {
  const auto t = fw::Tunable::create(file_of(chain()), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  std::vector<std::uint8_t> changed(t->changed.size(), 0), mask;
  changed[56] = 1;
  EXPECT_EQ(t->deps->select(changed, mask), 3u);  // the flag-0 block is not counted
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1, 0, 1, 0}));
  for (const std::uint32_t s : {56u, 64u, 72u, 80u, 88u}) EXPECT_EQ(changed[s], 1) << s;
  EXPECT_EQ(changed[16], 0);
}

TEST(ParamDeps, TwoBlockChainSelectsBoth) {
  pw::Contents c;
  c.entries = {{1, {8}, {16}}, {1, {16}, {24}}};
  const auto t = fw::Tunable::create(file_of(c), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  std::vector<std::uint8_t> changed(t->changed.size(), 0), mask;
  changed[8] = 1;
  EXPECT_EQ(t->deps->select(changed, mask), 2u);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1}));
  // In the other order the second block runs before its input changes: only it is selected.
  pw::Contents reversed;
  reversed.entries = {{1, {16}, {24}}, {1, {8}, {16}}};
  const auto r = fw::Tunable::create(file_of(reversed), eight_ranges());
  ASSERT_TRUE(r && r->deps);
  std::vector<std::uint8_t> changed2(r->changed.size(), 0);
  changed2[8] = 1;
  EXPECT_EQ(r->deps->select(changed2, mask), 1u);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 1}));
}

TEST(ParamDeps, NothingChangedSelectsNothing) {
  const auto t = fw::Tunable::create(file_of(chain()), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  std::vector<std::uint8_t> changed(t->changed.size(), 0), mask = {9, 9};
  EXPECT_EQ(t->deps->select(changed, mask), 0u);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>(5, 0)));
}

TEST(Tunable, KeptIsInitialChangedClosedUnderTheDependencies) {
  auto t = fw::Tunable::create(file_of(chain()), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  t->initial_changed[64] = 1;
  t->initial_changed[24] = 1;  // a parameter no block reads
  const auto kept = t->kept();
  ASSERT_TRUE(kept);
  std::vector<std::uint8_t> want(t->changed.size(), 0);
  for (const std::uint32_t s : {24u, 64u, 72u, 80u, 88u}) want[s] = 1;
  EXPECT_EQ(*kept, want);
  EXPECT_EQ(t->initial_changed[72], 0);  // the table itself is left as it was
}

TEST(Tunable, MarkAllTunableMarksTheTunableSlots) {
  auto t = fw::Tunable::create(file_of(chain()), eight_ranges());
  ASSERT_TRUE(t && t->deps);
  t->changed[40] = 1;
  t->mark_all_tunable();
  std::vector<std::uint8_t> want(t->changed.size(), 0);
  for (const std::uint32_t s : {8u, 56u, 80u}) want[s] = 1;
  EXPECT_EQ(t->changed, want);
  EXPECT_EQ(t->changed_mark, 1);
  fw::Tunable without;
  without.mark_all_tunable();
  EXPECT_EQ(without.changed_mark, 0);
}

TEST(Tunable, FarSlotIsParsedButSizesNothingAndCutsItsChain) {
  // A 20-byte file naming slot 2^28 - 1 sizes the maps by the layout, not by the slot.
  pw::Contents far;
  far.properties = {{(std::uint64_t{1} << 28) - 1, pw::TUNABLE}};
  const Bytes small = file_of(far);
  EXPECT_EQ(small.size(), 20u);
  const auto t = fw::Tunable::create(small, eight_ranges());
  ASSERT_TRUE(t && t->deps);
  EXPECT_EQ(t->bits.size(), pd::map_size(eight_ranges()));

  // Block 0 affects the far slot, block 1 depends on it: the chain ends at the far slot.
  const std::uint64_t s = (std::uint64_t{1} << 28) - 1;
  pw::Contents chain;
  chain.entries = {{1, {8}, {s}}, {1, {s}, {16}}};
  const auto c = fw::Tunable::create(file_of(chain), eight_ranges());
  ASSERT_TRUE(c && c->deps);
  std::vector<std::uint8_t> changed(c->changed.size(), 0), mask;
  changed[8] = 1;
  EXPECT_EQ(c->deps->select(changed, mask), 1u);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(changed[16], 0);
}

}  // namespace
