// What the tests of the FMI 3 entries do with a packaged kit FMU: load it, find a variable's
// value reference by name and list the messages an instance logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmus.hpp"
#include "quarbel_testkit/fmi_host.hpp"

namespace kit_host {

namespace host = quarbel_testkit::fmi_host;

// The kit FMU of the model, loaded; null (with a test failure) when it cannot be.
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

inline std::vector<std::string> messages(host::Instance& inst) {
  std::vector<std::string> out;
  for (const host::LogEntry& e : inst.log()) out.push_back(e.message);
  return out;
}

}  // namespace kit_host
