#include "utf8.hpp"

#include <algorithm>

namespace quarbel_init_file::utf8 {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

struct Lead {
  int length;        // bytes of the whole sequence, 0 for a byte that starts none
  std::uint8_t low;  // range of the second byte
  std::uint8_t high;
};

// The well-formed sequences by their first byte (Unicode's table of well-formed UTF-8).
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string from_bytes(std::span<const std::uint8_t> bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; }))
    return std::string(bytes.begin(), bytes.end());
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    Lead lead = lead_of(b);
    if (lead.length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Count the bytes that continue the sequence validly.
    std::size_t valid = 1;
    while (valid < std::size_t(lead.length) && i + valid < bytes.size()) {
      std::uint8_t c = bytes[i + valid];
      bool ok = valid == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == std::size_t(lead.length)) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), valid);
    } else {
      out += REPLACEMENT;
    }
    i += valid;
  }
  return out;
}

}  // namespace quarbel_init_file::utf8
