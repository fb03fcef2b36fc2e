// The policy that admits sessions. It is asked at every session activation with the identity the
// client presents and the peer's address, and (by the node services built on this layer) for
// each write with the session's identity.
#pragma once

#include <string>
#include <vector>

#include "qbx_opcua/config.hpp"
#include "qbx_opcua/status.hpp"
#include "qbx_opcua/types.hpp"

namespace qbx_opcua {

// Who a session acts for, as its activation established it.
struct Identity {
  enum class Kind { Anonymous, UserName };
  Kind kind = Kind::Anonymous;
  std::string user_name;  // UserName only
  std::string peer_address;  // of the channel the session was last activated on ("host:port")
};

class AccessControl {
 public:
  virtual ~AccessControl() = default;
  // Good to admit the identity; otherwise the status the client gets (BadIdentityTokenInvalid,
  // BadIdentityTokenRejected, BadUserAccessDenied). `password` holds the decrypted password of a
  // UserName identity and is empty for Anonymous; it must not be kept or logged.
  virtual StatusCode activate_session(const Identity& identity, const std::string& password,
                                      const std::string& peer_address) = 0;
  // Whether the session may write the node (asked by the write service).
  virtual bool allow_write(const Identity& identity, const NodeId& node) = 0;
  // Whether discovery should offer the Anonymous and UserName token policies.
  virtual bool offers_anonymous() const = 0;
  virtual bool offers_user_name() const = 0;
};

// The default policy: anonymous sessions while `allow_anonymous`; user names whose password
// matches their crypt(3) hash in `credentials` (no credential is built in); a wrong password and
// an unknown user alike get BadUserAccessDenied. Writes are allowed to every admitted session.
class DefaultAccessControl : public AccessControl {
 public:
  DefaultAccessControl(bool allow_anonymous, std::vector<UserCredential> credentials = {})
      : allow_anonymous_(allow_anonymous), credentials_(std::move(credentials)) {}
  StatusCode activate_session(const Identity& identity, const std::string& password,
                              const std::string& peer_address) override;
  bool allow_write(const Identity&, const NodeId&) override { return true; }
  bool offers_anonymous() const override { return allow_anonymous_; }
  bool offers_user_name() const override { return !credentials_.empty(); }

 private:
  bool allow_anonymous_;
  std::vector<UserCredential> credentials_;
};

}  // namespace qbx_opcua
