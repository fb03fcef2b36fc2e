// The server's certificate and private key, and the decryption of encrypted user-name tokens.
//
// The channel stays SecurityPolicy None; only the password of a UserName token travels
// encrypted, as the Basic256Sha256 token policy asks: RSA-OAEP (SHA-1) over the server
// certificate's key, of the plaintext UInt32 length, password, server nonce.
#pragma once

#include <memory>
#include <string>

#include "quarbel/result.hpp"

namespace qbx_opcua {

inline constexpr const char* security_policy_basic256sha256_uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char* rsa_oaep_uri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

class ServerKey {
 public:
  // The certificate and key of two PEM files.
  static quarbel::Result<ServerKey> load(const std::string& certificate_pem_file,
                                         const std::string& private_key_pem_file);
  // A new self-signed RSA 2048 certificate whose subjectAltName is the application URI.
  static quarbel::Result<ServerKey> generate(const std::string& application_uri,
                                             const std::string& common_name);

  ServerKey(ServerKey&&) noexcept;
  ServerKey& operator=(ServerKey&&) noexcept;
  ~ServerKey();

  // The certificate in DER, as endpoints and CreateSession carry it.
  const std::string& certificate_der() const { return der_; }

  // Decrypts an encrypted token secret and checks that it ends with `nonce`; gives the secret
  // (the password) without it. Fails on a blob that is not whole RSA blocks, that does not
  // decrypt, whose length field does not fit, or whose nonce differs.
  quarbel::Result<std::string> decrypt_secret(const std::string& blob, const std::string& nonce) const;

 private:
  struct Impl;
  explicit ServerKey(std::unique_ptr<Impl> impl, std::string der);
  std::unique_ptr<Impl> impl_;
  std::string der_;
};

// True when `password` matches the crypt(3) hash (yescrypt, SHA-512 or any method libcrypt
// knows), compared in constant time.
bool password_matches(const std::string& password, const std::string& hash);

}  // namespace qbx_opcua
