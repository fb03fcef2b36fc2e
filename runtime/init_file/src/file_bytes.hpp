// Reading a whole file into memory, and the path prefix of the readers' messages.
#pragma once

#include <cstdint>
#include <quarbel/result.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quarbel_init_file::file_bytes {

// The bytes of the file at `path`; "cannot read {path}: {reason}" when it cannot be read.
quarbel::Result<std::vector<std::uint8_t>> read(const std::string& path);

// The error "{path}: {message}" of a file whose bytes were refused.
std::unexpected<quarbel::Error> with_path(const std::string& path, const quarbel::Error& error);

// Reads the file at `path` and hands its bytes to `parse`; a refusal is prefixed with the path.
// The bytes are released before the result is returned.
template <class Parse>
auto read_and_parse(const std::string& path, Parse parse) -> decltype(parse(read(path).value())) {
  auto bytes = read(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = parse(*bytes);
  if (!parsed) return with_path(path, parsed.error());
  return parsed;
}

}  // namespace quarbel_init_file::file_bytes
