// The FMI 3 entries of a packaged kit FMU loaded by the test host, against the runtime work they
// wrap done directly in this process:
// - fmi3DoStep of the decay, step 1e-3, against CsDriver::step_to of an entered native instance
//   of the same model (goal: within 10%);
// - fmi3SetTime, fmi3SetContinuousStates and fmi3GetContinuousStateDerivatives of the
//   100-state decay chain against its functionODE called through the engine (goal: within 1.3
//   times).
// The floor under one entry is reported beside them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmus.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_testkit/fmi_host.hpp"
#include "quarbel_testkit/fmu_resources.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
namespace native = quarbel_simulation_runtime::fmi_native;
namespace fr = quarbel_testkit::fmu_resources;
namespace fmi = quarbel_simulation_runtime::fmi;

constexpr double STEP = 1e-3;

// ---- Through the loaded FMU.

// An instance of a kit FMU loaded by the host, logging off; none, with the benchmark skipped,
// when either fails.
struct Loaded {
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<host::Instance> inst;
};
Loaded load(benchmark::State& state, const std::string& model, host::Interface interface) {
  Loaded out;
  auto fmu = host::Fmu::load(kit_fmus().at(model));
  if (!fmu) {
    state.SkipWithError(fmu.error().message.c_str());
    return out;
  }
  out.fmu = std::move(*fmu);
  host::Fmu::Options options;
  options.logging_on = false;
  auto inst = out.fmu->instantiate(interface, options);
  if (!inst) {
    state.SkipWithError(inst.error().message.c_str());
    return out;
  }
  out.inst = std::move(*inst);
  return out;
}

void BM_Fmi3DoStepDecay(benchmark::State& state) {
  Loaded l = load(state, "Decay", host::Interface::CoSimulation);
  if (!l.inst) return;
  const host::Functions& f = l.inst->f();
  fmi3Instance h = l.inst->handle();
  f.fmi3EnterInitializationMode(h, true, 1e-6, 0.0, false, 0.0);
  f.fmi3ExitInitializationMode(h);
  double t = 0.0;
  fmi3Boolean event = false, terminate = false, early = false;
  double last = 0.0;
  for (auto _ : state) {
    if (f.fmi3DoStep(h, t, STEP, true, &event, &terminate, &early, &last) != fmi3OK) {
      state.SkipWithError("fmi3DoStep failed");
      break;
    }
    t += STEP;
  }
  benchmark::DoNotOptimize(last);
}
BENCHMARK(BM_Fmi3DoStepDecay);

void BM_Fmi3RhsDecayChain(benchmark::State& state) {
  Loaded l = load(state, "DecayChain", host::Interface::ModelExchange);
  if (!l.inst) return;
  const host::Functions& f = l.inst->f();
  fmi3Instance h = l.inst->handle();
  f.fmi3EnterInitializationMode(h, false, 0.0, 0.0, false, 0.0);
  f.fmi3ExitInitializationMode(h);
  f.fmi3EnterContinuousTimeMode(h);
  std::vector<double> x(QBX_KIT_DECAY_CHAIN_STATES, 1.0), dx(x.size());
  double t = 0.0;
  for (auto _ : state) {
    t += STEP;
    x[0] = t;  // a new point every time
    f.fmi3SetTime(h, t);
    f.fmi3SetContinuousStates(h, x.data(), x.size());
    if (f.fmi3GetContinuousStateDerivatives(h, dx.data(), dx.size()) != fmi3OK) {
      state.SkipWithError("fmi3GetContinuousStateDerivatives failed");
      break;
    }
  }
  benchmark::DoNotOptimize(dx.data());
}
BENCHMARK(BM_Fmi3RhsDecayChain);

// The floor under every entry: fmi3GetNumberOfContinuousStates does no model work (enter, mask
// test, one read, leave), reported to tell the entries' own cost from the work they wrap.
void BM_Fmi3EntryFloor(benchmark::State& state) {
  Loaded l = load(state, "DecayChain", host::Interface::ModelExchange);
  if (!l.inst) return;
  size_t n = 0;
  for (auto _ : state) {
    l.inst->f().fmi3GetNumberOfContinuousStates(l.inst->handle(), &n);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Fmi3EntryFloor);

// ---- The same work in this process.

// A native instance of a kit model from its resources, entered for the benchmark's run.
struct Direct {
  testkit::TempDir dir;
  std::unique_ptr<native::Native> n;
  Direct(const qbx_kit_model& model, native::InterfaceKind kind) {
    if (!fr::write(model, dir.path())) return;
    fr::select(model);
    n = native::Native::instantiate("direct", model.guid, dir.path(), kind, false,
                                    native::Logger::fmi3(nullptr, nullptr), "bench");
    if (n) n->enter();
  }
  ~Direct() {
    if (n) {
      n->leave();
      native::Native::free(std::move(n));
    }
  }
  fmi::Core& core() { return *n->instance(); }
};

void BM_CsDriverStepToDecay(benchmark::State& state) {
  Direct d(qbx_kit_decay, {0, 0});
  if (!d.n) {
    state.SkipWithError("no instance");
    return;
  }
  d.core().enter_initialization_mode(true, 1e-6, 0.0, false, 0.0);
  d.core().exit_initialization_mode();
  if (!d.core().do_step(0.0, STEP).ok()) {  // the driver exists from here on
    state.SkipWithError("no driver");
    return;
  }
  double t = STEP;
  for (auto _ : state) {
    const std::uint8_t status = d.core().with_state([&](fmi::CoreState& s) -> std::uint8_t {
      auto step = s.cs_driver->step_to(*s.engine, s.meta, s.event_policy, t + STEP, s.pivots);
      return step ? fmi3OK : fmi3Error;
    });
    if (status != fmi3OK) {
      state.SkipWithError("step_to failed");
      break;
    }
    t += STEP;
  }
}
BENCHMARK(BM_CsDriverStepToDecay);

void BM_FunctionOdeDecayChain(benchmark::State& state) {
  Direct d(qbx_kit_decay_chain, {2, 0});
  if (!d.n) {
    state.SkipWithError("no instance");
    return;
  }
  d.core().enter_initialization_mode(false, 0.0, 0.0, false, 0.0);
  d.core().exit_initialization_mode();
  for (auto _ : state) {
    const std::uint8_t status = d.core().with_state([&](fmi::CoreState& s) -> std::uint8_t {
      return s.engine->call1("functionODE", s.base) ? fmi3OK : fmi3Error;
    });
    if (status != fmi3OK) {
      state.SkipWithError("functionODE failed");
      break;
    }
  }
}
BENCHMARK(BM_FunctionOdeDecayChain);

}  // namespace
