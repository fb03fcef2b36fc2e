// The packaged kit FMUs: the archive's entries, and modelDescription.xml (read with pugixml)
// against the metadata that engine_and_meta builds for an instance of the same model and against
// the value references each model's variables must get.
#include "kit_fmus.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;

// Returns what the command writes to standard output. A nonzero exit status is recorded with
// EXPECT_EQ, because the ASSERT macros need a function returning void.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  // Appends exactly the n bytes read, so output longer than the buffer arrives in pieces and needs
  // no terminating null.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// Unpacks the model's FMU into dir and reads its modelDescription.xml into doc.
bool read_description(const std::string& model, const testkit::TempDir& dir,
                      pugi::xml_document& doc) {
  // The option -o overwrites existing files without asking, since a prompt would stall the test.
  // The single quotes keep paths with spaces in one argument.
  const std::string unzip = std::string(UNZIP) + " -q -o '" + kit_fmus().at(model) + "' -d '" +
                            dir.path() + "'";
  // The short circuit parses the description only after unzip has exited with 0.
  return std::system(unzip.c_str()) == 0 &&
         doc.load_file((dir.path() + "/modelDescription.xml").c_str());
}

// One variable of the description as the test reads it.
struct Var {
  // pugixml returns an empty string for an absent attribute, so an empty field here means absent
  // or empty.
  std::string type, name, causality, start, derivative, interval, counter, resolution;
};

// One row of the expected table. The model name is also the key into kit_fmus() and the suffix of
// the test's name.
struct Case {
  const char* model;
  // name -> (value reference, type) of every variable the description must hold, and no more.
  std::map<std::string, std::pair<std::uint32_t, std::string>> vars;
};

// GoogleTest finds this by argument-dependent lookup and prints the model's name for the
// parameter.
void PrintTo(const Case& c, std::ostream* os) { *os << c.model; }

// Unpacks the FMU anew for each test and indexes its variables by value reference, so the tests
// can go from a reference to its variable directly.
class KitFmu : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    path = kit_fmus().at(GetParam().model);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on doc,
    // root and vars being filled.
    ASSERT_TRUE(read_description(GetParam().model, dir, doc));
    root = doc.child("fmiModelDescription");
    ASSERT_TRUE(root);
    for (pugi::xml_node n : root.child("ModelVariables").children()) {
      const std::uint32_t vr = n.attribute("valueReference").as_uint();
      // Checked before the assignment below, which would silently replace the earlier variable
      // with the same reference.
      ASSERT_EQ(vars.count(vr), 0u) << "value reference " << vr << " twice";
      // The values are positional and must follow the order of the fields in Var.
      vars[vr] = {n.name(), n.attribute("name").value(), n.attribute("causality").value(),
                  n.attribute("start").value(), n.attribute("derivative").value(),
                  n.attribute("intervalVariability").value(), n.attribute("intervalCounter").value(),
                  n.attribute("resolution").value()};
    }
  }
  testkit::TempDir dir;
  std::string path;
  pugi::xml_document doc;
  // A handle into the tree that doc owns, usable only while doc is alive and not reloaded.
  pugi::xml_node root;
  std::map<std::uint32_t, Var> vars;
};

TEST_P(KitFmu, TheArchiveHoldsTheDescriptionTheLibraryAndTheResources) {
  const std::string id = GetParam().model;
  std::set<std::string> entries;
  std::stringstream listing(run(std::string(UNZIP) + " -Z1 '" + path + "'"));
  for (std::string line; std::getline(listing, line);) {
    // Entries ending in a slash are directories, which an archive may or may not list, so only
    // files are compared.
    if (!line.empty() && line.back() != '/') entries.insert(line);
  }
  EXPECT_EQ(entries, (std::set<std::string>{"modelDescription.xml",
                                            "binaries/x86_64-linux/" + id + ".so",
                                            "resources/" + id + "_init.bin",
                                            "resources/" + id + "_paramdeps.bin"}));
}

TEST_P(KitFmu, TheDescriptionNamesTheModelAndItsInterfaces) {
  const qbx_kit_model& model = kit::find(GetParam().model);
  EXPECT_STREQ(root.attribute("fmiVersion").value(), "3.0");
  EXPECT_STREQ(root.attribute("modelName").value(), model.name);
  EXPECT_STREQ(root.attribute("instantiationToken").value(), model.guid);
  EXPECT_STREQ(root.child("ModelExchange").attribute("modelIdentifier").value(), model.name);
  EXPECT_STREQ(root.child("CoSimulation").attribute("modelIdentifier").value(), model.name);
  // Comparing the element's presence with this flag checks both ways: TwoClocks must have
  // ScheduledExecution and the other models must not.
  const bool clocked = std::string(model.name) == "TwoClocks";
  EXPECT_EQ(static_cast<bool>(root.child("ScheduledExecution")), clocked);
  if (clocked) {
    EXPECT_STREQ(root.child("ScheduledExecution").attribute("modelIdentifier").value(), model.name);
  }
  EXPECT_DOUBLE_EQ(root.child("DefaultExperiment").attribute("stopTime").as_double(), 1.0);
}

TEST_P(KitFmu, TheVariablesHaveTheValueReferencesOfTheirModel) {
  std::map<std::string, std::pair<std::uint32_t, std::string>> got;
  // Turns the index round, from reference to name, to match the form of the expected table. The
  // map equality then rejects missing, extra and renumbered variables alike.
  for (const auto& [vr, v] : vars) got[v.name] = {vr, v.type};
  EXPECT_EQ(got, GetParam().vars);
}

// Every value reference of the metadata up to the time's names a variable of the description,
// the time is the independent variable and the base clocks take the references just below it.
TEST_P(KitFmu, TheVariablesFollowTheMetadata) {
  // Declared before the instance, so the directory is removed only after the instance that was
  // created in it is destroyed.
  testkit::TempDir work;
  auto instance = kit::KitInstance::create(kit::find(GetParam().model), work.path());
  ASSERT_TRUE(instance) << instance.error().message;
  auto em = fmi::engine_and_meta((*instance)->data(), (*instance)->td());
  ASSERT_TRUE(em) << em.error().message;
  std::uint32_t time = 0;
  for (const auto& e : em->meta.value_refs) {
    // The time is recognized as the real entry with address 0.
    if (e.address == 0 && e.real != 0) time = e.value_reference;
  }
  const std::uint32_t clocks = static_cast<std::uint32_t>(em->meta.base_clocks.size());
  for (const auto& e : em->meta.value_refs) {
    // The clocks and the time are checked separately below, and entries without elements need no
    // variable. In TwoClocks the time is 8 with 2 clocks, so this loop checks references 0 to 5.
    if (e.value_reference >= time - clocks || e.element_count == 0) continue;
    ASSERT_EQ(vars.count(e.value_reference), 1u) << e.value_reference;
    // Only reals and strings are told apart here. Any other entry is compared with its own type,
    // and the expected table is what separates Int32, Boolean and Clock.
    EXPECT_EQ(vars[e.value_reference].type, e.real ? "Float64" : e.string ? "String"
                                            : vars[e.value_reference].type);
  }
  ASSERT_EQ(vars.count(time), 1u);
  EXPECT_EQ(vars[time].causality, "independent");
  for (std::uint32_t c = 0; c < clocks; ++c) {
    // With the time at 8 and 2 clocks, c = 0 and 1 give references 6 and 7.
    ASSERT_EQ(vars.count(time - clocks + c), 1u);
    EXPECT_EQ(vars[time - clocks + c].type, "Clock");
  }
  // Nothing lies above the time.
  EXPECT_EQ(vars.rbegin()->first, time);
  // A state's derivative names it; a parameter carries its start value.
  for (const auto& [vr, v] : vars) {
    if (!v.derivative.empty()) {
      // The attribute holds the state's value reference as text. In BouncingBall der(v) has
      // derivative 1, reference 1 is v, and "der(v)" results. A reference to no variable makes
      // at() throw, which fails the test.
      EXPECT_EQ("der(" + vars.at(std::stoul(v.derivative)).name + ")", v.name);
    }
    if (v.causality == "parameter") {
      EXPECT_FALSE(v.start.empty()) << v.name;
    }
  }
}

// The interval is the counter divided by the resolution, here 1/10 = 0.1 s.
TEST(KitFmuClocks, ThePeriodicClockIsDeclaredAsCounterOverResolution) {
  testkit::TempDir dir;
  pugi::xml_document doc;
  ASSERT_TRUE(read_description("TwoClocks", dir, doc));
  // An XPath query without a match yields a null node, which the assertion below catches before
  // its attributes are read.
  const pugi::xml_node periodic = doc.select_node("//Clock[@name='baseClock1']").node();
  ASSERT_TRUE(periodic);
  EXPECT_STREQ(periodic.attribute("intervalVariability").value(), "constant");
  EXPECT_STREQ(periodic.attribute("intervalCounter").value(), "1");
  EXPECT_STREQ(periodic.attribute("resolution").value(), "10");
  const pugi::xml_node event = doc.select_node("//Clock[@name='baseClock2']").node();
  ASSERT_TRUE(event);
  EXPECT_STREQ(event.attribute("intervalVariability").value(), "triggered");
}

TEST(KitFmuStarts, ParametersCarryTheirStartValues) {
  testkit::TempDir dir;
  pugi::xml_document doc;
  ASSERT_TRUE(read_description("BouncingBall", dir, doc));
  // A missing node or attribute would read as 0, so the comparison also fails when the variable is
  // absent.
  EXPECT_DOUBLE_EQ(doc.select_node("//Float64[@name='g']").node().attribute("start").as_double(), 9.81);
  EXPECT_DOUBLE_EQ(doc.select_node("//Float64[@name='e']").node().attribute("start").as_double(), 0.8);
  // The value reference of the state v.
  EXPECT_STREQ(doc.select_node("//Float64[@name='der(v)']").node().attribute("derivative").value(), "1");
  std::vector<std::string> derivatives;
  // The nodes are expected in document order: der(h) with reference 2, then der(v) with 3.
  for (const auto& n : doc.select_nodes("//ModelStructure/ContinuousStateDerivative")) {
    derivatives.push_back(n.node().attribute("valueReference").value());
  }
  EXPECT_EQ(derivatives, (std::vector<std::string>{"2", "3"}));
}

using V = std::map<std::string, std::pair<std::uint32_t, std::string>>;
// The references run through the reals first (states, their derivatives, other variables,
// parameters), then integers, booleans, base clocks and the time. In BouncingBall h and v take 0
// and 1, their derivatives 2 and 3, g and e 4 and 5, bounces 6, impact 7 and the time 8. A
// variable added to a model shifts everything after it, so its row must be renumbered.
INSTANTIATE_TEST_SUITE_P(
    Kit, KitFmu,
    ::testing::Values(
        Case{"Decay", V{{"x", {0, "Float64"}}, {"der(x)", {1, "Float64"}}, {"k", {2, "Float64"}},
                        {"time", {3, "Float64"}}}},
        Case{"BouncingBall",
             V{{"h", {0, "Float64"}}, {"v", {1, "Float64"}}, {"der(h)", {2, "Float64"}},
               {"der(v)", {3, "Float64"}}, {"g", {4, "Float64"}}, {"e", {5, "Float64"}},
               {"bounces", {6, "Int32"}}, {"impact", {7, "Boolean"}}, {"time", {8, "Float64"}}}},
        Case{"TwoClocks",
             V{{"sampled", {0, "Float64"}}, {"eventTime", {1, "Float64"}}, {"ticks", {2, "Int32"}},
               {"events", {3, "Int32"}}, {"updates", {4, "Int32"}}, {"updatedClock", {5, "Int32"}},
               {"baseClock1", {6, "Clock"}}, {"baseClock2", {7, "Clock"}},
               {"time", {8, "Float64"}}}}),
    [](const auto& info) { return std::string(info.param.model); });

}  // namespace
