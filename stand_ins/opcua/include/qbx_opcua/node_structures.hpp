// The structures of the node services: attribute, view and method services, monitored items
// and subscriptions, with the notifications a Publish carries. Described by field tables as in
// structures.hpp, whose codecs they share.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "qbx_opcua/structures.hpp"

namespace qbx_opcua {

// ---- Enumerations and attribute ids ----

enum class TimestampsToReturn : std::int32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };
// The enumerators are scoped, but the fixed underlying type lets a variable hold any 32-bit number
// without undefined behaviour. Code that switches on a value taken from a message should therefore
// have a path for numbers outside the list, 3 for instance.
enum class BrowseDirection : std::int32_t { Forward = 0, Inverse = 1, Both = 2 };
// The values are single bits so that several classes fit in BrowseDescription::node_class_mask:
// Object and Variable together are 1 | 2 = 3. This is a scoped enum, so each value has to be cast
// to an integer before it can be combined or tested against that mask.
enum class NodeClass : std::int32_t {
  Unspecified = 0,
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128
};
// Sampling and Reporting differ in delivery: in OPC UA a Sampling item keeps filling its queue but
// does not cause notifications to be sent, while a Disabled item is not sampled at all.
enum class MonitoringMode : std::int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
// Each value widens the one before it: a change of status alone, then of status or value, then of
// status, value or source time stamp.
enum class DataChangeTrigger : std::int32_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };

namespace deadband {
inline constexpr std::uint32_t None = 0;
// An absolute deadband is measured in the units of the value itself. With a deadband of 0.5 and a
// last reported value of 10.0, a sample of 10.4 is held back and one of 10.6 is reported.
inline constexpr std::uint32_t Absolute = 1;
// A percent deadband is relative to the engineering unit range of the variable, so it has a
// meaning only for nodes that supply such a range. For a range of 0 to 200, a deadband of 5 means
// a change of more than 10.
inline constexpr std::uint32_t Percent = 2;
}  // namespace deadband

// The bits of BrowseDescription::result_mask, one per field of a ReferenceDescription.
namespace browse_result {
// These constants are bits to be combined, unlike the running ids in namespace attribute. Several
// names exist in both with other values, and both sets are std::uint32_t, so the compiler does not
// notice a mix-up: BrowseName is 8 here and 3 there.
inline constexpr std::uint32_t ReferenceTypeId = 1;
inline constexpr std::uint32_t IsForward = 2;
// Inside this namespace the constant hides the enum type NodeClass. Keep the browse_result::
// prefix at the point of use, because a using-directive next to the type would make the plain name
// ambiguous.
inline constexpr std::uint32_t NodeClass = 4;
inline constexpr std::uint32_t BrowseName = 8;
inline constexpr std::uint32_t DisplayName = 16;
inline constexpr std::uint32_t TypeDefinition = 32;
// The sum of the six bits above, 1 + 2 + 4 + 8 + 16 + 32 = 63. A further bit has to be added here
// too, or a request for all fields would miss it.
inline constexpr std::uint32_t All = 63;
}  // namespace browse_result

namespace attribute {
// Attribute ids are consecutive numbers from 1, so they are compared for equality and cannot be
// combined in a mask. Id 0 is unassigned, which makes a default-constructed ReadValueId or
// WriteValue name no attribute.
inline constexpr std::uint32_t NodeId = 1;
inline constexpr std::uint32_t NodeClass = 2;
inline constexpr std::uint32_t BrowseName = 3;
inline constexpr std::uint32_t DisplayName = 4;
inline constexpr std::uint32_t Description = 5;
inline constexpr std::uint32_t WriteMask = 6;
// The User variants of an attribute depend on who asks, so their value cannot be cached for the
// node alone. The same holds for UserAccessLevel, UserExecutable and UserRolePermissions.
inline constexpr std::uint32_t UserWriteMask = 7;
inline constexpr std::uint32_t IsAbstract = 8;
inline constexpr std::uint32_t Symmetric = 9;
inline constexpr std::uint32_t InverseName = 10;
inline constexpr std::uint32_t ContainsNoLoops = 11;
inline constexpr std::uint32_t EventNotifier = 12;
inline constexpr std::uint32_t Value = 13;
inline constexpr std::uint32_t DataType = 14;
inline constexpr std::uint32_t ValueRank = 15;
inline constexpr std::uint32_t ArrayDimensions = 16;
inline constexpr std::uint32_t AccessLevel = 17;
inline constexpr std::uint32_t UserAccessLevel = 18;
inline constexpr std::uint32_t MinimumSamplingInterval = 19;
inline constexpr std::uint32_t Historizing = 20;
inline constexpr std::uint32_t Executable = 21;
inline constexpr std::uint32_t UserExecutable = 22;
inline constexpr std::uint32_t DataTypeDefinition = 23;
inline constexpr std::uint32_t RolePermissions = 24;
inline constexpr std::uint32_t UserRolePermissions = 25;
inline constexpr std::uint32_t AccessRestrictions = 26;
// In OPC UA this is the 32-bit form of AccessLevel, and its low eight bits have the same meaning
// as there, so the constants of namespace access apply to both.
inline constexpr std::uint32_t AccessLevelEx = 27;
}  // namespace attribute

// The bits of AccessLevel and UserAccessLevel.
namespace access {
// Test these with a bitwise and, not with equality: a node that can be read and written has level
// 1 | 2 = 3. Combining two std::uint8_t values gives an int, so the result has to be converted
// back before it is stored in the attribute.
inline constexpr std::uint8_t CurrentRead = 1;
inline constexpr std::uint8_t CurrentWrite = 2;
}  // namespace access

// ---- Attribute services ----

struct ReadValueId {
  NodeId node_id;
  // The default 0 matches no constant in namespace attribute, so a caller must set it, to
  // attribute::Value for the current value of a variable.
  std::uint32_t attribute_id = 0;
  // Empty means the whole value. Otherwise it selects array elements by zero-based, inclusive
  // indexes: "2:4" stands for the three elements 2, 3 and 4.
  String index_range;
  QualifiedName data_encoding;
  // The table is static and constexpr, so generic code can walk the members of the type without an
  // instance, using the member pointers to reach them in a given object.
  static constexpr auto fields() {
    using T = ReadValueId;
    // The order of the entries is the order of the fields in the binary encoding, which carries
    // neither names nor tags. Swapping two entries shifts what the peer reads, and a member
    // without an entry still compiles and takes part in operator== but is left out of the table
    // that the codecs follow.
    return std::tuple{Field{"nodeId", &T::node_id},
                      Field{"attributeId", &T::attribute_id},
                      Field{"indexRange", &T::index_range},
                      Field{"dataEncoding", &T::data_encoding}};
  }
  // The defaulted comparison goes member by member in declaration order and does not use the field
  // table. It needs an operator== on each member type; if one is lacking, this operator is
  // deleted, and the error shows up where two objects are compared.
  bool operator==(const ReadValueId&) const = default;
};

// Each request here pairs with a response that has a results vector, and the two are matched by
// position: results[i] answers nodes_to_read[i]. The types must also be entered in
// NodeRequestTypes and NodeResponseTypes, which run in the same order.
struct ReadRequest {
  // Identifies the binary encoding of this structure, so that a receiver can tell which type a
  // body holds before decoding it. Structures that appear solely as typed members of others, such
  // as ReadValueId, need no such id and have none.
  static constexpr std::uint32_t binary_encoding_id = 631;
  RequestHeader request_header;
  // The greatest age in milliseconds that the client accepts for a cached value; 0 asks for a
  // fresh one. As this is a double, a NaN here would make a request compare unequal to its own
  // copy.
  double max_age = 0;
  // Source is the zero value and not a neutral choice: a request that leaves this alone asks for
  // source time stamps. A caller that wants none has to set Neither.
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  std::vector<ReadValueId> nodes_to_read;
  static constexpr auto fields() {
    using T = ReadRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"maxAge", &T::max_age},
                      Field{"timestampsToReturn", &T::timestamps_to_return},
                      Field{"nodesToRead", &T::nodes_to_read}};
  }
  bool operator==(const ReadRequest&) const = default;
};

struct ReadResponse {
  static constexpr std::uint32_t binary_encoding_id = 634;
  ResponseHeader response_header;
  // Failures of single reads are carried inside the DataValue, which has its own status, so there
  // is no separate list of status codes as in WriteResponse.
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = ReadResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const ReadResponse&) const = default;
};

// Starts with the same three members as ReadValueId but has no data encoding, since the value
// brings its own type. It is a type of its own, so the two cannot be passed for each other.
struct WriteValue {
  NodeId node_id;
  std::uint32_t attribute_id = 0;
  String index_range;
  // A full DataValue and not a bare Variant, so a client can send a status and time stamps along
  // with the value. A writer has to decide what to do with those parts as well.
  DataValue value;
  static constexpr auto fields() {
    using T = WriteValue;
    return std::tuple{Field{"nodeId", &T::node_id},
                      Field{"attributeId", &T::attribute_id},
                      Field{"indexRange", &T::index_range},
                      Field{"value", &T::value}};
  }
  bool operator==(const WriteValue&) const = default;
};

struct WriteRequest {
  static constexpr std::uint32_t binary_encoding_id = 673;
  RequestHeader request_header;
  std::vector<WriteValue> nodes_to_write;
  static constexpr auto fields() {
    using T = WriteRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"nodesToWrite", &T::nodes_to_write}};
  }
  bool operator==(const WriteRequest&) const = default;
};

struct WriteResponse {
  static constexpr std::uint32_t binary_encoding_id = 676;
  ResponseHeader response_header;
  // One status for each entry of nodes_to_write, in the same order. Writes succeed or fail one by
  // one, so a good response header does not mean that each value was stored.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = WriteResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const WriteResponse&) const = default;
};

// ---- View services ----

struct ViewDescription {
  NodeId view_id;
  // Together with view_version this picks a state of the view. Both at 0 ask for the current one,
  // and a null view_id asks for the whole address space with no view applied.
  DateTime timestamp = 0;
  std::uint32_t view_version = 0;
  static constexpr auto fields() {
    using T = ViewDescription;
    return std::tuple{Field{"viewId", &T::view_id},
                      Field{"timestamp", &T::timestamp},
                      Field{"viewVersion", &T::view_version}};
  }
  bool operator==(const ViewDescription&) const = default;
};

struct BrowseDescription {
  NodeId node_id;
  BrowseDirection browse_direction = BrowseDirection::Forward;
  // A null id puts no filter on the reference type, and include_subtypes then has no effect.
  NodeId reference_type_id;
  // With false, a reference must have exactly the type given. That finds nothing for an abstract
  // type such as HierarchicalReferences, because real references use its subtypes, so browsing a
  // tree by that type needs true here.
  bool include_subtypes = false;
  // A combination of NodeClass values, where 0 means all classes and not none. A mask of 1 | 4 = 5
  // keeps objects and methods.
  std::uint32_t node_class_mask = 0;
  // A combination of browse_result bits. The default 0 asks for none of the optional fields, so a
  // caller that wants to show names must set at least BrowseName or DisplayName, for example 8 |
  // 16 = 24.
  std::uint32_t result_mask = 0;
  static constexpr auto fields() {
    using T = BrowseDescription;
    return std::tuple{Field{"nodeId", &T::node_id},
                      Field{"browseDirection", &T::browse_direction},
                      Field{"referenceTypeId", &T::reference_type_id},
                      Field{"includeSubtypes", &T::include_subtypes},
                      Field{"nodeClassMask", &T::node_class_mask},
                      Field{"resultMask", &T::result_mask}};
  }
  bool operator==(const BrowseDescription&) const = default;
};

// The members stand in encoding order, which is not the bit order of browse_result: the NodeClass
// bit is 4, below BrowseName with 8, yet node_class follows the two names here. Do not derive one
// order from the other.
struct ReferenceDescription {
  NodeId reference_type_id;
  bool is_forward = false;
  // This member has no bit in browse_result, as a reference without its target would be of no use.
  // The expanded form can point to a node on another server, so check for that before using it as
  // a local NodeId.
  ExpandedNodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  // Unspecified is also what a client sees when it did not ask for the class, so it says nothing
  // about the node itself. The other optional fields likewise keep their defaults when their bit
  // is absent.
  NodeClass node_class = NodeClass::Unspecified;
  // Has a meaning for objects and variables, the two node classes that have a type definition, and
  // stays null for the rest.
  ExpandedNodeId type_definition;
  static constexpr auto fields() {
    using T = ReferenceDescription;
    return std::tuple{Field{"referenceTypeId", &T::reference_type_id},
                      Field{"isForward", &T::is_forward},
                      Field{"nodeId", &T::node_id},
                      Field{"browseName", &T::browse_name},
                      Field{"displayName", &T::display_name},
                      Field{"nodeClass", &T::node_class},
                      Field{"typeDefinition", &T::type_definition}};
  }
  bool operator==(const ReferenceDescription&) const = default;
};

struct BrowseResult {
  // The default is Good, so a result that is never given a status reads as success. Code that
  // fills one in has to set the failure explicitly on each error path; the other result structures
  // with this default work the same way.
  StatusCode status_code = status::Good;
  // Empty when the references are complete. Otherwise it is an opaque token that the client passes
  // back unchanged in BrowseNext, within the same session, to obtain the following page.
  ByteString continuation_point;
  std::vector<ReferenceDescription> references;
  static constexpr auto fields() {
    using T = BrowseResult;
    return std::tuple{Field{"statusCode", &T::status_code},
                      Field{"continuationPoint", &T::continuation_point},
                      Field{"references", &T::references}};
  }
  bool operator==(const BrowseResult&) const = default;
};

struct BrowseRequest {
  static constexpr std::uint32_t binary_encoding_id = 527;
  RequestHeader request_header;
  ViewDescription view;
  // 0 means that the client sets no limit, not that it wants no references. The limit counts for
  // each node separately: 10 with three nodes to browse allows up to 30 references in one
  // response.
  std::uint32_t requested_max_references_per_node = 0;
  std::vector<BrowseDescription> nodes_to_browse;
  static constexpr auto fields() {
    using T = BrowseRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"view", &T::view},
                      Field{"requestedMaxReferencesPerNode", &T::requested_max_references_per_node},
                      Field{"nodesToBrowse", &T::nodes_to_browse}};
  }
  bool operator==(const BrowseRequest&) const = default;
};

struct BrowseResponse {
  static constexpr std::uint32_t binary_encoding_id = 530;
  ResponseHeader response_header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = BrowseResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const BrowseResponse&) const = default;
};

struct BrowseNextRequest {
  static constexpr std::uint32_t binary_encoding_id = 533;
  RequestHeader request_header;
  // Chooses between two uses of the request. With false each token yields the next page; with true
  // the tokens are freed and no references come back, which lets a client give up a long browse
  // without holding server resources.
  bool release_continuation_points = false;
  std::vector<ByteString> continuation_points;
  static constexpr auto fields() {
    using T = BrowseNextRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"releaseContinuationPoints", &T::release_continuation_points},
                      Field{"continuationPoints", &T::continuation_points}};
  }
  bool operator==(const BrowseNextRequest&) const = default;
};

struct BrowseNextResponse {
  static constexpr std::uint32_t binary_encoding_id = 536;
  ResponseHeader response_header;
  // Has the same element type as BrowseResponse, so a client can append pages with one routine. A
  // page may bring a new continuation point, and the client goes on until that is empty.
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = BrowseNextResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const BrowseNextResponse&) const = default;
};

struct RelativePathElement {
  NodeId reference_type_id;
  // True follows references of the given type from target to source, that is, one step up in a
  // hierarchy. It does the work that BrowseDirection::Inverse does in a browse; there is no
  // counterpart to Both.
  bool is_inverse = false;
  bool include_subtypes = false;
  // The browse name to match, including its namespace index: the same text under another index is
  // a different name.
  QualifiedName target_name;
  static constexpr auto fields() {
    using T = RelativePathElement;
    return std::tuple{Field{"referenceTypeId", &T::reference_type_id},
                      Field{"isInverse", &T::is_inverse},
                      Field{"includeSubtypes", &T::include_subtypes},
                      Field{"targetName", &T::target_name}};
  }
  bool operator==(const RelativePathElement&) const = default;
};

struct RelativePath {
  // The elements are steps taken in order, each starting from the nodes that the step before it
  // reached. Browse names need not be unique, so one path can fan out to several targets.
  std::vector<RelativePathElement> elements;
  static constexpr auto fields() {
    using T = RelativePath;
    return std::tuple{Field{"elements", &T::elements}};
  }
  bool operator==(const RelativePath&) const = default;
};

struct BrowsePath {
  NodeId starting_node;
  RelativePath relative_path;
  static constexpr auto fields() {
    using T = BrowsePath;
    return std::tuple{Field{"startingNode", &T::starting_node},
                      Field{"relativePath", &T::relative_path}};
  }
  bool operator==(const BrowsePath&) const = default;
};

struct BrowsePathTarget {
  ExpandedNodeId target_id;
  // In OPC UA a path that was followed to its end is marked by the largest std::uint32_t,
  // 4294967295. The default 0 says instead that the path is unprocessed from element 0 on, so a
  // full match has to set this member explicitly.
  std::uint32_t remaining_path_index = 0;
  static constexpr auto fields() {
    using T = BrowsePathTarget;
    return std::tuple{Field{"targetId", &T::target_id},
                      Field{"remainingPathIndex", &T::remaining_path_index}};
  }
  bool operator==(const BrowsePathTarget&) const = default;
};

struct BrowsePathResult {
  StatusCode status_code = status::Good;
  // A list because one path may lead to several nodes. A client that expects a single node should
  // check the size and not simply take the first entry.
  std::vector<BrowsePathTarget> targets;
  static constexpr auto fields() {
    using T = BrowsePathResult;
    return std::tuple{Field{"statusCode", &T::status_code},
                      Field{"targets", &T::targets}};
  }
  bool operator==(const BrowsePathResult&) const = default;
};

struct TranslateBrowsePathsToNodeIdsRequest {
  static constexpr std::uint32_t binary_encoding_id = 554;
  RequestHeader request_header;
  std::vector<BrowsePath> browse_paths;
  static constexpr auto fields() {
    using T = TranslateBrowsePathsToNodeIdsRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"browsePaths", &T::browse_paths}};
  }
  bool operator==(const TranslateBrowsePathsToNodeIdsRequest&) const = default;
};

struct TranslateBrowsePathsToNodeIdsResponse {
  static constexpr std::uint32_t binary_encoding_id = 557;
  ResponseHeader response_header;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = TranslateBrowsePathsToNodeIdsResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const TranslateBrowsePathsToNodeIdsResponse&) const = default;
};

// ---- Method services ----

struct CallMethodRequest {
  // The object on which the method is called. It is separate from method_id because several
  // objects can share one method node, for instance one defined by their type.
  NodeId object_id;
  NodeId method_id;
  // Matched to the method's declared arguments by position, as the entries carry no names. A
  // change of order goes unnoticed when the types happen to agree.
  std::vector<Variant> input_arguments;
  static constexpr auto fields() {
    using T = CallMethodRequest;
    return std::tuple{Field{"objectId", &T::object_id},
                      Field{"methodId", &T::method_id},
                      Field{"inputArguments", &T::input_arguments}};
  }
  bool operator==(const CallMethodRequest&) const = default;
};

struct CallMethodResult {
  StatusCode status_code = status::Good;
  // Refers to the input arguments by position and tells which of them was refused, while
  // status_code gives the outcome of the call as a whole.
  std::vector<StatusCode> input_argument_results;
  std::vector<DiagnosticInfo> input_argument_diagnostic_infos;
  std::vector<Variant> output_arguments;
  static constexpr auto fields() {
    using T = CallMethodResult;
    return std::tuple{Field{"statusCode", &T::status_code},
                      Field{"inputArgumentResults", &T::input_argument_results},
                      Field{"inputArgumentDiagnosticInfos", &T::input_argument_diagnostic_infos},
                      Field{"outputArguments", &T::output_arguments}};
  }
  bool operator==(const CallMethodResult&) const = default;
};

struct CallRequest {
  static constexpr std::uint32_t binary_encoding_id = 712;
  RequestHeader request_header;
  std::vector<CallMethodRequest> methods_to_call;
  static constexpr auto fields() {
    using T = CallRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"methodsToCall", &T::methods_to_call}};
  }
  bool operator==(const CallRequest&) const = default;
};

struct CallResponse {
  static constexpr std::uint32_t binary_encoding_id = 715;
  ResponseHeader response_header;
  std::vector<CallMethodResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = CallResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const CallResponse&) const = default;
};

// ---- Monitored items ----

struct DataChangeFilter {
  // The filter has an encoding id although it is no message of its own, because it travels inside
  // an ExtensionObject, in MonitoringParameters::filter, where the receiver must learn the type
  // from the id.
  static constexpr std::uint32_t binary_encoding_id = 724;
  // A default-constructed filter reports changes of status and ignores changes of value. That
  // differs from sending no filter, where OPC UA applies StatusValue, so set the trigger whenever
  // a filter is built.
  DataChangeTrigger trigger = DataChangeTrigger::Status;
  // Takes one of the deadband constants. It is a plain integer and not an enum, so unknown numbers
  // reach the receiver unchanged. A deadband matters only when the trigger includes the value.
  std::uint32_t deadband_type = 0;
  double deadband_value = 0;
  static constexpr auto fields() {
    using T = DataChangeFilter;
    return std::tuple{Field{"trigger", &T::trigger},
                      Field{"deadbandType", &T::deadband_type},
                      Field{"deadbandValue", &T::deadband_value}};
  }
  bool operator==(const DataChangeFilter&) const = default;
};

struct MonitoringParameters {
  // Chosen by the client and returned in MonitoredItemNotification::client_handle. It is not the
  // monitored_item_id, which the server assigns and which the modify and delete requests expect.
  std::uint32_t client_handle = 0;
  // In milliseconds. 0 asks for the fastest rate the server can offer and a negative value for the
  // publishing interval of the subscription, so the default here is the most demanding setting and
  // not the mildest.
  double sampling_interval = 0;
  ExtensionObject filter;
  std::uint32_t queue_size = 0;
  // Decides what is lost when the queue is full. With room for three entries and the samples 1, 2,
  // 3, 4, true leaves 2, 3, 4, while false replaces the newest entry and leaves 1, 2, 4.
  bool discard_oldest = false;
  static constexpr auto fields() {
    using T = MonitoringParameters;
    return std::tuple{Field{"clientHandle", &T::client_handle},
                      Field{"samplingInterval", &T::sampling_interval},
                      Field{"filter", &T::filter},
                      Field{"queueSize", &T::queue_size},
                      Field{"discardOldest", &T::discard_oldest}};
  }
  bool operator==(const MonitoringParameters&) const = default;
};

struct MonitoredItemCreateRequest {
  ReadValueId item_to_monitor;
  // The default creates the item without sampling it. A client that expects notifications must ask
  // for Reporting here or switch the item later with SetMonitoringModeRequest.
  MonitoringMode monitoring_mode = MonitoringMode::Disabled;
  MonitoringParameters requested_parameters;
  static constexpr auto fields() {
    using T = MonitoredItemCreateRequest;
    return std::tuple{Field{"itemToMonitor", &T::item_to_monitor},
                      Field{"monitoringMode", &T::monitoring_mode},
                      Field{"requestedParameters", &T::requested_parameters}};
  }
  bool operator==(const MonitoredItemCreateRequest&) const = default;
};

struct MonitoredItemCreateResult {
  StatusCode status_code = status::Good;
  std::uint32_t monitored_item_id = 0;
  // The interval actually granted, which may differ from the requested one. Clients should base
  // their timing on this and on revised_queue_size, not on what they asked for.
  double revised_sampling_interval = 0;
  std::uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  static constexpr auto fields() {
    using T = MonitoredItemCreateResult;
    return std::tuple{Field{"statusCode", &T::status_code},
                      Field{"monitoredItemId", &T::monitored_item_id},
                      Field{"revisedSamplingInterval", &T::revised_sampling_interval},
                      Field{"revisedQueueSize", &T::revised_queue_size},
                      Field{"filterResult", &T::filter_result}};
  }
  bool operator==(const MonitoredItemCreateResult&) const = default;
};

struct CreateMonitoredItemsRequest {
  static constexpr std::uint32_t binary_encoding_id = 751;
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  // Applies to all items created by this request. Items that need different time stamps have to go
  // into separate requests.
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  std::vector<MonitoredItemCreateRequest> items_to_create;
  static constexpr auto fields() {
    using T = CreateMonitoredItemsRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"timestampsToReturn", &T::timestamps_to_return},
                      Field{"itemsToCreate", &T::items_to_create}};
  }
  bool operator==(const CreateMonitoredItemsRequest&) const = default;
};

struct CreateMonitoredItemsResponse {
  static constexpr std::uint32_t binary_encoding_id = 754;
  ResponseHeader response_header;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = CreateMonitoredItemsResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const CreateMonitoredItemsResponse&) const = default;
};

struct MonitoredItemModifyRequest {
  std::uint32_t monitored_item_id = 0;
  // Replaces the whole set of parameters, client_handle included. A caller that wants to alter one
  // setting must fill in the current values of the others, or the defaults, such as handle 0, take
  // their place.
  MonitoringParameters requested_parameters;
  static constexpr auto fields() {
    using T = MonitoredItemModifyRequest;
    return std::tuple{Field{"monitoredItemId", &T::monitored_item_id},
                      Field{"requestedParameters", &T::requested_parameters}};
  }
  bool operator==(const MonitoredItemModifyRequest&) const = default;
};

// Has the revised values of MonitoredItemCreateResult but no item id, since the item keeps the one
// it already has. Match the results to items_to_modify by position.
struct MonitoredItemModifyResult {
  StatusCode status_code = status::Good;
  double revised_sampling_interval = 0;
  std::uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  static constexpr auto fields() {
    using T = MonitoredItemModifyResult;
    return std::tuple{Field{"statusCode", &T::status_code},
                      Field{"revisedSamplingInterval", &T::revised_sampling_interval},
                      Field{"revisedQueueSize", &T::revised_queue_size},
                      Field{"filterResult", &T::filter_result}};
  }
  bool operator==(const MonitoredItemModifyResult&) const = default;
};

struct ModifyMonitoredItemsRequest {
  static constexpr std::uint32_t binary_encoding_id = 763;
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  std::vector<MonitoredItemModifyRequest> items_to_modify;
  static constexpr auto fields() {
    using T = ModifyMonitoredItemsRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"timestampsToReturn", &T::timestamps_to_return},
                      Field{"itemsToModify", &T::items_to_modify}};
  }
  bool operator==(const ModifyMonitoredItemsRequest&) const = default;
};

struct ModifyMonitoredItemsResponse {
  static constexpr std::uint32_t binary_encoding_id = 766;
  ResponseHeader response_header;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = ModifyMonitoredItemsResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const ModifyMonitoredItemsResponse&) const = default;
};

struct SetMonitoringModeRequest {
  static constexpr std::uint32_t binary_encoding_id = 769;
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  // One mode for the whole list of ids, so items that are to end up in different modes need one
  // request for each mode.
  MonitoringMode monitoring_mode = MonitoringMode::Disabled;
  std::vector<std::uint32_t> monitored_item_ids;
  static constexpr auto fields() {
    using T = SetMonitoringModeRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"monitoringMode", &T::monitoring_mode},
                      Field{"monitoredItemIds", &T::monitored_item_ids}};
  }
  bool operator==(const SetMonitoringModeRequest&) const = default;
};

struct SetMonitoringModeResponse {
  static constexpr std::uint32_t binary_encoding_id = 772;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = SetMonitoringModeResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const SetMonitoringModeResponse&) const = default;
};

struct DeleteMonitoredItemsRequest {
  static constexpr std::uint32_t binary_encoding_id = 781;
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  // These are the ids from MonitoredItemCreateResult, not client handles. Both are std::uint32_t,
  // so passing the wrong kind compiles.
  std::vector<std::uint32_t> monitored_item_ids;
  static constexpr auto fields() {
    using T = DeleteMonitoredItemsRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"monitoredItemIds", &T::monitored_item_ids}};
  }
  bool operator==(const DeleteMonitoredItemsRequest&) const = default;
};

struct DeleteMonitoredItemsResponse {
  static constexpr std::uint32_t binary_encoding_id = 784;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = DeleteMonitoredItemsResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const DeleteMonitoredItemsResponse&) const = default;
};

// ---- Subscriptions ----

struct CreateSubscriptionRequest {
  static constexpr std::uint32_t binary_encoding_id = 787;
  RequestHeader request_header;
  // In milliseconds, and the unit in which the two counts below are measured. With 500 ms, a
  // keep-alive count of 10 allows about 5 s of silence before an empty message, and a lifetime
  // count of 30 ends the subscription after about 15 s without Publish requests from the client.
  double requested_publishing_interval = 0;
  // OPC UA requires the lifetime to be at least three times the keep-alive count. The request can
  // hold values that break this rule, and the revised counts in the response are the ones that
  // apply.
  std::uint32_t requested_lifetime_count = 0;
  std::uint32_t requested_max_keep_alive_count = 0;
  // 0 means no limit. There is no revised counterpart in the response, unlike for the interval and
  // the two counts above.
  std::uint32_t max_notifications_per_publish = 0;
  // With false the subscription exists and its items can collect data, but no data notifications
  // are sent until SetPublishingModeRequest turns them on.
  bool publishing_enabled = false;
  std::uint8_t priority = 0;
  static constexpr auto fields() {
    using T = CreateSubscriptionRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"requestedPublishingInterval", &T::requested_publishing_interval},
                      Field{"requestedLifetimeCount", &T::requested_lifetime_count},
                      Field{"requestedMaxKeepAliveCount", &T::requested_max_keep_alive_count},
                      Field{"maxNotificationsPerPublish", &T::max_notifications_per_publish},
                      Field{"publishingEnabled", &T::publishing_enabled},
                      Field{"priority", &T::priority}};
  }
  bool operator==(const CreateSubscriptionRequest&) const = default;
};

struct CreateSubscriptionResponse {
  static constexpr std::uint32_t binary_encoding_id = 790;
  ResponseHeader response_header;
  std::uint32_t subscription_id = 0;
  double revised_publishing_interval = 0;
  std::uint32_t revised_lifetime_count = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
  static constexpr auto fields() {
    using T = CreateSubscriptionResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"revisedPublishingInterval", &T::revised_publishing_interval},
                      Field{"revisedLifetimeCount", &T::revised_lifetime_count},
                      Field{"revisedMaxKeepAliveCount", &T::revised_max_keep_alive_count}};
  }
  bool operator==(const CreateSubscriptionResponse&) const = default;
};

// Changes the timing, size limit and priority together; members left at their defaults are sent as
// 0 and not as "keep the old value". The publishing state is not part of it and has its own
// request.
struct ModifySubscriptionRequest {
  static constexpr std::uint32_t binary_encoding_id = 793;
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  double requested_publishing_interval = 0;
  std::uint32_t requested_lifetime_count = 0;
  std::uint32_t requested_max_keep_alive_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
  std::uint8_t priority = 0;
  static constexpr auto fields() {
    using T = ModifySubscriptionRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"requestedPublishingInterval", &T::requested_publishing_interval},
                      Field{"requestedLifetimeCount", &T::requested_lifetime_count},
                      Field{"requestedMaxKeepAliveCount", &T::requested_max_keep_alive_count},
                      Field{"maxNotificationsPerPublish", &T::max_notifications_per_publish},
                      Field{"priority", &T::priority}};
  }
  bool operator==(const ModifySubscriptionRequest&) const = default;
};

// Returns the three revised values without the subscription id, so the caller has to remember
// which request it answers.
struct ModifySubscriptionResponse {
  static constexpr std::uint32_t binary_encoding_id = 796;
  ResponseHeader response_header;
  double revised_publishing_interval = 0;
  std::uint32_t revised_lifetime_count = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
  static constexpr auto fields() {
    using T = ModifySubscriptionResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"revisedPublishingInterval", &T::revised_publishing_interval},
                      Field{"revisedLifetimeCount", &T::revised_lifetime_count},
                      Field{"revisedMaxKeepAliveCount", &T::revised_max_keep_alive_count}};
  }
  bool operator==(const ModifySubscriptionResponse&) const = default;
};

struct SetPublishingModeRequest {
  static constexpr std::uint32_t binary_encoding_id = 799;
  RequestHeader request_header;
  bool publishing_enabled = false;
  // Several subscriptions can be switched at once, all to the same state. The response gives one
  // status for each id in the same order, and some may fail while others succeed.
  std::vector<std::uint32_t> subscription_ids;
  static constexpr auto fields() {
    using T = SetPublishingModeRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"publishingEnabled", &T::publishing_enabled},
                      Field{"subscriptionIds", &T::subscription_ids}};
  }
  bool operator==(const SetPublishingModeRequest&) const = default;
};

struct SetPublishingModeResponse {
  static constexpr std::uint32_t binary_encoding_id = 802;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = SetPublishingModeResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const SetPublishingModeResponse&) const = default;
};

// Carries no node id: the client finds the variable through the handle it chose when creating the
// item. Handles that are not unique within a subscription make the values impossible to tell
// apart.
struct MonitoredItemNotification {
  std::uint32_t client_handle = 0;
  DataValue value;
  static constexpr auto fields() {
    using T = MonitoredItemNotification;
    return std::tuple{Field{"clientHandle", &T::client_handle},
                      Field{"value", &T::value}};
  }
  bool operator==(const MonitoredItemNotification&) const = default;
};

// Travels as an ExtensionObject in NotificationMessage::notification_data, which is why it has an
// encoding id but no header and is absent from the request and response lists. One item may appear
// several times when its queue held more than one sample.
struct DataChangeNotification {
  static constexpr std::uint32_t binary_encoding_id = 811;
  std::vector<MonitoredItemNotification> monitored_items;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = DataChangeNotification;
    return std::tuple{Field{"monitoredItems", &T::monitored_items},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const DataChangeNotification&) const = default;
};

struct StatusChangeNotification {
  static constexpr std::uint32_t binary_encoding_id = 820;
  // The member has the same name as the namespace status. The initializer still works because a
  // name before :: is looked up among namespaces and types, so the member does not hide it.
  StatusCode status = status::Good;
  DiagnosticInfo diagnostic_info;
  static constexpr auto fields() {
    using T = StatusChangeNotification;
    return std::tuple{Field{"status", &T::status},
                      Field{"diagnosticInfo", &T::diagnostic_info}};
  }
  bool operator==(const StatusChangeNotification&) const = default;
};

// Both members are std::uint32_t and the struct is an aggregate, so initializing it by position
// with the two swapped compiles without notice. Sequence numbers are counted for each
// subscription, so neither member identifies a message alone.
struct SubscriptionAcknowledgement {
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
  static constexpr auto fields() {
    using T = SubscriptionAcknowledgement;
    return std::tuple{Field{"subscriptionId", &T::subscription_id},
                      Field{"sequenceNumber", &T::sequence_number}};
  }
  bool operator==(const SubscriptionAcknowledgement&) const = default;
};

struct NotificationMessage {
  // Lets the client detect gaps: after 7 and then 9 it can ask for 8 with RepublishRequest.
  // Numbering starts at 1 in OPC UA, so the default 0 is not the number of any message.
  std::uint32_t sequence_number = 0;
  DateTime publish_time = 0;
  // An empty list marks a keep-alive message. Its sequence number is that of the next real
  // message, so it must not be acknowledged or taken as received. Each entry is typed by its
  // encoding id, which allows different kinds of notification in one message.
  std::vector<ExtensionObject> notification_data;
  static constexpr auto fields() {
    using T = NotificationMessage;
    return std::tuple{Field{"sequenceNumber", &T::sequence_number},
                      Field{"publishTime", &T::publish_time},
                      Field{"notificationData", &T::notification_data}};
  }
  bool operator==(const NotificationMessage&) const = default;
};

// Names no subscription to publish for: the server holds the request and uses it for whichever
// subscription of the session has something to send. The client therefore has to keep requests
// outstanding, and each one also delivers acknowledgements for earlier messages.
struct PublishRequest {
  static constexpr std::uint32_t binary_encoding_id = 826;
  RequestHeader request_header;
  std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
  static constexpr auto fields() {
    using T = PublishRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionAcknowledgements", &T::subscription_acknowledgements}};
  }
  bool operator==(const PublishRequest&) const = default;
};

struct PublishResponse {
  static constexpr std::uint32_t binary_encoding_id = 829;
  ResponseHeader response_header;
  // Tells the client which subscription the message belongs to, which it cannot infer from the
  // request that was answered.
  std::uint32_t subscription_id = 0;
  // The messages the server still keeps for this subscription, and so the numbers for which a
  // Republish can succeed. Acknowledging a message allows the server to drop it from this list.
  std::vector<std::uint32_t> available_sequence_numbers;
  // True when the message could not hold everything that was ready, for example because of
  // max_notifications_per_publish. The rest follows in further responses, so the client should
  // keep sending Publish requests.
  bool more_notifications = false;
  NotificationMessage notification_message;
  // One status for each acknowledgement in the request, in that order. These say nothing about the
  // notifications in this response.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = PublishResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"availableSequenceNumbers", &T::available_sequence_numbers},
                      Field{"moreNotifications", &T::more_notifications},
                      Field{"notificationMessage", &T::notification_message},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const PublishResponse&) const = default;
};

struct RepublishRequest {
  static constexpr std::uint32_t binary_encoding_id = 832;
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  // The number of the missing message within the given subscription. One request fetches one
  // message, so a gap of three numbers takes three requests.
  std::uint32_t retransmit_sequence_number = 0;
  static constexpr auto fields() {
    using T = RepublishRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionId", &T::subscription_id},
                      Field{"retransmitSequenceNumber", &T::retransmit_sequence_number}};
  }
  bool operator==(const RepublishRequest&) const = default;
};

struct RepublishResponse {
  static constexpr std::uint32_t binary_encoding_id = 835;
  ResponseHeader response_header;
  // The stored message under its original sequence number, so the client can put it back in its
  // place and acknowledge it as usual.
  NotificationMessage notification_message;
  static constexpr auto fields() {
    using T = RepublishResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"notificationMessage", &T::notification_message}};
  }
  bool operator==(const RepublishResponse&) const = default;
};

struct DeleteSubscriptionsRequest {
  static constexpr std::uint32_t binary_encoding_id = 847;
  RequestHeader request_header;
  // Deleting a subscription also deletes its monitored items, so they need no
  // DeleteMonitoredItemsRequest beforehand.
  std::vector<std::uint32_t> subscription_ids;
  static constexpr auto fields() {
    using T = DeleteSubscriptionsRequest;
    return std::tuple{Field{"requestHeader", &T::request_header},
                      Field{"subscriptionIds", &T::subscription_ids}};
  }
  bool operator==(const DeleteSubscriptionsRequest&) const = default;
};

struct DeleteSubscriptionsResponse {
  static constexpr std::uint32_t binary_encoding_id = 850;
  ResponseHeader response_header;
  // Matched by position to subscription_ids. An unknown id gives a bad status in its own entry and
  // does not keep the other subscriptions from being deleted.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  static constexpr auto fields() {
    using T = DeleteSubscriptionsResponse;
    return std::tuple{Field{"responseHeader", &T::response_header},
                      Field{"results", &T::results},
                      Field{"diagnosticInfos", &T::diagnostic_infos}};
  }
  bool operator==(const DeleteSubscriptionsResponse&) const = default;
};

// The requests of the node services and their responses.
using NodeRequestTypes =
    std::tuple<ReadRequest, WriteRequest, BrowseRequest, BrowseNextRequest,
               TranslateBrowsePathsToNodeIdsRequest, CallRequest, CreateMonitoredItemsRequest,
               ModifyMonitoredItemsRequest, SetMonitoringModeRequest, DeleteMonitoredItemsRequest,
               CreateSubscriptionRequest, ModifySubscriptionRequest, SetPublishingModeRequest,
               PublishRequest, RepublishRequest, DeleteSubscriptionsRequest>;
using NodeResponseTypes =
    std::tuple<ReadResponse, WriteResponse, BrowseResponse, BrowseNextResponse,
               TranslateBrowsePathsToNodeIdsResponse, CallResponse, CreateMonitoredItemsResponse,
               ModifyMonitoredItemsResponse, SetMonitoringModeResponse,
               DeleteMonitoredItemsResponse, CreateSubscriptionResponse,
               ModifySubscriptionResponse, SetPublishingModeResponse, PublishResponse,
               RepublishResponse, DeleteSubscriptionsResponse>;

// Every request the server answers and every response it sends.
using AllRequestTypes =
    decltype(std::tuple_cat(std::declval<RequestTypes>(), std::declval<NodeRequestTypes>()));
using AllResponseTypes =
    decltype(std::tuple_cat(std::declval<ResponseTypes>(), std::declval<NodeResponseTypes>()));

}  // namespace qbx_opcua
