// A fake engine that writes down, in order, what the driver asks of it: model calls, writes
// into model memory (named by the layout's area they land in), string assignments, copies,
// pre() seeding and imported starts. Every access takes the engine's slow path (no page map), so
// no write escapes the record. Consecutive equal entries are kept once, so that a loop over one
// area reads as one step.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace recording_engine {

using quarbel_sim_meta::Layout;
using quarbel_testkit::fake_engine::FakeEngine;

// The name of the layout's area that holds an address ("?" outside every area).
inline std::string area_of(const Layout& l, std::uint32_t address) {
  struct Area {
    std::string_view name;
    std::uint32_t start;
    std::uint32_t end;
  };
  const std::uint32_t g = l.real_block_bytes();
  const Area areas[] = {
      {"time", 0, 8},
      {"reals", l.real_off, l.real_off + g},
      {"real params", l.real_param_off, l.int_var_off},
      {"int vars", l.int_var_off, l.int_param_off},
      {"int params", l.int_param_off, l.bool_var_off},
      {"bool vars", l.bool_var_off, l.bool_param_off},
      {"bool params", l.bool_param_off, l.string_var_off},
      {"string vars", l.string_var_off, l.string_param_off},
      {"string params", l.string_param_off, l.ext_object_off},
      {"pre reals", l.pre_real_off, l.pre_real_off + g},
      {"old reals", l.old_real_off, l.old_real_off + (l.options.old_real ? g : 0)},
      {"initial", l.initial_off, l.initial_off + 4},
      {"failed nls", l.failed_nls_off, l.failed_nls_off + 4},
      {"homotopy continuation", l.homotopy_cont_off, l.homotopy_cont_off + 4},
      {"lambda", l.lambda_off, l.lambda_off + 8},
      {"relations", l.relation_off, l.relation_off + 4 * l.relation_count},
      {"discrete eval", l.discrete_eval_off, l.discrete_eval_off + 4},
      {"stored relations", l.relation_stored_off, l.relation_stored_off + 4 * l.relation_count},
      {"pre relations", l.relation_pre_off, l.relation_pre_off + 4 * l.relation_count},
      {"settled relations", l.relation_settled_off, l.relation_settled_off + 4 * l.relation_count},
      {"marked relations", l.relation_marked_off, l.relation_marked_off + 4 * l.relation_count},
      {"relation mark", l.relation_mark_off, l.relation_mark_off + 4},
      {"zero crossings", l.zc_off, l.zc_off + 8 * l.zc_count},
      {"pre zero crossings", l.zc_pre_off, l.zc_pre_off + 8 * l.zc_count},
      {"spare zero crossings", l.zc_spare_off, l.zc_spare_off + 8 * l.zc_count},
      {"real starts", l.real_start_off, l.real_start_off + g},
      {"state set jacobians", l.state_set_jac_off, l.jac_a_off},
      {"terminate", l.terminate_off, l.terminate_off + 4},
      {"removed equation", l.removed_init_value_off, l.removed_init_index_off + 4},
      {"stage pair", l.context_off + 8, l.context_off + 16},
  };
  for (const Area& a : areas) {
    if (address >= a.start && address < a.end) return std::string(a.name);
  }
  return "?";
}

class RecordingEngine : public FakeEngine {
 public:
  explicit RecordingEngine(const Layout& layout) : FakeEngine(options(layout)) {
    strings.resize(size());  // string slots addressed by their model-memory addresses
  }

  // What happened, one entry per step.
  std::vector<std::string> trace;
  // Records only while set.
  bool recording = true;

  void note(std::string entry) {
    if (!recording) return;
    if (trace.empty() || trace.back() != entry) trace.push_back(std::move(entry));
  }
  // The trace since the last call; the record starts afresh.
  std::vector<std::string> take() { return std::exchange(trace, {}); }

  // Model functions that fail with their own text instead of running.
  std::map<std::string, std::string, std::less<>> failures;

  quarbel::Status call1(std::string_view name, std::uint32_t base) override {
    note(std::string(name));
    if (const auto f = failures.find(name); f != failures.end()) return quarbel::fail(f->second);
    return FakeEngine::call1(name, base);
  }
  quarbel::Status call1_if_present(std::string_view name, std::uint32_t base) override {
    const int before = calls(name);
    quarbel::Status s = FakeEngine::call1_if_present(name, base);
    note(std::string(name) + (calls(name) > before ? "" : " (absent)"));
    return s;
  }
  quarbel::Status call_step(std::uint8_t tag, std::uint32_t base) override {
    note("step " + std::to_string(tag));
    return FakeEngine::call_step(tag, base);
  }
  quarbel::Status call_zc(std::uint32_t base, std::uint32_t zc_address) override {
    note("zero-crossing functions");
    return FakeEngine::call_zc(base, zc_address);
  }
  quarbel::Status write_bytes(std::uint32_t address, std::span<const std::byte> source) override {
    note("write " + area_of(layout(), address));
    return FakeEngine::write_bytes(address, source);
  }
  quarbel::Status copy_bytes(std::uint32_t source, std::uint32_t destination,
                             std::uint32_t length) override {
    note("copy " + area_of(layout(), source) + " -> " + area_of(layout(), destination));
    return FakeEngine::copy_bytes(source, destination, length);
  }
  quarbel::Status set_string(std::uint32_t slot, std::string_view text) override {
    note("string " + area_of(layout(), slot));
    return FakeEngine::set_string(slot, text);
  }
  bool seed_pre_values() override {
    note("seed pre");
    return FakeEngine::seed_pre_values();
  }
  void update_static_system_data(bool linear) override {
    note(linear ? "static data linear" : "static data nonlinear");
  }
  void set_imported_start(std::uint8_t kind, std::uint32_t index, double) override {
    note("imported start " + std::to_string(kind) + "/" + std::to_string(index));
  }

  // Defines each name as a model function that succeeds.
  void define_ok(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      define(std::string(n), [](FakeEngine&) { return true; });
    }
  }

 private:
  static quarbel_testkit::fake_engine::Options options(const Layout& layout) {
    quarbel_testkit::fake_engine::Options o;
    o.layout = layout;
    o.has_page_map = false;
    return o;
  }
};

}  // namespace recording_engine
