// The FMI value references of an instance: numbering by kind, addresses, element counts,
// derivative partners, alias chains, the time, event-indicator and DAE-residual entries, and
// the string starts stored into slot 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "classic_runtime_support/qbx_string.h"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
using quarbel_sim_meta::FmiVr;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;

// One kind's records: variables and parameters with their scalar lengths, aliases with their
// target words, and the start positions the set-up computes.
template <class Record>
struct Group {
  std::vector<Record> records;
  // The sum of the lengths added before each record: lengths 3 and 1 give starts 0 and 3, and
  // scalars ends at 4.
  std::vector<std::int64_t> starts;
  // Owns the text that the records' info.name pointers refer to, so it must live as long as they
  // are read.
  std::vector<std::string> names;
  std::int64_t scalars = 0;
  void add(const char* name, std::int64_t length) {
    names.emplace_back(name);
    Record r{};
    r.scalarCount = length;
    records.push_back(r);
    // Stored before the length is added, since a record starts where the previous one ended.
    starts.push_back(scalars);
    scalars += length;
  }
  // Kept apart from add because a growing vector moves its strings, and a short string's
  // characters can move with it. Pointers taken earlier would then dangle.
  void fix_names() {
    for (std::size_t i = 0; i < records.size(); ++i) records[i].info.name = names[i].c_str();
  }
};

// The targets sit in a table of their own beside the records, because value_refs gets them through
// the callbacks and not from ALIAS_DATA.
struct Aliases {
  std::vector<ALIAS_DATA> records;
  // A word t of 0 or more names scalar t of the same kind, and ~t names it negated. Scalars count
  // variables first, then parameters, then aliases, so an alias can point at another alias.
  std::vector<std::int32_t> targets;
  std::vector<std::int64_t> starts;
  std::int64_t scalars = 0;
  // When false, finish() passes a null start table, and value_refs then has to take each alias as
  // one scalar.
  bool with_starts = true;
  void add(std::int32_t target, std::int64_t length = 1) {
    records.push_back(ALIAS_DATA{});
    targets.push_back(target);
    starts.push_back(scalars);
    scalars += length;
  }
};

// Holds everything value_refs reads, wired together by plain pointers into the object itself. A
// copy would still point into the original, so each test builds its own and uses it in place.
struct Records {
  CALLBACKS cb{};
  MODEL_DATA model{};
  SIM_STATE state{};
  SIM_SLOT slot{};
  // All three entries lead to the one slot, so slot 0 is the same object as slot.
  SIM_SLOT* slots[3] = {&slot, &slot, &slot};
  SIM_DATA data{};
  Group<STATIC_REAL_DATA> real_vars, real_params;
  Group<STATIC_INTEGER_DATA> int_vars, int_params;
  Group<STATIC_BOOLEAN_DATA> bool_vars, bool_params;
  Group<STATIC_STRING_DATA> string_vars, string_params;
  // Indexed by kind: 0 real, 1 integer, 2 boolean, 3 string. The tables in finish() use the same
  // order.
  Aliases aliases[4];
  std::vector<qbx_string_t> strings;

  // Points the records at the groups; call after the last add.
  template <class Record>
  static void point(Group<Record>& g, Record*& info, std::int64_t& records, std::int64_t& scalars,
                    std::int64_t*& starts) {
    // Has to follow the last add, like data() below: another add could reallocate the vectors and
    // leave the model with stale pointers.
    g.fix_names();
    info = g.records.data();
    records = static_cast<std::int64_t>(g.records.size());
    scalars = g.scalars;
    starts = g.starts.data();
  }
  void finish() {
    MODEL_DATA& m = model;
    SIM_STATE& s = state;
    point(real_vars, m.realVarInfo, m.numberOfRealVariables, m.realScalarCount,
          s.realScalarOffsets);
    point(real_params, m.realParamInfo, m.numberOfRealParameters, m.realParamScalarCount,
          s.realParamScalarOffsets);
    point(int_vars, m.integerVarInfo, m.numberOfIntegerAlgebraicVariables, m.integerScalarCount,
          s.integerScalarOffsets);
    point(int_params, m.integerParamInfo, m.numberOfIntegerParameters, m.integerParamScalarCount,
          s.integerParamScalarOffsets);
    point(bool_vars, m.booleanVarInfo, m.numberOfBooleanAlgebraicVariables, m.booleanScalarCount,
          s.booleanScalarOffsets);
    point(bool_params, m.booleanParamInfo, m.numberOfBooleanParameters, m.booleanParamScalarCount,
          s.booleanParamScalarOffsets);
    point(string_vars, m.stringVarInfo, m.numberOfStringAlgebraicVariables, m.stringScalarCount,
          s.stringScalarOffsets);
    point(string_params, m.stringParamInfo, m.numberOfStringParameters, m.stringParamScalarCount,
          s.stringParamScalarOffsets);

    // These tables hold the addresses of the model and state fields, so one loop can fill the four
    // kinds. Their entries must stay in the order of aliases[].
    ALIAS_DATA** infos[4] = {&model.realAliasInfo, &model.integerAliasInfo,
                             &model.booleanAliasInfo, &model.stringAliasInfo};
    std::int64_t* counts[4] = {&model.numberOfRealAliases, &model.numberOfIntegerAliases,
                               &model.numberOfBooleanAliases, &model.numberOfStringAliases};
    std::int64_t* scalars[4] = {&model.realAliasScalarCount, &model.integerAliasScalarCount,
                                &model.booleanAliasScalarCount, &model.stringAliasScalarCount};
    std::int64_t** starts[4] = {&state.realAliasScalarOffsets, &state.integerAliasScalarOffsets,
                                &state.booleanAliasScalarOffsets,
                                &state.stringAliasScalarOffsets};
    for (int k = 0; k < 4; ++k) {
      Aliases& a = aliases[k];
      *infos[k] = a.records.empty() ? nullptr : a.records.data();
      *counts[k] = static_cast<std::int64_t>(a.records.size());
      *scalars[k] = a.scalars;
      *starts[k] = a.with_starts && !a.starts.empty() ? a.starts.data() : nullptr;
      // A kind without aliases gets a null table in the callbacks.
      const std::int32_t* table = a.targets.empty() ? nullptr : a.targets.data();
      // Copies the pointer itself, not the targets it leads to, into the callback entry; memcpy
      // does this whatever type the entry is declared with.
      std::memcpy(&cb.setupEntries[k], &table, sizeof table);
    }
    // One null string for each scalar of the string variables, parameters excluded. It is sized
    // before its address goes into the slot, as a later resize could move it.
    strings.assign(static_cast<std::size_t>(string_vars.scalars), nullptr);
    slot.stringValues = strings.data();
    data.slots = slots;
    data.model = &model;
    data.state = &state;
    data.callbacks = &cb;
  }
  // Releases the strings a test had stored into the slot. Entries still null are passed as well,
  // and without finish() the count is 0.
  ~Records() { qbx_string_slots_release(strings.data(), static_cast<std::int64_t>(strings.size())); }

  // Reads the scalar counts that finish() sets, so it must be called after it. The options keep
  // their defaults.
  Layout layout(std::uint32_t states, std::uint32_t dae_residuals = 0) const {
    LayoutCounts c;
    c.states = states;
    // States and their derivatives fill the first 2 * states reals: 3 reals with 1 state leave 1
    // other. With fewer than 2 * states reals the unsigned subtraction would wrap.
    c.other_reals = static_cast<std::uint32_t>(model.realScalarCount) - 2 * states;
    c.real_params = static_cast<std::uint32_t>(model.realParamScalarCount);
    c.int_vars = static_cast<std::uint32_t>(model.integerScalarCount);
    c.int_params = static_cast<std::uint32_t>(model.integerParamScalarCount);
    c.bool_vars = static_cast<std::uint32_t>(model.booleanScalarCount);
    c.bool_params = static_cast<std::uint32_t>(model.booleanParamScalarCount);
    c.string_vars = static_cast<std::uint32_t>(model.stringScalarCount);
    c.string_params = static_cast<std::uint32_t>(model.stringParamScalarCount);
    c.zero_crossings = static_cast<std::uint32_t>(std::max<std::int64_t>(model.numberOfEventIndicators, 0));
    c.dae_residuals = dae_residuals;
    return Layout::build(c, {});
  }
};

// value reference -> entry; fails the test for a reference listed twice.
std::map<std::uint32_t, FmiVr> by_reference(const std::vector<FmiVr>& list) {
  std::map<std::uint32_t, FmiVr> out;
  // emplace inserts nothing when the key exists and returns false in second, which fails the
  // expectation; the first entry stays in the map.
  for (const FmiVr& e : list) EXPECT_TRUE(out.emplace(e.value_reference, e).second);
  return out;
}

// Keeps the order of the list, so comparing the result checks the sequence and not just which
// references occur.
std::vector<std::uint32_t> references(const std::vector<FmiVr>& list) {
  std::vector<std::uint32_t> out;
  for (const FmiVr& e : list) out.push_back(e.value_reference);
  return out;
}

// Three reals (x, der(x), y), one integer and two event indicators, as an ODE, with DAE
// residuals, or with the generated DAE-mode flag alone (which reserves the reference too).
struct ModeCase {
  std::string name;
  std::uint32_t dae_residuals;
  // Drives the global compiledInDAEMode, independently of the residual count given to the layout.
  bool dae_flag;
  std::vector<std::uint32_t> references;
  // The reference set aside without an entry of its own, or 0 when there is none.
  std::uint32_t reserved;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class ThreeRealsOneIntegerTwoIndicators : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ThreeRealsOneIntegerTwoIndicators, Numbered) {
  const ModeCase& c = GetParam();
  Records r;
  r.real_vars.add("x", 1);
  r.real_vars.add("der(x)", 1);
  r.real_vars.add("y", 1);
  r.int_vars.add("i", 1);
  r.model.numberOfEventIndicators = 2;
  r.finish();
  // One state: x and der(x) fill the state part and y is the single other real.
  const Layout l = r.layout(1, c.dae_residuals);
  compiledInDAEMode = c.dae_flag ? 1 : 0;
  const fmi::ValueRefs v = fmi::value_refs(&r.data, l);
  // Reset before the checks, so a failing one can't leave DAE mode on for later tests.
  compiledInDAEMode = 0;
  EXPECT_EQ(references(v.list), c.references);
  EXPECT_EQ(v.reserved, c.reserved);
  // Three reals, one integer, the time and two event indicators make 7; residuals come on top.
  ASSERT_EQ(v.list.size(), 7u + c.dae_residuals);
  for (std::uint32_t q = 0; q < 3; ++q) {
    const FmiVr& e = v.list[q];
    // Reals start at address 8, not 0, so x is at 8, der(x) at 16 and y at 24. Address 0 is left
    // to the time entry checked below.
    EXPECT_EQ(e.address, 8 + 8 * q);
    // The second address of a real is its start value, at the same index in the start area.
    EXPECT_EQ(e.second_address, l.real_start_off + 8 * q);
    EXPECT_EQ(e.real, 1);
    EXPECT_EQ(e.element_count, 1u);
  }
  EXPECT_EQ(v.list[3].address, l.int_var_off);
  EXPECT_EQ(v.list[3].real, 0);
  // The integer has no start value in the layout's real area, and 0 stands for no second address.
  EXPECT_EQ(v.list[3].second_address, 0u);
  EXPECT_EQ(v.list[4].address, 0u);  // time
  EXPECT_EQ(v.list[4].real, 1);
  EXPECT_EQ(v.list[5].address, l.zc_off);
  EXPECT_EQ(v.list[6].address, l.zc_off + 8);
  for (std::uint32_t k = 0; k < c.dae_residuals; ++k)
    EXPECT_EQ(v.list[7 + k].address, l.dae_residual_off + 8 * k) << k;
}

// References 0 to 2 are the reals, 3 the integer, 4 the time, 5 and 6 the indicators. The reserved
// 7 never appears in the list, so residuals continue at 8 and 9 while their list positions are 7
// and 8.
INSTANTIATE_TEST_SUITE_P(
    Modes, ThreeRealsOneIntegerTwoIndicators,
    ::testing::Values(
        ModeCase{"ode", 0, false, {0, 1, 2, 3, 4, 5, 6}, 0},
        ModeCase{
            "dae_reserves_one_and_lists_the_residuals", 2, false, {0, 1, 2, 3, 4, 5, 6, 8, 9}, 7},
        ModeCase{"dae_flag_alone_reserves_one", 0, true, {0, 1, 2, 3, 4, 5, 6}, 7}),
    [](const auto& info) { return info.param.name; });

TEST(AssemblyValueRefs, KindsInOrderWithParametersExternalObjectsAndClocks) {
  Records r;
  r.real_vars.add("x", 1);
  r.real_vars.add("der(x)", 1);
  r.real_params.add("p", 1);
  r.int_vars.add("i", 1);
  r.int_params.add("ip", 1);
  r.bool_vars.add("b", 1);
  r.string_vars.add("s", 1);
  r.string_params.add("sp", 1);
  // finish() writes none of these three counts, so they can be set directly. Only the layout and
  // value_refs read them, the indicator count through zero_crossings.
  r.model.numberOfExternalObjects = 2;
  r.model.numberOfBaseClocks = 1;
  r.model.numberOfEventIndicators = 1;
  r.finish();
  const Layout l = r.layout(1);
  const fmi::ValueRefs v = fmi::value_refs(&r.data, l);
  // 8 scalars, then 2 external objects and 1 base clock without entries: time at 11.
  EXPECT_EQ(references(v.list), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 11, 12}));
  const auto e = by_reference(v.list);
  // The parameter comes straight after the two reals in the numbering, but its address is in the
  // parameter area.
  EXPECT_EQ(e.at(2).address, l.real_param_off);
  // Unlike a real variable, a real parameter carries no second address.
  EXPECT_EQ(e.at(2).second_address, 0u);
  EXPECT_EQ(e.at(3).address, l.int_var_off);
  EXPECT_EQ(e.at(4).address, l.int_param_off);
  EXPECT_EQ(e.at(5).address, l.bool_var_off);
  EXPECT_EQ(e.at(6).address, l.string_var_off);
  EXPECT_EQ(e.at(6).string, 1);
  EXPECT_EQ(e.at(7).address, l.string_param_off);
  EXPECT_EQ(e.at(12).address, l.zc_off);
}

TEST(AssemblyValueRefs, ArraysCountAtTheirFirstScalar) {
  Records r;
  r.real_vars.add("x", 3);
  r.real_vars.add("y", 1);
  r.real_params.add("p", 2);
  r.int_vars.add("n", 2);
  r.finish();
  // Without states all four reals fall into the other reals; numbering and element counts are
  // unaffected.
  const fmi::ValueRefs v = fmi::value_refs(&r.data, r.layout(0));
  std::vector<std::uint32_t> counts;
  // The first scalar of an array carries its whole length and the following ones carry 1, so x
  // with 3 scalars gives 3, 1, 1.
  for (const FmiVr& e : v.list) counts.push_back(e.element_count);
  // x[1..3], y, p[1..2], n[1..2], time.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{3, 1, 1, 1, 2, 1, 2, 1, 1}));
}

TEST(AssemblyValueRefs, DerivativePartnerByName) {
  Records r;
  r.real_vars.add("x", 1);
  r.real_vars.add("y", 1);
  // The link is by name: $x_der is the derivative of x, wherever it sits among the reals.
  r.real_vars.add("$x_der", 1);
  r.real_vars.add("$z_der", 1);  // z is not a variable
  r.real_vars.add("w", 2);
  r.real_vars.add("$w_der", 1);  // w is an array: no partner
  r.finish();
  const fmi::ValueRefs v = fmi::value_refs(&r.data, r.layout(0));
  // $x_der is real scalar 2, so x gets its address 8 + 16 = 24.
  EXPECT_EQ(v.list[0].derivative_address, 8u + 8 * 2);
  // Six records make seven scalars because w has two. Apart from x none may have a partner, $x_der
  // itself included.
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(v.list[i].derivative_address, 0u) << i;
}

// Aliases of reals: scalars 0..2 are variables x, y[1], y[2], 3 the parameter p; aliases
// follow from 4.
struct AliasCase {
  std::string name;
  std::vector<std::pair<std::int32_t, std::int64_t>> aliases;  // target word, length
  // False hands value_refs a null start table for the aliases.
  bool with_starts;
  // Per alias scalar: the address index (-1: no entry) and the negation.
  std::vector<std::pair<std::int32_t, std::uint8_t>> expected;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class RealAliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(RealAliases, Resolved) {
  const AliasCase& c = GetParam();
  Records r;
  r.real_vars.add("x", 1);
  r.real_vars.add("y", 2);
  r.real_params.add("p", 1);
  // Only reals are aliased here, so the words count x as 0, y as 1 and 2, p as 3 and the aliases
  // from 4.
  for (const auto& [target, length] : c.aliases) r.aliases[0].add(target, length);
  r.aliases[0].with_starts = c.with_starts;
  r.finish();
  const Layout l = r.layout(0);
  const auto e = by_reference(fmi::value_refs(&r.data, l).list);
  for (std::size_t j = 0; j < c.expected.size(); ++j) {
    SCOPED_TRACE(j);
    const auto [index, negation] = c.expected[j];
    const auto found = e.find(static_cast<std::uint32_t>(4 + j));
    // An alias that can't be resolved still uses up its reference, so later ones keep theirs; it
    // is just missing from the list.
    if (index < 0) {
      EXPECT_EQ(found, e.end());
      continue;
    }
    ASSERT_NE(found, e.end());
    // An alias has no memory of its own and shares its target's address: 8, 16 or 24 for a
    // variable, the parameter area for index 3.
    const std::uint32_t address =
        index < 3 ? 8u + 8u * static_cast<std::uint32_t>(index) : l.real_param_off;
    EXPECT_EQ(found->second.address, address);
    EXPECT_EQ(found->second.negation, negation);
    EXPECT_EQ(found->second.real, 1);
  }
}

// In array_offset the first alias covers scalars 4 and 5, giving 1 + 0 and 1 + 1, and ~5 then
// reaches y[2] negated. In cycle, 4 and 5 lead to each other and get no entry, while the third
// alias still resolves. In outside, three aliases end at scalar 6, so 7 and 9 name nothing, with
// or without the negation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealAliases,
    ::testing::Values(
        AliasCase{"direct", {{0, 1}, {3, 1}}, true, {{0, 0}, {3, 0}}},
        AliasCase{"negated", {{~1, 1}}, true, {{1, 1}}},
        // alias 1 -> alias 0 (negated) -> y[1] (negated): two minus signs cancel.
        AliasCase{"chain_toggles", {{~1, 1}, {~4, 1}, {5, 1}}, true, {{1, 1}, {1, 0}, {1, 0}}},
        // An alias array of two scalars over y: the offset is added to the target.
        AliasCase{"array_offset", {{1, 2}, {~5, 1}}, true, {{1, 0}, {2, 0}, {2, 1}}},
        // Without start positions alias scalar i is alias record i.
        AliasCase{"without_starts", {{2, 1}, {~0, 1}}, false, {{2, 0}, {0, 1}}},
        AliasCase{"cycle", {{5, 1}, {4, 1}, {0, 1}}, true, {{-1, 0}, {-1, 0}, {0, 0}}},
        AliasCase{"self", {{4, 1}}, true, {{-1, 0}}},
        AliasCase{"outside", {{7, 1}, {~9, 1}, {1, 1}}, true, {{-1, 0}, {-1, 0}, {1, 0}}}),
    [](const auto& info) { return info.param.name; });

// The sign in the target word turns into a different mark for each kind: 1 for an integer, 2 for a
// boolean, and 0 for a string, where it has no effect.
TEST(AssemblyValueRefs, NegationByKind) {
  Records r;
  r.int_vars.add("i", 1);
  r.bool_vars.add("b", 1);
  r.string_vars.add("s", 1);
  r.aliases[1].add(~0);
  r.aliases[2].add(~0);
  // Scalar 0 is b and scalar 1 is its first alias, so this word goes through that alias.
  r.aliases[2].add(~1);  // alias of the alias: not(not b)
  r.aliases[3].add(~0);
  r.finish();
  const Layout l = r.layout(0);
  const auto e = by_reference(fmi::value_refs(&r.data, l).list);
  // i 0, its alias 1; b 2, its aliases 3, 4; s 5, its alias 6; time 7.
  EXPECT_EQ(e.at(1).negation, 1);
  EXPECT_EQ(e.at(1).address, l.int_var_off);
  EXPECT_EQ(e.at(3).negation, 2);
  // The two negations cancel, and the address is that of b, not of the alias in between.
  EXPECT_EQ(e.at(4).negation, 0);
  EXPECT_EQ(e.at(4).address, l.bool_var_off);
  EXPECT_EQ(e.at(6).negation, 0);
  EXPECT_EQ(e.at(6).string, 1);
  EXPECT_EQ(e.at(7).address, 0u);
}

TEST(AssemblyValueRefs, NoTargetTableLeavesAliasHoles) {
  Records r;
  r.real_vars.add("x", 1);
  r.aliases[0].add(0);
  r.finish();
  // Done after finish(), which had stored a valid table, so the alias record is there but its
  // targets are not. Its reference 1 stays unused and the time keeps 2.
  std::memset(&r.cb.setupEntries[0], 0, sizeof r.cb.setupEntries[0]);
  EXPECT_EQ(references(fmi::value_refs(&r.data, r.layout(0)).list),
            (std::vector<std::uint32_t>{0, 2}));
}

TEST(AssemblyStringStarts, StoredIntoSlotZero) {
  Records r;
  r.string_vars.add("a", 1);
  r.string_vars.add("b", 2);
  r.string_vars.add("c", 1);
  r.finish();
  qbx_string_t a = qbx_string_new("a"), bc = qbx_string_new("bc");
  r.string_vars.records[0].start.dimCount = 1;
  // The dimension size is reached by pointer, so this variable must live until store_string_starts
  // has run.
  std::int32_t one = 1;
  r.string_vars.records[0].start.dimSizes = &one;
  r.string_vars.records[0].start.elements = &a;
  // One element serves both scalars of b; c has no start.
  r.string_vars.records[1].start = r.string_vars.records[0].start;
  // The copied start shares the dimension size with the first record; only the element pointer is
  // changed, from "a" to "bc".
  r.string_vars.records[1].start.elements = &bc;
  fmi::store_string_starts(&r.data);
  const auto text = [](qbx_string_t s) {
    return s == nullptr ? std::string("<null>")
                        : std::string(qbx_string_text(s));
  };
  EXPECT_EQ(text(r.strings[0]), "a");
  EXPECT_EQ(text(r.strings[1]), "bc");
  EXPECT_EQ(text(r.strings[2]), "bc");
  EXPECT_EQ(text(r.strings[3]), "<null>");
  // Releases the two strings made by this test. What was stored in the slot is released
  // separately, by the destructor of r.
  qbx_string_slots_release(&a, 1);
  qbx_string_slots_release(&bc, 1);
}

// The model's file prefix: the compiled-in text with invalid UTF-8 replaced, empty without one;
// the FMU layer's rule when it has set one.
TEST(AssemblyModelPrefix, CompiledInOrTheLayersRule) {
  MODEL_DATA m{};
  // The prefix pointer is null here, which gives an empty string and no failure.
  EXPECT_EQ(fmi::model_prefix(&m), "");
  m.filePrefix = "Decay";
  EXPECT_EQ(fmi::model_prefix(&m), "Decay");
  m.filePrefix = "Bad\xffName";
  // The byte 0xff can't occur in UTF-8, so it becomes U+FFFD, encoded as ef bf bd; the characters
  // around it are kept.
  EXPECT_EQ(fmi::model_prefix(&m), "Bad\xef\xbf\xbdName");
  // The hook wins over filePrefix, which still holds the text from the step before.
  fmi::MODEL_PREFIX = [](const MODEL_DATA*) { return std::string("fromLayer"); };
  EXPECT_EQ(fmi::model_prefix(&m), "fromLayer");
  // The hook is global, so it is cleared for the tests that run later in the same process.
  fmi::MODEL_PREFIX = nullptr;
}

}  // namespace
