// The plug-in on a hand-made instance record: the nodes it publishes at start, the step and run
// handshake, client writes through its callbacks (as the server thread calls them), the update
// step, parameter dependencies from the testkit writer and the failure of the server thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "dependency_files.hpp"
#include "instance.hpp"
#include "ports.hpp"
#include "qbopcua/embedded_server.hpp"
#include "quarbel_testkit/paramdeps_writer.hpp"
#include "raw_client.hpp"
#include "testkit/classic_raise.hpp"
#include "testkit/temp_dir.hpp"

namespace qbopcua {
namespace {

using namespace qbx_opcua;
using testing::Instance;
using testing::free_port;
using testing::tunable_p;
namespace pw = quarbel_testkit::paramdeps_writer;

// Polls for about four seconds at most (200 tries, 20 ms apart), because the port is opened by the
// server thread and may not be listening yet when init returns. A try made too early is simply
// refused and repeated.
bool accepts_connections(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each try gets a socket of its own, since a socket whose connect failed cannot portably be
    // connected again. It is closed on both outcomes, so 200 failed tries leave no descriptors
    // behind.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sets the value alone and leaves the other fields of the DataValue at their defaults. The variant
// is taken by value and moved, so callers can hand over temporaries.
DataValue value_of(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}
DataValue boolean(bool v) { return value_of(Variant::scalar<BuiltinType::Boolean>(v)); }
DataValue real(double v) { return value_of(Variant::scalar<BuiltinType::Double>(v)); }
DataValue int64(std::int64_t v) { return value_of(Variant::scalar<BuiltinType::Int64>(v)); }

// The control nodes live in namespace 0 and the model's scalars in namespace 1. The write and read
// helpers of the fixture choose the callback by this difference.
NodeId control(std::uint32_t id) { return NodeId(0, id); }
// Each kind owns a block of kind_stride ids, and the index counts scalars, not records: scalar(3,
// 1) is 3 * kind_stride + 1, the second integer scalar.
NodeId scalar(int kind, std::uint32_t index) { return NodeId(1, static_cast<std::uint32_t>(kind) * kind_stride + index); }
// Aliases share the block of their kind but start at alias_base, so alias(1, 2) is kind_stride +
// alias_base + 2. The ordinal counts published alias elements from zero.
NodeId alias(int kind, std::uint32_t ordinal) { return scalar(kind, alias_base + ordinal); }

// The plug-in started on an instance, stopped at the end.
class Plugin : public ::testing::Test {
 protected:
  // Whatever the node builder is to find, such as a changed record or a dependency file, has to be
  // in place before this call. A failed ASSERT in here leaves only start() itself; the test body
  // goes on.
  void start(int port_argument = -1) {
    port_ = free_port();
    handle_ = qbx_embedded_server_init(&instance_.record, 0.0, 0.0, "", &Instance::update,
                                       port_argument < 0 ? port_ : port_argument);
    ASSERT_NE(handle_, nullptr);
  }
  // Runs before the fixture's members are destroyed, so the server is stopped while the instance
  // record it points to still exists. A test that calls deinit itself sets handle_ to null, which
  // prevents a second deinit here.
  void TearDown() override {
    if (handle_ != nullptr) qbx_embedded_server_deinit(handle_);
  }
  // The C interface hands out an opaque pointer. Casting it back lets the tests look at the
  // address space, the change counters and the pending tables directly.
  EmbeddedServer& s() { return *static_cast<EmbeddedServer*>(handle_); }
  const Node* node(const NodeId& id) { return s().server->address_space().find(id); }
  // Picks the callback from the node id: in namespace 0 the factor goes to writeReal and the other
  // controls to writeBoolean, and every other namespace goes to writeVariable. An id of namespace
  // 2 therefore reaches writeVariable too, which has to refuse it. The callback runs on the
  // calling thread, without a network client.
  StatusCode write(const NodeId& id, const DataValue& v) {
    return id.namespace_index == 0 ? (id.numeric() == factor_id ? writeReal(handle_, id, {}, v)
                                                                : writeBoolean(handle_, id, {}, v))
                                   : writeVariable(handle_, id, {}, v);
  }
  // Same choice as in write, except that the time node is a real as well. It can be read here,
  // while no test writes it.
  DataValue read(const NodeId& id) {
    DataValue v;
    const StatusCode c = id.namespace_index == 0
                             ? (id.numeric() == factor_id || id.numeric() == time_id ? readReal(handle_, id, false, {}, v)
                                                                                     : readBoolean(handle_, id, false, {}, v))
                             : readVariable(handle_, id, false, {}, v);
    // A failed read is reported through the status of the returned DataValue. The value may then
    // be empty, so a caller that dereferences it relies on a Good answer.
    if (c != status::Good) v.status = c;
    return v;
  }
  // Returns the plug-in's own result, which the tests expect to be 1 when a client's write was
  // applied and 0 otherwise. The call blocks while run is false and no step is set, so most
  // callers write run first.
  int update(double time = 0, int* terminate = nullptr) {
    // 7 is neither of the flag values 0 and 1, so a test that passes its own variable with this
    // start value can tell "left alone" from "written".
    int ignored = 7;
    return qbx_embedded_server_update(handle_, terminate ? terminate : &ignored, time);
  }

  // The plug-in receives the address of this record at init and works on it until deinit, so tests
  // change the model simply by assigning to these arrays.
  Instance instance_;
  void* handle_ = nullptr;
  int port_ = 0;
};

// The attributes expected of one control node. PrintTo makes a failing case show its name instead
// of a dump of the bytes of the struct.
struct ControlCase {
  std::string name;
  std::uint32_t id;
  const char* browse_name;
  const char* display_name;
  const char* description;
  std::uint32_t data_type;
  bool writable;
  friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
};

class ControlNodes : public Plugin, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlNodes, CarryTheirNamesTypesAndAccess) {
  start();
  const auto& c = GetParam();
  const Node* n = node(control(c.id));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->browse_name, (QualifiedName{1, c.browse_name}));
  EXPECT_EQ(n->display_name, (LocalizedText{"en_US", c.display_name}));
  EXPECT_EQ(n->description, (LocalizedText{"en_US", c.description}));
  EXPECT_EQ(n->data_type, NodeId(0, c.data_type));
  EXPECT_EQ(n->value_rank, -1);
  // In an access level, bit 1 stands for reading and bit 2 for writing, so 3 is read and write and
  // 1 is read only. The user's level has to agree with the general one.
  EXPECT_EQ(n->access_level, c.writable ? 3 : 1);
  EXPECT_EQ(n->user_access_level, c.writable ? 3 : 1);
  EXPECT_EQ(n->write_mask, c.writable ? 1u : 0u);
  EXPECT_EQ(n->user_write_mask, c.writable ? 1u : 0u);
  EXPECT_EQ(n->minimum_sampling_interval, 0);
  EXPECT_FALSE(n->historizing);
}

// The ids are written as plain numbers, so a control node that moves to another id fails here,
// even if the constant used by the other tests moves with it. Time is the one control that clients
// may only read.
INSTANTIATE_TEST_SUITE_P(
    Start, ControlNodes,
    ::testing::Values(
        ControlCase{"Step", 10000, "Quarbel.step", "step", "When set to true, the simulator takes a single step", ids::Boolean, true},
        ControlCase{"Run", 10001, "Quarbel.run", "run", "When set to true, the simulator keeps running until run is set to false", ids::Boolean, true},
        ControlCase{"Factor", 10002, "Quarbel.realTimeScalingFactor", "realTimeScalingFactor", "Real-time scaling factor. 1.0=real-time, 0.0=disabled", ids::Double, true},
        ControlCase{"EnableStopTime", 10003, "Quarbel.enableStopTime", "enableStopTime", "Enabled when using the stopTime to stop the simulation", ids::Boolean, true},
        ControlCase{"Time", 10004, "time", "time", "current simulation time", ids::Double, false},
        ControlCase{"Terminate", 10005, "Quarbel.terminate", "terminate", "When set to true, the simulation is terminated gracefully", ids::Boolean, true}),
    [](const auto& info) { return info.param.name; });

struct ScalarNodeCase {
  std::string name;
  NodeId id;
  const char* node_name;
  const char* description;
  std::uint32_t data_type;
  bool writable;
  friend void PrintTo(const ScalarNodeCase& c, std::ostream* os) { *os << c.name; }
};

class ScalarNodes : public Plugin, public ::testing::WithParamInterface<ScalarNodeCase> {};

// Shows how records turn into nodes: an array record yields one node per element, and a record
// without a comment gets its node name as the description.
TEST_P(ScalarNodes, HaveTheIdNameAndWritabilityOfTheirScalar) {
  start();
  const auto& c = GetParam();
  const Node* n = node(c.id);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->browse_name, (QualifiedName{1, c.node_name}));
  EXPECT_EQ(n->display_name, (LocalizedText{"en_US", c.node_name}));
  EXPECT_EQ(n->description, (LocalizedText{"en_US", c.description}));
  EXPECT_EQ(n->data_type, NodeId(0, c.data_type));
  EXPECT_EQ(n->access_level, c.writable ? 3 : 1);
  EXPECT_EQ(n->write_mask, c.writable ? 1u : 0u);
}

// The real records x, der(x), y and u start at scalars 0, 1, 2 and 5, so y[1] is scalar 2, y[3] is
// scalar 4 and u is scalar 5. States and inputs are writable, and so is nbi, because its target bi
// is an input. The parameters stay read-only because no dependency file is present in this
// fixture.
INSTANTIATE_TEST_SUITE_P(
    Start, ScalarNodes,
    ::testing::Values(
        ScalarNodeCase{"State", scalar(1, 0), "x", "the state", ids::Double, true},
        ScalarNodeCase{"Derivative", scalar(1, 1), "der(x)", "der(x)", ids::Double, false},
        ScalarNodeCase{"ArrayFirst", scalar(1, 2), "y[1]", "an array", ids::Double, false},
        ScalarNodeCase{"ArrayLast", scalar(1, 4), "y[3]", "an array", ids::Double, false},
        ScalarNodeCase{"RealInput", scalar(1, 5), "u", "an input", ids::Double, true},
        ScalarNodeCase{"BooleanVariable", scalar(2, 0), "b", "b", ids::Boolean, false},
        ScalarNodeCase{"BooleanInput", scalar(2, 1), "bi", "bi", ids::Boolean, true},
        ScalarNodeCase{"IntegerInput", scalar(3, 0), "k", "k", ids::Int64, true},
        ScalarNodeCase{"IntegerVariable", scalar(3, 1), "n", "n", ids::Int64, false},
        ScalarNodeCase{"RealParameter", scalar(4, 0), "p", "p", ids::Double, false},
        ScalarNodeCase{"IntegerParameter", scalar(5, 0), "ip", "ip", ids::Int64, false},
        ScalarNodeCase{"BooleanParameter", scalar(6, 0), "bp", "bp", ids::Boolean, false},
        ScalarNodeCase{"ArrayAliasFirst", alias(1, 0), "ya[1]", "ya[1]", ids::Double, false},
        ScalarNodeCase{"ArrayAliasLast", alias(1, 2), "ya[3]", "ya[3]", ids::Double, false},
        ScalarNodeCase{"NegatedBooleanAlias", alias(2, 0), "nbi", "nbi", ids::Boolean, true},
        ScalarNodeCase{"ParameterAlias", alias(5, 0), "ipa", "ipa", ids::Int64, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Plugin, PublishesNoTimeAliasAndNothingBeyondTheScalars) {
  start();
  EXPECT_EQ(s().alias_count[0], 3);  // ya[1..3]; the time alias t is not published
  // Each of these ids lies one past the end of its range: ya fills ordinals 0 to 2, the reals fill
  // scalars 0 to 5 and the integers scalars 0 and 1.
  EXPECT_EQ(node(alias(1, 3)), nullptr);
  EXPECT_EQ(node(scalar(1, 6)), nullptr);
  EXPECT_EQ(node(scalar(3, 2)), nullptr);
}

TEST_F(Plugin, ListensOnTheLow16BitsOfThePort) {
  const int p = free_port();
  // 65536 + p has the same low 16 bits as p: for p = 5000 the argument is 70536, and the server
  // still has to listen on 5000.
  handle_ = qbx_embedded_server_init(&instance_.record, 0.0, 0.0, "", &Instance::update, 65536 + p);
  ASSERT_NE(handle_, nullptr);
  EXPECT_TRUE(accepts_connections(p));
}

// Runs qbx_wait_for_step on a thread of its own.
std::future<void> wait_async(void* handle) {
  // launch::async guarantees a thread of its own; a deferred call would run only when the future
  // is waited for. The destructor of such a future waits for the thread, so a test has to release
  // the blocked call by a step or run write before it ends.
  return std::async(std::launch::async, [handle] { qbx_wait_for_step(handle); });
}
// The ten seconds are only an upper limit for a failing test; a call that is released returns at
// once.
bool returns_soon(std::future<void>& f) { return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
// Takes the full 200 ms whenever the call really is blocked. The wait also gives the new thread
// time to reach the blocking point before the test writes the releasing node.
bool still_blocked(std::future<void>& f) { return f.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout; }

// Neither run nor step is set after init, so the simulation stands still until a client acts. One
// released wait calls the update callback exactly once, with the factor 1.0 of the record,
// although that factor has not changed.
TEST_F(Plugin, AfterInitTheWaitBlocksUntilAStepReleasesIt) {
  start();
  auto waiting = wait_async(handle_);
  EXPECT_TRUE(still_blocked(waiting));
  EXPECT_EQ(write(control(step_id), boolean(true)), status::Good);
  ASSERT_TRUE(returns_soon(waiting));
  EXPECT_EQ(Instance::seen_factors(), std::vector<double>{1.0});  // a released call hands the factor on
}

// The step node behaves like a flag, not like a counter: the second write adds no further step, so
// the next wait blocks again. Setting run then releases that wait, which also lets its thread end.
TEST_F(Plugin, TwoStepWritesInARowReleaseOneCall) {
  start();
  auto first = wait_async(handle_);
  EXPECT_TRUE(still_blocked(first));
  write(control(step_id), boolean(true));
  write(control(step_id), boolean(true));
  ASSERT_TRUE(returns_soon(first));
  auto second = wait_async(handle_);
  EXPECT_TRUE(still_blocked(second));
  write(control(run_id), boolean(true));
  ASSERT_TRUE(returns_soon(second));
}

TEST_F(Plugin, RunningPassesTheFactorOnlyWhenItChangedAndRunFalseBlocksAgain) {
  start();
  write(control(run_id), boolean(true));
  // The factor node and the record both hold 1.0 here and run lets the call through without
  // blocking, so the callback has no reason to be called.
  EXPECT_EQ(update(0.1), 0);
  EXPECT_EQ(update(0.2), 0);
  EXPECT_TRUE(Instance::seen_factors().empty());
  EXPECT_EQ(write(control(factor_id), real(0.5)), status::Good);
  // This update finds 0.5 against the 1.0 in the record, calls the callback and stores 0.5. The
  // following one finds both equal and stays quiet, which leaves a single entry in the list.
  update(0.3);
  update(0.4);
  EXPECT_EQ(Instance::seen_factors(), std::vector<double>{0.5});
  EXPECT_EQ(instance_.record.realTimeScalingFactor, 0.5);
  double at56;
  // Reads the factor again by its byte offset, so a change in the layout of the record fails the
  // test even if the field's name still compiles. memcpy reads the bytes without breaking the
  // aliasing rules.
  std::memcpy(&at56, reinterpret_cast<const char*>(&instance_.record) + 56, sizeof at56);
  EXPECT_EQ(at56, 0.5);
  // Clearing run takes effect on the next wait, and a single step still works afterwards.
  write(control(run_id), boolean(false));
  auto waiting = wait_async(handle_);
  EXPECT_TRUE(still_blocked(waiting));
  write(control(step_id), boolean(true));
  EXPECT_TRUE(returns_soon(waiting));
}

// Running updates with nothing written since the last one take no lock: they must still repeat
// its outcome and see the next change, whichever it is.
TEST_F(Plugin, UpdatesWithNothingWrittenRepeatTheLastOutcomeAndSeeTheNextChange) {
  start();
  write(control(run_id), boolean(true));
  write(control(terminate_id), boolean(true));
  for (int i = 0; i < 3; ++i) {
    // Set to 7 anew in each round, so a 1 afterwards proves that this very update wrote the flag
    // and that it was not left over from the round before.
    int terminate = 7;
    EXPECT_EQ(update(0.1 * i, &terminate), 0);
    EXPECT_EQ(terminate, 1) << "update " << i;
  }
  // With terminate cleared, the updates must leave the caller's variable alone rather than write a
  // 0 into it, so it keeps its 7.
  EXPECT_EQ(write(control(terminate_id), boolean(false)), status::Good);
  for (int i = 0; i < 2; ++i) {
    int terminate = 7;
    update(0, &terminate);
    EXPECT_EQ(terminate, 7) << "update " << i;
  }
  // The loader's record changed beside the plug-in: the factor is handed on again.
  instance_.record.realTimeScalingFactor = 2.0;
  // The record now says 2.0 while the factor node still holds 1.0. No client wrote anything, so
  // the update can notice this only by comparing the two, and it puts 1.0 back.
  update();
  EXPECT_EQ(Instance::seen_factors(), std::vector<double>{1.0});
  EXPECT_EQ(instance_.record.realTimeScalingFactor, 1.0);
  EXPECT_EQ(update(), 0);
  // An input write has to be seen by the very next update, which returns 1, and be used up by it,
  // so that the one after returns 0 again.
  EXPECT_EQ(write(scalar(3, 0), int64(-12)), status::Good);
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(update(), 0);
  write(control(run_id), boolean(false));
  // With run cleared the update itself has to block, just like a direct wait. It therefore runs on
  // another thread while this one checks it and then releases it by a step.
  auto updating = std::async(std::launch::async, [&] { update(); });
  EXPECT_TRUE(still_blocked(updating));
  write(control(step_id), boolean(true));
  EXPECT_TRUE(returns_soon(updating));
}

TEST_F(Plugin, TheTimeNodeAndTheValuesFollowThePublishedHalf) {
  start();
  write(control(run_id), boolean(true));
  // Scalar 2 is y[1], and ya[1] is its alias, so both nodes must show 9.5 after the update. The
  // update publishes the values together with the time.
  instance_.real_values[2] = 9.5;
  update(0.75);
  EXPECT_EQ(read(control(time_id)).value, Variant::scalar<BuiltinType::Double>(0.75));
  EXPECT_EQ(read(scalar(1, 2)).value, Variant::scalar<BuiltinType::Double>(9.5));
  EXPECT_EQ(read(alias(1, 0)).value, Variant::scalar<BuiltinType::Double>(9.5));
  // The model keeps integers in 32 bits, but clients see them as Int64, so k = 7 comes back in the
  // wider type.
  EXPECT_EQ(read(scalar(3, 0)).value, Variant::scalar<BuiltinType::Int64>(7));
}

TEST_F(Plugin, ValuesAClientReadsAreTimesTheSimulationPublished) {
  start();
  write(control(run_id), boolean(true));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Time and state are fetched by two separate reads and may belong to different steps, so the
      // test checks each number by itself and does not compare them.
      const DataValue t = read(control(time_id));
      const DataValue x = read(scalar(1, 0));
      const double tv = std::get<double>(t.value->elements.front());
      const double xv = std::get<double>(x.value->elements.front());
      // Every published value equals its time; whole numbers only.
      if (tv != std::floor(tv) || xv != std::floor(xv)) ++torn;
    }
  });
  // This thread plays the simulation. It overwrites the model's arrays while the reader is busy,
  // which is harmless only if the callbacks read published copies and not the arrays themselves.
  for (int i = 1; i <= 20000; ++i) {
    for (double& v : instance_.real_values) v = i;
    update(i);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// Readers of the callbacks while the simulation publishes steps at which every value of kinds 1
// to 3 equals the step and every boolean is its parity: each value, also through an alias, lies
// between the times read just before and after it, and a boolean read between two equal times is
// that step's (inverted through the negating alias).
TEST_F(Plugin, CallbacksReadEveryKindFromPublishedSteps) {
  // Start (time 0) publishes step 0 of the pattern.
  auto set = [&](int k) {
    // Changes only the model, and clients see it after the following update. For k = 5 every real
    // is 5.0, every integer 5 and every boolean 1.
    for (double& v : instance_.real_values) v = k;
    for (std::int32_t& v : instance_.integer_values) v = k;
    for (std::int32_t& v : instance_.boolean_values) v = k % 2;
  };
  set(0);
  start();
  write(control(run_id), boolean(true));
  struct Read {
    NodeId id;
    bool negated;
  };
  // Covers a state, the last element of an array, the alias of that element, an integer, a plain
  // boolean and a negated alias, so that each way from a node id to a value is taken.
  const Read reads[] = {{scalar(1, 0), false}, {scalar(1, 4), false}, {alias(1, 2), false}, {scalar(3, 1), false},
                        {scalar(2, 0), false}, {alias(2, 0), true}};
  std::atomic<bool> done{false};
  std::atomic<long> outside{0}, count{0};
  auto now = [&] { return std::get<double>(read(control(time_id)).value->elements.front()); };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done) {
        for (const Read& c : reads) {
          // The order matters: with the time read on both sides, the value must come from a step
          // no older than the first time and no newer than the second.
          const double before = now();
          const DataValue v = read(c.id);
          const double after = now();
          ++count;
          const auto& e = v.value->elements.front();
          if (v.value->type == BuiltinType::Boolean) {
            // Comparing with != undoes the negation. At step 3 bi is 1 and nbi reads false; false
            // != true gives true, which is odd, as it should be.
            const bool odd = std::get<bool>(e) != c.negated;
            // A parity can be judged only if no new step was published between the two time reads.
            // With before = 4 and after = 5 either answer would be right, so such a read is let
            // pass.
            if (before == after && odd != (static_cast<long>(before) % 2 != 0)) ++outside;
            continue;
          }
          // Alternative 8 of the element variant is the Int64 one, the same index that int64_array
          // uses to build its element. Converting to double is exact for steps up to 20000.
          const double x = v.value->type == BuiltinType::Double ? std::get<double>(e)
                                                                : static_cast<double>(std::get<8>(e));
          // With before = 7 and after = 9, the values 7, 8 and 9 are all valid; 6 would be an
          // outdated copy and 10 a value seen before its time.
          if (x < before || x > after) ++outside;
        }
      }
    });
  for (int k = 1; k <= 20000; ++k) {
    set(k);
    update(k);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(outside, 0) << "of " << count << " reads";
  // Without this check the test would also pass if the readers had not made a single read.
  EXPECT_GT(count, 0);
}

struct WriteCase {
  std::string name;
  NodeId id;
  DataValue value;
  StatusCode expected;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

DataValue int32_value() { return value_of(Variant::scalar<BuiltinType::Int32>(3)); }
// Has the right element type for an integer node and differs only in being an array, so a refusal
// can come only from the check of the shape.
DataValue int64_array() {
  Variant v;
  v.type = BuiltinType::Int64;
  v.is_array = true;
  // Selects the alternative by its position, so the element is surely stored as the Int64
  // alternative that matches the type set above.
  v.elements.emplace_back(std::in_place_index<8>, std::int64_t{3});
  return value_of(v);
}

class Writes : public Plugin, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, AreAnsweredAsTheNodeAllows) {
  start();
  const auto& c = GetParam();
  // Comparing the names of the codes instead of the numbers makes a failure readable; the outcome
  // is the same.
  EXPECT_EQ(status_name(write(c.id, c.value)), status_name(c.expected));
  // A refused write must leave no trace: a counter raised here would make the next update look for
  // a change that was not accepted.
  if (c.expected != status::Good) {
    EXPECT_EQ(s().inputs_changed, 0);
    EXPECT_EQ(s().states_changed, 0);
    EXPECT_EQ(s().params_changed, 0);
  }
}

// The model stores integers in 32 bits, so 2147483647 is accepted while 2147483648 and -2147483649
// are out of range. Derivative, Algebraic and ParameterWithoutFile receive a value of the right
// type, so it can only be the access that refuses them. BeyondTheScalars is one past the last of
// the six reals.
INSTANTIATE_TEST_SUITE_P(
    Table, Writes,
    ::testing::Values(
        WriteCase{"KindSeven", NodeId(1, 700000000u), real(1), status::BadNodeIdUnknown},
        WriteCase{"NamespaceTwo", NodeId(2, 100000000u), real(1), status::BadNodeIdUnknown},
        WriteCase{"NoSuchRealAlias", NodeId(1, 150000003u), real(1), status::BadNodeIdUnknown},
        WriteCase{"BeyondTheScalars", scalar(1, 6), real(1), status::BadNodeIdUnknown},
        WriteCase{"Int32ToIntegerInput", scalar(3, 0), int32_value(), status::BadTypeMismatch},
        WriteCase{"ArrayToIntegerInput", scalar(3, 0), int64_array(), status::BadTypeMismatch},
        WriteCase{"DoubleToBooleanInput", scalar(2, 1), real(1), status::BadTypeMismatch},
        WriteCase{"Derivative", scalar(1, 1), real(1), status::BadNotWritable},
        WriteCase{"Algebraic", scalar(1, 2), real(1), status::BadNotWritable},
        WriteCase{"ParameterWithoutFile", scalar(4, 0), real(1), status::BadNotWritable},
        WriteCase{"IntegerAboveI32", scalar(3, 0), int64(std::int64_t{1} << 31), status::BadOutOfRange},
        WriteCase{"IntegerBelowI32", scalar(3, 0), int64(-(std::int64_t{1} << 31) - 1), status::BadOutOfRange},
        WriteCase{"IntegerAtI32Limit", scalar(3, 0), int64((std::int64_t{1} << 31) - 1), status::Good},
        WriteCase{"State", scalar(1, 0), real(3), status::Good},
        WriteCase{"Input", scalar(1, 5), real(3), status::Good},
        WriteCase{"EnableStopTimeInt32", control(stop_time_id), int32_value(), status::BadTypeMismatch},
        WriteCase{"FactorBoolean", control(factor_id), boolean(true), status::BadTypeMismatch}),
    [](const auto& info) { return info.param.name; });

TEST_F(Plugin, AnInt32ToTheStepNodeIsATypeMismatchWithAMessage) {
  start();
  ::testing::internal::CaptureStderr();
  // Capturing ends right after the write and before the checks, so that a failing check does not
  // print into the captured text.
  const StatusCode c = write(control(step_id), int32_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c, status::BadTypeMismatch);
  EXPECT_NE(err.find(": Bad OPC result\n"), std::string::npos) << err;
}

TEST_F(Plugin, StateAndInputWritesApplyAtTheNextUpdate) {
  start();
  write(control(run_id), boolean(true));
  EXPECT_EQ(update(), 0);
  // x is 1.0 already, yet the write must count: the simulation can move the state before the next
  // update. The assignment of 5.0 below plays that movement, and the update has to bring back the
  // client's 1.0.
  EXPECT_EQ(write(scalar(1, 0), real(1.0)), status::Good);  // equal to the state: applied anyway
  instance_.real_values[0] = 5.0;
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(instance_.real_values[0], 1.0);
  // An input changes only through writes, so a value equal to the stored 2.0 of u can be dropped,
  // and the update reports 0.
  EXPECT_EQ(write(scalar(1, 5), real(2.0)), status::Good);  // equal to the input: nothing to do
  EXPECT_EQ(update(), 0);
  // k has input index 1, so its new value ends up in input_values[1] as a double. Until the update
  // runs, the old 7.0 stays there and the simulation does not see inputs change in the middle of a
  // step.
  EXPECT_EQ(write(scalar(3, 0), int64(-12)), status::Good);
  EXPECT_EQ(instance_.input_values[1], 7.0);  // the model changes only in update
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(instance_.input_values[1], -12.0);
}

TEST_F(Plugin, ANegatedBooleanAliasReadsInvertedAndStoresTheInverse) {
  start();
  write(control(run_id), boolean(true));
  EXPECT_EQ(read(alias(2, 0)).value, Variant::scalar<BuiltinType::Boolean>(false));  // bi is 1
  // The client asks for nbi = true, so bi has to become false. bi is the input with index 2, hence
  // the 0.0 expected in input_values[2].
  EXPECT_EQ(write(alias(2, 0), boolean(true)), status::Good);
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(instance_.input_values[2], 0.0);
}

TEST_F(Plugin, EnableStopTimeIsRefusedWhileTerminatingAndTerminateRestoresTheSwitch) {
  // Has to be set before start, so that the plug-in finds the switch on at init. From here on it
  // goes 1, 0 by the client, 1 while terminating, and back to the client's 0.
  instance_.state.useStopTime = 1;
  start();
  write(control(run_id), boolean(true));
  EXPECT_EQ(write(control(stop_time_id), boolean(false)), status::Good);
  // Unlike inputs and states, the switch is changed within the write callback itself, without an
  // update in between.
  EXPECT_EQ(instance_.state.useStopTime, 0);
  int terminate = 7;
  update(0, &terminate);
  EXPECT_EQ(terminate, 7);  // never 0
  EXPECT_EQ(write(control(terminate_id), boolean(true)), status::Good);
  EXPECT_EQ(instance_.state.useStopTime, 1);
  // While terminate is set the stop time is needed to end the run, so a client may not turn it
  // off. The refused write must not reach the switch either.
  EXPECT_EQ(write(control(stop_time_id), boolean(false)), status::BadRequestNotAllowed);
  EXPECT_EQ(instance_.state.useStopTime, 1);
  update(0, &terminate);
  EXPECT_EQ(terminate, 1);
  EXPECT_EQ(read(control(terminate_id)).value, Variant::scalar<BuiltinType::Boolean>(true));
  EXPECT_EQ(write(control(terminate_id), boolean(false)), status::Good);
  // Clearing terminate brings back the 0 the client had chosen earlier, not the 1 the switch had
  // at init.
  EXPECT_EQ(instance_.state.useStopTime, 0);
  terminate = 7;
  update(0, &terminate);
  EXPECT_EQ(terminate, 7);
}

struct PendingCase {
  std::string name;
  int kind;
  double pending;
  double stored;
  friend void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
};

class UpdateStep : public Plugin, public ::testing::WithParamInterface<PendingCase> {};

// Fills the pending tables directly, since without a dependency file a client's write to a
// parameter is refused. That leaves the conversion in the update step as the only thing under
// test.
TEST_P(UpdateStep, StoresAPendingParameterAsItsType) {
  start();
  write(control(run_id), boolean(true));
  const auto& c = GetParam();
  {
    // The tables are shared with the write callbacks on the server thread, so they are touched
    // under the same lock. It is released before update() is called, so the update can take it.
    std::lock_guard lock(s().write);
    // The parameter kinds 4, 5 and 6 use the rows 0, 1 and 2. The value, its mark and the changed
    // flag belong together: the flag makes the update look, and the mark tells it which value to
    // store.
    s().pending[c.kind - 4][0] = c.pending;
    s().pending_mark[c.kind - 4][0] = 1;
    s().params_changed = 1;
  }
  EXPECT_EQ(update(), 1);
  const double stored = c.kind == 4 ? instance_.real_param_values[0]
                        : c.kind == 5 ? instance_.integer_param_values[0]
                                      : instance_.boolean_param_values[0];
  EXPECT_EQ(stored, c.stored);
}

// Integers are cut towards zero, so 3.9 gives 3 and -3.9 gives -3. Booleans are compared with zero
// instead: 0.25 gives 1, where cutting would give 0, and NaN gives 1 because it is unequal to
// zero.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateStep,
    ::testing::Values(PendingCase{"IntegerTruncatedUp", 5, 3.9, 3}, PendingCase{"IntegerTruncatedDown", 5, -3.9, -3},
                      PendingCase{"BooleanNonzero", 6, 0.25, 1}, PendingCase{"BooleanZero", 6, 0, 0},
                      PendingCase{"BooleanNaN", 6, std::nan(""), 1}, PendingCase{"Real", 4, -2.5, -2.5}),
    [](const auto& info) { return info.param.name; });

// Dependency files (tunable_p) looked up in a working directory of the test's own.
class Dependencies : public Plugin {
 protected:
  // Created with the fixture, before the test body runs, so a file written under a bare name lands
  // in the directory where the plug-in will look for it.
  testing::ScratchWorkingDirectory work_;
};

TEST_F(Dependencies, ATunableSlotMakesTheParameterWritableAndUpdateRecomputes) {
  // The name is the model's file prefix "M" with "_paramdeps.bin" added. The file has to exist
  // before start, because the access level of a parameter is fixed when its node is made.
  ASSERT_TRUE(pw::write_file("M_paramdeps.bin", pw::write(tunable_p())));
  start();
  EXPECT_EQ(node(scalar(4, 0))->access_level, 3);
  EXPECT_EQ(node(scalar(5, 0))->access_level, 1);  // its slot is not tunable
  write(control(run_id), boolean(true));
  // The callback receives a bare pointer without a length, so the recorder has to be told how many
  // bytes to copy. With a length of 0 the recorded selection would be empty.
  Instance::selection_length = 1;
  EXPECT_EQ(write(scalar(4, 0), real(2.5)), status::Good);
  // Makes the model's value equal to the pending one. The update must still return 1 and run the
  // callback, so what counts is the mark and not a comparison with the model.
  instance_.real_param_values[0] = 2.5;
  EXPECT_EQ(update(), 1);
  ASSERT_EQ(Instance::selections.size(), 1u);
  EXPECT_EQ(Instance::selections[0], std::vector<std::uint8_t>{1});
  EXPECT_EQ(read(scalar(4, 0)).value, Variant::scalar<BuiltinType::Double>(2.5));
}

// With the entry unflagged there is nothing to recompute, so the callback is not called. The new
// value must reach the model and the clients all the same.
TEST_F(Dependencies, AnUnflaggedEntryRefreshesTheSnapshotsWithoutTheCallback) {
  ASSERT_TRUE(pw::write_file("M_paramdeps.bin", pw::write(tunable_p(0))));
  start();
  write(control(run_id), boolean(true));
  EXPECT_EQ(write(scalar(4, 0), real(4.0)), status::Good);
  EXPECT_EQ(update(), 1);
  EXPECT_TRUE(Instance::selections.empty());
  EXPECT_EQ(instance_.real_param_values[0], 4.0);
  EXPECT_EQ(read(scalar(4, 0)).value, Variant::scalar<BuiltinType::Double>(4.0));
}

TEST_F(Dependencies, PendingParameterWritesKeepTheLastValue) {
  ASSERT_TRUE(pw::write_file("M_paramdeps.bin", pw::write(tunable_p())));
  start();
  write(control(run_id), boolean(true));
  write(scalar(4, 0), real(3.0));
  write(scalar(4, 0), real(1.5));  // back to the snapshot's value: still pending
  EXPECT_EQ(s().pending_mark[0][0], 1);
  EXPECT_EQ(s().pending[0][0], 1.5);
  // A wrong value put into the model beside the plug-in: only if the update really stores the
  // pending 1.5 does it disappear.
  instance_.real_param_values[0] = 99;
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(instance_.real_param_values[0], 1.5);
  // After the update the snapshot holds 1.5, and with nothing pending an equal write can be
  // dropped. Above, the same value had to stay because it replaced a pending 3.0.
  write(scalar(4, 0), real(1.5));  // equal to the snapshot: nothing pending
  EXPECT_EQ(s().params_changed, 0);
}

TEST_F(Dependencies, TheInputPathFlagNamesTheDirectory) {
  testkit::TempDir other;
  ASSERT_TRUE(pw::write_file(other.path() + "/M_paramdeps.bin", pw::write(tunable_p())));
  // The flag table keeps only a char pointer, so the string behind it is static and outlives the
  // test body.
  static std::string value;
  value = other.path();
  qbx_flag[50] = 1;
  qbx_flagValue[50] = value.c_str();
  // The working directory holds no dependency file, so the access level of 3 can come only from
  // the file in the other directory.
  start();
  EXPECT_EQ(node(scalar(4, 0))->access_level, 3);
}

// This file is well formed but switched off by its flag, so the parameters stay read-only without
// a message. The malformed file in the next test has to be reported.
TEST_F(Dependencies, AFlagByteOfZeroLeavesTheParametersReadOnly) {
  auto c = tunable_p();
  c.global_flag = 0;
  ASSERT_TRUE(pw::write_file("M_paramdeps.bin", pw::write(c)));
  ::testing::internal::CaptureStdout();
  start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(node(scalar(4, 0))->access_level, 1);
  EXPECT_EQ(out.find("read-only"), std::string::npos);
}

TEST_F(Dependencies, AMalformedFileIsReportedAndLeavesTheParametersReadOnly) {
  work_.dir().file("M_paramdeps.bin", "not a dependency file");
  ::testing::internal::CaptureStdout();
  start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(node(scalar(4, 0))->access_level, 1);
  // Without the flag the path starts with "./", the working directory. A bad file is not fatal:
  // init has still returned a handle and the nodes are there.
  EXPECT_NE(out.find("OPC UA: the parameters are read-only: ./M_paramdeps.bin is not a parameter dependency file."),
            std::string::npos)
      << out;
}

// A plain function without a result, in the form that raised_error can call through a pointer.
void wait_on(void* handle) { qbx_wait_for_step(handle); }

TEST_F(Plugin, APortTakenEndsTheWaitWithAnErrorAndDeinitSaysSo) {
  // Holds the port until the end of the test, so the server cannot get it at any moment in
  // between.
  const testing::TakenPort taken;
  const int port = taken.port();
  ASSERT_NE(port, 0);
  ::testing::internal::CaptureStdout();
  handle_ = qbx_embedded_server_init(&instance_.record, 0.0, 0.0, "", &Instance::update, port);
  // The listening fails on the server thread, after which no client could ever release the wait.
  // The failure therefore has to end the wait by an error, or the simulation would hang.
  const char* error = testkit::raised_error(&wait_on, handle_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("the OPC UA server could not listen on port " + std::to_string(port)),
            std::string::npos)
      << error;
  qbx_error_take(nullptr);
  EXPECT_NE(out.find("UA_Server_run returned code: 0x"), std::string::npos) << out;
  ::testing::internal::CaptureStderr();
  // Called by hand instead of in TearDown so that its message can be captured; clearing handle_
  // keeps TearDown from doing it again.
  qbx_embedded_server_deinit(handle_);
  handle_ = nullptr;
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("OPC UA server did not shut down cleanly\n"),
            std::string::npos);
}

// A broken record does not make init fail: start() still gets a handle, and the nodes made before
// the fault stay usable. The kinds are built in rising order, so b of kind 2 exists and kind 3 was
// not reached.
TEST_F(Plugin, ARecordPastItsKindsScalarsEndsTheBuilderWithEarlierNodesKept) {
  instance_.boolean_offsets[1] = 2;  // bi would lie at scalar 2 of 2
  ::testing::internal::CaptureStdout();
  start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Not all variables are available through OPC UA"), std::string::npos) << out;
  EXPECT_NE(node(scalar(1, 5)), nullptr);  // kind 1 came first
  EXPECT_NE(node(scalar(2, 0)), nullptr);
  EXPECT_EQ(node(scalar(3, 0)), nullptr);  // nothing after the failure
}

TEST_F(Plugin, AnAliasOfNoRecordEndsTheBuilder) {
  // The real records have the indices 0 to 3, so 4 is the first that names no record. The alias
  // has to be refused before anything is read through that index.
  instance_.real_aliases[0].targetIndex = 4;
  ::testing::internal::CaptureStdout();
  start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Not all variables are available through OPC UA"), std::string::npos) << out;
  EXPECT_EQ(node(alias(1, 0)), nullptr);
}

TEST_F(Plugin, TooManyVariablesOfAKindAreRefusedBeforeAnyNode) {
  ::testing::internal::CaptureStdout();
  // 50,000,000 scalars: the count is refused before the kind's nodes are added.
  EmbeddedServer probe;
  // The probe gets only an instance and a logger and is not started, so a refusal that came after
  // the making of nodes would have no server to put them in.
  probe.instance = &instance_.record;
  // The instance still has its six reals, so the count must be refused before any loop trusts it.
  // It is put back afterwards.
  instance_.model.realScalarCount = 50000000;
  probe.logger = std::make_unique<Logger>(LogLevel::Info, stdout);
  EXPECT_EQ(addVariables(probe, 1), 1);
  instance_.model.realScalarCount = 6;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Too many variables of kind 1"), std::string::npos) << out;
}

TEST_F(Plugin, TooManyAliasElementsAreRefusedBeforeTheTablesAreMade) {
  ::testing::internal::CaptureStdout();
  EmbeddedServer probe;
  probe.instance = &instance_.record;
  probe.logger = std::make_unique<Logger>(LogLevel::Info, stdout);
  // The number of alias elements comes from the target record, so one alias record is enough to
  // pass the limit once y claims this size.
  instance_.reals[2].scalarCount = 50000000;  // the alias ya would have that many elements
  EXPECT_EQ(addAliases(probe, 1, 4), 1);
  instance_.reals[2].scalarCount = 3;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Too many aliases of kind 1"), std::string::npos) << out;
  EXPECT_TRUE(probe.alias_table[0].empty());
}

TEST_F(Plugin, DeinitWithAClientConnectedEndsItsConnection) {
  start();
  // Waits until the server is listening, so the raw client connects at its first try.
  ASSERT_TRUE(accepts_connections(port_));
  auto client = qbx_opcua::testing::raw_session_client(static_cast<std::uint16_t>(port_));
  ASSERT_NE(client, nullptr);
  // The session is still open at this point, so deinit has to end the connection itself instead of
  // waiting for the client to leave.
  qbx_embedded_server_deinit(handle_);  // the leak check at exit sees what it left
  handle_ = nullptr;
  EXPECT_TRUE(client->closed_by_server());
}

// Each round starts on a freshly chosen port but on the same instance record, so deinit must leave
// both the record and the process ready for another init.
TEST_F(Plugin, RepeatedInitAndDeinitInOneProcessWork) {
  for (int i = 0; i < 3; ++i) {
    start();
    EXPECT_NE(node(control(step_id)), nullptr);
    qbx_embedded_server_deinit(handle_);
    handle_ = nullptr;
  }
}

}  // namespace
}  // namespace qbopcua
