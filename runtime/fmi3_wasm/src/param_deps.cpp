/*
 * Builds the value-reference table and the tunable-parameter table and works out which update
 * blocks a change reaches. Vrs::create fills the entries, from which rebuild_reads derives the
 * packed reads and the runs. Tunable::create checks the file header, has `parse` read the rest
 * through Reader, and sizes its maps with map_size. Slots and addresses are converted both ways
 * over the same eight ranges, so the two directions agree. ParamDeps::select spreads changes
 * through the map it is given, and Tunable::kept therefore runs it on a copy.
 */
#include "quarbel_fmi3_wasm/param_deps.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quarbel_fmi3_wasm {

using quarbel_sim_meta::Layout;

Vrs Vrs::create(std::vector<quarbel_sim_meta::FmiVr> list) {
  Vrs table;
  // The sum is done in 64 bits so that a last value reference of the largest u32 does not wrap to
  // 0. A list ending at 6 gives 7 entries, and references missing from the list stay KIND_EMPTY.
  const std::uint64_t size =
      list.empty() ? 1 : std::uint64_t{list.back().value_reference} + 1;
  table.entries.resize(size);
  for (const auto& vr : list) {
    if (vr.string == VrEntry::KIND_EMPTY) break;
    if (vr.value_reference >= table.entries.size()) continue;  // the list is sorted
    // If the list names a value reference twice, the later entry overwrites the earlier one.
    VrEntry& e = table.entries[vr.value_reference];
    e.value_reference = vr.value_reference;
    e.address = vr.address;
    e.start_key = vr.second_address;
    e.derivative_address = vr.derivative_address;
    e.length = vr.element_count;
    e.alias_sign = vr.negation;
    e.real = vr.real;
    e.kind = vr.string;
  }
  table.rebuild_reads();
  return table;
}

void Vrs::rebuild_reads() {
  reads.clear();
  reads.reserve(entries.size());
  for (const VrEntry& e : entries) reads.push_back(VrRead::of(e));
  runs.assign(reads.size(), 0);
  // Goes backwards because each run builds on the one after it: plain reals at addresses 100, 108
  // and 116 get runs 3, 2 and 1. An alias or array entry has extra code bits, fails the test below
  // and keeps 0, which also ends the run before it.
  for (std::size_t v = reads.size(); v-- > 0;) {
    const VrRead r = reads[v];
    if (r.code != VrRead::READ_REAL && r.code != VrRead::READ_INTEGER) continue;
    const std::uint32_t width = r.code == VrRead::READ_REAL ? 8 : 4;
    const bool joins = v + 1 < reads.size() && reads[v + 1].code == r.code &&
                       std::uint64_t{r.address} + width == reads[v + 1].address;
    runs[v] = joins ? runs[v + 1] + 1 : 1;
  }
}

VrRead VrRead::of(const VrEntry& e) {
  VrRead r;
  r.address = e.address;
  if (e.empty()) return r;
  // The string bit is tested before the real bit, so it wins if both are set. A negated real array
  // of 3 elements gets 1 + 4 + 8 = 13.
  r.code = (e.kind & 1) != 0 ? READ_STRING : (e.real & 1) != 0 ? READ_REAL : READ_INTEGER;
  if (e.alias_sign != 0) r.code |= READ_ALIAS;
  if (e.length > 1) r.code |= READ_ARRAY;
  return r;
}

std::vector<std::uint32_t> Vrs::expand(std::span<const std::uint32_t> vrs) const {
  std::vector<std::uint32_t> out;
  out.reserve(vrs.size());
  for (const std::uint32_t vr : vrs) {
    // An unknown or empty reference counts as one element, which passes it on unchanged. An array
    // at 10 with length 3 gives 10, 11, 12.
    std::uint64_t count = 1;
    if (vr < entries.size() && !entries[vr].empty()) {
      count = std::max<std::uint64_t>(entries[vr].length, 1);
    }
    if (std::uint64_t{vr} + count > std::numeric_limits<std::uint32_t>::max()) continue;
    for (std::uint64_t k = 0; k < count; ++k) out.push_back(static_cast<std::uint32_t>(vr + k));
  }
  return out;
}

namespace param_deps {

std::optional<std::uint64_t> Reader::varint() {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (position >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[position++];
    // Low groups come first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300. The guard is needed
    // because shifting a 64-bit value by 64 or more is undefined.
    if (shift < 64) value |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) return value;
  }
}

std::optional<std::vector<std::uint32_t>> Reader::slots() {
  const auto count = varint();
  // Each slot takes at least one byte, so a larger count cannot be met; refusing it here also
  // bounds the reserve below. The subtraction cannot wrap, since a successful varint leaves the
  // position within the bytes.
  if (!count || *count > bytes.size() - position) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto slot = varint();
    if (!slot || *slot > MAX_SLOT) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(*slot));
  }
  return out;
}

namespace {

// One of the eight address ranges of the slot numbering.
struct Range {
  // The range covers start up to but not including end.
  std::uint32_t start, end, stride, type;
  std::uint64_t first_position;  // positions of the type before the range
  bool parameters;
};

// Each range ends where the next begins, so the groups must lie in this order in the layout.
// slot_off and map_size index the result as 2 * type for variables and 2 * type + 1 for
// parameters, so its order must not change.
std::array<Range, 8> ranges(const Layout& l) {
  const auto of = [](std::uint32_t var, std::uint32_t par, std::uint32_t end,
                     std::uint32_t stride, std::uint32_t type) {
    // A reversed pair of offsets counts as no variables instead of wrapping to a huge number.
    const std::uint64_t vars = var <= par ? (par - var) / stride : 0;
    return std::array<Range, 2>{Range{var, par, stride, type, 0, false},
                                Range{par, end, stride, type, vars, true}};
  };
  const auto r = of(l.real_off, l.real_param_off, l.int_var_off, 8, 0);
  const auto i = of(l.int_var_off, l.int_param_off, l.bool_var_off, 4, 1);
  const auto b = of(l.bool_var_off, l.bool_param_off, l.string_var_off, 4, 2);
  const auto s = of(l.string_var_off, l.string_param_off, l.ext_object_off, 4, 3);
  return {r[0], r[1], i[0], i[1], b[0], b[1], s[0], s[1]};
}

std::uint64_t values(const Range& r) { return r.start <= r.end ? (r.end - r.start) / r.stride : 0; }

}  // namespace

std::optional<std::uint32_t> slot_of(const Layout& layout, std::uint32_t address) {
  for (const Range& r : ranges(layout)) {
    if (address < r.start || address >= r.end) continue;
    // The division rounds down, so an address inside a value finds that value. With real variables
    // from 0 and real parameters from 24, address 36 is position 12 / 8 + 3 = 4, hence slot 32.
    const std::uint64_t slot = ((address - r.start) / r.stride + r.first_position) * 8 + r.type;
    if (slot > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(slot);
  }
  return std::nullopt;
}

bool is_param(const Layout& layout, std::uint32_t address) {
  for (const Range& r : ranges(layout)) {
    if (r.parameters && address >= r.start && address < r.end) return true;
  }
  return false;
}

std::optional<SlotAddress> slot_off(const Layout& layout, std::uint32_t slot) {
  const std::uint32_t type = slot & 7;
  // Also keeps the indexes into the eight ranges below in bounds.
  if (type > 3) return std::nullopt;
  const std::uint64_t position = slot >> 3;
  const auto all = ranges(layout);
  const Range& vars = all[2 * type];
  const Range& params = all[2 * type + 1];
  // The variable range starts at position 0, so the address follows from it; the two ranges of
  // a type are contiguous.
  const std::uint64_t address = std::uint64_t{vars.start} + position * vars.stride;
  const bool inside = (address >= vars.start && address < vars.end) ||
                      (address >= params.start && address < params.end);
  if (!inside) return std::nullopt;
  // The cast loses nothing, because the address was found below a 32-bit range end.
  return SlotAddress{static_cast<std::uint32_t>(address), vars.stride, type};
}

std::size_t map_size(const Layout& layout) {
  const auto all = ranges(layout);
  std::uint64_t largest = 0;
  for (std::size_t t = 0; t < 4; ++t) {
    largest = std::max(largest, values(all[2 * t]) + values(all[2 * t + 1]));
  }
  // The external objects follow the string parameters, up to the aligned start of the pre
  // values.
  if (layout.pre_real_off >= layout.ext_object_off) {
    largest = std::max<std::uint64_t>(largest, (layout.pre_real_off - layout.ext_object_off) / 4);
  }
  // With C = 5 the map has 48 bytes, and the highest slot of a value, position 4 with type 3, is
  // 35.
  return static_cast<std::size_t>(8 * largest + 8);
}

}  // namespace param_deps

std::uint64_t ParamDeps::select(std::vector<std::uint8_t>& changed,
                                std::vector<std::uint8_t>& mask) const {
  mask.assign(flags.size(), 0);
  std::uint64_t count = 0;
  const auto is_set = [&](std::uint32_t s) { return s < changed.size() && changed[s] != 0; };
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // A block with an empty dependency list never runs, since none_of is true for an empty list.
    if (std::none_of(depends_on[i].begin(), depends_on[i].end(), is_set)) continue;
    mask[i] = flags[i];
    // Done for blocks with flag 0 too: they are not counted, yet they pass the change on. There is
    // only one pass, so a change reaches later blocks but not earlier ones.
    for (const std::uint32_t s : affects[i]) {
      if (s < changed.size()) changed[s] = 1;
    }
    count += flags[i];
  }
  return count;
}

namespace {

constexpr std::uint8_t MAGIC[8] = {'Q', 'B', 'X', 'F', 'M', 'U', 'P', '\0'};
constexpr std::size_t HEADER_BYTES = 13;

struct Entry {
  std::uint32_t slot;
  std::uint8_t bits;
};

// The blocks and slot entries after the header; none for a malformed rest.
std::optional<std::pair<ParamDeps, std::vector<Entry>>> parse(std::span<const std::uint8_t> file) {
  param_deps::Reader reader{file, HEADER_BYTES};
  const auto blocks = reader.varint();
  // A block takes at least one byte, so the file size bounds the count and with it the reserve.
  if (!blocks || *blocks > file.size()) return std::nullopt;
  ParamDeps deps;
  deps.flags.reserve(static_cast<std::size_t>(*blocks));
  for (std::uint64_t i = 0; i < *blocks; ++i) {
    if (reader.position >= file.size()) return std::nullopt;
    // Any nonzero byte becomes 1, because select adds the flags up to count the blocks.
    deps.flags.push_back(file[reader.position++] != 0 ? 1 : 0);
    auto depends = reader.slots();
    if (!depends) return std::nullopt;
    auto affects = reader.slots();
    if (!affects) return std::nullopt;
    deps.depends_on.push_back(std::move(*depends));
    deps.affects.push_back(std::move(*affects));
  }
  const auto count = reader.varint();
  if (!count) return std::nullopt;
  std::vector<Entry> entries;
  // The count has no check of its own; each round consumes bytes, so a count too large fails at
  // the end of the file.
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto slot = reader.varint();
    if (!slot || *slot > param_deps::MAX_SLOT || reader.position >= file.size()) {
      return std::nullopt;
    }
    entries.push_back({static_cast<std::uint32_t>(*slot), file[reader.position++]});
  }
  if (reader.position != file.size()) return std::nullopt;
  return std::pair{std::move(deps), std::move(entries)};
}

}  // namespace

std::optional<Tunable> Tunable::create(std::span<const std::uint8_t> file, const Layout& layout) {
  if (file.empty()) return Tunable{};
  // The size test comes first because the magic, the little-endian version at bytes 8 to 11 and
  // the flag at byte 12 are read without further checks.
  if (file.size() < HEADER_BYTES || std::memcmp(file.data(), MAGIC, sizeof MAGIC) != 0) {
    return std::nullopt;
  }
  const std::uint32_t version = std::uint32_t{file[8]} | std::uint32_t{file[9]} << 8 |
                                std::uint32_t{file[10]} << 16 | std::uint32_t{file[11]} << 24;
  if (version != 1) return std::nullopt;
  if (file[12] == 0) return Tunable{};
  if (file.size() == HEADER_BYTES) return std::nullopt;
  auto parsed = parse(file);
  if (!parsed) return std::nullopt;
  Tunable t;
  const std::size_t size = param_deps::map_size(layout);
  t.bits.assign(size, 0);
  for (const Entry& e : parsed->second) {
    if (e.slot < size) t.bits[e.slot] = e.bits;  // a later entry for a slot wins
  }
  t.changed.assign(size, 0);
  t.initial_changed.assign(size, 0);
  t.deps = std::move(parsed->first);
  return t;
}

std::optional<std::vector<std::uint8_t>> Tunable::kept() const {
  if (!deps) return std::nullopt;
  // The copy matters: select marks dependent slots in the map it gets, and initial_changed must
  // hold only what was set directly. The block mask is not needed here.
  std::vector<std::uint8_t> slots = initial_changed;
  std::vector<std::uint8_t> scratch;
  deps->select(slots, scratch);
  return slots;
}

void Tunable::mark_all_tunable() {
  if (!deps) return;
  for (std::size_t s = 0; s < changed.size(); ++s) {
    // Rewrites the whole map, so a slot without TUNABLE_BIT is cleared even if it was marked
    // before.
    changed[s] = s < bits.size() && (bits[s] & TUNABLE_BIT) != 0 ? 1 : 0;
  }
  changed_mark = 1;
}

}  // namespace quarbel_fmi3_wasm
