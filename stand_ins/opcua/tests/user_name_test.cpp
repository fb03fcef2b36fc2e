// User-name sessions over a channel without encryption: the server certificate and the token
// policy offered, the password encrypted here with the certificate's key (RSA-OAEP, SHA-1) as
// a client does, and the outcomes the server gives for right, wrong, stale and clear passwords.
// The hashes are made here with libcrypt, the truth the server's check must agree with.

#include <gtest/gtest.h>

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "qbx_opcua/server.hpp"
#include "raw_client.hpp"

namespace qbx_opcua {
namespace {

using testing::RawClient;

// Each call draws a fresh salt, so two hashes of the same password differ; they agree only when
// the password is checked against them. A failure is recorded as a test failure and gives an empty
// string instead of ending the test.
std::string make_hash(const char* prefix, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 takes the scheme's default cost, and null random bytes let libcrypt fetch its own
  // from the system.
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  // The hash lies inside the local crypt_data, so it must be copied out before the function
  // returns.
  return hash ? std::string(hash) : std::string();
}

// The token secret as a client makes it: UInt32 length, password, server nonce, RSA-OAEP.
std::string encrypt_secret(const std::string& certificate_der, const std::string& password,
                           const std::string& nonce) {
  const auto* p = reinterpret_cast<const unsigned char*>(certificate_der.data());
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate p.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size()));
  if (!cert) return {};
  EVP_PKEY* key = X509_get_pubkey(cert);
  std::string plain;
  // The length counts the password and nonce but not its own four bytes, and goes out lowest byte
  // first. The 13 bytes of "correct horse" with a 32-byte nonce give 45, so the plaintext starts
  // 2d 00 00 00 and is 49 bytes long.
  const std::uint32_t n = static_cast<std::uint32_t>(password.size() + nonce.size());
  for (int i = 0; i < 4; ++i) plain += static_cast<char>(n >> (8 * i));
  plain += password + nonce;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The buffer starts at the key's largest output, and out_size carries that capacity in and the
  // written length out. Only one RSA block is made: with OAEP and SHA-1 the plaintext may be at
  // most the modulus size less 42 bytes, and a longer one ends in an empty result.
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  std::size_t out_size = out.size();
  // The padding can only be set on an initialised context, so the order of this chain matters. No
  // digest is set because OpenSSL's OAEP default is SHA-1.
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &out_size,
                                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!ok) return {};
  out.resize(out_size);
  return out;
}

// Gives the last URI among the subject alternative names, or an empty string when the certificate
// does not parse or has none.
std::string subject_alt_uri(const std::string& certificate_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(certificate_der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size()));
  if (!cert) return {};
  std::string uri;
  // The caller owns the returned list. It is null without the extension, which the loop condition
  // checks and the free call accepts.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // The type says which union member is valid, so it is tested before d is read.
    if (n->type == GEN_URI)
      uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                 static_cast<std::size_t>(ASN1_STRING_length(n->d.uniformResourceIdentifier)));
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return uri;
}

constexpr const char* test_password = "correct horse";

// Runs a real server on its own thread for one test, with two accounts that share a password but
// differ in hash scheme, and keeps its log in a temporary file for searching.
class UserNameServer {
 public:
  UserNameServer() : log_(std::tmpfile()), logger_(LogLevel::Debug, log_) {
    ServerConfig c;
    c.listen_address = "127.0.0.1";
    // Port 0 lets the system choose a free port; clients get it from port().
    c.port = 0;
    c.allow_anonymous = false;
    c.credentials = {{"operator", make_hash("$y$", test_password)},
                     {"legacy", make_hash("$6$", test_password)}};
    server_ = std::make_unique<Server>(c, &logger_);
    // Listening comes before the thread starts, so the port is known once the constructor returns.
    // The result is kept for the test to assert, since ASSERT macros cannot be used in a
    // constructor.
    listened_ = server_->listen().has_value();
    thread_ = std::thread([this] { server_->run(running_); });
  }
  // The order matters: the flag ends run(), the join waits for it, and the log closes only after
  // the server that logs to it is gone.
  ~UserNameServer() {
    running_ = false;
    thread_.join();
    server_.reset();
    std::fclose(log_);
  }
  bool listening() const { return listened_; }
  std::uint16_t port() const { return server_->port(); }
  std::string log_text() {
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* log_;
  Logger logger_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> running_{true};
  bool listened_ = false;
  std::thread thread_;
};

TEST(UserNameDiscovery, OffersTheEncryptedPolicyAndACertificateForTheApplication) {
  UserNameServer server;
  ASSERT_TRUE(server.listening());
  RawClient c(server.port());
  ASSERT_TRUE(c.hello() && c.open());
  auto endpoints = c.call<GetEndpointsResponse>(GetEndpointsRequest{});
  ASSERT_TRUE(endpoints);
  ASSERT_EQ(endpoints->endpoints.size(), 1u);
  const auto& e = endpoints->endpoints[0];
  ASSERT_EQ(e.user_identity_tokens.size(), 1u);  // anonymous is off
  EXPECT_EQ(e.user_identity_tokens[0].token_type, UserTokenType::UserName);
  EXPECT_EQ(e.user_identity_tokens[0].security_policy_uri,
            String{"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"});
  EXPECT_EQ(subject_alt_uri(e.server_certificate.value_or("")), "urn:quarbel:opcua:server");
}

struct LoginCase {
  std::string name;
  std::string user;
  std::string password;
  enum class Secret { Encrypted, StaleNonce, Clear, NotRsaBlocks, Anonymous } secret;
  StatusCode expected;
  // gtest prints a failing case by its name, not its bytes.
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class Login : public ::testing::TestWithParam<LoginCase> {};

TEST_P(Login, GetsItsOutcome) {
  const auto& l = GetParam();
  UserNameServer server;
  RawClient c(server.port());
  ASSERT_TRUE(c.hello() && c.open());
  auto created = c.call<CreateSessionResponse>(CreateSessionRequest{});
  ASSERT_TRUE(created);
  c.authentication_token = created->authentication_token;
  const std::string cert = created->server_certificate.value_or("");
  const std::string nonce = created->server_nonce.value_or("");

  UserNameIdentityToken token{"username", l.user, {}, String{rsa_oaep_uri}};
  switch (l.secret) {
    case LoginCase::Secret::Encrypted: token.password = encrypt_secret(cert, l.password, nonce); break;
    case LoginCase::Secret::StaleNonce:
      // The right password over a nonce the server did not issue, so only the nonce check can
      // refuse it.
      token.password = encrypt_secret(cert, l.password, std::string(32, '\x11'));
      break;
    case LoginCase::Secret::Clear:
      token.password = l.password;
      // Without an algorithm the token declares its password as unencrypted.
      token.encryption_algorithm.reset();
      break;
    case LoginCase::Secret::NotRsaBlocks: token.password = std::string(100, 'x'); break;
    case LoginCase::Secret::Anonymous: break;
  }
  ActivateSessionRequest activate;
  activate.user_identity_token = l.secret == LoginCase::Secret::Anonymous
                                     ? make_extension(AnonymousIdentityToken{"anonymous"})
                                     : make_extension(token);
  const auto sent = RawClient::message_body(activate);
  // An empty password is skipped because find would report it at position 0.
  if (l.secret != LoginCase::Secret::Clear && !l.password.empty())
    EXPECT_EQ(std::string(sent.begin(), sent.end()).find(l.password), std::string::npos);
  auto activated = c.call<ActivateSessionResponse>(activate);
  ASSERT_TRUE(activated);
  EXPECT_EQ(status_name(activated->response_header.service_result), status_name(l.expected));
  if (!l.password.empty())
    EXPECT_EQ(server.log_text().find(l.password), std::string::npos) << "the password was logged";
}

// A secret that fails its form or nonce check expects BadIdentityTokenInvalid, while a well-formed
// one with a wrong password or unknown user expects BadUserAccessDenied. The names become test
// name suffixes, as in Passwords/Login.GetsItsOutcome/StaleNonce, so they must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Passwords, Login,
    ::testing::Values(
        LoginCase{"RightPasswordYescrypt", "operator", test_password, LoginCase::Secret::Encrypted, status::Good},
        LoginCase{"RightPasswordSha512", "legacy", test_password, LoginCase::Secret::Encrypted, status::Good},
        LoginCase{"WrongPassword", "operator", "wrong horse", LoginCase::Secret::Encrypted,
                  status::BadUserAccessDenied},
        LoginCase{"UnknownUser", "intruder", test_password, LoginCase::Secret::Encrypted,
                  status::BadUserAccessDenied},
        LoginCase{"StaleNonce", "operator", test_password, LoginCase::Secret::StaleNonce,
                  status::BadIdentityTokenInvalid},
        LoginCase{"PasswordInTheClear", "operator", test_password, LoginCase::Secret::Clear,
                  status::BadIdentityTokenInvalid},
        LoginCase{"SecretNotWholeRsaBlocks", "operator", test_password, LoginCase::Secret::NotRsaBlocks,
                  status::BadIdentityTokenInvalid},
        LoginCase{"AnonymousWhileOff", "", "", LoginCase::Secret::Anonymous, status::BadIdentityTokenInvalid}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qbx_opcua
