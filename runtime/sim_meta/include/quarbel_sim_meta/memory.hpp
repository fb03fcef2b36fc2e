// The driver's access to model memory.
//
// A span of `length` bytes at `address` is direct when its first unit (address / 4) and its
// last unit ((address + length - 1) / 4, for length 0 address / 4) lie below the page map's unit
// count, carry the same page number, and that page has a base. A direct span is read or written
// in place (one 4- or 8-byte move for a word); every other span goes through the engine's
// read_bytes or write_bytes. The page map is fetched afresh through direct_map() on every call:
// nothing is kept between calls. Errors are the engine's texts, unchanged; a failed read leaves
// the destination unwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"

namespace quarbel_sim_meta::driver {

// The host location of a direct span, null when the span is not direct. Span ends are computed
// in 64 bits: a span that runs past 2^32 is never direct.
// Inline: every access of the driver asks it first.
inline std::byte* direct_span(const PageMap& map, std::uint32_t address,
                              std::size_t length) noexcept {
  const std::uint64_t first = address / 4u;
  const std::uint64_t last = length == 0 ? first : (std::uint64_t{address} + length - 1u) / 4u;
  if (last >= map.unit_count) return nullptr;
  const std::uint16_t page = map.unit_pages[first];
  if (map.unit_pages[last] != page) return nullptr;
  std::byte* const base = map.page_bases[page];
  if (base == nullptr) return nullptr;
  // The base is biased by the page's first address: base + address lies inside the page.
  return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(base) + address);
}

quarbel::Status mem_read(SimEngine& engine, std::uint32_t address,
                         std::span<std::byte> destination);
quarbel::Status mem_write(SimEngine& engine, std::uint32_t address,
                          std::span<const std::byte> source);

quarbel::Result<double> read_f64(SimEngine& engine, std::uint32_t address);
quarbel::Result<std::int32_t> read_i32(SimEngine& engine, std::uint32_t address);
quarbel::Status write_f64(SimEngine& engine, std::uint32_t address, double value);
quarbel::Status write_i32(SimEngine& engine, std::uint32_t address, std::int32_t value);

// An i32 word through a page map fetched for a run of accesses (null: there is none): in place
// when the word is direct, else through the engine. An unreadable word reads 0; a failed write is
// ignored.
inline std::int32_t word_or_zero(SimEngine& engine, const PageMap* map, std::uint32_t address) {
  if (map != nullptr) {
    if (const std::byte* p = direct_span(*map, address, 4)) {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  const quarbel::Result<std::int32_t> word = read_i32(engine, address);
  return word ? *word : 0;
}
inline void put_word(SimEngine& engine, const PageMap* map, std::uint32_t address,
                     std::int32_t value) {
  if (map != nullptr) {
    if (std::byte* p = direct_span(*map, address, 4)) {
      std::memcpy(p, &value, 4);
      return;
    }
  }
  (void)write_i32(engine, address, value);
}

// The text of a runtime string. A handle is the model-memory address of a block: a word the
// driver does not read, the byte length (i32) at handle + 4, the bytes from handle + 8. Handle 0
// is the empty string and touches no memory; a length below 1 gives the empty string. A block
// whose bytes would end beyond 2^32 fails with "SimData read out of range" before anything is
// allocated; otherwise the last byte is read first, and only once it could be read is the
// buffer allocated and filled. Invalid UTF-8 becomes U+FFFD.
quarbel::Result<std::string> read_rt_string(SimEngine& engine, std::uint32_t handle);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarbel_sim_meta::driver
