#include "qbx_opcua/access_control.hpp"

namespace qbx_opcua {

StatusCode DefaultAccessControl::activate_session(const Identity& identity, const std::string&,
                                                  const std::string&) {
  if (identity.kind == Identity::Kind::Anonymous)
    return allow_anonymous_ ? status::Good : status::BadIdentityTokenInvalid;
  return status::BadIdentityTokenInvalid;  // no user-name policy is offered
}

}  // namespace qbx_opcua
