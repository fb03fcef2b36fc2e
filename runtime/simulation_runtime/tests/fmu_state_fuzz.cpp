// Byte strings as FMU state blobs.
//
// First for split_fmu_state, for model records with one string value per slot, one delay
// expression and one spatial distribution, against the driver's test of the schedule words. An
// input whose first byte is odd is first turned into a well-formed blob (its parts cut from the
// input's bytes) and then damaged at a few places the input chooses, so that the mutations reach
// past the trailer checks.
//
// Then for two live instance cores of kit models with a string variable, both after their
// initialization, so that a restore evaluates them: the decay in Continuous-Time Mode after a
// few steps, and the delay and spatialDistribution model in Event Mode (a restore replaces its operator states, and evaluating an operator
// state that a damaged blob describes may raise an error, which the restore returns as Error;
// the instance must take its own blob back afterwards). The third bit of
// the first byte chooses the instance. An input whose second bit is set becomes the instance's
// own blob damaged at places it chooses (anywhere, or counted from the end, where the schedule,
// the operator states and the strings lie), one byte added or dropped. The blob is checked as
// deserialization checks it and then restored. Checks: a blob the check refuses is refused by
// the restore too, and the instance's blob is unchanged; after an accepted one the instance
// takes its own blob back. FMU_STATE_FUZZ_LIVE=0 leaves the live instances out.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fmi_core_fixture.hpp"
#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_simulation_runtime/fmu_state.hpp"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
namespace w = quarbel_testkit::init_writer;
using fmi_core_fixture::Fmu;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t D = 16;

void put_u64(std::vector<std::byte>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::byte>(v >> (8 * i)));
}

std::vector<std::byte> shaped(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> b(D, std::byte{1});
  std::vector<std::byte> part2;
  for (int k = 0; k < 3; ++k) {
    const std::size_t length = size > 0 ? data[k % size] % 4 : 0;
    put_u64(part2, length);
    for (std::size_t i = 0; i < length; ++i) part2.push_back(std::byte{'a'});
  }
  std::vector<double> words = {1.0};
  quarbel_solvers::delay::DelayState(1, 0.0).to_words(words);
  words.push_back(1.0);
  quarbel_solvers::spatial::SpatialState(1).to_words(words);
  for (double w : words) put_u64(part2, std::bit_cast<std::uint64_t>(w));
  b.insert(b.end(), part2.begin(), part2.end());
  const std::vector<double> schedule = {0.0, 3.0, 0.0, -1.0, 0.5};
  for (double w : schedule) put_u64(b, std::bit_cast<std::uint64_t>(w));
  put_u64(b, part2.size());
  put_u64(b, 8 * schedule.size());
  put_u64(b, D);
  for (std::size_t i = 1; i + 1 < size && i < 16; i += 2) b[data[i] % b.size()] = std::byte{data[i + 1]};
  return b;
}

void quiet_sink(std::uint8_t, std::uint8_t, std::string_view) {}
void quiet_hook(std::uint8_t, std::string_view, std::string_view) {}

std::vector<std::uint8_t> save(Fmu& fmu) {
  auto got = fmu([](fmi::Core& c) { return fmi::get_fmu_state(c); });
  check(got.ok());
  return got.value;
}

std::uint8_t restore(Fmu& fmu, std::span<const std::uint8_t> blob) {
  return fmu([&](fmi::Core& c) { return fmi::set_fmu_state(c, std::as_bytes(blob)); });
}

// The live instance and its blob.
struct Live {
  Fmu fmu;
  std::vector<std::uint8_t> blob;
};

bool live_wanted() {
  const char* env = std::getenv("FMU_STATE_FUZZ_LIVE");
  return env == nullptr || std::string(env) != "0";
}

// The instance of the model with a string variable, in model exchange: initialized when
// `running`, then moved on by four integrator steps of the decay when `stepped`.
Live* make_live(const char* name, bool running, bool stepped) {
  auto* live = new Live;
  const qbx_kit_model& model = quarbel_testkit::models::find(name);
  w::Contents c = quarbel_testkit::models::init_contents(model);
  c.variables.push_back(w::variable("label", w::S_ALG));
  w::set_counts_from_contents(c);
  check(live->fmu.create(model, {}, c).has_value());
  // The instance lives until the process ends; its files are not needed after the set-up.
  std::filesystem::remove_all(live->fmu.dir.path());
  // Runtime lines and host messages of the damaged states go nowhere.
  quarbel_solvers::set_log_sink(&quiet_sink);
  quarbel_fmi3_wasm::LOG_HOOK.store(&quiet_hook);
  Fmu& f = live->fmu;
  if (running) {
    check(f([](fmi::Core& core) { return fmi_core_fixture::enter_init(core); }) == 0);
    check(f([](fmi::Core& core) { return core.exit_initialization_mode(); }) == 0);
  }
  if (running && stepped) {
    check(f([](fmi::Core& core) { return core.enter_continuous_time_mode(); }) == 0);
    for (int k = 1; k <= 4; ++k) {
      const double t = 0.05 * k;
      check(f([&](fmi::Core& core) { return core.set_time(t); }) == 0);
      const double x[] = {std::exp(-0.5 * t)};
      check(f([&](fmi::Core& core) { return core.set_continuous_states(x); }) == 0);
      check(f([](fmi::Core& core) { return core.completed_integrator_step(); }).ok());
    }
  }
  SIM_DATA* data = f.instance->data();
  for (int slot = 0; slot < 3; ++slot) {
    const std::string text = "label" + std::to_string(slot);
    quarbel_simulation_runtime::model_data::string_set_new(&data->slots[slot]->stringValues[0],
                                                           text.data(), text.size());
  }
  live->blob = save(f);
  return live;
}

// The live instance's blob damaged as the input says: byte 1 adds or drops a byte at the end,
// then triples (position low, position high, value) set single bytes; an odd low byte counts the
// position from the end.
std::vector<std::uint8_t> damaged(const std::vector<std::uint8_t>& blob, const std::uint8_t* data,
                                  std::size_t size) {
  std::vector<std::uint8_t> b = blob;
  for (std::size_t i = 2; i + 2 < size && i < 32; i += 3) {
    const std::size_t at = (data[i] | std::size_t{data[i + 1]} << 8) % b.size();
    b[(data[i] & 1) != 0 ? b.size() - 1 - at : at] = data[i + 2];
  }
  if (size > 1 && data[1] % 4 == 1) b.pop_back();
  if (size > 1 && data[1] % 4 == 2) b.push_back(data[1]);
  return b;
}

void on_live(Live& live, std::span<const std::uint8_t> blob) {
  Fmu& f = live.fmu;
  const std::vector<std::uint8_t> before = save(f);
  const std::uint8_t accepted =
      f([&](fmi::Core& c) { return fmi::check_fmu_state(c, std::as_bytes(blob)); });
  const std::uint8_t restored = restore(f, blob);
  if (accepted != 0) {
    check(restored == 3);
    check(save(f) == before);
    return;
  }
  check(restore(f, live.blob) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MODEL_DATA model = [] {
    MODEL_DATA m{};
    m.stringScalarCount = 1;
    m.numberOfDelayExpressions = 1;
    m.numberOfSpatialDistributions = 1;
    return m;
  }();
  static SIM_DATA sim = [] {
    SIM_DATA s{};
    s.model = &model;
    return s;
  }();
  const quarbel_simulation_runtime::fmi::ScheduleFit fit = [](std::span<const double> w) {
    return quarbel_sim_meta::driver::schedule_words_fit(nullptr, w);
  };
  std::vector<std::byte> blob;
  if (size > 0 && (data[0] & 1) != 0) {
    blob = shaped(data, size);
  } else {
    blob.resize(size);
    if (size > 0) std::memcpy(blob.data(), data, size);
  }
  (void)quarbel_simulation_runtime::fmi::split_fmu_state(blob, D, &sim, fit);

  static Live* const decay = live_wanted() ? make_live("Decay", true, true) : nullptr;
  static Live* const operators = live_wanted() ? make_live("DelaySpatial", true, false) : nullptr;
  Live* const live = size > 0 && (data[0] & 4) != 0 ? operators : decay;
  if (live != nullptr) {
    if (size > 0 && (data[0] & 2) != 0) {
      on_live(*live, damaged(live->blob, data, size));
    } else {
      on_live(*live, std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
    }
  }
  return 0;
}
