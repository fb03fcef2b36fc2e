#include "quarbel_sim_meta/events.hpp"

#include <span>

#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/thread_state.hpp"

namespace quarbel_sim_meta::driver {

quarbel::Result<std::vector<std::byte>> discrete_snapshot(SimEngine& engine, std::uint32_t base,
                                                          const Layout& layout) {
  const EventDump& dump = stores().event_dump;
  std::size_t total = 4u * std::size_t{layout.relation_count};
  for (const DiscreteRange& range : dump.ranges) total += range.length;
  std::vector<std::byte> out(total);
  std::span<std::byte> rest(out);
  const auto take = [&](std::uint32_t address, std::size_t length) -> quarbel::Status {
    if (quarbel::Status s = mem_read(engine, address, rest.first(length)); !s) return s;
    rest = rest.subspan(length);
    return {};
  };
  if (quarbel::Status s = take(base + layout.relation_off, 4u * std::size_t{layout.relation_count});
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  for (const DiscreteRange& range : dump.ranges) {
    if (quarbel::Status s = take(base + range.offset, range.length); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return out;
}

}  // namespace quarbel_sim_meta::driver
