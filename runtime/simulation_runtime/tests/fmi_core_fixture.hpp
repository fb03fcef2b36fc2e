// A kit instance with its FMU instance core, called the way the entry guard calls it: the
// instance's thread record published and its driver thread state swapped in around every call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/driver_hooks.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/fmi_core.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace fmi_core_fixture {

namespace d = quarbel_sim_meta::driver;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;
namespace w3 = quarbel_fmi3_wasm;

// What reached the host through the FMU layer's log hook.
struct HostMessage {
  std::uint8_t status = 0;
  std::string category;
  std::string text;
};
inline std::vector<HostMessage>& host_messages() {
  static std::vector<HostMessage> messages;
  return messages;
}
inline void capture(std::uint8_t status, std::string_view category, std::string_view text) {
  host_messages().push_back({status, std::string(category), std::string(text)});
}

struct Fmu {
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> instance;
  d::ThreadState state;
  std::optional<fmi::Core> core;

  quarbel::Status create(const qbx_kit_model& model, w3::FmuExtras extras = {},
                         std::optional<quarbel_testkit::init_writer::Contents> contents = {}) {
    // Runtime log lines to standard output, every category to the host.
    w3::init_logging("fmu", true);
    w3::LOG_HOOK.store(&capture);
    host_messages().clear();
    auto made = kit::KitInstance::create(model, dir.path(), std::move(contents));
    if (!made) return std::unexpected(made.error());
    instance = std::move(*made);
    quarbel_simulation_runtime::support::bind_driver_hooks();
    quarbel_simulation_runtime::support::install_held_assert_message();
    state.swap();
    auto em = fmi::engine_and_meta(instance->data(), instance->td());
    quarbel::Status out;
    if (!em) {
      out = std::unexpected(em.error());
    } else {
      auto made = fmi::create_core(std::move(*em), std::move(extras));
      if (made) {
        core.emplace(std::move(*made));
      } else {
        out = quarbel::fail("no instance");
      }
    }
    state.swap();
    return out;
  }

  ~Fmu() {
    if (!core) return;
    instance->enter();
    state.swap();
    core.reset();
    state.swap();
  }

  // One call into the core inside the instance's thread state.
  template <class F>
  auto operator()(F&& body) {
    instance->enter();
    state.swap();
    struct Back {
      d::ThreadState& s;
      ~Back() { s.swap(); }
    } back{state};
    return body(*core);
  }

  const fmi::CoreState& s() const { return core->state(); }
  const quarbel_sim_meta::Layout& layout() const { return s().layout; }

  // The value reference of the entry at `address` (the first one; none: 2^32 - 1).
  std::uint32_t vr_at(std::uint32_t address) const {
    for (const auto& e : s().vrs.entries) {
      if (!e.empty() && e.address == address && e.alias_sign == 0) return e.value_reference;
    }
    return 0xFFFFFFFFu;
  }
  std::uint32_t real_vr(std::uint32_t q) const { return vr_at(layout().real_off + 8 * q); }
  std::uint32_t param_vr(std::uint32_t q) const { return vr_at(layout().real_param_off + 8 * q); }
  std::uint32_t int_vr(std::uint32_t q) const { return vr_at(layout().int_var_off + 4 * q); }
  std::uint32_t bool_vr(std::uint32_t q) const { return vr_at(layout().bool_var_off + 4 * q); }
};

// enter_initialization_mode at the metadata's start time with the tolerance given.
inline std::uint8_t enter_init(fmi::Core& c, std::optional<double> stop = std::nullopt,
                               double tolerance = 1e-8) {
  return c.enter_initialization_mode(true, tolerance, 0.0, stop.has_value(),
                                     stop.value_or(0.0));
}

// Enters and leaves initialization mode.
inline void initialize(Fmu& fmu) {
  ASSERT_EQ(fmu([](fmi::Core& c) { return enter_init(c); }), w3::fmi_types::OK);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::OK);
}

}  // namespace fmi_core_fixture
