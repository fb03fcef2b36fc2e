/*
 * Decides whether a session may start, from the kind of identity presented, the stored credentials
 * and one flag for anonymous users.
 */
#include "qbx_opcua/access_control.hpp"

#include "qbx_opcua/security.hpp"

namespace qbx_opcua {

StatusCode DefaultAccessControl::activate_session(const Identity& identity,
                                                  const std::string& password,
                                                  const std::string&) {
  if (identity.kind == Identity::Kind::Anonymous)
    return allow_anonymous_ ? status::Good : status::BadIdentityTokenInvalid;
  if (credentials_.empty()) return status::BadIdentityTokenInvalid;
  bool admitted = false;
  // Two entries may share a user name with different passwords; a match on either one admits.
  for (const auto& c : credentials_)
    if (c.user_name == identity.user_name && password_matches(password, c.password_hash))
      admitted = true;
  return admitted ? status::Good : status::BadUserAccessDenied;
}

}  // namespace qbx_opcua
