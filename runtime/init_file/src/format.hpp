// The init file's building blocks: the section table, views of sections, strings of the string
// pool, the two running positions over the value pools and slices of the index pool.
//
// Every count, offset and length read from the file is checked in 64-bit arithmetic before use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <quarbel/result.hpp>
#include <span>
#include <string>
#include <vector>

namespace quarbel_init_file::format {

using Bytes = std::span<const std::uint8_t>;

// Section ids of the section table.
enum SectionId : std::size_t {
  STRINGS = 1,
  MODEL = 2,
  EXPERIMENT = 3,
  ENUMERATIONS = 4,
  LITERALS = 5,
  KINDS = 6,
  NAMES = 7,
  FILES = 8,
  POSITION_INDEX = 9,
  POSITIONS = 10,
  REALS = 11,
  INTEGERS = 12,
  TEXT_INDEX = 13,
  TEXTS = 14,
  ALIASES = 15,
  INPUTS = 16,
  JACOBIANS = 17,
  INDICES = 18,
  NONLINEAR_SYSTEMS = 19,
  LINEAR_SYSTEMS = 20,
  ZERO_CROSSINGS = 21,
  NAME_LIST = 22,
  EQUATIONS = 23,
  EQUATION_REFERENCES = 24,
  EQUATION_STRINGS = 25,
};
inline constexpr std::size_t SECTION_COUNT = 26;

// Little-endian loads; the caller has checked that the bytes exist.
inline std::uint16_t load_u16(Bytes b, std::uint64_t at) {
  return std::uint16_t(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t load_u32(Bytes b, std::uint64_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}

// A view of one section of the file; an absent section is an empty view of width 0.
struct Section {
  Bytes bytes;
  std::uint16_t width = 0;

  std::uint64_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
  // Number of whole records of `record_size` bytes (a shorter remainder is ignored).
  std::uint64_t records(std::uint64_t record_size) const { return size() / record_size; }
  // The u32 at byte `at`; the caller has checked at + 4 <= size().
  std::uint32_t u32(std::uint64_t at) const { return load_u32(bytes, at); }
  // Element i of an index section of width 2 (u16) or 4 (u32); "index {i} out of range" when the
  // width is neither or the element lies outside the section.
  quarbel::Result<std::uint32_t> index(std::uint64_t i) const;
};

using Sections = std::array<Section, SECTION_COUNT>;

// Checks the header and the section table and returns the sections with ids below 26 (a later
// entry with the same id wins; other ids are checked for range only).
quarbel::Result<Sections> sections(Bytes file);

// Bounds the texts and lists that references into the file may copy out of it. References may
// point many times at the same long string or list, so without a bound a small file could ask
// for memory quadratic in its size; no model's file comes near the bound.
class Budget {
 public:
  explicit Budget(std::uint64_t file_size);
  // Accounts for `bytes` more bytes of copies; fails once the total passes the bound.
  quarbel::Status take(std::uint64_t bytes);

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// The string at `offset` of the string pool: "string offset {} out of range" when the offset is
// past the pool, "the strings are not NUL-terminated" when no zero byte follows it; invalid UTF-8
// is replaced by U+FFFD. The copy is charged to `budget`.
quarbel::Result<std::string> string(const Section& pool, std::uint64_t offset, Budget& budget);

// The zero-terminated pieces of a names section, at most `max_pieces` of them; a last piece that
// runs to the end of the section without a zero byte counts. Invalid UTF-8 is replaced.
std::vector<std::string> split_names(const Section& names, std::uint64_t max_pieces);

// A copy of elements start .. start + count - 1 of the index pool; "indices out of range" when
// they are not all inside it (checked also for count 0). The copy is charged to `budget`.
quarbel::Result<std::vector<std::uint32_t>> slice(const Section& pool, std::uint64_t start,
                                                  std::uint64_t count, Budget& budget);

// The two running positions over the real pool (f64) and the integer pool (i32).
class Cursor {
 public:
  Cursor(const Section& reals, const Section& integers) : reals_(reals), integers_(integers) {}
  // The next real; "the reals end early" when the pool is exhausted (the position stays).
  quarbel::Result<double> real();
  // The next integer widened to 64 bits; "the integers end early" when the pool is exhausted.
  quarbel::Result<std::int64_t> integer();
  // Number of elements left in each pool.
  std::uint64_t reals_left() const { return reals_.size() / 8 - real_position_; }
  std::uint64_t integers_left() const { return integers_.size() / 4 - integer_position_; }

 private:
  Section reals_;
  Section integers_;
  std::uint64_t real_position_ = 0;
  std::uint64_t integer_position_ = 0;
};

}  // namespace quarbel_init_file::format
