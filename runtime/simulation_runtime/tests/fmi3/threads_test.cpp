// Eight instances of one packaged FMU, each with its own parameter, stepped on eight threads at
// once give bit for bit what each gives stepped alone.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;

// The outputs of a co-simulation run of the ball with gravity g, step by step.
std::vector<double> run_ball(const host::Fmu& fmu, double g, std::string& error) {
  auto inst = fmu.instantiate(host::Interface::CoSimulation, host::Fmu::Options{});
  if (!inst) {
    error = inst.error().message;
    return {};
  }
  if ((*inst)->set_float64({kit_fmu::vr(fmu, "g")}, {g}) != fmi3OK) {
    error = "fmi3SetFloat64 failed";
    return {};
  }
  host::CsOptions options;
  options.stop = 1.5;
  options.step = 0.01;
  options.outputs = {kit_fmu::vr(fmu, "h"), kit_fmu::vr(fmu, "v")};
  auto run = host::co_simulation(**inst, options);
  if (!run) {
    error = run.error().message;
    return {};
  }
  std::vector<double> out;
  for (const host::CsStep& s : run->steps) out.insert(out.end(), s.values.begin(), s.values.end());
  return out;
}

TEST(Threads, EightInstancesOnEightThreadsMatchTheirRunsAlone) {
  auto fmu = kit_fmu::load("BouncingBall");
  ASSERT_NE(fmu, nullptr);
  constexpr int N = 8;
  std::vector<std::vector<double>> alone(N), together(N);
  std::vector<std::string> errors(N);
  for (int i = 0; i < N; ++i) alone[i] = run_ball(*fmu, 9.0 + 0.25 * i, errors[i]);
  for (int i = 0; i < N; ++i) ASSERT_TRUE(errors[i].empty()) << errors[i];
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] { together[i] = run_ball(*fmu, 9.0 + 0.25 * i, errors[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(errors[i].empty()) << errors[i];
    ASSERT_EQ(alone[i].size(), together[i].size()) << i;
    ASSERT_FALSE(alone[i].empty());
    EXPECT_EQ(std::memcmp(alone[i].data(), together[i].data(), alone[i].size() * sizeof(double)),
              0)
        << "instance " << i;
    if (i > 0) EXPECT_NE(alone[i], alone[0]) << "each instance has its own gravity";
  }
}

}  // namespace
