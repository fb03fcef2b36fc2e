// The address space and the Read service without sockets: adding variable nodes (time and the
// heap each node takes) and reading 1,000 Double data-source nodes per request through the
// service dispatcher, encoding included.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include "test_space.hpp"

namespace {

using namespace qbx_opcua;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

StatusCode read_double(void* handle, const NodeId& node, bool, const String&, DataValue& v) {
  v.value = Variant::scalar<BuiltinType::Double>(static_cast<const double*>(handle)[node.numeric() % 8]);
  return status::Good;
}

void BM_AddVariables(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  double values[8] = {};
  double bytes_per_node = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    AddressSpace space("urn:bench", "urn:bench", "bench");
    for (std::uint32_t i = 0; i < count; ++i) {
      VariableAttributes a;
      a.node_id = NodeId(1, 100000000u + i);
      const std::string name = "x[" + std::to_string(i) + "]";
      a.browse_name = QualifiedName{1, name};
      a.display_name = LocalizedText{"en_US", name};
      a.description = LocalizedText{"en_US", name};
      a.parent = NodeId(0, ids::ObjectsFolder);
      a.reference_type = NodeId(0, ids::Organizes);
      a.data_type = NodeId(0, ids::Double);
      a.source = DataSource{values, &read_double, nullptr};
      if (space.add_variable(a) != status::Good) state.SkipWithError("a node was refused");
    }
    bytes_per_node = static_cast<double>(heap_in_use() - before) / count;
    benchmark::DoNotOptimize(space.size());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["bytes_per_node"] = bytes_per_node;
}
BENCHMARK(BM_AddVariables)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Read1000Doubles(benchmark::State& state) {
  testing::Harness h(testing::Harness::test_config(), 1000);
  ReadRequest request;
  request.timestamps_to_return = TimestampsToReturn::Neither;
  for (std::size_t i = 0; i < 1000; ++i)
    request.nodes_to_read.push_back(ReadValueId{testing::test_node(1, i), attribute::Value, {}, {}});
  request.request_header.authentication_token = h.token();
  Writer w;
  encode_message(w, request);
  std::uint32_t id = 0;
  for (auto _ : state) {
    const Answer a = h.core().dispatch(w.bytes(), testing::Harness::channel_id, ++id, "bench", 0);
    benchmark::DoNotOptimize(a.body.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Read1000Doubles);

}  // namespace
