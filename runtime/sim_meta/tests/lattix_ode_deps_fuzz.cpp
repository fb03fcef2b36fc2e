// The task-dependency file reader on arbitrary bytes: an error text, or one entry per kept
// equation whose dependencies are ascending earlier positions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarbel_sim_meta/lattix/ode_deps.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = quarbel_sim_meta::lattix::ode_deps_from_text(bytes, "fuzz_ode.json");
  if (!r) {
    check(!r.error().message.empty());
    return 0;
  }
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& deps = (*r)[i].deps;
    for (std::size_t k = 0; k < deps.size(); ++k) {
      check(deps[k] >= 0 && static_cast<std::size_t>(deps[k]) < i);
      if (k > 0) check(deps[k - 1] < deps[k]);
    }
  }
  return 0;
}
