/*
 * Holds the server's nodes in one map keyed by NodeId and fills in the standard ones when it is
 * constructed. Each reference is stored at both ends, forward at the source and inverse at the
 * target, and is_subtype relies on the inverse ones to climb from a type to its supertypes. The
 * standard variables store no value: read_standard works it out on each read. add_variable checks
 * a new variable against the nodes already present, so the types and the parent it names must
 * exist before it is called.
 */
#include "qbx_opcua/address_space.hpp"

#include "qbx_opcua/core.hpp"

namespace qbx_opcua {
namespace {

// The constructor puts this URI at index 0 of the namespace table and the application URI at index
// 1.
constexpr std::string_view standard_namespace = "http://opcfoundation.org/UA/";

// The value of the ServerStatus variable and the build information inside it.
struct BuildInfo {
  String product_uri;
  String manufacturer_name;
  String product_name;
  String software_version;
  String build_number;
  DateTime build_date = 0;
  static constexpr auto fields() {
    using T = BuildInfo;
    // Keeps the field order of the OPC UA structure, because its binary form carries no field
    // names and a reordered entry would be read as another field.
    return std::tuple{Field{"productUri", &T::product_uri},
                      Field{"manufacturerName", &T::manufacturer_name},
                      Field{"productName", &T::product_name},
                      Field{"softwareVersion", &T::software_version},
                      Field{"buildNumber", &T::build_number}, Field{"buildDate", &T::build_date}};
  }
  bool operator==(const BuildInfo&) const = default;
};

struct ServerStatusDataType {
  static constexpr std::uint32_t binary_encoding_id = 864;
  DateTime start_time = 0;
  DateTime current_time = 0;
  std::int32_t state = 0;  // Running
  BuildInfo build_info;
  std::uint32_t seconds_till_shutdown = 0;
  LocalizedText shutdown_reason;
  static constexpr auto fields() {
    using T = ServerStatusDataType;
    return std::tuple{Field{"startTime", &T::start_time}, Field{"currentTime", &T::current_time},
                      Field{"state", &T::state}, Field{"buildInfo", &T::build_info},
                      Field{"secondsTillShutdown", &T::seconds_till_shutdown},
                      Field{"shutdownReason", &T::shutdown_reason}};
  }
  bool operator==(const ServerStatusDataType&) const = default;
};

Variant string_array(const std::vector<std::string>& strings) {
  Variant v;
  v.type = BuiltinType::String;
  v.is_array = true;
  // The index 12 must agree with BuiltinType::String: the elements' alternatives are numbered like
  // the builtin types, and the encoder takes the type byte from one and the payload format from
  // the other.
  for (const auto& s : strings) v.elements.emplace_back(std::in_place_index<12>, String{s});
  return v;
}

}  // namespace

std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  // The multiplication keeps namespace and identifier from cancelling out. With a plain XOR over a
  // hash that returns its input, namespace 1 with id 5 and namespace 5 with id 1 would both give
  // 4.
  std::size_t h = std::hash<std::uint32_t>{}(id.namespace_index) * 0x9E3779B97F4A7C15ull;
  if (id.is_numeric()) return h ^ std::hash<std::uint32_t>{}(id.numeric());
  if (const auto* s = std::get_if<std::string>(&id.identifier)) return h ^ std::hash<std::string>{}(*s);
  if (const auto* o = std::get_if<Opaque>(&id.identifier)) return h ^ std::hash<std::string>{}(o->bytes);
  // The last eight bytes are left out of the hash, so Guids that differ only there share a bucket
  // and are told apart by the map's comparison of keys.
  const Guid& g = std::get<Guid>(id.identifier);
  return h ^ std::hash<std::uint32_t>{}(g.data1) ^ (std::size_t{g.data2} << 16) ^ g.data3;
}

AddressSpace::AddressSpace(std::string application_uri, std::string product_uri,
                           std::string product_name)
    : namespaces_{std::string(standard_namespace), std::move(application_uri)},
      product_uri_(std::move(product_uri)),
      product_name_(std::move(product_name)),
      start_time_(utc_now()) {
  add_standard_nodes();
}

// Returns null for an unknown id. The pointer refers to the node inside the map, not to a copy.
const Node* AddressSpace::find(const NodeId& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool AddressSpace::is_reference_type(const NodeId& id) const {
  const Node* n = find(id);
  return n && n->node_class == NodeClass::ReferenceType;
}

// Walks one supertype per turn until it meets the base or a type without a parent. HasProperty
// reaches HierarchicalReferences in three steps, through Aggregates and HasChild.
bool AddressSpace::is_subtype(const NodeId& type, const NodeId& base, bool include_subtypes) const {
  // Equal ids match without a lookup, even if no node has that id.
  if (type == base) return true;
  if (!include_subtypes) return false;
  // Up the inverse HasSubtype references; the type hierarchy is a tree, its depth small.
  const NodeId has_subtype(0, ids::HasSubtype);
  NodeId current = type;
  // The bound ends the walk even if the references form a cycle; a base more than 64 steps up
  // counts as not found.
  for (int depth = 0; depth < 64; ++depth) {
    const Node* n = find(current);
    if (!n) return false;
    const Reference* up = nullptr;
    // The inverse entry leads to the supertype; the forward HasSubtype entries on the same node
    // lead to its subtypes and are passed over.
    for (const auto& r : n->references)
      if (!r.forward && r.type == has_subtype) up = &r;
    if (!up) return false;
    if (up->target == base) return true;
    current = up->target;
  }
  return false;
}

// Both nodes must already be in the map, because at() throws std::out_of_range otherwise. The
// reference type is stored without a lookup, so its own node may be added later.
void AddressSpace::link(const NodeId& source, std::uint32_t reference_type, const NodeId& target) {
  const NodeId type(0, reference_type);
  nodes_.at(source).references.push_back(Reference{type, target, true});
  nodes_.at(target).references.push_back(Reference{type, source, false});
}

// Adds a node with one name for browsing and display, then links it. A null parent or a type
// definition of 0 leaves out that link. The returned reference lets the caller set the attributes
// that depend on the node class. Each id must be added once: emplace keeps an earlier node, yet
// the links would still be appended to it.
Node& AddressSpace::add(NodeId id, NodeClass node_class, std::string name, const NodeId& parent,
                        std::uint32_t reference_type, std::uint32_t type_definition) {
  Node n;
  n.id = id;
  n.node_class = node_class;
  n.browse_name = QualifiedName{0, name};
  n.display_name = LocalizedText{String{}, name};
  // The node goes into the map before it is linked, since link looks up both ends there.
  auto [it, inserted] = nodes_.emplace(id, std::move(n));
  if (!parent.is_null()) link(parent, reference_type, id);
  if (type_definition != 0) link(id, ids::HasTypeDefinition, NodeId(0, type_definition));
  return it->second;
}

// The order of the calls matters: every parent and type definition must be added before the nodes
// that name it, or link throws. HasChild therefore comes before Aggregates, and Aggregates before
// HasComponent.
void AddressSpace::add_standard_nodes() {
  const NodeId none;
  auto ns0 = [](std::uint32_t id) { return NodeId(0, id); };

  // Types first, so that the type definitions below have their targets.
  auto& references = add(ns0(ids::References), NodeClass::ReferenceType, "References", none, 0, 0);
  references.is_abstract = true;
  references.symmetric = true;
  auto reference_type = [&](std::uint32_t id, std::string name, std::uint32_t parent,
                            bool is_abstract, std::string inverse) {
    // HasSubtype is used here before its own node has been added, which works because link looks
    // up only the two ends.
    auto& n = add(ns0(id), NodeClass::ReferenceType, std::move(name), ns0(parent), ids::HasSubtype, 0);
    n.is_abstract = is_abstract;
    // An empty inverse name marks the type as symmetric. This must be read before the string is
    // moved from on the next line.
    n.symmetric = inverse.empty();
    if (!inverse.empty()) n.inverse_name = LocalizedText{String{}, std::move(inverse)};
  };
  reference_type(ids::HierarchicalReferences, "HierarchicalReferences", ids::References, true,
                 "InverseHierarchicalReferences");
  reference_type(ids::NonHierarchicalReferences, "NonHierarchicalReferences", ids::References, true,
                 "");
  reference_type(ids::HasChild, "HasChild", ids::HierarchicalReferences, true, "ChildOf");
  reference_type(ids::Organizes, "Organizes", ids::HierarchicalReferences, false, "OrganizedBy");
  reference_type(ids::Aggregates, "Aggregates", ids::HasChild, true, "AggregatedBy");
  reference_type(ids::HasSubtype, "HasSubtype", ids::HasChild, false, "SubtypeOf");
  reference_type(ids::HasComponent, "HasComponent", ids::Aggregates, false, "ComponentOf");
  reference_type(ids::HasProperty, "HasProperty", ids::Aggregates, false, "PropertyOf");
  reference_type(ids::HasTypeDefinition, "HasTypeDefinition", ids::NonHierarchicalReferences, false,
                 "TypeDefinitionOf");

  // A parent of 0 makes the type a root without a supertype. add_variable looks up its data type
  // among the nodes, so another type can be used there only once it has a node.
  auto data_type = [&](std::uint32_t id, std::string name, std::uint32_t parent, bool is_abstract) {
    add(ns0(id), NodeClass::DataType, std::move(name), parent ? ns0(parent) : none, ids::HasSubtype, 0)
        .is_abstract = is_abstract;
  };
  data_type(ids::BaseDataType, "BaseDataType", 0, true);
  data_type(ids::Boolean, "Boolean", ids::BaseDataType, false);
  data_type(ids::Number, "Number", ids::BaseDataType, true);
  data_type(ids::Integer, "Integer", ids::Number, true);
  data_type(ids::Int64, "Int64", ids::Integer, false);
  data_type(ids::Double, "Double", ids::Number, false);

  add(ns0(ids::BaseObjectType), NodeClass::ObjectType, "BaseObjectType", none, 0, 0);
  add(ns0(ids::FolderType), NodeClass::ObjectType, "FolderType", ns0(ids::BaseObjectType),
      ids::HasSubtype, 0);
  add(ns0(ids::ServerType), NodeClass::ObjectType, "ServerType", ns0(ids::BaseObjectType),
      ids::HasSubtype, 0);
  auto variable_type = [&](std::uint32_t id, std::string name, std::uint32_t parent, bool is_abstract) {
    auto& n = add(ns0(id), NodeClass::VariableType, std::move(name), parent ? ns0(parent) : none,
                  ids::HasSubtype, 0);
    n.is_abstract = is_abstract;
    // The base data type and the open rank put no restriction on the variables that name this
    // type.
    n.data_type = ns0(ids::BaseDataType);
    n.value_rank = -2;  // any
  };
  variable_type(ids::BaseVariableType, "BaseVariableType", 0, true);
  variable_type(ids::BaseDataVariableType, "BaseDataVariableType", ids::BaseVariableType, false);
  variable_type(ids::PropertyType, "PropertyType", ids::BaseVariableType, false);
  variable_type(ids::ServerStatusType, "ServerStatusType", ids::BaseDataVariableType, false);

  // The folders.
  add(ns0(ids::RootFolder), NodeClass::Object, "Root", none, 0, ids::FolderType);
  for (auto [id, name] : {std::pair{ids::ObjectsFolder, "Objects"}, std::pair{ids::TypesFolder, "Types"},
                          std::pair{ids::ViewsFolder, "Views"}})
    add(ns0(id), NodeClass::Object, name, ns0(ids::RootFolder), ids::Organizes, ids::FolderType);
  // Each entry gives a folder, its name and the root of the type tree to show in it.
  for (auto [id, name, top] :
       {std::tuple{ids::ObjectTypesFolder, "ObjectTypes", ids::BaseObjectType},
        std::tuple{ids::VariableTypesFolder, "VariableTypes", ids::BaseVariableType},
        std::tuple{ids::DataTypesFolder, "DataTypes", ids::BaseDataType},
        std::tuple{ids::ReferenceTypesFolder, "ReferenceTypes", ids::References}}) {
    add(ns0(id), NodeClass::Object, name, ns0(ids::TypesFolder), ids::Organizes, ids::FolderType);
    // The top types were added without a parent, so this link is what lets a client browse from
    // Root down into the type trees.
    link(ns0(id), ids::Organizes, ns0(top));
  }

  // The Server object and the variables a client reads first.
  add(ns0(ids::Server), NodeClass::Object, "Server", ns0(ids::ObjectsFolder), ids::Organizes,
      ids::ServerType);
  // Adds a read-only variable whose value comes from read_standard. A variable added here also
  // needs a case there, or reading it gives BadNodeIdUnknown.
  auto variable = [&](std::uint32_t id, std::string name, std::uint32_t parent,
                      std::uint32_t reference_type, std::uint32_t type_definition,
                      std::uint32_t data_type, std::int32_t value_rank) {
    auto& n = add(ns0(id), NodeClass::Variable, std::move(name), ns0(parent), reference_type,
                  type_definition);
    n.data_type = ns0(data_type);
    n.value_rank = value_rank;
    n.access_level = n.user_access_level = access::CurrentRead;
    // The constant arrays may be sampled at any rate; the server status changes each second.
    n.minimum_sampling_interval =
        id == ids::ServerStatusCurrentTime || value_rank == 1 ? 0 : 1000;
    // The source keeps the address of this object, so the nodes can be read only while the address
    // space stays alive at the place where it was built.
    n.source = DataSource{this, &AddressSpace::read_standard, nullptr};
  };
  variable(ids::ServerArray, "ServerArray", ids::Server, ids::HasProperty, ids::PropertyType,
           ids::String, 1);
  variable(ids::NamespaceArray, "NamespaceArray", ids::Server, ids::HasProperty, ids::PropertyType,
           ids::String, 1);
  // Must come before the three variables below, which are linked to it as components.
  variable(ids::ServerStatus, "ServerStatus", ids::Server, ids::HasComponent, ids::ServerStatusType,
           ids::ServerStatusDataType, -1);
  variable(ids::ServerStatusStartTime, "StartTime", ids::ServerStatus, ids::HasComponent,
           ids::BaseDataVariableType, ids::UtcTime, -1);
  variable(ids::ServerStatusCurrentTime, "CurrentTime", ids::ServerStatus, ids::HasComponent,
           ids::BaseDataVariableType, ids::UtcTime, -1);
  variable(ids::ServerStatusState, "State", ids::ServerStatus, ids::HasComponent,
           ids::BaseDataVariableType, ids::ServerState, -1);
}

// Called through the DataSource, whose context pointer must be the AddressSpace itself. The switch
// compares the numeric id alone and ignores the namespace, so it fits only the nodes set up in
// add_standard_nodes. It sets the value and leaves the other parts of the DataValue as they were.
StatusCode AddressSpace::read_standard(void* self, const NodeId& node, bool, const String&,
                                       DataValue& value) {
  const auto& space = *static_cast<const AddressSpace*>(self);
  switch (node.numeric()) {
    case ids::ServerArray: value.value = string_array({space.namespaces_[1]}); break;
    case ids::NamespaceArray: value.value = string_array(space.namespaces_); break;
    case ids::ServerStatusStartTime:
      value.value = Variant::scalar<BuiltinType::DateTime>(space.start_time_);
      break;
    case ids::ServerStatusCurrentTime:
      value.value = Variant::scalar<BuiltinType::DateTime>(utc_now());
      break;
    // The enumeration travels as an Int32, although the node's data type is ServerState.
    case ids::ServerStatusState: value.value = Variant::scalar<BuiltinType::Int32>(std::int32_t{0}); break;
    // Builds the whole structure anew on each read. Its current time is taken at that moment, so
    // it can differ from a CurrentTime read just before. State, build date and the shutdown fields
    // keep their defaults.
    case ids::ServerStatus: {
      ServerStatusDataType status;
      status.start_time = space.start_time_;
      status.current_time = utc_now();
      status.build_info.product_uri = space.product_uri_;
      status.build_info.manufacturer_name = String{"Quarbel"};
      status.build_info.product_name = space.product_name_;
      status.build_info.software_version = String{"1.0"};
      status.build_info.build_number = String{"1"};
      value.value = Variant::scalar<BuiltinType::ExtensionObject>(make_extension(status));
      break;
    }
    default: return status::BadNodeIdUnknown;
  }
  return status::Good;
}

// Runs all checks before the first change, so a refused variable leaves the address space as it
// was. If several things are wrong, the first check that fails decides the status code.
StatusCode AddressSpace::add_variable(const VariableAttributes& a) {
  if (a.node_id.is_null()) return status::BadNodeIdInvalid;
  if (nodes_.contains(a.node_id)) return status::BadNodeIdExists;
  if (!find(a.parent)) return status::BadParentNodeIdInvalid;
  if (!is_reference_type(a.reference_type)) return status::BadReferenceTypeIdInvalid;
  // HasTypeDefinition is refused here: it is a reference type, but its supertypes are
  // NonHierarchicalReferences and References.
  if (!is_subtype(a.reference_type, NodeId(0, ids::HierarchicalReferences)))
    return status::BadReferenceNotAllowed;
  // A null type definition is accepted and leaves the node without a HasTypeDefinition reference.
  if (!a.type_definition.is_null()) {
    const Node* t = find(a.type_definition);
    if (!t || t->node_class != NodeClass::VariableType) return status::BadTypeDefinitionInvalid;
  }
  const Node* d = find(a.data_type);
  if (!d || d->node_class != NodeClass::DataType) return status::BadDataTypeIdUnknown;
  // The name may be null as well as empty, so both are tested before it is used.
  if (!a.browse_name.name || a.browse_name.name->empty()) return status::BadBrowseNameInvalid;
  // The node holds no value of its own, so without a read function there would be nothing to
  // answer a read with.
  if (!a.source.read) return status::BadNodeAttributesInvalid;

  Node n;
  n.id = a.node_id;
  n.node_class = NodeClass::Variable;
  n.browse_name = a.browse_name;
  n.display_name = a.display_name;
  n.description = a.description;
  n.write_mask = a.write_mask;
  n.user_write_mask = a.user_write_mask;
  n.data_type = a.data_type;
  n.value_rank = a.value_rank;
  n.access_level = a.access_level;
  n.user_access_level = a.user_access_level;
  n.minimum_sampling_interval = a.minimum_sampling_interval;
  n.historizing = a.historizing;
  n.source = a.source;
  // Inserted first, because the lines below look the node up again. The parent and the type
  // definition were found above, so at() does not throw for them.
  nodes_.emplace(a.node_id, std::move(n));
  const NodeId type = a.reference_type;
  // Does the work of link by hand, because link takes a numeric id in namespace 0 and this
  // reference type may be any NodeId.
  nodes_.at(a.parent).references.push_back(Reference{type, a.node_id, true});
  nodes_.at(a.node_id).references.push_back(Reference{type, a.parent, false});
  if (!a.type_definition.is_null()) {
    nodes_.at(a.node_id).references.push_back(
        Reference{NodeId(0, ids::HasTypeDefinition), a.type_definition, true});
    nodes_.at(a.type_definition).references.push_back(
        Reference{NodeId(0, ids::HasTypeDefinition), a.node_id, false});
  }
  return status::Good;
}

}  // namespace qbx_opcua
