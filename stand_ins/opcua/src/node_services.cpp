/*
 * Answers read, write, browse, path translation and method call requests against the address
 * space. Each request first passes count_check, and a failure there ends it with nothing but a
 * response header; after the request checks, errors are reported per item, so one bad item doesn't
 * stop the rest. Values are read and written through the callbacks of the node's source, once the
 * node's access bits allow it, and writes also need the consent of AccessControl. Browsing stores
 * unfinished pages in the session as continuation points, which browse_next feeds back into
 * browse_page.
 */
#include "qbx_opcua/node_services.hpp"

#include <algorithm>
#include <cstring>

#include "qbx_opcua/core.hpp"

namespace qbx_opcua {
namespace {

// Goes out with each translated target to say that no element of the path was left over; translate
// reports a target only after following the whole path.
constexpr std::uint32_t path_fully_resolved = 0xFFFFFFFF;

DataValue with_status(StatusCode code) {
  DataValue v;
  v.status = code;
  return v;
}

template <BuiltinType Type, class V>
DataValue of(V&& value) {
  DataValue v;
  v.value = Variant::scalar<Type>(std::forward<V>(value));
  return v;
}

// The node's user bits are cut down to what the node itself offers, so a bit set only in
// user_access_level has no effect. AccessControl is asked only if the write bit survives that, and
// its refusal clears that one bit and leaves the others.
std::uint8_t user_access_level(const Node& node, AccessControl& access, const Identity& identity) {
  std::uint8_t level = node.user_access_level & node.access_level;
  if ((level & access::CurrentWrite) && !access.allow_write(identity, node.id))
    level &= static_cast<std::uint8_t>(~access::CurrentWrite);
  return level;
}

// Unlike the access level, a refusal here clears the whole mask. With nothing left in the mask,
// AccessControl isn't asked.
std::uint32_t user_write_mask(const Node& node, AccessControl& access, const Identity& identity) {
  const std::uint32_t mask = node.user_write_mask & node.write_mask;
  return mask != 0 && !access.allow_write(identity, node.id) ? 0 : mask;
}

// Whether the encoding a client names for a Value is the one we send.
bool default_binary(const QualifiedName& encoding) {
  // A missing or empty name asks for no special encoding and passes in any namespace; the
  // spelled-out name counts only in namespace 0.
  return !encoding.name || encoding.name->empty() ||
         (encoding.namespace_index == 0 && *encoding.name == "Default Binary");
}

}  // namespace

// Compared as a number because a request can carry a value that matches no enumerator; 0 to 3
// pass.
bool valid_timestamps(TimestampsToReturn t) {
  const auto v = static_cast<std::int32_t>(t);
  return v >= 0 && v <= 3;
}

// The limit itself is still allowed: with a limit of 100, a request with 100 items passes and one
// with 101 is refused as a whole.
StatusCode count_check(std::size_t count, std::uint32_t limit) {
  if (count == 0) return status::BadNothingToDo;
  if (count > limit) return status::BadTooManyOperations;
  return status::Good;
}

// Decides which attributes exist for a node's class. The range tests rely on the numeric order of
// the attribute ids: the first covers those common to all nodes, the one for variables runs from
// Value to Historizing. A symmetric reference type has no InverseName, since both directions read
// the same.
bool has_attribute(const Node& n, std::uint32_t id) {
  if (id >= attribute::NodeId && id <= attribute::UserWriteMask) return true;
  switch (n.node_class) {
    case NodeClass::Object: return id == attribute::EventNotifier;
    case NodeClass::Variable:
      return (id >= attribute::Value && id <= attribute::Historizing);
    case NodeClass::VariableType:
      return id == attribute::DataType || id == attribute::ValueRank || id == attribute::ArrayDimensions || id == attribute::IsAbstract;
    case NodeClass::ObjectType:
    case NodeClass::DataType: return id == attribute::IsAbstract;
    case NodeClass::ReferenceType:
      return id == attribute::IsAbstract || id == attribute::Symmetric || (id == attribute::InverseName && !n.symmetric);
    case NodeClass::View: return id == attribute::ContainsNoLoops || id == attribute::EventNotifier;
    default: return false;
  }
}

// Checks run from the node to the attribute to the encoding and range, so the first problem
// decides the status. A failed read carries just that status, without value or timestamps. The
// switch needs no default, because has_attribute has already turned away ids that don't belong to
// the node's class.
DataValue read_attribute(const AddressSpace& space, AccessControl& access, const Identity& identity,
                         const ReadValueId& item, TimestampsToReturn timestamps) {
  const Node* n = space.find(item.node_id);
  if (!n) return with_status(status::BadNodeIdUnknown);
  if (!has_attribute(*n, item.attribute_id)) return with_status(status::BadAttributeIdInvalid);
  // Only Value can be asked for in a named encoding or in part; for the other attributes both are
  // refused rather than ignored.
  if (item.attribute_id != attribute::Value && !item.data_encoding.name.value_or("").empty())
    return with_status(status::BadDataEncodingInvalid);
  if (item.attribute_id != attribute::Value && item.index_range)
    return with_status(status::BadIndexRangeNoData);

  DataValue v;
  switch (item.attribute_id) {
    case attribute::NodeId: v = of<BuiltinType::NodeId>(n->id); break;
    case attribute::NodeClass: v = of<BuiltinType::Int32>(static_cast<std::int32_t>(n->node_class)); break;
    case attribute::BrowseName: v = of<BuiltinType::QualifiedName>(n->browse_name); break;
    case attribute::DisplayName: v = of<BuiltinType::LocalizedText>(n->display_name); break;
    case attribute::Description: v = of<BuiltinType::LocalizedText>(n->description); break;
    case attribute::WriteMask: v = of<BuiltinType::UInt32>(n->write_mask); break;
    case attribute::UserWriteMask: v = of<BuiltinType::UInt32>(user_write_mask(*n, access, identity)); break;
    case attribute::IsAbstract: v = of<BuiltinType::Boolean>(n->is_abstract); break;
    case attribute::Symmetric: v = of<BuiltinType::Boolean>(n->symmetric); break;
    case attribute::InverseName: v = of<BuiltinType::LocalizedText>(n->inverse_name); break;
    case attribute::ContainsNoLoops: v = of<BuiltinType::Boolean>(true); break;
    case attribute::EventNotifier: v = of<BuiltinType::Byte>(n->event_notifier); break;
    case attribute::DataType: v = of<BuiltinType::NodeId>(n->data_type); break;
    case attribute::ValueRank: v = of<BuiltinType::Int32>(n->value_rank); break;
    case attribute::ArrayDimensions: {
      // Null for a scalar or a value of any rank; an unknown length in each dimension of an
      // array of fixed rank.
      Variant dims;
      dims.type = BuiltinType::UInt32;
      dims.is_array = true;
      // A rank of 2 gives the array {0, 0}. A rank of 0 or below gives a null array, and the loop
      // then adds nothing.
      dims.null_array = n->value_rank <= 0;
      for (std::int32_t i = 0; i < n->value_rank; ++i) 
        dims.elements.emplace_back(std::in_place_index<static_cast<std::size_t>(BuiltinType::UInt32)>, 0u);
      v.value = dims;
      break;
    }
    case attribute::AccessLevel: v = of<BuiltinType::Byte>(n->access_level); break;
    case attribute::UserAccessLevel: v = of<BuiltinType::Byte>(user_access_level(*n, access, identity)); break;
    case attribute::MinimumSamplingInterval: v = of<BuiltinType::Double>(n->minimum_sampling_interval); break;
    case attribute::Historizing: v = of<BuiltinType::Boolean>(n->historizing); break;
    case attribute::Value: {
      if (!default_binary(item.data_encoding)) return with_status(status::BadDataEncodingUnsupported);
      // The order tells the client why it failed: a node nobody can read is BadNotReadable, while
      // one that is closed only to this user is BadUserAccessDenied.
      if (!(n->access_level & access::CurrentRead)) return with_status(status::BadNotReadable);
      if (!(user_access_level(*n, access, identity) & access::CurrentRead))
        return with_status(status::BadUserAccessDenied);
      const bool source = timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both;
      // The callback fills v itself and is told whether a source timestamp is wanted. One that it
      // sets unasked is dropped below, so the answer holds only what the client requested.
      const StatusCode code = n->source.read(n->source.handle, n->id, source, item.index_range, v);
      if (code != status::Good) return with_status(code);
      if (!source) {
        v.source_timestamp.reset();
        v.source_picoseconds.reset();
      }
      break;
    }
  }
  // Whatever the source put into the server fields is discarded; the server timestamp is the time
  // of this read, and it is set for attributes other than Value too.
  v.server_timestamp.reset();
  v.server_picoseconds.reset();
  if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both)
    v.server_timestamp = utc_now();
  return v;
}

ReadResponse NodeServices::read(const ReadRequest& request, const Session& session) {
  ReadResponse response;
  StatusCode result = count_check(request.nodes_to_read.size(), limits_.max_nodes_per_read);
  if (result == status::Good && !valid_timestamps(request.timestamps_to_return))
    result = status::BadTimestampsToReturnInvalid;
  // Written as a negated comparison so that NaN is refused along with negative ages; a plain test
  // for less than zero would let NaN through.
  if (result == status::Good && !(request.max_age >= 0)) result = status::BadMaxAgeInvalid;
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  response.results.reserve(request.nodes_to_read.size());
  for (const auto& item : request.nodes_to_read)
    response.results.push_back(
        read_attribute(space_, access_, session.identity, item, request.timestamps_to_return));
  return response;
}

// The checks go from unknown node to missing attribute to a node that takes no writes, and end
// with the user's rights. The source callback runs only after all of them, and its status becomes
// the item's result.
StatusCode NodeServices::write_one(const WriteValue& item, const Session& session) {
  const Node* n = space_.find(item.node_id);
  if (!n) return status::BadNodeIdUnknown;
  if (!has_attribute(*n, item.attribute_id)) return status::BadAttributeIdInvalid;
  // The write masks are published, but no attribute other than Value is writable.
  if (item.attribute_id != attribute::Value) return status::BadNotWritable;
  // A node without a write callback is as unwritable as one without the access bit, and testing it
  // here keeps the call below from going through a null pointer.
  if (!(n->access_level & access::CurrentWrite) || !n->source.write) return status::BadNotWritable;
  if (!(n->user_access_level & access::CurrentWrite) || !access_.allow_write(session.identity, n->id))
    return status::BadUserAccessDenied;
  return n->source.write(n->source.handle, n->id, item.index_range, item.value);
}

// Items are written in request order and independently: when the second of three fails, the first
// stays written and the third is still tried.
WriteResponse NodeServices::write(const WriteRequest& request, const Session& session) {
  WriteResponse response;
  StatusCode result = count_check(request.nodes_to_write.size(), limits_.max_nodes_per_write);
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (const auto& item : request.nodes_to_write) response.results.push_back(write_one(item, session));
  return response;
}

// Builds one page by walking the node's references from the start and skipping the first offset
// matches. The offset counts references that pass the filters, not positions in the list, so it
// holds only for the same description. If references change between two pages, entries can be
// repeated or missed.
BrowseResult NodeServices::browse_page(const BrowseDescription& d, std::uint32_t max_references,
                                       std::size_t offset, Session& session) {
  BrowseResult result;
  const Node* n = space_.find(d.node_id);
  if (!n) {
    result.status_code = status::BadNodeIdUnknown;
    return result;
  }
  // Zero from the client means no wish of its own and gives the server's limit; a larger wish is
  // cut down to it, so 5000 against a limit of 1000 gives pages of 1000.
  const std::uint32_t limit =
      max_references == 0 ? limits_.max_references_per_node
                          : std::min(max_references, limits_.max_references_per_node);
  std::size_t matched = 0;
  for (const auto& r : n->references) {
    // Forward must meet a forward reference and Inverse a backward one, so comparing the two truth
    // values covers both cases.
    const bool direction_ok = d.browse_direction == BrowseDirection::Both ||
                              (d.browse_direction == BrowseDirection::Forward) == r.forward;
    if (!direction_ok) continue;
    // A null reference type means that the client doesn't filter by type.
    if (!d.reference_type_id.is_null() &&
        !space_.is_subtype(r.type, d.reference_type_id, d.include_subtypes))
      continue;
    // References to nodes absent from the address space are passed over before counting, so they
    // neither use up room in a page nor shift the offset.
    const Node* target = space_.find(r.target);
    if (!target) continue;
    // Works because node classes are single bits; a mask of zero lets every class through.
    if (d.node_class_mask != 0 && !(d.node_class_mask & static_cast<std::uint32_t>(target->node_class)))
      continue;
    if (matched++ < offset) continue;
    // Tested only when a further match turns up, so a page that fits exactly ends without a
    // continuation point. With a limit of 10 and 25 matches, the eleventh match stops the first
    // page and stores offset 10; the next page skips ten matches and stores 20, and the last
    // returns five.
    if (result.references.size() == limit) {
      // More follow: hand out a continuation point, or say there is no room for one.
      if (session.continuation_points.size() >= limits_.max_browse_continuation_points) {
        result.status_code = status::BadNoContinuationPoints;
        // The collected references are withdrawn, so the client gets an error instead of a page
        // that it could take for the full list.
        result.references.clear();
        return result;
      }
      // Eight bytes of a running number keep keys distinct, and eight from random_bytes follow so
      // that a key can't be derived from the count alone.
      std::string key(16, '\0');
      const std::uint64_t number = next_continuation_++;
      std::memcpy(key.data(), &number, sizeof number);
      const std::string salt = random_bytes(8);
      std::memcpy(key.data() + 8, salt.data(), 8);
      session.continuation_points.push_back(BrowseContinuation{key, d, max_references, offset + limit});
      result.continuation_point = key;
      return result;
    }
    const std::uint32_t mask = d.result_mask;
    ReferenceDescription rd;
    if (mask & browse_result::ReferenceTypeId) rd.reference_type_id = r.type;
    // False can mean a backward reference or that the client didn't ask for the direction.
    rd.is_forward = (mask & browse_result::IsForward) && r.forward;
    rd.node_id.node_id = target->id;
    if (mask & browse_result::NodeClass) rd.node_class = target->node_class;
    if (mask & browse_result::BrowseName) rd.browse_name = target->browse_name;
    if (mask & browse_result::DisplayName) rd.display_name = target->display_name;
    if ((mask & browse_result::TypeDefinition) &&
        (target->node_class == NodeClass::Object || target->node_class == NodeClass::Variable)) {
      // The type definition is itself a forward reference of the target, so it is looked up there.
      // Without one, the field keeps its default.
      for (const auto& t : target->references)
        if (t.forward && t.type == NodeId(0, ids::HasTypeDefinition)) rd.type_definition.node_id = t.target;
    }
    result.references.push_back(std::move(rd));
  }
  return result;
}

// Direction and reference type are checked here and not in browse_page, which takes them as valid.
// Browse_next can skip these checks because a stored description has passed through here. Views
// aren't offered, so naming one fails the whole request.
BrowseResponse NodeServices::browse(const BrowseRequest& request, Session& session) {
  BrowseResponse response;
  StatusCode result = count_check(request.nodes_to_browse.size(), limits_.max_nodes_per_browse);
  if (result == status::Good && !request.view.view_id.is_null()) result = status::BadViewIdUnknown;
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (const auto& d : request.nodes_to_browse) {
    const auto direction = static_cast<std::int32_t>(d.browse_direction);
    if (direction < 0 || direction > 2) {
      response.results.push_back(BrowseResult{status::BadBrowseDirectionInvalid, {}, {}});
      continue;
    }
    if (!d.reference_type_id.is_null() && !space_.is_reference_type(d.reference_type_id)) {
      response.results.push_back(BrowseResult{status::BadReferenceTypeIdInvalid, {}, {}});
      continue;
    }
    response.results.push_back(browse_page(d, request.requested_max_references_per_node, 0, session));
  }
  return response;
}

BrowseNextResponse NodeServices::browse_next(const BrowseNextRequest& request, Session& session) {
  BrowseNextResponse response;
  StatusCode result = count_check(request.continuation_points.size(), limits_.max_nodes_per_browse);
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (const auto& point : request.continuation_points) {
    auto& points = session.continuation_points;
    auto it = std::ranges::find_if(points, [&](const auto& c) { return ByteString{c.key} == point; });
    if (it == points.end()) {
      response.results.push_back(BrowseResult{status::BadContinuationPointInvalid, {}, {}});
      continue;
    }
    // The point is moved out and erased before the next page is built: browse_page may append to
    // the same vector, which would invalidate the iterator, and it needs the freed slot. With room
    // for one point only, a long browse can still go on page by page.
    const BrowseContinuation c = std::move(*it);
    points.erase(it);  // a continuation point is used once
    // Releasing just gives up the slot; the client gets an empty result for each point.
    if (request.release_continuation_points)
      response.results.push_back(BrowseResult{});
    else
      response.results.push_back(browse_page(c.description, c.max_references, c.offset, session));
  }
  return response;
}

// Follows each path one element at a time, keeping the set of nodes reached so far. Browse names
// needn't be unique among a node's targets, so a path can end at several nodes, and all of them
// are returned.
TranslateBrowsePathsToNodeIdsResponse NodeServices::translate(
    const TranslateBrowsePathsToNodeIdsRequest& request) {
  TranslateBrowsePathsToNodeIdsResponse response;
  StatusCode result = count_check(request.browse_paths.size(), limits_.max_nodes_per_translate);
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  for (const auto& path : request.browse_paths) {
    BrowsePathResult r;
    const auto& elements = path.relative_path.elements;
    if (!space_.find(path.starting_node)) {
      r.status_code = status::BadNodeIdUnknown;
    } else if (elements.empty()) {
      r.status_code = status::BadNothingToDo;
    } else if (std::ranges::any_of(elements, [](const auto& e) { return e.target_name.name.value_or("").empty(); })) {
      r.status_code = status::BadBrowseNameInvalid;
    } else {
      std::vector<NodeId> current{path.starting_node};
      for (const auto& e : elements) {
        std::vector<NodeId> next;
        for (const auto& id : current) {
          // The lookup can be used unchecked because current holds only the starting node, found
          // above, and ids taken from nodes that were found.
          for (const auto& ref : space_.find(id)->references) {
            // Equal values mean the wrong direction: a forward reference is skipped when the
            // element asks for inverse ones, and a backward one when it doesn't.
            if (ref.forward == e.is_inverse) continue;
            if (!e.reference_type_id.is_null() &&
                !space_.is_subtype(ref.type, e.reference_type_id, e.include_subtypes))
              continue;
            const Node* target = space_.find(ref.target);
            // Two nodes of this step can lead to the same target; keeping it once avoids duplicate
            // results and repeated work in the next step.
            if (target && target->browse_name == e.target_name &&
                std::ranges::find(next, target->id) == next.end())
              next.push_back(target->id);
          }
        }
        current = std::move(next);
        // Once no node is left, later elements can't match either, and the path ends as
        // BadNoMatch.
        if (current.empty()) break;
      }
      if (current.empty()) r.status_code = status::BadNoMatch;
      for (const auto& id : current)
        r.targets.push_back(BrowsePathTarget{ExpandedNodeId{id, {}, 0}, path_fully_resolved});
    }
    response.results.push_back(std::move(r));
  }
  return response;
}

// Every item fails; the status only tells an object that exists, and so lacks the method, from an
// unknown one.
CallResponse NodeServices::call(const CallRequest& request) {
  CallResponse response;
  StatusCode result = count_check(request.methods_to_call.size(), limits_.max_nodes_per_method_call);
  response.response_header = ServerCore::response_header(request.request_header, result);
  if (result != status::Good) return response;
  // The address space holds no methods.
  for (const auto& m : request.methods_to_call) {
    CallMethodResult r;
    r.status_code = space_.find(m.object_id) ? status::BadMethodInvalid : status::BadNodeIdUnknown;
    response.results.push_back(std::move(r));
  }
  return response;
}

}  // namespace qbx_opcua
