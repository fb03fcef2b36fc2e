#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <quarbel_init_file/init_file.hpp>

#include "file_bytes.hpp"
#include "format.hpp"

namespace quarbel_init_file {

using quarbel::Result;
using quarbel::Status;

namespace {

constexpr std::uint64_t EQUATION_RECORD_BYTES = 20;

// Resolves the equation references first .. first + count - 1 of section 24 into texts.
class References {
 public:
  References(const format::Sections& s, std::uint64_t file_size)
      : refs_(s[format::EQUATION_REFERENCES]),
        pool_(s[format::STRINGS]),
        names_(format::split_names(s[format::NAMES], s[format::KINDS].records(4))),
        budget_(file_size) {}

  Status resolve(std::vector<std::string>& into, std::uint64_t first, std::uint64_t count) {
    into.reserve(std::min(count, refs_.records(4)));
    for (std::uint64_t k = first; k < first + count; ++k) {
      if (4 * k + 4 > refs_.size()) return quarbel::fail("equation reference out of range");
      std::uint32_t v = refs_.u32(4 * k);
      if (v & 1) {
        auto text = format::string(pool_, v >> 1, budget_);
        if (!text) return std::unexpected(std::move(text.error()));
        into.push_back(std::move(*text));
        continue;
      }
      if ((v >> 1) >= names_.size())
        return quarbel::fail(fmt::format("variable {} out of range", v));
      const std::string& name = names_[v >> 1];
      if (Status st = budget_.take(sizeof(std::string) + name.size()); !st) return st;
      into.push_back(name);
    }
    return {};
  }

  Status strings(std::vector<std::string>& into, const format::Section& list) {
    std::uint64_t n = list.records(4);
    into.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
      auto text = format::string(pool_, list.u32(4 * j), budget_);
      if (!text) return std::unexpected(std::move(text.error()));
      into.push_back(std::move(*text));
    }
    return {};
  }

 private:
  format::Section refs_;
  format::Section pool_;
  std::vector<std::string> names_;
  format::Budget budget_;
};

}  // namespace

std::uint64_t Equations::size() const {
  return entries.empty() ? 0 : std::uint64_t(entries.back().first) + 1;
}

const Equation& Equations::at(std::uint64_t index) const {
  static const Equation EMPTY;
  auto it = std::lower_bound(entries.begin(), entries.end(), index,
                             [](const auto& entry, std::uint64_t i) { return entry.first < i; });
  return it != entries.end() && it->first == index ? it->second : EMPTY;
}

Result<Equations> InitFile::parse_equations(std::span<const std::uint8_t> bytes) {
  auto table = format::sections(bytes);
  if (!table) return std::unexpected(std::move(table.error()));
  const format::Section& records = (*table)[format::EQUATIONS];
  References refs(*table, bytes.size());
  // Only the indices that records name are kept: an index of 2^32 - 1 costs one entry.
  std::map<std::uint32_t, Equation> by_index;
  for (std::uint64_t j = 0; j < records.records(EQUATION_RECORD_BYTES); ++j) {
    std::uint64_t at = EQUATION_RECORD_BYTES * j;
    std::uint32_t index = records.u32(at);
    std::uint64_t first = records.u32(at + 8);
    std::uint64_t p = records.u32(at + 12);
    std::uint64_t q = records.u32(at + 16);
    Equation eq;
    eq.kind = std::uint16_t(records.u32(at + 4) & 0xFFFF);
    if (Status st = refs.resolve(eq.first_list, first, p); !st)
      return std::unexpected(std::move(st.error()));
    if (Status st = refs.resolve(eq.second_list, first + p, q); !st)
      return std::unexpected(std::move(st.error()));
    by_index.insert_or_assign(index, std::move(eq));
  }
  Equations out;
  out.entries.reserve(by_index.size());
  for (auto& [index, eq] : by_index) out.entries.emplace_back(index, std::move(eq));
  if (Status st = refs.strings(out.strings, (*table)[format::EQUATION_STRINGS]); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

Result<Equations> InitFile::read_equations(const std::string& path) {
  return file_bytes::read_and_parse(
      path, [](std::span<const std::uint8_t> b) { return parse_equations(b); });
}

}  // namespace quarbel_init_file
