// The demo: the bouncing-ball kit model packaged as an FMI 3 FMU, loaded like any FMU by the test
// host and simulated in co-simulation from its start to its stop time with a fixed communication
// step. Writes the CSV file "time,height,velocity", one row at the start and one after every
// step.
//
// Usage: bouncing_ball_fmu <output.csv> [communication step, default 0.01]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarbel_testkit/fmi_host.hpp"

namespace host = quarbel_testkit::fmi_host;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "bouncing_ball_fmu: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: bouncing_ball_fmu <output.csv> [communication step]");
  const std::string csv = argv[1];
  const double step = argc > 2 ? std::strtod(argv[2], nullptr) : 0.01;
  if (!(step > 0.0)) return fail("the communication step must be positive");

  auto fmu = host::Fmu::load(BALL_FMU);
  if (!fmu) return fail(fmu.error().message);
  const host::Description& d = (*fmu)->description();
  const host::Variable* h = d.find(std::string("h"));
  const host::Variable* v = d.find(std::string("v"));
  if (h == nullptr || v == nullptr) return fail("the description has no variables h and v");
  if (!d.stop_time) return fail("the description gives no stop time");

  host::Fmu::Options options;
  options.name = "ball";
  options.logging_on = false;
  auto inst = (*fmu)->instantiate(host::Interface::CoSimulation, options);
  if (!inst) return fail(inst.error().message);
  host::Instance& ball = **inst;
  const host::Functions& f = ball.f();
  const std::vector<std::uint32_t> outputs = {h->value_reference, v->value_reference};

  if (f.fmi3EnterInitializationMode(ball.handle(), true, 1e-6, d.start_time, true, *d.stop_time) !=
          fmi3OK ||
      f.fmi3ExitInitializationMode(ball.handle()) != fmi3OK) {
    return fail("the initialization failed");
  }
  auto start = ball.get_float64(outputs);
  if (!start) return fail(start.error().message);

  host::CsOptions run_options;
  run_options.start = d.start_time;
  run_options.stop = *d.stop_time;
  run_options.step = step;
  run_options.outputs = outputs;
  run_options.initialize = false;
  auto run = host::co_simulation(ball, run_options);
  if (!run) return fail(run.error().message);
  if (!run->steps.empty() && run->steps.back().status != fmi3OK) {
    return fail("fmi3DoStep failed at t = " + std::to_string(run->steps.back().from));
  }
  (void)f.fmi3Terminate(ball.handle());

  std::FILE* out = std::fopen(csv.c_str(), "w");
  if (out == nullptr) return fail("cannot write " + csv);
  std::fprintf(out, "time,height,velocity\n");
  std::fprintf(out, "%.12g,%.12g,%.12g\n", d.start_time, (*start)[0], (*start)[1]);
  for (const host::CsStep& s : run->steps) {
    std::fprintf(out, "%.12g,%.12g,%.12g\n", s.last_successful_time, s.values[0], s.values[1]);
  }
  if (std::fclose(out) != 0) return fail("cannot write " + csv);
  std::printf("simulated %s from %g to %g s in %zu steps of %g s\n", d.model_name.c_str(),
              d.start_time, *d.stop_time, run->steps.size(), step);
  return 0;
}
