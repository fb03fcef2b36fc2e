// Fuzz target: the reader and the equation-table reader over arbitrary bytes. Beyond not
// crashing, what a parse returns must stay within a bound linear in the input's size.

#include <cstddef>
#include <cstdint>
#include <quarbel_init_file/init_file.hpp>
#include <span>

namespace qif = quarbel_init_file;

namespace {

std::uint64_t footprint(const std::string& s) {
  return sizeof s + s.size();
}

std::uint64_t footprint(const qif::Value& v) {
  const std::string* s = std::get_if<std::string>(&v);
  return sizeof v + (s ? s->size() : 0);
}

template <class T>
std::uint64_t footprint(const std::vector<T>& list) {
  std::uint64_t total = sizeof list;
  for (const T& x : list) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, qif::Value>) {
      total += footprint(x);
    } else {
      total += sizeof x;
    }
  }
  return total;
}

std::uint64_t footprint(const qif::InitFile& f) {
  std::uint64_t total = sizeof f;
  for (const auto& e : f.enumerations) total += footprint(e.name) + footprint(e.literals);
  for (const auto& v : f.variables) {
    total += sizeof v;
    for (const std::string* s : {&v.name, &v.description, &v.unit, &v.display_unit,
                                 &v.declared_type, &v.file_name, &v.alias_name})
      total += s->size();
    total += footprint(v.dimensions) + footprint(v.start) + footprint(v.min) + footprint(v.max) +
             footprint(v.nominal);
    qif::values_plain_text(v.start, v.flags & qif::FLAG_ARRAY);
  }
  for (const auto& j : f.jacobians) {
    total += sizeof j + j.name.size() + footprint(j.column_pointers) + footprint(j.row_indices) +
             footprint(j.colours);
    if (j.pattern)
      total += footprint(j.pattern->offsets_a) + footprint(j.pattern->offsets_b) +
               footprint(j.pattern->items_a) + footprint(j.pattern->items_b);
  }
  for (const auto& n : f.nonlinear_systems)
    total += sizeof n + n.name.size() + footprint(n.index_list) + footprint(n.variable_map);
  for (const auto& l : f.linear_systems) total += sizeof l + footprint(l.tuples);
  for (const auto& z : f.zero_crossings) total += sizeof z + z.name.size() + footprint(z.indices);
  return total + footprint(f.names);
}

std::uint64_t footprint(const qif::Equations& t) {
  std::uint64_t total = footprint(t.strings);
  for (const auto& [index, eq] : t.entries)
    total += sizeof index + sizeof eq + footprint(eq.first_list) + footprint(eq.second_list);
  return total;
}

// Every record the reader makes stands for some bytes of the file; the largest ratio is a
// variable's record against the 4 bytes of its kind word, and copies made through references
// are bounded by the reader's own budget.
std::uint64_t bound(std::size_t size) {
  return (std::uint64_t{16} << 20) + (64 + 2 * sizeof(qif::Variable)) * (size + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto f = qif::InitFile::parse(bytes); f && footprint(*f) > bound(size)) __builtin_trap();
  if (auto t = qif::InitFile::parse_equations(bytes); t) {
    if (footprint(*t) > bound(size)) __builtin_trap();
    if (t->size() > 0 && !(t->at(t->size() - 1) == t->entries.back().second)) __builtin_trap();
  }
  return 0;
}
