// The accepted logins and the listen address: a settings file of key=value lines named by
// QUARBEL_OPCUA_SETTINGS, read once at start. No credential is built in.

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qbopcua/embedded_server.hpp"

namespace qbopcua {

namespace {

// Turns the settings text into a Settings value and answers from it whether a session may write.
// load_settings finds and reads the file, then hands the text to parse_settings, which stops at
// the first bad line with a message naming it. When a named file cannot be used, the caller gets
// restrictive_settings and a filled warning instead of a partial result. write_allowed later
// combines the anonymous mode with is_loopback on the peer address.
constexpr std::size_t max_settings_size = 64 * 1024;

// The result is a view into the caller's storage, so it must not outlive that text. Carriage
// return is stripped only at the back, which lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Fallback for an unusable file: no parsed value is carried over, and write_allowed refuses
// anonymous writes under Read.
Settings restrictive_settings() {
  Settings s;
  s.anonymous = Settings::Anonymous::Read;
  return s;
}

quarbel::Result<Settings> parse_settings(const std::string& text) {
  Settings s;
  std::size_t at = 0;
  int line_number = 0;
  // The bound includes text.size(), so text ending in a newline gets one last empty pass; at then
  // becomes size + 1 and the loop ends.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim(std::string_view(text).substr(at, end - at));
    at = end + 1;
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    // Only the first equals sign splits the line, so a value may itself contain more.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return quarbel::fail("line " + std::to_string(line_number) + " is not key=value");
    const std::string_view key = trim(line.substr(0, eq));
    const std::string value(trim(line.substr(eq + 1)));
    if (key == "listen") {
      s.listen = value;
    } else if (key == "anonymous") {
      if (value == "off") s.anonymous = Settings::Anonymous::Off;
      else if (value == "read") s.anonymous = Settings::Anonymous::Read;
      else if (value == "local") s.anonymous = Settings::Anonymous::Local;
      else if (value == "on") s.anonymous = Settings::Anonymous::On;
      else return quarbel::fail("line " + std::to_string(line_number) + ": anonymous must be off, read, local or on");
    } else if (key == "user") {
      const std::size_t colon = value.find(':');
      // Rejects an empty name, a missing colon and an empty hash, in that order.
      if (colon == 0 || colon == std::string::npos || colon + 1 == value.size())
        return quarbel::fail("line " + std::to_string(line_number) + ": user must be <name>:<crypt(3) hash>");
      s.users.push_back(qbx_opcua::UserCredential{value.substr(0, colon), value.substr(colon + 1)});
    } else if (key == "certificate") {
      s.certificate = value;
    } else if (key == "key") {
      s.key = value;
    } else {
      return quarbel::fail("line " + std::to_string(line_number) + ": unknown key " + std::string(key));
    }
  }
  // Comparing the two empty() results is true exactly when one is set without the other.
  if (s.certificate.empty() != s.key.empty()) return quarbel::fail("certificate and key go together");
  return s;
}

Settings load_settings(std::string& warning) {
  warning.clear();
  const char* path = std::getenv("QUARBEL_OPCUA_SETTINGS");
  // An unset or empty variable is not an error: the defaults of Settings apply, with no warning.
  if (path == nullptr || *path == '\0') return Settings{};
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    warning = std::string("cannot read ") + path;
    return restrictive_settings();
  }
  // The extra byte reveals an oversized file: a read of 65537 bytes exceeds the limit, while
  // exactly 65536 passes.
  std::string text(max_settings_size + 1, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), f);
  // A short read may just be end of file, so the error flag decides, and it must be read before
  // fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    warning = std::string("cannot read ") + path;
    return restrictive_settings();
  }
  if (n > max_settings_size) {
    warning = std::string(path) + " is larger than 64 KiB";
    return restrictive_settings();
  }
  text.resize(n);
  auto parsed = parse_settings(text);
  if (!parsed) {
    warning = std::string(path) + ": " + parsed.error().message;
    return restrictive_settings();
  }
  return std::move(*parsed);
}

bool is_loopback(const std::string& peer) {
  std::string host = peer;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool write_allowed(const Settings& settings, const qbx_opcua::Identity& identity) {
  if (identity.kind == qbx_opcua::Identity::Kind::UserName) return true;  // checked at activation
  switch (settings.anonymous) {
    case Settings::Anonymous::On: return true;
    case Settings::Anonymous::Local: return is_loopback(identity.peer_address);
    // Off and Read both end here.
    default: return false;
  }
}

}  // namespace qbopcua
