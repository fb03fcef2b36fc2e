#include "quarbel_solvers/sysstat.hpp"

#include "quarbel_solvers/clock.hpp"

namespace quarbel_solvers::sysstat {

Table TABLE;

namespace {

bool collecting() {
  return TABLE.enabled.load(std::memory_order_relaxed);
}

}  // namespace

void begin(std::int32_t index, std::uint8_t kind, std::uint32_t size, std::uint32_t nonzeros) {
  if (!collecting()) {
    return;
  }
  const auto [it, inserted] = TABLE.slots.try_emplace({index, kind}, TABLE.records.size());
  if (inserted) {
    SysStat record;
    record.index = index;
    record.size = size;
    record.nonzeros = nonzeros;
    record.kind = kind;
    TABLE.records.push_back(record);
  }
  Open timing;
  timing.slot = it->second;
  timing.start_ms = clock::now_ms();
  TABLE.open.push_back(timing);
}

void end(const std::array<std::uint64_t, 3>& counts) {
  if (!collecting() || TABLE.open.empty()) {
    return;
  }
  const Open timing = TABLE.open.back();
  TABLE.open.pop_back();
  SysStat& record = TABLE.records[timing.slot];
  record.calls += 1;
  record.total_time += (clock::now_ms() - timing.start_ms) / 1000.0;
  record.assembly_time += timing.assembly_ms / 1000.0;
  record.iterations += counts[0] - timing.nested_counts[0];
  record.function_evaluations += counts[1] - timing.nested_counts[1];
  record.jacobian_evaluations += counts[2] - timing.nested_counts[2];
  if (!TABLE.open.empty()) {
    Open& outer = TABLE.open.back();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      outer.nested_counts[i] += counts[i];
    }
  }
}

void mark_assembly_done() {
  if (!collecting() || TABLE.open.empty()) {
    return;
  }
  Open& timing = TABLE.open.back();
  // The first mark of a timing wins; a NaN counts as already marked.
  if (!(timing.assembly_ms == 0.0)) {
    return;
  }
  if (TABLE.records[timing.slot].kind != kind_linear) {
    return;
  }
  timing.assembly_ms = clock::now_ms() - timing.start_ms;
}

void add_assembly_ms(double ms) {
  if (!collecting() || TABLE.open.empty()) {
    return;
  }
  TABLE.open.back().assembly_ms += ms;
}

std::vector<SysStat> records() {
  return TABLE.records;
}

std::optional<SysStat> find(std::uint8_t kind, std::int32_t index) {
  const auto it = TABLE.slots.find({index, kind});
  if (it == TABLE.slots.end()) {
    return std::nullopt;
  }
  return TABLE.records[it->second];
}

double density_percent(const SysStat& record) {
  double square = static_cast<double>(record.size) * static_cast<double>(record.size);
  if (!(square > 1.0)) {
    square = 1.0;
  }
  return static_cast<double>(record.nonzeros) * 100.0 / square;
}

void reset_for_testing(bool on) {
  TABLE.records.clear();
  TABLE.open.clear();
  TABLE.slots.clear();
  TABLE.enabled.store(on, std::memory_order_relaxed);
}

}  // namespace quarbel_solvers::sysstat
