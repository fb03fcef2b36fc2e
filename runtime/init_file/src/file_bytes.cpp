#include "file_bytes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarbel_init_file::file_bytes {

namespace {

constexpr std::size_t CHUNK = 1 << 16;

std::unexpected<quarbel::Error> cannot_read(const std::string& path, int error) {
  return quarbel::fail(
      fmt::format("cannot read {}: {}", path, std::generic_category().message(error)));
}

}  // namespace

quarbel::Result<std::vector<std::uint8_t>> read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read(path, errno);
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(std::size_t(info.st_size) + CHUNK);
  // Read to the end rather than trusting the size: the file may change or be a pipe.
  for (;;) {
    std::size_t have = bytes.size();
    bytes.resize(have + CHUNK);
    ssize_t got = ::read(fd, bytes.data() + have, CHUNK);
    if (got < 0) {
      if (errno == EINTR) {
        bytes.resize(have);
        continue;
      }
      int error = errno;
      ::close(fd);
      return cannot_read(path, error);
    }
    bytes.resize(have + std::size_t(got));
    if (got == 0) break;
  }
  ::close(fd);
  return bytes;
}

std::unexpected<quarbel::Error> with_path(const std::string& path, const quarbel::Error& error) {
  return quarbel::fail(fmt::format("{}: {}", path, error.message));
}

}  // namespace quarbel_init_file::file_bytes
