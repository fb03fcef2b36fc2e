// The value-reference table and the tunable-parameter table of an FMU instance.
//
// `Vrs`, indexed by value reference, tells for each FMI variable where its value lives in model
// memory and how to read it; `Vrs::expand` turns the value references a host passes into scalar
// value references, one per array element.
//
// `Tunable` is read from the model's parameter-dependency file: per model-memory slot a bit byte
// that says in which phases the slot may be set, and the model's parameter-update blocks with
// the slots each block depends on and the slots it affects. It decides which update blocks run
// after tunable parameters change (`ParamDeps::select`) and which parameters set before
// initialization survive the restoring of an FMU state (`Tunable::kept`).
//
// A slot numbers a value of model memory: slot = position * 8 + type code (0 real, 1 integer,
// 2 boolean, 3 string). Each type has two consecutive address ranges in the `Layout`, its
// variables and its parameters; positions count the variable range from 0 and go on in the
// parameter range. Reals take 8 address units per value, the other types 4.
//
// The slot maps are sized by the layout: 8 * C + 8 bytes, C the largest value count of the
// layout's groups (each type with both ranges, and the external objects). A file may name
// larger slots (up to 2^28 - 1); they name no variable of the model, read as unset and are never
// marked, so a dependency chain through one of them ends there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"

namespace quarbel_fmi3_wasm {

// One value reference of the table.
struct VrEntry {
  std::uint32_t value_reference = 0;
  std::uint32_t address = 0;             // model-memory address, relative to the instance base
  std::uint32_t start_key = 0;           // key of the start value; 0 = none
  std::uint32_t derivative_address = 0;  // 0 = none
  std::uint32_t length = 0;              // array elements; 0 and 1 both mean a scalar
  std::uint8_t alias_sign = 0;           // 0 plain, 1 negated alias, 2 complemented alias
  std::uint8_t real = 0;                 // bit 0: an 8-byte real (else a 4-byte integer ...)
  std::uint8_t kind = KIND_EMPTY;        // bit 0: a string slot; KIND_EMPTY: no variable
  std::uint8_t extra = 0;

  static constexpr std::uint8_t KIND_EMPTY = 2;
  bool empty() const { return kind == KIND_EMPTY; }
};

// What a typed read needs of an entry, packed into 8 bytes: its address and one code, the class
// (READ_REAL, READ_INTEGER or READ_STRING; 0 for an empty entry) with READ_ALIAS added for an
// alias sign other than 0 and READ_ARRAY for more than one element. A plain scalar real thus has
// the code READ_REAL exactly.
struct VrRead {
  static constexpr std::uint32_t READ_REAL = 1;
  static constexpr std::uint32_t READ_INTEGER = 2;
  static constexpr std::uint32_t READ_STRING = 3;
  static constexpr std::uint32_t READ_ALIAS = 4;
  static constexpr std::uint32_t READ_ARRAY = 8;

  std::uint32_t address = 0;
  std::uint32_t code = 0;

  static VrRead of(const VrEntry& e);
};

struct Vrs {
  std::vector<VrEntry> entries;  // one per value reference from 0 to the largest one
  std::vector<VrRead> reads;     // VrRead::of of each entry, in the same order
  // Per value reference: the length of the run of plain scalar entries of its class that starts
  // there, each the next value reference at the next slot of the class (8 bytes on for a real,
  // 4 for an integer); 0 for any other entry. A request of consecutive value references inside
  // one run reads and writes consecutive model memory.
  std::vector<std::uint32_t> runs;

  // The table of the metadata's list (sorted by value reference): one entry per value
  // reference up to the last one of the list (one empty entry for an empty list), filled in
  // list order until the first list entry that is itself empty.
  static Vrs create(std::vector<quarbel_sim_meta::FmiVr> list);

  // Rebuilds `reads` and `runs` from `entries` (create does; so must whoever changes `entries`
  // later).
  void rebuild_reads();

  // The scalar value references of `vrs`: each value reference followed by the further elements
  // of its array (VR, VR + 1, ..., VR + length - 1). A value reference without a variable is
  // passed on as it is; one whose elements would pass the largest u32 gives nothing.
  std::vector<std::uint32_t> expand(std::span<const std::uint32_t> vrs) const;
};

namespace param_deps {

// Reads the varints and slot lists of a parameter-dependency file.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  // An unsigned LEB128 number; groups at shift 64 and beyond are dropped. Running off the end
  // of the bytes is a failure. The position advances past every byte read.
  std::optional<std::uint64_t> varint();
  // A varint count, at most the bytes left, then that many varint slots, each at most
  // MAX_SLOT.
  std::optional<std::vector<std::uint32_t>> slots();
};

inline constexpr std::uint64_t MAX_SLOT = (std::uint64_t{1} << 28) - 1;

// Where a slot lives: its address, the stride of its range and its type code.
struct SlotAddress {
  std::uint32_t address = 0;
  std::uint32_t stride = 0;
  std::uint32_t type = 0;
  bool operator==(const SlotAddress&) const = default;
};

// The slot of the value that contains `address`, searching the eight ranges (real, integer,
// boolean, string variables and parameters); none outside them.
std::optional<std::uint32_t> slot_of(const quarbel_sim_meta::Layout& layout,
                                     std::uint32_t address);

// Whether `address` lies in one of the four parameter ranges.
bool is_param(const quarbel_sim_meta::Layout& layout, std::uint32_t address);

// The inverse of slot_of: the start address of the slot's value; none for type codes 4 to 7
// and for positions beyond the two ranges of the type.
std::optional<SlotAddress> slot_off(const quarbel_sim_meta::Layout& layout, std::uint32_t slot);

// The size of the slot maps of a layout: 8 * C + 8 (see the file comment).
std::size_t map_size(const quarbel_sim_meta::Layout& layout);

}  // namespace param_deps

// The parameter-update blocks of a dependency file.
struct ParamDeps {
  std::vector<std::uint8_t> flags;  // per block: 1 runs parameter equations, 0 passes only
  std::vector<std::vector<std::uint32_t>> depends_on;  // per block: slots it reads
  std::vector<std::vector<std::uint32_t>> affects;     // per block: slots it computes

  // The blocks to run for the slots set in `changed`: in block order, a block that depends on a
  // changed slot gets mask[i] = flags[i] and marks its affected slots changed (so later blocks
  // that read them follow); every other block gets 0. `mask` is resized to one byte per block;
  // slots beyond `changed` count as unset and are not marked. Returns the number of blocks to
  // run (flag 1).
  std::uint64_t select(std::vector<std::uint8_t>& changed, std::vector<std::uint8_t>& mask) const;
};

struct Tunable {
  std::vector<std::uint8_t> changed;          // tunable slots changed, not yet applied
  std::vector<std::uint8_t> initial_changed;  // parameter slots set before initialization
  std::optional<ParamDeps> deps;              // none: the model has no dependency data
  std::vector<std::uint8_t> bits;             // per slot the file's bit byte (0 when unlisted)
  std::uint8_t changed_mark = 0;              // some slot of `changed` is set
  std::uint8_t applied_mark = 0;              // parameters re-applied since the event update

  static constexpr std::uint8_t TUNABLE_BIT = 16;

  // The table of a parameter-dependency file's bytes. No bytes, or a file whose flag byte is 0,
  // give a table without dependency data (empty maps). A file shorter than 13 bytes, with
  // another magic than "QBXFMUP" and a zero byte, another version than 1, flag 1 without
  // further bytes, a count or slot out of bounds, bytes missing or bytes after the last entry
  // fails (no message).
  static std::optional<Tunable> create(std::span<const std::uint8_t> file,
                                       const quarbel_sim_meta::Layout& layout);

  // The parameter slots set before initialization with every slot that depends on them; none
  // without dependency data.
  std::optional<std::vector<std::uint8_t>> kept() const;

  // Marks every tunable slot changed and sets the changed mark (with dependency data only).
  void mark_all_tunable();
};

}  // namespace quarbel_fmi3_wasm
