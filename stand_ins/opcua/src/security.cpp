/*
 * Holds the server's RSA key with its certificate, decrypts secrets sent by clients and checks
 * passwords against crypt hashes. A ServerKey comes either from PEM files through load or from
 * generate, which makes a self-signed pair; both keep the certificate only as DER bytes and the
 * key in Impl. The decrypted secret must end with the nonce the caller passes in, so a secret made
 * for another nonce is refused.
 */
#include "qbx_opcua/security.hpp"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qbx_opcua {

// Sole owner of the key. EVP_PKEY_free accepts null, so load and generate can return early at any
// point after creating an Impl.
struct ServerKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

namespace {

// With a null output pointer OpenSSL allocates the buffer itself, so it must go back through
// OPENSSL_free once the bytes are copied. The certificate stays with the caller.
quarbel::Result<std::string> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return quarbel::fail("cannot encode the server certificate");
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here whether or not adding worked; -1 appends it after
// the existing ones.
bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

ServerKey::ServerKey(std::unique_ptr<Impl> impl, std::string der)
    : impl_(std::move(impl)), der_(std::move(der)) {}
// Defaulted here rather than in the header because destroying or moving the unique_ptr needs the
// complete Impl.
ServerKey::ServerKey(ServerKey&&) noexcept = default;
ServerKey& ServerKey::operator=(ServerKey&&) noexcept = default;
ServerKey::~ServerKey() = default;

quarbel::Result<ServerKey> ServerKey::load(const std::string& certificate_pem_file,
                                           const std::string& private_key_pem_file) {
  std::FILE* cf = std::fopen(certificate_pem_file.c_str(), "rb");
  if (!cf) return quarbel::fail("cannot open the certificate " + certificate_pem_file);
  X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  if (!cert) return quarbel::fail("no PEM certificate in " + certificate_pem_file);
  auto der = der_of(cert);
  X509_free(cert);
  if (!der) return std::unexpected(der.error());
  std::FILE* kf = std::fopen(private_key_pem_file.c_str(), "rb");
  if (!kf) return quarbel::fail("cannot open the private key " + private_key_pem_file);
  auto impl = std::make_unique<Impl>();
  impl->key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  // Other key types are turned away at loading because decrypt_secret works with RSA padding only.
  if (!impl->key || EVP_PKEY_base_id(impl->key) != EVP_PKEY_RSA)
    return quarbel::fail("no RSA private key in " + private_key_pem_file);
  return ServerKey(std::move(impl), std::move(*der));
}

// Each step runs only while ok holds, so the first failure skips the rest and still reaches the
// single X509_free below.
quarbel::Result<ServerKey> ServerKey::generate(const std::string& application_uri,
                                               const std::string& common_name) {
  auto impl = std::make_unique<Impl>();
  impl->key = EVP_RSA_gen(2048);
  if (!impl->key) return quarbel::fail("cannot make an RSA key");
  X509* cert = X509_new();
  if (!cert) return quarbel::fail("cannot make a certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  bool ok = X509_set_version(cert, 2) == 1;
  unsigned char serial[16];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock is a little behind doesn't see a
  // certificate from the future. It ends after 3650 days.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                        -1, -1, 0) == 1;
  // Issuer equals subject in a self-signed certificate. The name is copied, so the common name
  // must be in place by now.
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_set_pubkey(cert, impl->key) == 1;
  ok = ok && add_extension(cert, NID_subject_alt_name, "URI:" + application_uri);
  ok = ok && add_extension(cert, NID_basic_constraints, "critical,CA:FALSE");
  ok = ok && add_extension(cert, NID_key_usage,
                           "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
  // The signature covers everything set above, so it has to come last.
  ok = ok && X509_sign(cert, impl->key, EVP_sha256()) > 0;
  auto der = ok ? der_of(cert) : quarbel::Result<std::string>(quarbel::fail("cannot sign the certificate"));
  X509_free(cert);
  if (!der) return std::unexpected(der.error());
  return ServerKey(std::move(impl), std::move(*der));
}

// The plaintext is a four-byte little-endian length, the secret and the server nonce, where the
// length covers the last two. An 8-byte password with a 32-byte nonce has a length of 40 and 44
// bytes of plaintext.
quarbel::Result<std::string> ServerKey::decrypt_secret(const std::string& blob,
                                                       const std::string& nonce) const {
  // RSA decrypts in units of the key size: with a 2048-bit key a block is 256 bytes, so a blob of
  // 512 bytes is two blocks and one of 300 is refused.
  const std::size_t block = static_cast<std::size_t>(EVP_PKEY_get_size(impl_->key));
  if (blob.empty() || block == 0 || blob.size() % block != 0)
    return quarbel::fail("the secret is not made of whole RSA blocks");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  if (!ctx) return quarbel::fail("cannot decrypt");
  std::string plain;
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1;
  std::vector<unsigned char> out(block);
  for (std::size_t at = 0; ok && at < blob.size(); at += block) {
    // Reset for each block, because the call takes the buffer's size in n and leaves the
    // plaintext's length there.
    std::size_t n = out.size();
    ok = EVP_PKEY_decrypt(ctx, out.data(), &n,
                          reinterpret_cast<const unsigned char*>(blob.data() + at), block) == 1;
    if (ok) plain.append(reinterpret_cast<const char*>(out.data()), n);
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_cleanse(out.data(), out.size());
  if (!ok) return quarbel::fail("the secret does not decrypt");
  if (plain.size() < 4) return quarbel::fail("the secret has no length");
  // Each char goes through uint8_t first; a byte of 0x80 or more would otherwise be sign-extended
  // and set the higher bits.
  const std::uint32_t length = static_cast<std::uint8_t>(plain[0]) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[1])) << 8) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[2])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(plain[3])) << 24);
  // The size check above keeps the subtraction from wrapping, and a length no shorter than the
  // nonce does the same for those below.
  if (length > plain.size() - 4 || length < nonce.size())
    return quarbel::fail("the secret's length does not fit");
  const std::string_view content(plain.data() + 4, length);
  // An empty nonce never counts as fresh. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  const bool fresh = !nonce.empty() &&
                     CRYPTO_memcmp(content.data() + length - nonce.size(), nonce.data(), nonce.size()) == 0;
  // Copied before the wipe, since content only points into plain.
  std::string secret(content.substr(0, length - nonce.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!fresh) return quarbel::fail("the secret does not end with the last server nonce");
  return secret;
}

// The stored hash also serves as the setting, since it carries method and salt; the password
// matches if hashing it again gives the same string. Null or a result starting with an asterisk is
// how crypt reports failure, and both count as no match.
bool password_matches(const std::string& password, const std::string& hash) {
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* result = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  bool match = false;
  if (result && result[0] != '*') {
    const std::size_t n = std::strlen(result);
    match = n == hash.size() && CRYPTO_memcmp(result, hash.data(), n) == 0;
  }
  OPENSSL_cleanse(&data, sizeof data);
  return match;
}

}  // namespace qbx_opcua
