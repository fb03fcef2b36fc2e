// The accepted logins: the settings file's reading, the loopback test and the write decision
// over (peer address, identity, setting).

#include <gtest/gtest.h>

#include <cstdlib>

#include "qbopcua/embedded_server.hpp"
#include "testkit/temp_dir.hpp"

namespace qbopcua {
namespace {

using qbx_opcua::Identity;
using Anonymous = Settings::Anonymous;

// Checks three layers of the login rules without starting a server. parse_settings turns text into
// settings or an error, load_settings applies it to the file named by an environment variable, and
// write_allowed decides from the settings and a peer's identity. The first and last are pure
// tables, while the file test changes the process environment and restores it at its end. Together
// they fix two defaults: no file named means Local, and a file that cannot be used means Read with
// a warning.
struct ParseCase {
  std::string name;
  std::string text;
  bool ok;
  Anonymous anonymous;
  std::size_t users;
  std::string listen;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsText, ReadsAsWritten) {
  const auto& c = GetParam();
  auto s = parse_settings(c.text);
  ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message);
  // A refused text has no settings to look at, so the fields after ok are placeholders in those
  // rows.
  if (!c.ok) return;
  EXPECT_EQ(s->anonymous, c.anonymous);
  EXPECT_EQ(s->users.size(), c.users);
  EXPECT_EQ(s->listen, c.listen);
}

// The accepted rows also fix the tolerance of the reader: blanks around the equals sign, a
// carriage return at the line end and a last line without a newline. A key that is not given keeps
// its default, Local or 0.0.0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsText,
    ::testing::Values(
        ParseCase{"Empty", "", true, Anonymous::Local, 0, "0.0.0.0"},
        ParseCase{"CommentsAndBlankLines", "# a comment\n\n  \nanonymous = on\n", true, Anonymous::On, 0, "0.0.0.0"},
        ParseCase{"Off", "anonymous=off", true, Anonymous::Off, 0, "0.0.0.0"},
        ParseCase{"Read", "anonymous=read\r\n", true, Anonymous::Read, 0, "0.0.0.0"},
        ParseCase{"UsersRepeat", "user=ann:$6$salt$hash\nuser=bob:$5$x$y\n", true, Anonymous::Local, 2, "0.0.0.0"},
        ParseCase{"Listen", "listen=127.0.0.1", true, Anonymous::Local, 0, "127.0.0.1"},
        ParseCase{"UnknownMode", "anonymous=maybe", false, Anonymous::Local, 0, ""},
        ParseCase{"UnknownKey", "password=secret", false, Anonymous::Local, 0, ""},
        ParseCase{"NoEquals", "anonymous", false, Anonymous::Local, 0, ""},
        ParseCase{"UserWithoutHash", "user=ann:", false, Anonymous::Local, 0, ""},
        ParseCase{"UserWithoutName", "user=:$6$x$y", false, Anonymous::Local, 0, ""},
        ParseCase{"CertificateWithoutKey", "certificate=a.pem", false, Anonymous::Local, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsFile, AnUnreadableOrMalformedFileReadsRestrictivelyWithAWarning) {
  testkit::TempDir dir;
  // The first line alone would open writing to everyone. The second lacks a hash and spoils the
  // whole file, so the expected result is Read and not On.
  const std::string bad = dir.file("bad.conf", "anonymous=on\nuser=ann\n");
  // 65537 characters, one more than 64 KiB. As text it is a single comment line, so only its size
  // can be the reason for refusing it.
  const std::string big = dir.file("big.conf", std::string(64 * 1024 + 1, '#'));
  for (const std::string& path : {bad, big, dir.path() + "/missing.conf"}) {
    SCOPED_TRACE(path);
    setenv("QUARBEL_OPCUA_SETTINGS", path.c_str(), 1);
    std::string warning;
    const Settings s = load_settings(warning);
    EXPECT_EQ(s.anonymous, Anonymous::Read);
    EXPECT_TRUE(s.users.empty());
    // The warning has to name the path, so that the user can tell which file was not used.
    EXPECT_NE(warning.find(path), std::string::npos) << warning;
  }
  setenv("QUARBEL_OPCUA_SETTINGS", dir.file("good.conf", "anonymous=off\n").c_str(), 1);
  std::string warning;
  EXPECT_EQ(load_settings(warning).anonymous, Anonymous::Off);
  EXPECT_TRUE(warning.empty());
  unsetenv("QUARBEL_OPCUA_SETTINGS");
  // With the variable gone the default is Local and not the Read of a failed load: naming no file
  // is not an error.
  EXPECT_EQ(load_settings(warning).anonymous, Anonymous::Local);
}

struct AccessCase {
  std::string name;
  // Address and port as one string, with IPv6 addresses in brackets; empty when the peer is
  // unknown.
  std::string peer;
  Identity::Kind identity;
  Anonymous setting;
  bool allowed;
  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class WriteDecision : public ::testing::TestWithParam<AccessCase> {};

TEST_P(WriteDecision, FollowsPeerIdentityAndSetting) {
  const auto& c = GetParam();
  Settings s;
  s.anonymous = c.setting;
  Identity id;
  id.kind = c.identity;
  id.peer_address = c.peer;
  EXPECT_EQ(write_allowed(s, id), c.allowed);
}

constexpr auto anon = Identity::Kind::Anonymous;
constexpr auto user = Identity::Kind::UserName;

INSTANTIATE_TEST_SUITE_P(
    Table, WriteDecision,
    ::testing::Values(
        AccessCase{"LocalAnonymousFromLoopback", "127.0.0.1:50000", anon, Anonymous::Local, true},
        AccessCase{"LocalAnonymousFromLoopbackNet", "127.8.9.10:50000", anon, Anonymous::Local, true},
        AccessCase{"LocalAnonymousFromIpv6Loopback", "[::1]:50000", anon, Anonymous::Local, true},
        AccessCase{"LocalAnonymousFromMappedLoopback", "[::ffff:127.0.0.1]:5", anon, Anonymous::Local, true},
        AccessCase{"LocalAnonymousFromLan", "192.168.1.20:50000", anon, Anonymous::Local, false},
        AccessCase{"LocalAnonymousFromIpv6Lan", "[fe80::1]:50000", anon, Anonymous::Local, false},
        AccessCase{"LocalAnonymousFromMappedLan", "[::ffff:10.0.0.1]:5", anon, Anonymous::Local, false},
        AccessCase{"LocalAnonymousUnknownPeer", "", anon, Anonymous::Local, false},
        AccessCase{"OnAnonymousFromLan", "192.168.1.20:50000", anon, Anonymous::On, true},
        AccessCase{"ReadAnonymousFromLoopback", "127.0.0.1:50000", anon, Anonymous::Read, false},
        AccessCase{"OffAnonymousFromLoopback", "127.0.0.1:50000", anon, Anonymous::Off, false},
        AccessCase{"UserFromLan", "192.168.1.20:50000", user, Anonymous::Read, true},
        AccessCase{"UserFromLanWithAnonymousOff", "10.1.2.3:4", user, Anonymous::Off, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qbopcua
