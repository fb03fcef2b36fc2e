// Read, Write, Browse, BrowseNext, TranslateBrowsePathsToNodeIds and Call through the service
// dispatcher, on the standard nodes and a test record of data-source variables.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "test_space.hpp"

namespace qbx_opcua {
namespace {

using testing::Harness;
using testing::test_node;

// The last two fields, index range and data encoding, stay empty; the cases that need them set
// them afterwards.
ReadValueId value_of(NodeId id, std::uint32_t attribute_id = attribute::Value) {
  return ReadValueId{std::move(id), attribute_id, {}, {}};
}

// Sends a Read of one item and hands back its result. A failed call, or any number of results but
// one, gives an empty DataValue, so callers need no bounds check. The error text is evaluated only
// when the check fails, so r.error() is not touched on success.
DataValue read_one(Harness& h, ReadValueId item, TimestampsToReturn t = TimestampsToReturn::Neither) {
  auto r = h.call<ReadResponse>(ReadRequest{{}, 0, t, {std::move(item)}});
  EXPECT_TRUE(r) << r.error().message;
  if (!r || r->results.size() != 1) return DataValue{};
  return r->results[0];
}

// ---- Read ----

struct ReadCase {
  std::string name;
  ReadValueId item;
  StatusCode status;
  std::optional<Variant> value;  // expected when Good
  // GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
  // place of its raw bytes.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

// Builds the array by hand, since Variant::scalar makes single values. The alternative is chosen
// by its position, 12, and has to fit the type set above it, or the comparison with the server's
// answer would fail.
Variant strings(std::vector<std::string> s) {
  Variant v;
  v.type = BuiltinType::String;
  v.is_array = true;
  for (auto& e : s) v.elements.emplace_back(std::in_place_index<12>, String{e});
  return v;
}

std::vector<ReadCase> read_cases() {
  using V = Variant;
  // The first argument of test_node is the kind, here 1 for a real, 2 for a flag and 3 for a
  // count, and the second is the index within it. The cases rely on real_3 being read-only and
  // real_2 writable.
  const NodeId real3 = test_node(1, 3), flag3 = test_node(2, 3), count4 = test_node(3, 4);
  const NodeId objects(0, ids::ObjectsFolder);
  ReadValueId xml_value = value_of(real3);
  // An encoding is allowed on the Value attribute, so this request is well formed and is refused
  // only because XML is not offered: BadDataEncodingUnsupported.
  xml_value.data_encoding = QualifiedName{0, "Default XML"};
  ReadValueId encoded_name = value_of(real3, attribute::BrowseName);
  // Here naming an encoding at all is the error, because BrowseName is not the Value attribute.
  // The status is therefore BadDataEncodingInvalid and not the one for an encoding that is not
  // offered.
  encoded_name.data_encoding = QualifiedName{0, "Default Binary"};
  // Enumerations such as NodeClass and the server state are expected as Int32. An access level is
  // a set of bits, 1 for reading and 2 for writing, so a writable node has 3 and a read-only one
  // 1. Refusals have no expected value, which the test turns into a check that none was sent.
  return {
      {"DoubleValue", value_of(real3), status::Good, V::scalar<BuiltinType::Double>(1.5)},
      {"BooleanValue", value_of(flag3), status::Good, V::scalar<BuiltinType::Boolean>(true)},
      {"Int64Value", value_of(count4), status::Good, V::scalar<BuiltinType::Int64>(std::int64_t{40})},
      {"NodeId", value_of(real3, attribute::NodeId), status::Good, V::scalar<BuiltinType::NodeId>(real3)},
      {"NodeClassOfVariable", value_of(real3, attribute::NodeClass), status::Good,
       V::scalar<BuiltinType::Int32>(std::int32_t{2})},
      {"NodeClassOfObject", value_of(objects, attribute::NodeClass), status::Good,
       V::scalar<BuiltinType::Int32>(std::int32_t{1})},
      {"BrowseName", value_of(real3, attribute::BrowseName), status::Good,
       V::scalar<BuiltinType::QualifiedName>(QualifiedName{1, "real_3"})},
      {"DisplayNameWithLocale", value_of(real3, attribute::DisplayName), status::Good,
       V::scalar<BuiltinType::LocalizedText>(LocalizedText{"en_US", "real_3"})},
      {"Description", value_of(real3, attribute::Description), status::Good,
       V::scalar<BuiltinType::LocalizedText>(LocalizedText{"en_US", "the test record's real_3"})},
      {"WriteMaskWritable", value_of(test_node(1, 2), attribute::WriteMask), status::Good,
       V::scalar<BuiltinType::UInt32>(std::uint32_t{1})},
      {"WriteMaskReadOnly", value_of(real3, attribute::WriteMask), status::Good,
       V::scalar<BuiltinType::UInt32>(std::uint32_t{0})},
      {"AccessLevelWritable", value_of(test_node(1, 2), attribute::AccessLevel), status::Good,
       V::scalar<BuiltinType::Byte>(std::uint8_t{3})},
      {"UserAccessLevelReadOnly", value_of(real3, attribute::UserAccessLevel), status::Good,
       V::scalar<BuiltinType::Byte>(std::uint8_t{1})},
      {"DataType", value_of(count4, attribute::DataType), status::Good,
       V::scalar<BuiltinType::NodeId>(NodeId(0, ids::Int64))},
      {"ValueRank", value_of(count4, attribute::ValueRank), status::Good,
       V::scalar<BuiltinType::Int32>(std::int32_t{-1})},
      {"MinimumSamplingInterval", value_of(count4, attribute::MinimumSamplingInterval), status::Good,
       V::scalar<BuiltinType::Double>(0.0)},
      {"Historizing", value_of(count4, attribute::Historizing), status::Good,
       V::scalar<BuiltinType::Boolean>(false)},
      {"EventNotifierOfObjects", value_of(objects, attribute::EventNotifier), status::Good,
       V::scalar<BuiltinType::Byte>(std::uint8_t{0})},
      {"IsAbstractOfDataType", value_of(NodeId(0, ids::BaseDataType), attribute::IsAbstract),
       status::Good, V::scalar<BuiltinType::Boolean>(true)},
      {"SymmetricOfReferences", value_of(NodeId(0, ids::References), attribute::Symmetric),
       status::Good, V::scalar<BuiltinType::Boolean>(true)},
      {"InverseNameOfOrganizes", value_of(NodeId(0, ids::Organizes), attribute::InverseName),
       status::Good, V::scalar<BuiltinType::LocalizedText>(LocalizedText{{}, "OrganizedBy"})},
      {"NamespaceArray", value_of(NodeId(0, ids::NamespaceArray)), status::Good,
       strings({"http://opcfoundation.org/UA/", "urn:quarbel:opcua:server"})},
      {"ServerArray", value_of(NodeId(0, ids::ServerArray)), status::Good,
       strings({"urn:quarbel:opcua:server"})},
      {"ServerState", value_of(NodeId(0, ids::ServerStatusState)), status::Good,
       V::scalar<BuiltinType::Int32>(std::int32_t{0})},
      {"UnknownNode", value_of(NodeId(1, 999999u)), status::BadNodeIdUnknown, {}},
      {"UnknownNamespace", value_of(NodeId(7, 1003u)), status::BadNodeIdUnknown, {}},
      {"AttributeIdOutOfRange", value_of(real3, 99), status::BadAttributeIdInvalid, {}},
      {"AttributeIdZero", value_of(real3, 0), status::BadAttributeIdInvalid, {}},
      {"ValueOfAnObject", value_of(objects), status::BadAttributeIdInvalid, {}},
      {"IsAbstractOfAVariable", value_of(real3, attribute::IsAbstract), status::BadAttributeIdInvalid, {}},
      {"InverseNameOfSymmetricType", value_of(NodeId(0, ids::References), attribute::InverseName),
       status::BadAttributeIdInvalid, {}},
      {"RolePermissions", value_of(real3, attribute::RolePermissions), status::BadAttributeIdInvalid, {}},
      {"XmlEncodingOfValue", xml_value, status::BadDataEncodingUnsupported, {}},
      {"EncodingOfANonValue", encoded_name, status::BadDataEncodingInvalid, {}},
  };
}

class Read : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Read, GivesTheAttributeOrItsRefusal) {
  Harness h;
  // Each case has a fresh harness, so none sees what another did.
  const DataValue v = read_one(h, GetParam().item);
  // A DataValue without a status means Good, so an absent one is taken as such. Comparing names
  // and not codes makes a failure readable.
  EXPECT_EQ(status_name(v.status.value_or(status::Good)), status_name(GetParam().status));
  // Both sides are optionals, so an answer without a value fails the first check and does not
  // reach into an empty one.
  if (GetParam().value)
    EXPECT_EQ(v.value, GetParam().value);
  else
    EXPECT_FALSE(v.value.has_value());
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within the suite, which the case names must keep to.
INSTANTIATE_TEST_SUITE_P(Attributes, Read, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

struct ReadRefusalCase {
  std::string name;
  std::size_t nodes;
  double max_age;
  // Kept as a plain number so that a case can send 4 or -1, values outside the range of
  // TimestampsToReturn. The test casts it just before sending.
  std::int32_t timestamps;
  StatusCode service_result;
  friend void PrintTo(const ReadRefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ReadRefusal : public ::testing::TestWithParam<ReadRefusalCase> {};

TEST_P(ReadRefusal, RefusesTheWholeRequest) {
  Harness h;
  const auto& c = GetParam();
  ReadRequest request;
  request.max_age = c.max_age;
  request.timestamps_to_return = static_cast<TimestampsToReturn>(c.timestamps);
  // The same node is repeated as often as the case asks. Duplicates are not merged: at the limit
  // 10000 results must come back for this one node.
  request.nodes_to_read.assign(c.nodes, value_of(test_node(1, 1)));
  auto r = h.call<ReadResponse>(request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(status_name(r->response_header.service_result), status_name(c.service_result));
  // A refused request must not bring a partial list.
  EXPECT_EQ(r->results.size(), c.service_result == status::Good ? c.nodes : 0u);
  // A refusal of the whole request is a ServiceFault.
  EXPECT_EQ(h.last_was_fault(), c.service_result != status::Good);
}

// The pair 10000 and 10001 pins the limit from both sides. NaN has a case of its own because every
// ordered comparison with it is false, so a check for "less than zero" alone would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Service, ReadRefusal,
    ::testing::Values(ReadRefusalCase{"AtTheLimit", 10000, 0, 3, status::Good},
                      ReadRefusalCase{"Empty", 0, 0, 3, status::BadNothingToDo},
                      ReadRefusalCase{"HundredThousandNodes", 100000, 0, 3, status::BadTooManyOperations},
                      ReadRefusalCase{"OneAboveTheLimit", 10001, 0, 3, status::BadTooManyOperations},
                      ReadRefusalCase{"TimestampsFour", 1, 0, 4, status::BadTimestampsToReturnInvalid},
                      ReadRefusalCase{"TimestampsNegative", 1, 0, -1, status::BadTimestampsToReturnInvalid},
                      ReadRefusalCase{"NegativeMaxAge", 1, -1, 3, status::BadMaxAgeInvalid},
                      ReadRefusalCase{"NaNMaxAge", 1, std::nan(""), 3, status::BadMaxAgeInvalid}),
    [](const auto& info) { return info.param.name; });

TEST(ReadTimestamps, ServerTimeStampsFollowTheRequest) {
  Harness h;
  // The flag says whether a server time stamp is due: for Server and Both it is, for Source and
  // Neither it is not.
  for (auto [t, server] : {std::pair{TimestampsToReturn::Source, false}, std::pair{TimestampsToReturn::Server, true},
                           std::pair{TimestampsToReturn::Both, true}, std::pair{TimestampsToReturn::Neither, false}}) {
    SCOPED_TRACE(static_cast<int>(t));
    // Taken before the request is sent, so a stamp made while answering cannot be earlier unless
    // the system clock is set back.
    const DateTime before = utc_now();
    const DataValue v = read_one(h, value_of(test_node(1, 1)), t);
    EXPECT_EQ(v.server_timestamp.has_value(), server);
    if (server) {
      EXPECT_GE(*v.server_timestamp, before);
    }
    EXPECT_FALSE(v.source_timestamp.has_value());  // the record's callback sets none
  }
}

// A source time stamp the callback sets is kept only when the client asks for source stamps.
StatusCode stamped_read(void*, const NodeId&, bool, const String&, DataValue& v) {
  v.value = Variant::scalar<BuiltinType::Double>(1.0);
  // Set whatever the client asked for; it is the service that must drop it when no source stamp is
  // wanted.
  v.source_timestamp = 123456789;
  return status::Good;
}

// Records what the read callback was handed.
struct Handed {
  bool source = false;
  String range;
};
StatusCode recording_read(void* handle, const NodeId&, bool source, const String& range, DataValue& v) {
  // The handle is the first member of the DataSource, passed back unchanged. It must point to a
  // Handed, as nothing checks the cast.
  auto& h = *static_cast<Handed*>(handle);
  h.source = source;
  h.range = range;
  v.value = Variant::scalar<BuiltinType::Double>(2.0);
  return status::Good;
}

TEST(ReadTimestamps, SourceStampsAndIndexRangeReachTheCallbackAsAsked) {
  Harness h;
  Handed handed;
  // test_variable supplies a complete node; its source is then replaced before the node is added,
  // so reads of it go to the callbacks above and not to the test record.
  auto a = testing::test_variable(h.record(), NodeId(1, 7001u), "stamped", ids::Double, false);
  a.source = DataSource{nullptr, &stamped_read, nullptr};
  ASSERT_EQ(h.core().address_space().add_variable(a), status::Good);
  a = testing::test_variable(h.record(), NodeId(1, 7002u), "recorded", ids::Double, false);
  // The address space is given a plain pointer to a local of this test, so handed has to live for
  // as long as the node is read.
  a.source = DataSource{&handed, &recording_read, nullptr};
  ASSERT_EQ(h.core().address_space().add_variable(a), status::Good);

  // The same node is read twice and only the requested stamps differ, so the lost stamp in the
  // second answer can come only from the request.
  EXPECT_EQ(read_one(h, value_of(NodeId(1, 7001u)), TimestampsToReturn::Source).source_timestamp,
            std::optional<DateTime>(123456789));
  EXPECT_EQ(read_one(h, value_of(NodeId(1, 7001u)), TimestampsToReturn::Server).source_timestamp,
            std::nullopt);

  ReadValueId ranged = value_of(NodeId(1, 7002u));
  ranged.index_range = "1:2";
  // The result is not looked at; what counts is what recording_read was handed.
  read_one(h, ranged, TimestampsToReturn::Both);
  EXPECT_TRUE(handed.source);
  EXPECT_EQ(handed.range, String{"1:2"});
  // This read overwrites what the first one recorded. Without it, a flag or range that was left
  // standing from an earlier request would go unnoticed.
  read_one(h, value_of(NodeId(1, 7002u)), TimestampsToReturn::Neither);
  EXPECT_FALSE(handed.source);
  EXPECT_EQ(handed.range, String{});
}

TEST(ReadSessions, AnUnknownTokenGetsAServiceFault) {
  Harness h;
  // A well-formed token that no session was given, so the refusal is about the session and not
  // about decoding.
  const NodeId stranger(0, Opaque{"not a session"});
  auto r = h.send<ReadResponse>(ReadRequest{{}, 0, TimestampsToReturn::Neither, {value_of(test_node(1, 1))}},
                                0, &stranger);
  // Two layers have to be there, the outer result and the answer within it, before the header may
  // be read.
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_TRUE(h.last_was_fault());
  EXPECT_EQ(status_name((*r)->response_header.service_result), "BadSessionIdInvalid");
}

// ---- Write ----

// Denies every write, so that UserAccessLevel and Write answer for the session.
class ReadOnlyPolicy : public DefaultAccessControl {
 public:
  ReadOnlyPolicy() : DefaultAccessControl(true) {}
  // Only the decision on writes is replaced. Reading still follows the base class, which the
  // policy test needs to read the access levels back.
  bool allow_write(const Identity&, const NodeId&) override { return false; }
};

struct WriteCase {
  std::string name;
  WriteValue item;
  StatusCode status;
  // Tells a refusal by the service, which must come before the callback runs, from one the
  // callback gives itself.
  bool reaches_callback;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

// Only the value is filled in: no status, no time stamps and no index range.
WriteValue write_of(NodeId id, Variant v, std::uint32_t attribute_id = attribute::Value) {
  DataValue dv;
  dv.value = std::move(v);
  return WriteValue{std::move(id), attribute_id, {}, std::move(dv)};
}

std::vector<WriteCase> write_cases() {
  using V = Variant;
  // A scalar with just the array flag turned on. Type and element are right for the node, so the
  // mismatch can come only from its being an array.
  Variant one_element_array = V::scalar<BuiltinType::Int64>(std::int64_t{5});
  one_element_array.is_array = true;
  // The two type mismatches are expected to reach the callback, as the record itself checks the
  // type, while missing write access, a wrong attribute or an unknown node is answered before
  // that. DisplayName is refused on a node whose Value is writable, so being writable covers the
  // Value alone.
  return {
      {"DoubleToWritableReal", write_of(test_node(1, 2), V::scalar<BuiltinType::Double>(-7.25)), status::Good, true},
      {"BooleanToWritableFlag", write_of(test_node(2, 4), V::scalar<BuiltinType::Boolean>(true)), status::Good, true},
      {"Int64ToWritableCount", write_of(test_node(3, 0), V::scalar<BuiltinType::Int64>(std::int64_t{-3})),
       status::Good, true},
      {"ReadOnlyNode", write_of(test_node(1, 3), V::scalar<BuiltinType::Double>(1.0)), status::BadNotWritable, false},
      {"NodeWithoutWriteCallback", write_of(NodeId(1, testing::counter_id), V::scalar<BuiltinType::Int64>(std::int64_t{1})),
       status::BadNotWritable, false},
      {"StandardNode", write_of(NodeId(0, ids::ServerStatusState), V::scalar<BuiltinType::Int32>(1)),
       status::BadNotWritable, false},
      {"Int32ToAnInt64", write_of(test_node(3, 0), V::scalar<BuiltinType::Int32>(5)), status::BadTypeMismatch, true},
      {"ArrayOfOneInt64", write_of(test_node(3, 0), one_element_array), status::BadTypeMismatch, true},
      {"DisplayName", write_of(test_node(1, 2), V::scalar<BuiltinType::LocalizedText>(LocalizedText{{}, "x"}),
                                attribute::DisplayName),
       status::BadNotWritable, false},
      {"AttributeIdOutOfRange", write_of(test_node(1, 2), V::scalar<BuiltinType::Double>(1.0), 99),
       status::BadAttributeIdInvalid, false},
      {"UnknownNode", write_of(NodeId(1, 999999u), V::scalar<BuiltinType::Double>(1.0)), status::BadNodeIdUnknown, false},
  };
}

class Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Write, AnswersAsAccessAndTheCallbackSay) {
  Harness h;
  const auto& c = GetParam();
  auto r = h.call<WriteResponse>(WriteRequest{{}, {c.item}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_EQ(status_name(r->results[0]), status_name(c.status));
  // An exact count, so a callback that ran twice for one item fails as well.
  EXPECT_EQ(h.record().write_calls, c.reaches_callback ? 1 : 0);
  // Read back through the service and not from the record, so the write and the read callbacks
  // must agree on the value.
  if (c.status == status::Good) {
    // The next read gives what was written.
    EXPECT_EQ(read_one(h, value_of(c.item.node_id)).value, c.item.value.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, Write, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(WritePolicy, ASessionThePolicyDeniesGetsUserAccessDeniedAndAReadOnlyUserAccessLevel) {
  auto config = Harness::test_config();
  // The policy has to be in the config before the harness is built from it.
  config.access_control = std::make_shared<ReadOnlyPolicy>();
  Harness h(config);
  auto r = h.call<WriteResponse>(WriteRequest{{}, {write_of(test_node(1, 2), Variant::scalar<BuiltinType::Double>(1.0))}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_EQ(status_name(r->results[0]), "BadUserAccessDenied");
  // The node itself is writable and has a callback, so a count of zero shows that the policy was
  // asked first.
  EXPECT_EQ(h.record().write_calls, 0);
  // The user's level is the node's own with the write bit gone: 3 without 2 leaves 1. AccessLevel,
  // read last, describes the node whatever the session may do, and so stays 3.
  EXPECT_EQ(read_one(h, value_of(test_node(1, 2), attribute::UserAccessLevel)).value,
            Variant::scalar<BuiltinType::Byte>(std::uint8_t{1}));
  EXPECT_EQ(read_one(h, value_of(test_node(1, 2), attribute::UserWriteMask)).value,
            Variant::scalar<BuiltinType::UInt32>(std::uint32_t{0}));
  EXPECT_EQ(read_one(h, value_of(test_node(1, 2), attribute::AccessLevel)).value,
            Variant::scalar<BuiltinType::Byte>(std::uint8_t{3}));
}

TEST(WriteService, RefusesAnEmptyOrOversizedRequest) {
  Harness h;
  auto empty = h.call<WriteResponse>(WriteRequest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(status_name(empty->response_header.service_result), "BadNothingToDo");
  WriteRequest many;
  // Each item would be accepted on its own, so only the number, one above the limit of 10000, can
  // be the reason. The zero write calls then show that nothing was written before the refusal.
  many.nodes_to_write.assign(10001, write_of(test_node(1, 2), Variant::scalar<BuiltinType::Double>(1.0)));
  auto r = h.call<WriteResponse>(many);
  ASSERT_TRUE(r);
  EXPECT_EQ(status_name(r->response_header.service_result), "BadTooManyOperations");
  EXPECT_EQ(h.record().write_calls, 0);
}

// ---- Browse ----

BrowseDescription browse_of(NodeId id, BrowseDirection d = BrowseDirection::Forward,
                            NodeId type = NodeId(0, ids::HierarchicalReferences), bool subtypes = true,
                            std::uint32_t class_mask = 0, std::uint32_t result_mask = browse_result::All) {
  // By default this follows hierarchical references and their subtypes forward. A class mask of 0
  // does not filter by node class, and the full result mask asks for every field.
  return BrowseDescription{std::move(id), d, std::move(type), subtypes, class_mask, result_mask};
}

// A max_references of 0 means that the client sets no limit on the page. As in read_one, a failed
// call or an unexpected number of results gives an empty result.
BrowseResult browse_one(Harness& h, BrowseDescription d, std::uint32_t max_references = 0) {
  auto r = h.call<BrowseResponse>(BrowseRequest{{}, {}, max_references, {std::move(d)}});
  EXPECT_TRUE(r) << r.error().message;
  if (!r || r->results.size() != 1) return BrowseResult{};
  return r->results[0];
}

// Keeps the order and any duplicates, so comparing two of these lists checks both.
std::vector<NodeId> targets(const BrowseResult& r) {
  std::vector<NodeId> out;
  for (const auto& ref : r.references) out.push_back(ref.node_id.node_id);
  return out;
}

TEST(Browse, ObjectsOrganizesTheServerAndEveryTestNode) {
  Harness h;
  const BrowseResult r = browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder)));
  EXPECT_EQ(status_name(r.status_code), "Good");
  // An absent continuation point and an empty one both mean that nothing is left to fetch.
  EXPECT_FALSE(r.continuation_point.has_value() && !r.continuation_point->empty());
  const auto found = targets(r);
  ASSERT_EQ(found.size(), 1u + 3 * 100 + 2);
  EXPECT_EQ(found[0], NodeId(0, ids::Server));
  // Folds namespace and number into one key: node 1003 of namespace 1 becomes 101003 and cannot be
  // confused with 1003 of namespace 0. This holds while the numeric ids stay below 100000. A set
  // as large as the list means no node was listed twice.
  const std::set<std::uint32_t> unique = [&] {
    std::set<std::uint32_t> s;
    for (const auto& id : found) s.insert(id.numeric() + 100000u * id.namespace_index);
    return s;
  }();
  EXPECT_EQ(unique.size(), found.size());
  // Index 0 is the Server object, so the first test node is at index 1.
  const auto& first = r.references[1];
  EXPECT_EQ(first.reference_type_id, NodeId(0, ids::Organizes));
  EXPECT_TRUE(first.is_forward);
  EXPECT_EQ(first.browse_name, (QualifiedName{1, "real_0"}));
  EXPECT_EQ(first.display_name, (LocalizedText{"en_US", "real_0"}));
  EXPECT_EQ(first.node_class, NodeClass::Variable);
  EXPECT_TRUE(first.type_definition.node_id.is_null());  // added without a type definition
  EXPECT_EQ(r.references[0].type_definition.node_id, NodeId(0, ids::ServerType));
}

struct BrowseCase {
  std::string name;
  BrowseDescription description;
  StatusCode status;
  std::vector<NodeId> expected;  // when Good: exactly these targets, in order
  friend void PrintTo(const BrowseCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<BrowseCase> browse_cases() {
  const NodeId root(0, ids::RootFolder), objects(0, ids::ObjectsFolder), server(0, ids::Server);
  // Listed in the order in which the server must return them, since the targets are compared as a
  // sequence.
  const NodeId folders[] = {objects, NodeId(0, ids::TypesFolder), NodeId(0, ids::ViewsFolder)};
  // The root refers to its folders by Organizes, a subtype of HierarchicalReferences. Asking for
  // the parent type without subtypes is thus Good but finds nothing. A null reference type follows
  // every reference, which adds the type definition FolderType in front. For both directions at
  // the Server, its parent comes before its children. A node that exists but is no reference type
  // is refused just like an unknown one.
  return {
      {"RootForward", browse_of(root), status::Good, {folders[0], folders[1], folders[2]}},
      {"RootOrganizesOnly", browse_of(root, BrowseDirection::Forward, NodeId(0, ids::Organizes), false),
       status::Good, {folders[0], folders[1], folders[2]}},
      {"HierarchicalWithoutSubtypes", browse_of(root, BrowseDirection::Forward,
                                                NodeId(0, ids::HierarchicalReferences), false),
       status::Good, {}},
      {"AllReferencesOfRoot", browse_of(root, BrowseDirection::Forward, NodeId()), status::Good,
       {NodeId(0, ids::FolderType), folders[0], folders[1], folders[2]}},
      {"InverseOfAVariable", browse_of(test_node(1, 5), BrowseDirection::Inverse), status::Good, {objects}},
      {"BothOfServer", browse_of(server, BrowseDirection::Both), status::Good,
       {objects, NodeId(0, ids::ServerArray), NodeId(0, ids::NamespaceArray), NodeId(0, ids::ServerStatus)}},
      {"ServerPropertiesOnly", browse_of(server, BrowseDirection::Forward, NodeId(0, ids::HasProperty)),
       status::Good, {NodeId(0, ids::ServerArray), NodeId(0, ids::NamespaceArray)}},
      {"ObjectsClassMaskObject", browse_of(objects, BrowseDirection::Forward, NodeId(0, ids::HierarchicalReferences),
                                           true, static_cast<std::uint32_t>(NodeClass::Object)),
       status::Good, {server}},
      {"SubtypesOfHasChild", browse_of(NodeId(0, ids::HasChild), BrowseDirection::Forward, NodeId(0, ids::HasSubtype)),
       status::Good, {NodeId(0, ids::Aggregates), NodeId(0, ids::HasSubtype)}},
      {"UnknownNode", browse_of(NodeId(1, 999999u)), status::BadNodeIdUnknown, {}},
      {"ReferenceTypeThatIsAnObject", browse_of(root, BrowseDirection::Forward, objects),
       status::BadReferenceTypeIdInvalid, {}},
      {"UnknownReferenceType", browse_of(root, BrowseDirection::Forward, NodeId(0, 99999u)),
       status::BadReferenceTypeIdInvalid, {}},
      {"DirectionThree", browse_of(root, static_cast<BrowseDirection>(3)), status::BadBrowseDirectionInvalid, {}},
  };
}

class BrowseOne : public ::testing::TestWithParam<BrowseCase> {};

TEST_P(BrowseOne, FindsExactlyTheReferencesAsked) {
  // Ten nodes of each kind are enough, but the inverse case starts at real_5, so fewer than six
  // would break it.
  Harness h(Harness::test_config(), 10);
  const auto& c = GetParam();
  const BrowseResult r = browse_one(h, c.description);
  EXPECT_EQ(status_name(r.status_code), status_name(c.status));
  // Compared for refusals too: their expected list is empty, so a refused browse must return no
  // references.
  EXPECT_EQ(targets(r), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, BrowseOne, ::testing::ValuesIn(browse_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Browse, TheResultMaskLeavesOutTheFieldsNotAsked) {
  Harness h(Harness::test_config(), 2);
  // The last two arguments are the class mask and the result mask. With a result mask of 0 only
  // the target's node id is still filled in, as the mask does not cover it.
  const BrowseResult none = browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder), BrowseDirection::Forward,
                                                    NodeId(0, ids::HierarchicalReferences), true, 0, 0));
  // Must stop the test on failure, because the first reference is used right after it.
  ASSERT_FALSE(none.references.empty());
  const auto& r = none.references[0];
  EXPECT_EQ(r.node_id.node_id, NodeId(0, ids::Server));
  EXPECT_TRUE(r.reference_type_id.is_null());
  EXPECT_EQ(r.browse_name, QualifiedName{});
  EXPECT_EQ(r.display_name, LocalizedText{});
  EXPECT_EQ(r.node_class, NodeClass::Unspecified);
  EXPECT_TRUE(r.type_definition.node_id.is_null());
}

TEST(BrowseNext, PagesThroughObjectsAsOneBrowseWouldGiveThem) {
  Harness h;
  const auto whole = targets(browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder))));
  std::vector<NodeId> paged;
  // Seven does not divide the 303 references, so the last page is a short one and the rounding is
  // tested with it.
  BrowseResult page = browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder)), 7);
  // Starts at one because Browse itself has already given the first page.
  int pages = 1;
  for (;;) {
    ASSERT_EQ(status_name(page.status_code), "Good");
    ASSERT_LE(page.references.size(), 7u);
    const auto t = targets(page);
    paged.insert(paged.end(), t.begin(), t.end());
    // Ends the loop after the page has been added, so the last page, which has no continuation
    // point, is counted in.
    if (!page.continuation_point || page.continuation_point->empty()) break;
    // Each point is used once and then replaced by the one on the next page.
    auto next = h.call<BrowseNextResponse>(BrowseNextRequest{{}, false, {page.continuation_point}});
    ASSERT_TRUE(next);
    ASSERT_EQ(next->results.size(), 1u);
    page = next->results[0];
    ++pages;
  }
  EXPECT_EQ(paged, whole);
  // Rounds up: (303 + 6) / 7 = 44, that is 43 full pages with 301 references and one with the last
  // two.
  EXPECT_EQ(pages, static_cast<int>((whole.size() + 6) / 7));
}

TEST(BrowseNext, AContinuationPointServesOnceAndReleasedOnesAreGone) {
  Harness h;
  auto first = browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder)), 5);
  ASSERT_TRUE(first.continuation_point && !first.continuation_point->empty());
  // Kept because the same point is sent twice: the first use consumes it, and the second must be
  // refused.
  const ByteString cp = first.continuation_point;

  auto used = h.call<BrowseNextResponse>(BrowseNextRequest{{}, false, {cp}});
  ASSERT_TRUE(used);
  EXPECT_EQ(status_name(used->results.at(0).status_code), "Good");
  auto reused = h.call<BrowseNextResponse>(BrowseNextRequest{{}, false, {cp}});
  ASSERT_TRUE(reused);
  EXPECT_EQ(status_name(reused->results.at(0).status_code), "BadContinuationPointInvalid");

  // Two pages of five leave most of the 303 references, so the second page has a new point to
  // release.
  const ByteString second = used->results.at(0).continuation_point;
  // With the release flag set the point is dropped and no page is returned; the status is Good and
  // the list empty.
  auto released = h.call<BrowseNextResponse>(BrowseNextRequest{{}, true, {second}});
  ASSERT_TRUE(released);
  EXPECT_EQ(status_name(released->results.at(0).status_code), "Good");
  EXPECT_TRUE(released->results.at(0).references.empty());
  auto after = h.call<BrowseNextResponse>(BrowseNextRequest{{}, false, {second}});
  ASSERT_TRUE(after);
  EXPECT_EQ(status_name(after->results.at(0).status_code), "BadContinuationPointInvalid");

  // A bad point is refused in its own result, whereas the empty list further down is refused as a
  // whole in the response header.
  auto garbage = h.call<BrowseNextResponse>(BrowseNextRequest{{}, false, {ByteString{"made up"}}});
  ASSERT_TRUE(garbage);
  EXPECT_EQ(status_name(garbage->results.at(0).status_code), "BadContinuationPointInvalid");
  auto empty = h.call<BrowseNextResponse>(BrowseNextRequest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(status_name(empty->response_header.service_result), "BadNothingToDo");
}

TEST(BrowseNext, ContinuationPointsArePerSessionAndLimited) {
  auto config = Harness::test_config();
  config.limits.max_browse_continuation_points = 2;
  Harness h(config);
  std::vector<ByteString> held;
  // Each browse stops after five references and leaves its point unused, so after two rounds both
  // allowed places are taken.
  for (int i = 0; i < 2; ++i) {
    auto r = browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder)), 5);
    EXPECT_EQ(status_name(r.status_code), "Good");
    held.push_back(r.continuation_point);
  }
  EXPECT_EQ(status_name(browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder)), 5).status_code),
            "BadNoContinuationPoints");
  // A page that fits needs no continuation point.
  EXPECT_EQ(status_name(browse_one(h, browse_of(NodeId(0, ids::RootFolder)), 5).status_code), "Good");

  // Another session has its own, and cannot use ours.
  const NodeId other = h.open_session(0);
  // held[0] is still unused and valid for the first session, so only the change of session can
  // make it invalid here.
  BrowseNextRequest theirs{{}, false, {held[0]}};
  auto refused = h.send<BrowseNextResponse>(theirs, 0, &other);
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(status_name((*refused)->results.at(0).status_code), "BadContinuationPointInvalid");

  // Releasing one makes room again.
  ASSERT_TRUE(h.call<BrowseNextResponse>(BrowseNextRequest{{}, true, {held[0]}}));
  EXPECT_EQ(status_name(browse_one(h, browse_of(NodeId(0, ids::ObjectsFolder)), 5).status_code), "Good");
}

TEST(BrowseService, RefusesEmptyOversizedAndViewRequests) {
  Harness h(Harness::test_config(), 1);
  auto empty = h.call<BrowseResponse>(BrowseRequest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(status_name(empty->response_header.service_result), "BadNothingToDo");
  BrowseRequest many;
  many.nodes_to_browse.assign(10001, browse_of(NodeId(0, ids::RootFolder)));
  auto too_many = h.call<BrowseResponse>(many);
  ASSERT_TRUE(too_many);
  EXPECT_EQ(status_name(too_many->response_header.service_result), "BadTooManyOperations");
  // The Views folder exists in the address space but is not itself a view. The whole request is
  // refused for it, although the node to browse is a valid one.
  BrowseRequest view{{}, ViewDescription{NodeId(0, ids::ViewsFolder), 0, 0}, 0, {browse_of(NodeId(0, ids::RootFolder))}};
  auto in_view = h.call<BrowseResponse>(view);
  ASSERT_TRUE(in_view);
  EXPECT_EQ(status_name(in_view->response_header.service_result), "BadViewIdUnknown");
}

// ---- TranslateBrowsePathsToNodeIds ----

RelativePathElement step(std::uint16_t ns, std::string name, bool inverse = false,
                         NodeId type = NodeId(0, ids::HierarchicalReferences)) {
  // The third field includes subtypes, so the default type also matches steps over Organizes and
  // HasComponent.
  return RelativePathElement{std::move(type), inverse, true, QualifiedName{ns, std::move(name)}};
}

struct TranslateCase {
  std::string name;
  BrowsePath path;
  StatusCode status;
  std::vector<NodeId> expected;
  friend void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<TranslateCase> translate_cases() {
  const NodeId root(0, ids::RootFolder), objects(0, ids::ObjectsFolder);
  // Each step starts from what the step before it found: Objects, Server, ServerStatus, State. The
  // name is that of the node reached, also when going backwards. A name matches only together with
  // its namespace, so 0:real_5 misses 1:real_5. BadNoMatch is for a proper path that leads
  // nowhere; an unknown start, an empty path and an empty name each have a status of their own.
  return {
      {"RootToServerState",
       {root, {{step(0, "Objects"), step(0, "Server"), step(0, "ServerStatus"), step(0, "State")}}},
       status::Good, {NodeId(0, ids::ServerStatusState)}},
      {"ObjectsToATestNode", {objects, {{step(1, "real_5")}}}, status::Good, {test_node(1, 5)}},
      {"InverseToObjects", {test_node(3, 2), {{step(0, "Objects", true)}}}, status::Good, {objects}},
      {"NullReferenceTypeFollowsAll", {root, {{step(0, "FolderType", false, NodeId())}}}, status::Good,
       {NodeId(0, ids::FolderType)}},
      {"WrongNamespace", {objects, {{step(0, "real_5")}}}, status::BadNoMatch, {}},
      {"NoSuchName", {root, {{step(0, "Objects"), step(0, "Nowhere")}}}, status::BadNoMatch, {}},
      {"ReferenceTypeNotMatching", {objects, {{step(1, "real_5", false, NodeId(0, ids::HasComponent))}}},
       status::BadNoMatch, {}},
      {"UnknownStart", {NodeId(1, 999999u), {{step(0, "Objects")}}}, status::BadNodeIdUnknown, {}},
      {"EmptyPath", {root, {}}, status::BadNothingToDo, {}},
      {"EmptyTargetName", {root, {{step(0, "")}}}, status::BadBrowseNameInvalid, {}},
  };
}

class Translate : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(Translate, FollowsThePath) {
  Harness h(Harness::test_config(), 10);
  const auto& c = GetParam();
  auto r = h.call<TranslateBrowsePathsToNodeIdsResponse>(TranslateBrowsePathsToNodeIdsRequest{{}, {c.path}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_EQ(status_name(r->results[0].status_code), status_name(c.status));
  std::vector<NodeId> found;
  for (const auto& t : r->results[0].targets) {
    found.push_back(t.target_id.node_id);
    // The largest UInt32 says that the path was followed to its end and no element of it is left
    // over.
    EXPECT_EQ(t.remaining_path_index, 0xFFFFFFFFu);
  }
  // A refused path has no targets, so the loop does not run and the empty list must equal the
  // empty expected one.
  EXPECT_EQ(found, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, Translate, ::testing::ValuesIn(translate_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Call and services that are not offered ----

TEST(Call, TheAddressSpaceHasNoMethods) {
  Harness h(Harness::test_config(), 1);
  // Both calls name the same method and differ only in the object. An unknown object is reported
  // as such, and a known one gets the answer about the method.
  auto r = h.call<CallResponse>(CallRequest{
      {}, {CallMethodRequest{NodeId(0, ids::Server), NodeId(0, 11492u), {}},
           CallMethodRequest{NodeId(1, 999999u), NodeId(0, 11492u), {}}}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(status_name(r->results[0].status_code), "BadMethodInvalid");
  EXPECT_EQ(status_name(r->results[1].status_code), "BadNodeIdUnknown");
  auto empty = h.call<CallResponse>(CallRequest{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(status_name(empty->response_header.service_result), "BadNothingToDo");
}

TEST(Dispatch, ServicesNotOfferedGetBadServiceUnsupported) {
  Harness h(Harness::test_config(), 1);
  // RegisterNodes, TransferSubscriptions, SetTriggering, AddNodes, HistoryRead, QueryFirst.
  for (std::uint32_t id : {560u, 841u, 775u, 488u, 664u, 615u}) {
    SCOPED_TRACE(id);
    Writer w;
    encode(w, NodeId(0, id));
    RequestHeader header;
    // The token of a live session, so the refusal cannot be about the session.
    header.authentication_token = h.token();
    header.request_handle = 77;
    encode(w, header);
    const Answer a = h.core().dispatch(w.bytes(), Harness::channel_id, 1, "test", 0);
    ASSERT_TRUE(a.is_fault);
    // The response type named here does not matter: decode_answer returns a fault as an error, and
    // the status is taken from that.
    auto f = testing::decode_answer<ReadResponse>(a.body);
    ASSERT_FALSE(f);
    EXPECT_EQ(status_name(status_of(f.error())), "BadServiceUnsupported");
    // The header must have been read even for an unsupported service, because the client matches
    // the fault to its request by this handle.
    EXPECT_EQ(a.request_header.request_handle, 77u);
  }
}

}  // namespace
}  // namespace qbx_opcua
