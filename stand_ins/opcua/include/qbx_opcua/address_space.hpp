// The address space: the nodes a server publishes, their attributes and the references between
// them. Namespace 0 holds the standard nodes a client needs to find its way (Root, Objects,
// Types, Views, the reference types, a few data types and the Server object); namespace 1 is the
// application's.
//
// A variable node stores no value of its own: its data source is asked at every read of the
// Value attribute (and at every sample of a monitored item), and its write callback at every
// write. The callbacks run on the thread that runs the server loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qbx_opcua/node_structures.hpp"

namespace qbx_opcua {

// Reads a variable's value into `value`; Good or the status the reader gets. `source_timestamp`
// says whether the client asked for source time stamps; `index_range` is the range the client
// gave (null for the whole value).
using ReadCallback = StatusCode (*)(void* handle, const NodeId& node, bool source_timestamp,
                                    const String& index_range, DataValue& value);
// Writes `value` to a variable; Good or the status the writer gets.
using WriteCallback = StatusCode (*)(void* handle, const NodeId& node, const String& index_range,
                                     const DataValue& value);

struct DataSource {
  void* handle = nullptr;
  ReadCallback read = nullptr;
  WriteCallback write = nullptr;  // nullptr: the node cannot be written
};

// What adding a variable node takes.
struct VariableAttributes {
  NodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  LocalizedText description;
  NodeId parent;
  NodeId reference_type;    // of the reference from the parent to the node
  NodeId type_definition;   // null: none
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::uint8_t access_level = access::CurrentRead;
  std::uint8_t user_access_level = access::CurrentRead;
  std::uint32_t write_mask = 0;
  std::uint32_t user_write_mask = 0;
  double minimum_sampling_interval = 0;
  bool historizing = false;
  DataSource source;
};

// Standard node ids of namespace 0.
namespace ids {
inline constexpr std::uint32_t Boolean = 1;
inline constexpr std::uint32_t Int32 = 6;
inline constexpr std::uint32_t Int64 = 8;
inline constexpr std::uint32_t Double = 11;
inline constexpr std::uint32_t String = 12;
inline constexpr std::uint32_t BaseDataType = 24;
inline constexpr std::uint32_t Number = 26;
inline constexpr std::uint32_t Integer = 27;
inline constexpr std::uint32_t References = 31;
inline constexpr std::uint32_t NonHierarchicalReferences = 32;
inline constexpr std::uint32_t HierarchicalReferences = 33;
inline constexpr std::uint32_t HasChild = 34;
inline constexpr std::uint32_t Organizes = 35;
inline constexpr std::uint32_t HasTypeDefinition = 40;
inline constexpr std::uint32_t Aggregates = 44;
inline constexpr std::uint32_t HasSubtype = 45;
inline constexpr std::uint32_t HasProperty = 46;
inline constexpr std::uint32_t HasComponent = 47;
inline constexpr std::uint32_t BaseObjectType = 58;
inline constexpr std::uint32_t FolderType = 61;
inline constexpr std::uint32_t BaseVariableType = 62;
inline constexpr std::uint32_t BaseDataVariableType = 63;
inline constexpr std::uint32_t PropertyType = 68;
inline constexpr std::uint32_t RootFolder = 84;
inline constexpr std::uint32_t ObjectsFolder = 85;
inline constexpr std::uint32_t TypesFolder = 86;
inline constexpr std::uint32_t ViewsFolder = 87;
inline constexpr std::uint32_t ObjectTypesFolder = 88;
inline constexpr std::uint32_t VariableTypesFolder = 89;
inline constexpr std::uint32_t DataTypesFolder = 90;
inline constexpr std::uint32_t ReferenceTypesFolder = 91;
inline constexpr std::uint32_t UtcTime = 294;
inline constexpr std::uint32_t ServerState = 852;
inline constexpr std::uint32_t ServerStatusDataType = 862;
inline constexpr std::uint32_t ServerType = 2004;
inline constexpr std::uint32_t ServerStatusType = 2138;
inline constexpr std::uint32_t Server = 2253;
inline constexpr std::uint32_t ServerArray = 2254;
inline constexpr std::uint32_t NamespaceArray = 2255;
inline constexpr std::uint32_t ServerStatus = 2256;
inline constexpr std::uint32_t ServerStatusStartTime = 2257;
inline constexpr std::uint32_t ServerStatusCurrentTime = 2258;
inline constexpr std::uint32_t ServerStatusState = 2259;
}  // namespace ids

struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const noexcept;
};

// One reference as its source node keeps it.
struct Reference {
  NodeId type;
  NodeId target;
  bool forward = true;
};

struct Node {
  NodeId id;
  NodeClass node_class = NodeClass::Unspecified;
  QualifiedName browse_name;
  LocalizedText display_name;
  LocalizedText description;
  std::uint32_t write_mask = 0;
  std::uint32_t user_write_mask = 0;
  std::vector<Reference> references;
  // Object and View.
  std::uint8_t event_notifier = 0;
  // ObjectType, VariableType, ReferenceType, DataType.
  bool is_abstract = false;
  // ReferenceType.
  bool symmetric = false;
  LocalizedText inverse_name;
  // Variable and VariableType.
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::uint8_t access_level = 0;
  std::uint8_t user_access_level = 0;
  double minimum_sampling_interval = 0;
  bool historizing = false;
  DataSource source;  // a Variable without a read callback has no value
};

class AddressSpace {
 public:
  // Builds namespace 0; `application_uri` becomes the URI of namespace 1; the product's URI
  // and name appear in the server status.
  AddressSpace(std::string application_uri, std::string product_uri, std::string product_name);
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  // Adds a variable node under its parent. Refusals (nothing is added): BadNodeIdExists,
  // BadNodeIdInvalid (a null node id), BadParentNodeIdInvalid, BadReferenceTypeIdInvalid (not
  // a reference type), BadTypeDefinitionInvalid (given but no VariableType), BadDataTypeIdUnknown,
  // BadBrowseNameInvalid (no name), BadNodeAttributesInvalid (no read callback).
  StatusCode add_variable(const VariableAttributes& attributes);

  const Node* find(const NodeId& id) const;
  std::size_t size() const { return nodes_.size(); }
  const std::vector<std::string>& namespaces() const { return namespaces_; }

  // Whether `type` is `base` or, when `include_subtypes`, one of its subtypes.
  bool is_subtype(const NodeId& type, const NodeId& base, bool include_subtypes = true) const;
  bool is_reference_type(const NodeId& id) const;

 private:
  Node& add(NodeId id, NodeClass node_class, std::string name, const NodeId& parent,
            std::uint32_t reference_type, std::uint32_t type_definition);
  void link(const NodeId& source, std::uint32_t reference_type, const NodeId& target);
  void add_standard_nodes();
  static StatusCode read_standard(void* self, const NodeId& node, bool source_timestamp,
                                  const String& index_range, DataValue& value);

  std::vector<std::string> namespaces_;
  std::string product_uri_;
  std::string product_name_;
  DateTime start_time_ = 0;
  std::unordered_map<NodeId, Node, NodeIdHash> nodes_;
};

}  // namespace qbx_opcua
