// Random addresses, lengths and data through the instance memory of kit instances.
//
// Input: byte 0 chooses the instance (clocks, samples, an array variable with one start value);
// then operations of 7 bytes: kind (read, write, fast-path read, span), a 32-bit address and a
// 16-bit length; a write takes its bytes from the rest of the input. Half the addresses are
// folded into the flat store's length plus a margin, so that most land on mapped memory.
// Checks: no crash or access outside (the sanitizers); a span lies inside the flat store or
// inside one Plain region's storage; bytes written through a span read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "quarbel_simulation_runtime/sync.hpp"
#include "rt_data_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace data = quarbel_simulation_runtime::data;
namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Subject {
  std::unique_ptr<kit::KitInstance> instance;
  rt_data_fixture::Memory memory;
};

Subject make(const qbx_kit_model& model, const testkit::TempDir& dir) {
  w::Contents c = kit::init_contents(model);
  w::Variable label = w::variable("label", w::S_ALG);
  c.variables.push_back(label);
  w::set_counts_from_contents(c);
  c.model.counts[w::EXTERNAL_OBJECTS] = 1;
  c.model.counts[w::MATH_EVENTS] = 2;
  c.model.counts[w::INPUT_VARIABLES] = 2;
  auto created = kit::KitInstance::create(model, dir.path(), c);
  check(created.has_value());
  Subject s{std::move(*created), {}};
  s.instance->enter();
  if (s.instance->model()->numberOfBaseClocks > 0) {
    quarbel_simulation_runtime::sync::init_clocks(s.instance->data(), s.instance->td());
  }
  data::ExtraSizes sizes;
  sizes.optimization_words = {2, 0, 1};
  sizes.adjoint_words = 3;
  s.memory = rt_data_fixture::memory_of(s.instance->data(), sizes);
  return s;
}

std::vector<Subject>& subjects() {
  static testkit::TempDir dir;
  static std::vector<Subject> all = [] {
    std::vector<Subject> v;
    v.push_back(make(qbx_kit_clocked, dir));
    v.push_back(make(qbx_kit_sample_counter, dir));
    v.push_back(make(qbx_kit_sized_array, dir));
    return v;
  }();
  return all;
}

bool inside_storage(const data::RtData& rt, const std::byte* p, std::size_t n, std::byte* flat,
                    std::size_t flat_size) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto flat_at = reinterpret_cast<std::uintptr_t>(flat);
  if (at >= flat_at && at + n <= flat_at + flat_size) return true;
  for (const data::Region& r : rt.regions()) {
    if (r.kind != data::RegionKind::Plain) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(r.storage);
    if (at >= base && at + n <= base + (r.end - r.start)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  Subject& subject = subjects()[bytes[0] % subjects().size()];
  data::RtData& rt = *subject.memory.rt;
  const std::size_t flat_size = rt.flat().size();
  std::size_t at = 1;
  std::vector<std::byte> buffer;
  while (at + 7 <= size) {
    const std::uint8_t kind = bytes[at];
    std::uint32_t address;
    std::memcpy(&address, bytes + at + 1, 4);
    std::uint16_t length;
    std::memcpy(&length, bytes + at + 5, 2);
    at += 7;
    if ((kind & 0x80) == 0) address %= static_cast<std::uint32_t>(flat_size + 64);
    const std::size_t n = length % 512;
    buffer.assign(n, std::byte{0});
    switch (kind & 3) {
      case 0:
        (void)rt.read_slow(address, buffer);
        break;
      case 1: {
        const std::size_t take = std::min(n, size - at);
        if (take > 0) std::memcpy(buffer.data(), bytes + at, take);
        at += take;
        (void)rt.write(address, buffer);
        break;
      }
      case 2:
        (void)rt.read(address, buffer);
        break;
      default:
        if (std::byte* p = rt.span(address, n)) {
          check(inside_storage(rt, p, n, rt.flat().data(), flat_size));
          std::vector<std::byte> before(p, p + n);
          check(rt.write(address, before).has_value());
          std::vector<std::byte> back(n);
          check(rt.read(address, back).has_value());
          check(back == before);
        }
        break;
    }
  }
  return 0;
}
