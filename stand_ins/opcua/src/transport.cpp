/*
 * Reads and writes the 8-byte header of a chunk and steps the sequence numbers, which restart at 1
 * once the last one is past sequence_wrap_threshold.
 */
#include "qbx_opcua/transport.hpp"

namespace qbx_opcua {

MessageHeader read_message_header(std::span<const std::uint8_t> bytes) {
  MessageHeader h;
  for (int i = 0; i < 3; ++i) h.type[i] = static_cast<char>(bytes[i]);
  h.chunk = static_cast<char>(bytes[3]);
  h.size = static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
           (static_cast<std::uint32_t>(bytes[6]) << 16) | (static_cast<std::uint32_t>(bytes[7]) << 24);
  return h;
}

std::size_t begin_chunk(Writer& w, std::string_view type, char chunk) {
  const std::size_t start = w.size();
  w.raw(type.data(), 3);
  w.u8(static_cast<std::uint8_t>(chunk));
  // A placeholder: finish_chunk patches it, at start + 4, with a byte count that includes this
  // header.
  w.u32(0);
  return start;
}

void finish_chunk(Writer& w, std::size_t start) {
  w.patch_u32(start + 4, static_cast<std::uint32_t>(w.size() - start));
}

bool is_next_sequence_number(std::uint32_t last, std::uint32_t next) {
  if (last != 0xFFFFFFFFu && next == last + 1) return true;
  // Past the threshold a restart anywhere from 0 to 1023 is accepted, though next_sequence_number
  // itself restarts at 1.
  return last > sequence_wrap_threshold && next < 1024;
}

std::uint32_t next_sequence_number(std::uint32_t last) {
  return last > sequence_wrap_threshold ? 1 : last + 1;
}

}  // namespace qbx_opcua
