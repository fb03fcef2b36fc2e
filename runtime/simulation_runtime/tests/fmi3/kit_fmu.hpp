// Loading the packaged kit FMUs in the test host, and the closed-form motions the tests compare
// them with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmus.hpp"
#include "quarbel_testkit/fmi_host.hpp"

namespace kit_fmu {

namespace host = quarbel_testkit::fmi_host;

inline std::unique_ptr<host::Fmu> load(const std::string& model) {
  auto fmu = host::Fmu::load(kit_fmus().at(model));
  EXPECT_TRUE(fmu) << fmu.error().message;
  return fmu ? std::move(*fmu) : nullptr;
}

inline std::uint32_t vr(const host::Fmu& fmu, const std::string& name) {
  const host::Variable* v = fmu.description().find(name);
  EXPECT_NE(v, nullptr) << name;
  return v != nullptr ? v->value_reference : 0;
}

inline std::unique_ptr<host::Instance> instance(const host::Fmu& fmu, host::Interface interface,
                                                const host::Fmu::Options& options = {}) {
  auto inst = fmu.instantiate(interface, options);
  EXPECT_TRUE(inst) << inst.error().message;
  return inst ? std::move(*inst) : nullptr;
}

// A kit FMU loaded and one instance of it; false when either failed (the failure is reported).
struct Opened {
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<host::Instance> inst;
  explicit operator bool() const { return fmu && inst; }
};

inline Opened open(const std::string& model, host::Interface interface,
                   const host::Fmu::Options& options = {}) {
  Opened out;
  out.fmu = load(model);
  if (out.fmu) out.inst = instance(*out.fmu, interface, options);
  return out;
}

inline host::Fmu::Options co_simulation(bool event_mode, bool early_return) {
  host::Fmu::Options o;
  o.cs.event_mode_used = event_mode;
  o.cs.early_return_allowed = early_return;
  return o;
}

inline std::vector<std::string> messages(host::Instance& inst) {
  std::vector<std::string> out;
  for (const host::LogEntry& e : inst.log()) out.push_back(e.message);
  return out;
}

// The kit's bouncing ball from h = 1 at rest, g = 9.81, e = 0.8: the impact times and the height.
struct Ball {
  static constexpr double G = 9.81, E = 0.8;

  // The first n impact times.
  static std::vector<double> impacts(int n) {
    std::vector<double> out;
    double t = std::sqrt(2.0 / G);
    double v = G * t;  // speed at the impact
    for (int k = 0; k < n; ++k) {
      out.push_back(t);
      v *= E;
      t += 2.0 * v / G;
    }
    return out;
  }

  static double height(double time) {
    const double t1 = std::sqrt(2.0 / G);
    if (time <= t1) return 1.0 - 0.5 * G * time * time;
    double start = t1, v = E * G * t1;
    for (;;) {
      const double flight = 2.0 * v / G;
      if (time <= start + flight) {
        const double s = time - start;
        return v * s - 0.5 * G * s * s;
      }
      start += flight;
      v *= E;
    }
  }
};

}  // namespace kit_fmu
