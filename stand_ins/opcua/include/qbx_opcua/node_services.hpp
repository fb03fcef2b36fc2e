// The attribute, view and method services over an address space: Read, Write, Browse,
// BrowseNext, TranslateBrowsePathsToNodeIds and Call. Each answers one request of one session
// and never fails as a whole for a bad operation: those get their status in the results.
#pragma once

#include "qbx_opcua/access_control.hpp"
#include "qbx_opcua/address_space.hpp"
#include "qbx_opcua/config.hpp"
#include "qbx_opcua/node_structures.hpp"

namespace qbx_opcua {

struct Session;

// The value of one attribute as Read returns it (the status inside the DataValue), with the
// time stamps `timestamps` asks for. UserAccessLevel and UserWriteMask are those of `identity`.
DataValue read_attribute(const AddressSpace& space, AccessControl& access, const Identity& identity,
                         const ReadValueId& item, TimestampsToReturn timestamps);

// The service result for `count` operations before any is done: BadNothingToDo for none,
// BadTooManyOperations above `limit`, else Good.
StatusCode count_check(std::size_t count, std::uint32_t limit);
bool valid_timestamps(TimestampsToReturn t);

// Whether a node has the attribute (Read gives BadAttributeIdInvalid for the others).
bool has_attribute(const Node& node, std::uint32_t attribute_id);

class NodeServices {
 public:
  NodeServices(AddressSpace& space, AccessControl& access, const Limits& limits)
      : space_(space), access_(access), limits_(limits) {}

  ReadResponse read(const ReadRequest& request, const Session& session);
  WriteResponse write(const WriteRequest& request, const Session& session);
  BrowseResponse browse(const BrowseRequest& request, Session& session);
  BrowseNextResponse browse_next(const BrowseNextRequest& request, Session& session);
  TranslateBrowsePathsToNodeIdsResponse translate(const TranslateBrowsePathsToNodeIdsRequest& request);
  CallResponse call(const CallRequest& request);

 private:
  StatusCode write_one(const WriteValue& item, const Session& session);
  // One page of a browse from `offset`; sets a continuation point in the session when more
  // references follow and there is room for one.
  BrowseResult browse_page(const BrowseDescription& description, std::uint32_t max_references,
                           std::size_t offset, Session& session);

  AddressSpace& space_;
  AccessControl& access_;
  const Limits& limits_;
  std::uint64_t next_continuation_ = 1;
};

}  // namespace qbx_opcua
