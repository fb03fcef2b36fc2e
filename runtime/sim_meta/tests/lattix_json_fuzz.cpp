// The JSON reader on arbitrary bytes: every text is refused with a message or accepted, and an
// accepted value whose numbers are finite reads back equal from the writer's text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarbel_sim_meta/lattix/json.hpp"

using quarbel_sim_meta::lattix::Json;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool finite_numbers(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Float:
      return std::isfinite(v.as_float());
    case Json::Kind::Array:
      for (const Json& e : v.as_array()) {
        if (!finite_numbers(e)) return false;
      }
      return true;
    case Json::Kind::Object:
      for (const auto& m : v.as_object()) {
        if (!finite_numbers(m.value)) return false;
      }
      return true;
    default:
      return true;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = Json::parse(text);
  if (!v) {
    check(!v.error().message.empty());
    return 0;
  }
  if (!finite_numbers(*v)) return 0;
  const std::string written = v->dump();
  auto back = Json::parse(written);
  check(back.has_value());
  check(*back == *v);
  check(back->dump() == written);
  check(v->clone_json() == *v);
  return 0;
}
