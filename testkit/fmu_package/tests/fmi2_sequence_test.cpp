// Every FMI 2 function called in every state that model exchange and co-simulation reach, on the
// packaged bouncing ball through the FMI 2 host, against the FMI 2.0.x calling-sequence tables:
// an allowed call is carried out (no refusal) and leaves the machine in the state its row names,
// a refused one returns fmi2Error with the refusal text under "logStatusError" and leaves the
// machine in the error state. The state after each call is read from the refusal text of a
// probe call that no state of the interface allows.
#include "kit_fmus.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel_testkit/fmi2_host.hpp"
#include "quarbel_testkit/fmi_call_sequences.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
namespace h2 = quarbel_testkit::fmi_host::fmi2;
namespace standard = quarbel_testkit::fmi_call_sequences::fmi2;

using Call = std::function<fmi2Status(h2::Instance&)>;

// fmi2GetFMUstate, then `use` on the state (none: the status of the get), then the state freed.
fmi2Status with_state(h2::Instance& i, const std::function<fmi2Status(fmi2FMUstate)>& use) {
  fmi2FMUstate s = nullptr;
  const fmi2Status got = i.f().fmi2GetFMUstate(i.handle(), &s);
  if (got != fmi2OK || !use) {
    i.f().fmi2FreeFMUstate(i.handle(), &s);
    return got;
  }
  const fmi2Status status = use(s);
  i.f().fmi2FreeFMUstate(i.handle(), &s);
  return status;
}

// Each function with arguments that are valid in every state that allows it: empty value
// lists, arrays of the ball's two states and one event indicator.
const std::map<std::string_view, Call>& calls() {
  static const std::map<std::string_view, Call> table = {
      {"fmi2SetDebugLogging",
       [](h2::Instance& i) { return i.f().fmi2SetDebugLogging(i.handle(), fmi2True, 0, nullptr); }},
      {"fmi2FreeInstance",
       [](h2::Instance& i) {
         i.free();
         return fmi2OK;
       }},
      {"fmi2SetupExperiment",
       [](h2::Instance& i) {
         return i.f().fmi2SetupExperiment(i.handle(), fmi2True, 1e-6, 0.0, fmi2False, 0.0);
       }},
      {"fmi2EnterInitializationMode",
       [](h2::Instance& i) { return i.f().fmi2EnterInitializationMode(i.handle()); }},
      {"fmi2ExitInitializationMode",
       [](h2::Instance& i) { return i.f().fmi2ExitInitializationMode(i.handle()); }},
      {"fmi2Terminate", [](h2::Instance& i) { return i.f().fmi2Terminate(i.handle()); }},
      {"fmi2Reset", [](h2::Instance& i) { return i.f().fmi2Reset(i.handle()); }},
      {"fmi2GetReal",
       [](h2::Instance& i) { return i.f().fmi2GetReal(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2GetInteger",
       [](h2::Instance& i) { return i.f().fmi2GetInteger(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2GetBoolean",
       [](h2::Instance& i) { return i.f().fmi2GetBoolean(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2GetString",
       [](h2::Instance& i) { return i.f().fmi2GetString(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2SetReal",
       [](h2::Instance& i) { return i.f().fmi2SetReal(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2SetInteger",
       [](h2::Instance& i) { return i.f().fmi2SetInteger(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2SetBoolean",
       [](h2::Instance& i) { return i.f().fmi2SetBoolean(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2SetString",
       [](h2::Instance& i) { return i.f().fmi2SetString(i.handle(), nullptr, 0, nullptr); }},
      {"fmi2GetDirectionalDerivative",
       [](h2::Instance& i) {
         return i.f().fmi2GetDirectionalDerivative(i.handle(), nullptr, 0, nullptr, 0, nullptr,
                                                   nullptr);
       }},
      {"fmi2EnterEventMode", [](h2::Instance& i) { return i.f().fmi2EnterEventMode(i.handle()); }},
      {"fmi2NewDiscreteStates",
       [](h2::Instance& i) {
         fmi2EventInfo info{};
         return i.f().fmi2NewDiscreteStates(i.handle(), &info);
       }},
      {"fmi2EnterContinuousTimeMode",
       [](h2::Instance& i) { return i.f().fmi2EnterContinuousTimeMode(i.handle()); }},
      {"fmi2CompletedIntegratorStep",
       [](h2::Instance& i) {
         fmi2Boolean enter = fmi2False, terminate = fmi2False;
         return i.f().fmi2CompletedIntegratorStep(i.handle(), fmi2True, &enter, &terminate);
       }},
      {"fmi2SetTime", [](h2::Instance& i) { return i.f().fmi2SetTime(i.handle(), 0.0); }},
      {"fmi2SetContinuousStates",
       [](h2::Instance& i) {
         const fmi2Real x[2] = {1.0, 0.0};
         return i.f().fmi2SetContinuousStates(i.handle(), x, 2);
       }},
      {"fmi2GetDerivatives",
       [](h2::Instance& i) {
         fmi2Real dx[2];
         return i.f().fmi2GetDerivatives(i.handle(), dx, 2);
       }},
      {"fmi2GetEventIndicators",
       [](h2::Instance& i) {
         fmi2Real z[1];
         return i.f().fmi2GetEventIndicators(i.handle(), z, 1);
       }},
      {"fmi2GetContinuousStates",
       [](h2::Instance& i) {
         fmi2Real x[2];
         return i.f().fmi2GetContinuousStates(i.handle(), x, 2);
       }},
      {"fmi2GetNominalsOfContinuousStates",
       [](h2::Instance& i) {
         fmi2Real x[2];
         return i.f().fmi2GetNominalsOfContinuousStates(i.handle(), x, 2);
       }},
      {"fmi2SetRealInputDerivatives",
       [](h2::Instance& i) {
         return i.f().fmi2SetRealInputDerivatives(i.handle(), nullptr, 0, nullptr, nullptr);
       }},
      {"fmi2GetRealOutputDerivatives",
       [](h2::Instance& i) {
         return i.f().fmi2GetRealOutputDerivatives(i.handle(), nullptr, 0, nullptr, nullptr);
       }},
      {"fmi2DoStep",
       [](h2::Instance& i) { return i.f().fmi2DoStep(i.handle(), 0.0, 0.01, fmi2True); }},
      {"fmi2CancelStep", [](h2::Instance& i) { return i.f().fmi2CancelStep(i.handle()); }},
      // The saved states come from fmi2GetFMUstate in the same state, which the standard allows
      // wherever it allows the others.
      {"fmi2GetFMUstate", [](h2::Instance& i) { return with_state(i, nullptr); }},
      {"fmi2SetFMUstate",
       [](h2::Instance& i) {
         return with_state(i, [&](fmi2FMUstate s) { return i.f().fmi2SetFMUstate(i.handle(), s); });
       }},
      {"fmi2FreeFMUstate",
       [](h2::Instance& i) {
         fmi2FMUstate s = nullptr;
         if (i.f().fmi2GetFMUstate(i.handle(), &s) != fmi2OK) return fmi2Error;
         return i.f().fmi2FreeFMUstate(i.handle(), &s);
       }},
      {"fmi2SerializedFMUstateSize",
       [](h2::Instance& i) {
         return with_state(i, [&](fmi2FMUstate s) {
           std::size_t n = 0;
           return i.f().fmi2SerializedFMUstateSize(i.handle(), s, &n);
         });
       }},
      {"fmi2SerializeFMUstate",
       [](h2::Instance& i) {
         return with_state(i, [&](fmi2FMUstate s) {
           std::size_t n = 0;
           i.f().fmi2SerializedFMUstateSize(i.handle(), s, &n);
           std::vector<fmi2Byte> bytes(n);
           return i.f().fmi2SerializeFMUstate(i.handle(), s, bytes.data(), n);
         });
       }},
      {"fmi2DeSerializeFMUstate",
       [](h2::Instance& i) {
         return with_state(i, [&](fmi2FMUstate s) {
           std::size_t n = 0;
           i.f().fmi2SerializedFMUstateSize(i.handle(), s, &n);
           std::vector<fmi2Byte> bytes(n);
           i.f().fmi2SerializeFMUstate(i.handle(), s, bytes.data(), n);
           fmi2FMUstate copy = nullptr;
           const fmi2Status status =
               i.f().fmi2DeSerializeFMUstate(i.handle(), bytes.data(), n, &copy);
           i.f().fmi2FreeFMUstate(i.handle(), &copy);
           return status;
         });
       }},
  };
  return table;
}

// The state a successful call moves the machine to (none: it stays), by column name.
std::optional<std::string_view> moves_to(std::string_view function, bool model_exchange) {
  if (function == "fmi2EnterInitializationMode") return "initializationMode";
  if (function == "fmi2ExitInitializationMode") {
    return model_exchange ? "eventMode" : "stepComplete";
  }
  if (function == "fmi2Terminate") return "terminated";
  if (function == "fmi2Reset") return "instantiated";
  if (function == "fmi2EnterEventMode") return "eventMode";
  if (function == "fmi2EnterContinuousTimeMode") return "continuousTimeMode";
  return std::nullopt;
}

// The machine's name of a column's state.
std::string state_name(std::string_view column) {
  static const std::map<std::string_view, std::string> names = {
      {"instantiated", "model_state_instantiated"},
      {"initializationMode", "model_state_initialization_mode"},
      {"eventMode", "model_state_me_event_mode"},
      {"continuousTimeMode", "model_state_me_continuous_time_mode"},
      {"stepComplete", "model_state_cs_step_complete"},
      {"terminated", "model_state_terminated"},
      {"error", "model_state_error"}};
  return names.at(column);
}

std::string refusal(std::string_view function, bool model_exchange, std::string_view column) {
  const std::string f(function);
  return f + ": Illegal " + (model_exchange ? "model exchange" : "co-simulation") +
         " call sequence. " + f + " is not allowed in " + state_name(column) + " state.";
}

// Brings a new instance into the state of the column; false when a call on the way failed.
bool reach(h2::Instance& i, std::string_view column, bool model_exchange) {
  const h2::Functions& f = i.f();
  fmi2Component c = i.handle();
  if (column == "instantiated") return true;
  if (column == "error") {
    // A call that no state of the interface allows.
    return (model_exchange ? f.fmi2DoStep(c, 0.0, 0.1, fmi2True) : f.fmi2EnterEventMode(c)) ==
           fmi2Error;
  }
  if (f.fmi2SetupExperiment(c, fmi2True, 1e-6, 0.0, fmi2False, 0.0) != fmi2OK ||
      f.fmi2EnterInitializationMode(c) != fmi2OK) {
    return false;
  }
  if (column == "initializationMode") return true;
  if (f.fmi2ExitInitializationMode(c) != fmi2OK) return false;
  if (column == "eventMode" || column == "stepComplete") return true;
  if (column == "continuousTimeMode") return f.fmi2EnterContinuousTimeMode(c) == fmi2OK;
  if (column == "terminated") return f.fmi2Terminate(c) == fmi2OK;
  return false;
}

struct Interface {
  bool model_exchange;
  std::string_view reachable;  // by column: 'x' reached
};

class Fmi2CallSequence : public ::testing::TestWithParam<standard::Row> {};

TEST_P(Fmi2CallSequence, AsTheStandardsTables) {
  const standard::Row& row = GetParam();
  auto fmu = host::Fmu::load(kit_fmus().at("BouncingBall"));
  ASSERT_TRUE(fmu) << fmu.error().message;
  const auto found = calls().find(row.function);
  ASSERT_NE(found, calls().end()) << "no call for " << row.function;
  const Interface interfaces[] = {{true, "xxxxxx"}, {false, "xxx...xx"}};
  for (const Interface& face : interfaces) {
    const auto& columns = face.model_exchange ? std::span<const std::string_view>(standard::ME_COLUMNS)
                                              : std::span<const std::string_view>(standard::CS_COLUMNS);
    const std::string_view pattern = face.model_exchange ? row.me : row.cs;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (face.reachable[k] != 'x') continue;
      const std::string_view column = columns[k];
      SCOPED_TRACE(std::string(face.model_exchange ? "model exchange, " : "co-simulation, ") +
                   std::string(column));
      auto inst = h2::Instance::create(
          **fmu, face.model_exchange ? fmi2ModelExchange : fmi2CoSimulation);
      ASSERT_TRUE(inst) << inst.error().message;
      h2::Instance& i = **inst;
      ASSERT_TRUE(reach(i, column, face.model_exchange));
      i.log().clear();
      const bool allowed = !pattern.empty() && pattern[k] == 'x';
      const fmi2Status status = found->second(i);
      std::string_view after = column;
      if (row.function == "fmi2CancelStep") {
        // A step never runs asynchronously, so there is none to cancel: Error, nothing said.
        EXPECT_EQ(status, fmi2Error);
        EXPECT_TRUE(i.log().empty());
      } else if (allowed) {
        const bool succeeded = status == fmi2OK || status == fmi2Warning;
        // The ball has no Jacobian: its directional derivatives are refused by the model's
        // side, not by the call sequence, and leave the state as it was.
        EXPECT_EQ(succeeded, row.function != "fmi2GetDirectionalDerivative")
            << h2::status_name(status);
        for (const auto& m : i.log()) ADD_FAILURE() << m.category << ": " << m.message;
        const auto next = moves_to(row.function, face.model_exchange);
        if (succeeded && next) after = *next;
      } else {
        EXPECT_EQ(status, fmi2Error);
        ASSERT_EQ(i.log().size(), 1u);
        EXPECT_EQ(i.log()[0].status, fmi2Error);
        EXPECT_EQ(i.log()[0].category, "logStatusError");
        EXPECT_EQ(i.log()[0].message, refusal(row.function, face.model_exchange, column));
        after = "error";
      }
      if (row.function == "fmi2FreeInstance") {
        EXPECT_EQ(i.handle(), nullptr);
        continue;
      }
      // The probe: refused everywhere, it names the state the call left.
      i.log().clear();
      const std::string_view probe = face.model_exchange ? "fmi2DoStep" : "fmi2EnterEventMode";
      EXPECT_EQ(calls().at(probe)(i), fmi2Error);
      ASSERT_EQ(i.log().size(), 1u);
      EXPECT_EQ(i.log()[0].message, refusal(probe, face.model_exchange, after));
    }
  }
}

// The standard's rows, where ours departs our row.
std::vector<standard::Row> rows() {
  std::vector<standard::Row> out;
  for (const standard::Row& r : standard::ROWS) {
    // Our model exchange takes continuous states in Initialization and Event Mode as well.
    if (r.function == "fmi2SetContinuousStates") {
      out.push_back({r.function, ".xxx..", r.cs});
      continue;
    }
    out.push_back(r);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Fmi2, Fmi2CallSequence, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.function); });

}  // namespace
