// The FMU description record over hand-written modelDescription.xml files of FMI 2.0 and 3.0
// FMUs (attribute names as the two standards spell them).

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "qbz/FMUInfo.hpp"
#include "qbz/fmu_access.hpp"
#include "qbz/log.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// The root element is left open: a test appends its interface elements and then the footer, which
// closes it.
const char* const fmi2_header =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<fmiModelDescription fmiVersion="2.0" modelName="Pendulum" guid="{8c4e810f-3df3-4a00-8276-176fa3c9f000}"
  description="A pendulum" author="A. Author" copyright="(c) Example" license="BSD-3-Clause"
  generationTool="Generator 1.0" generationDateAndTime="2024-01-02T03:04:05Z">
)";

// Differs from the FMI 2 header in each text except the root's layout, so a test can tell which
// FMU a value came from. The identifier is instantiationToken here instead of guid.
const char* const fmi3_header =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<fmiModelDescription fmiVersion="3.0" modelName="Bouncer" instantiationToken="{aaaa-bbbb}"
  description="A bouncing ball" author="B. Author" copyright="(c) Other" license="MIT"
  generationTool="Generator 3.0" generationDateAndTime="2025-06-07T08:09:10Z">
)";

// Follows the interface elements and closes the root element opened by either header.
const char* const footer = "  <ModelVariables/>\n  <ModelStructure/>\n</fmiModelDescription>\n";

// An unpacked FMU with the given description, opened through the tool's FMU access.
class Fmu {
 public:
  // The description has to be on disk before open_fmu is given the directory.
  explicit Fmu(const std::string& xml) {
    dir.file("modelDescription.xml", xml);
    handle = qbz::open_fmu(dir.path());
  }
  // The body runs before the members are destroyed, so the FMU is closed while its directory
  // object still exists.
  ~Fmu() { qbz::close_fmu(handle); }
  testkit::TempDir dir;
  qbz_fmu_t* handle = nullptr;
};

// Base of all the tests here. The log records are shared by the whole process, so they are emptied
// before each test and one test's errors cannot show up in another.
class FmuInfo : public testing::Test {
 protected:
  void SetUp() override { qbz::Log::records().clear(); }
};

// Pins the state before any update: only path is set, and the other ten texts are null rather than
// empty.
TEST_F(FmuInfo, ConstructionKeepsOnlyThePath) {
  qbz::FMUInfo info("/fmus/a.fmu");
  EXPECT_STREQ(info.path, "/fmus/a.fmu");
  for (char* t : {info.author, info.copyright, info.description, info.fmiVersion,
                  info.generationDateAndTime, info.generationTool, info.guid, info.license,
                  info.modelName, info.variableNamingConvention})
    EXPECT_EQ(t, nullptr);
  EXPECT_EQ(info.fmuKind, 0);
  EXPECT_EQ(info.maxOutputDerivativeOrder, 0);
  for (bool f : {info.canBeInstantiatedOnlyOncePerProcess, info.canGetAndSetFMUState,
                 info.canNotUseMemoryManagementFunctions, info.canSerializeFMUState,
                 info.completedIntegratorStepNotNeeded, info.needsExecutionTool,
                 info.providesDirectionalDerivative, info.canInterpolateInputs})
    EXPECT_FALSE(f);
  // A null path is the exception to the null texts, since it is copied as an empty text.
  qbz::FMUInfo unnamed(nullptr);
  EXPECT_STREQ(unnamed.path, "");
}

// Reads each co-simulation flag from a file where canSerializeFMUstate is the one flag given as
// false, so a getter wired to that field by mistake would show.
TEST_F(FmuInfo, Fmi2CoSimulationOnly) {
  Fmu fmu(std::string(fmi2_header) +
          R"(  <CoSimulation modelIdentifier="Pendulum" needsExecutionTool="true"
    canBeInstantiatedOnlyOncePerProcess="true" canNotUseMemoryManagementFunctions="true"
    canGetAndSetFMUstate="true" canSerializeFMUstate="false" providesDirectionalDerivative="true"
    canInterpolateInputs="true" maxOutputDerivativeOrder="2"/>
)" + footer);
  // Stops here if the FMU did not open, before the handle is used.
  ASSERT_NE(fmu.handle, nullptr);
  qbz::FMUInfo info("p.fmu");
  // Set to true beforehand so that the false expected below proves update writes the flag and does
  // not just leave its default.
  info.completedIntegratorStepNotNeeded = true;
  info.update(qbz_component_fmi2, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::CoSimulation);
  EXPECT_STREQ(info.fmiVersion, "2.0");
  EXPECT_STREQ(info.author, "A. Author");
  EXPECT_STREQ(info.copyright, "(c) Example");
  EXPECT_STREQ(info.description, "A pendulum");
  EXPECT_STREQ(info.generationDateAndTime, "2024-01-02T03:04:05Z");
  EXPECT_STREQ(info.generationTool, "Generator 1.0");
  EXPECT_STREQ(info.guid, "{8c4e810f-3df3-4a00-8276-176fa3c9f000}");
  EXPECT_STREQ(info.license, "BSD-3-Clause");
  EXPECT_STREQ(info.modelName, "Pendulum");
  // The path comes from the constructor; an update does not touch it.
  EXPECT_STREQ(info.path, "p.fmu");
  EXPECT_TRUE(info.canBeInstantiatedOnlyOncePerProcess);
  EXPECT_TRUE(info.canGetAndSetFMUState);
  EXPECT_TRUE(info.canNotUseMemoryManagementFunctions);
  EXPECT_FALSE(info.canSerializeFMUState);
  EXPECT_FALSE(info.completedIntegratorStepNotNeeded);
  EXPECT_TRUE(info.needsExecutionTool);
  EXPECT_TRUE(info.providesDirectionalDerivative);
  EXPECT_TRUE(info.canInterpolateInputs);
  EXPECT_EQ(info.maxOutputDerivativeOrder, 2);
  // A supported component type leaves no error in the log.
  EXPECT_TRUE(qbz::Log::records().empty());
}

// The two elements carry opposite values for each shared flag, so the expectations show which of
// them was read last.
TEST_F(FmuInfo, Fmi2BothTakesSharedFlagsFromModelExchange) {
  Fmu fmu(std::string(fmi2_header) +
          R"(  <ModelExchange modelIdentifier="Pendulum" completedIntegratorStepNotNeeded="true"
    canGetAndSetFMUstate="false" canSerializeFMUstate="true" needsExecutionTool="false"
    canBeInstantiatedOnlyOncePerProcess="false" canNotUseMemoryManagementFunctions="false"
    providesDirectionalDerivative="false"/>
  <CoSimulation modelIdentifier="Pendulum" needsExecutionTool="true"
    canBeInstantiatedOnlyOncePerProcess="true" canNotUseMemoryManagementFunctions="true"
    canGetAndSetFMUstate="true" canSerializeFMUstate="false" providesDirectionalDerivative="true"
    canInterpolateInputs="true" maxOutputDerivativeOrder="3"/>
)" + footer);
  qbz::FMUInfo info("p.fmu");
  info.update(qbz_component_fmi2, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::Both);
  // The shared flags from here to providesDirectionalDerivative match the ModelExchange element,
  // although the CoSimulation element says the reverse.
  EXPECT_FALSE(info.canBeInstantiatedOnlyOncePerProcess);
  EXPECT_FALSE(info.canGetAndSetFMUState);
  EXPECT_FALSE(info.canNotUseMemoryManagementFunctions);
  EXPECT_TRUE(info.canSerializeFMUState);
  EXPECT_TRUE(info.completedIntegratorStepNotNeeded);
  EXPECT_FALSE(info.needsExecutionTool);
  EXPECT_FALSE(info.providesDirectionalDerivative);
  // These two exist only for co-simulation, so the model-exchange pass leaves them as read.
  EXPECT_TRUE(info.canInterpolateInputs);
  EXPECT_EQ(info.maxOutputDerivativeOrder, 3);
}

TEST_F(FmuInfo, Fmi2ModelExchangeOnly) {
  // FMI 3 spelling of the state flags is not FMI 2's: it must not be read.
  Fmu fmu(std::string(fmi2_header) +
          R"(  <ModelExchange modelIdentifier="Pendulum" completedIntegratorStepNotNeeded="true"
    canGetAndSetFMUState="true" canSerializeFMUstate="true"/>
)" + footer);
  qbz::FMUInfo info("p.fmu");
  info.update(qbz_component_fmi2, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::ModelExchange);
  EXPECT_TRUE(info.completedIntegratorStepNotNeeded);
  // The attribute is in the file as canGetAndSetFMUState, with a capital S, so the FMI 2 getter
  // does not find it. The correctly spelled canSerializeFMUstate next to it reads true, which
  // shows the element itself was read.
  EXPECT_FALSE(info.canGetAndSetFMUState);
  EXPECT_TRUE(info.canSerializeFMUState);
  // Model exchange alone does not write this flag or the derivative order, so both keep their
  // defaults.
  EXPECT_FALSE(info.canInterpolateInputs);
  EXPECT_EQ(info.maxOutputDerivativeOrder, 0);
}

// One row of the table below: a test name, the attribute text pasted into the ModelExchange
// element, and the expected flag after negation.
struct Fmi3ModelExchangeCase {
  const char* name;
  const char* attribute;
  bool completed_step_not_needed;
};
// GoogleTest finds this by argument lookup and prints the name of a row in place of its raw bytes.
void PrintTo(const Fmi3ModelExchangeCase& c, std::ostream* os) { *os << c.name; }

// Deriving from FmuInfo keeps the log reset of SetUp for the parameterised tests as well.
class Fmi3ModelExchange : public FmuInfo,
                          public testing::WithParamInterface<Fmi3ModelExchangeCase> {};

TEST_P(Fmi3ModelExchange, CompletedStepNotNeededIsTheNegatedNeed) {
  // The row's text goes in as it is, so an empty one leaves the attribute out altogether.
  Fmu fmu(std::string(fmi3_header) + "  <ModelExchange modelIdentifier=\"Bouncer\" " +
          GetParam().attribute +
          " canGetAndSetFMUState=\"true\" canSerializeFMUState=\"true\""
          " needsExecutionTool=\"true\" providesDirectionalDerivative=\"true\""
          " canBeInstantiatedOnlyOncePerProcess=\"true\"/>\n" +
          footer);
  qbz::FMUInfo info("b.fmu");
  info.canNotUseMemoryManagementFunctions = true;  // FMI 3 leaves these two alone
  info.canInterpolateInputs = true;
  // Besides the negated flag, the file sets the five other model-exchange flags to true, so each
  // must be carried over from its default of false.
  info.update(qbz_component_fmi3, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::ModelExchange);
  EXPECT_EQ(info.completedIntegratorStepNotNeeded, GetParam().completed_step_not_needed);
  EXPECT_TRUE(info.canGetAndSetFMUState);
  EXPECT_TRUE(info.canSerializeFMUState);
  EXPECT_TRUE(info.needsExecutionTool);
  EXPECT_TRUE(info.providesDirectionalDerivative);
  EXPECT_TRUE(info.canBeInstantiatedOnlyOncePerProcess);
  // Both were set to true before the update and have no counterpart in the FMI 3 reader, so they
  // must come out unchanged.
  EXPECT_TRUE(info.canNotUseMemoryManagementFunctions);
  EXPECT_TRUE(info.canInterpolateInputs);
  EXPECT_STREQ(info.fmiVersion, "3.0");
  EXPECT_STREQ(info.guid, "{aaaa-bbbb}");
  EXPECT_STREQ(info.description, "A bouncing ball");
  EXPECT_STREQ(info.modelName, "Bouncer");
}

// The absent attribute counts as "not needed": the getter gives false, which is stored as true, as
// in the explicit false row.
INSTANTIATE_TEST_SUITE_P(
    All, Fmi3ModelExchange,
    testing::Values(
        Fmi3ModelExchangeCase{"NeedsCompletedStep", "needsCompletedIntegratorStep=\"true\"", false},
        Fmi3ModelExchangeCase{"DoesNotNeedIt", "needsCompletedIntegratorStep=\"false\"", true},
        Fmi3ModelExchangeCase{"AttributeAbsent", "", true}),
    [](const testing::TestParamInfo<Fmi3ModelExchangeCase>& i) {
      // The row's name becomes the suffix of the test name, so it must be unique and hold only
      // letters, digits or underscores.
      return std::string(i.param.name);
    });

TEST_F(FmuInfo, Fmi3CoSimulationOnly) {
  // FMI 2 spelling of the state flags is not FMI 3's: it must not be read.
  Fmu fmu(std::string(fmi3_header) +
          R"(  <CoSimulation modelIdentifier="Bouncer" canGetAndSetFMUstate="true"
    canSerializeFMUState="true" canNotUseMemoryManagementFunctions="true"
    canInterpolateInputs="true" maxOutputDerivativeOrder="1" needsExecutionTool="true"/>
)" + footer);
  qbz::FMUInfo info("b.fmu");
  // Starts as true, so the false below shows that the co-simulation block resets it.
  info.completedIntegratorStepNotNeeded = true;
  info.update(qbz_component_fmi3, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::CoSimulation);
  // The file has the lower-case FMI 2 spelling, which the FMI 3 getter does not match;
  // canSerializeFMUState is spelled the FMI 3 way and is read.
  EXPECT_FALSE(info.canGetAndSetFMUState);
  EXPECT_TRUE(info.canSerializeFMUState);
  // The file sets this attribute and canInterpolateInputs to true, but the FMI 3 reader has no
  // step for either, so the defaults stay.
  EXPECT_FALSE(info.canNotUseMemoryManagementFunctions);
  EXPECT_FALSE(info.canInterpolateInputs);
  EXPECT_FALSE(info.completedIntegratorStepNotNeeded);
  EXPECT_TRUE(info.needsExecutionTool);
  EXPECT_EQ(info.maxOutputDerivativeOrder, 1);
}

// As in the FMI 2 case, the model-exchange values win for shared flags, here with
// canGetAndSetFMUState false against true.
TEST_F(FmuInfo, Fmi3BothTakesSharedFlagsFromModelExchange) {
  Fmu fmu(std::string(fmi3_header) +
          R"(  <ModelExchange modelIdentifier="Bouncer" canGetAndSetFMUState="false"
    needsCompletedIntegratorStep="true"/>
  <CoSimulation modelIdentifier="Bouncer" canGetAndSetFMUState="true" maxOutputDerivativeOrder="4"/>
)" + footer);
  qbz::FMUInfo info("b.fmu");
  info.update(qbz_component_fmi3, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::Both);
  EXPECT_FALSE(info.canGetAndSetFMUState);
  // The need is given as true, so its negation is false.
  EXPECT_FALSE(info.completedIntegratorStepNotNeeded);
  // Only the CoSimulation element gives an order, and the later model-exchange pass must not reset
  // it.
  EXPECT_EQ(info.maxOutputDerivativeOrder, 4);
}

// An FMU that offers no interface leaves the stored kind alone, whether it was set before or is
// still 0.
TEST_F(FmuInfo, NeitherInterfaceKeepsTheKind) {
  Fmu fmu(std::string(fmi2_header) + footer);
  qbz::FMUInfo info("p.fmu");
  // Stands for a kind known from earlier; had the reader stored the result of kind_of directly, it
  // would fall back to 0.
  info.fmuKind = qbz::FMUInfo::CoSimulation;
  info.update(qbz_component_fmi2, fmu.handle);
  EXPECT_EQ(info.fmuKind, qbz::FMUInfo::CoSimulation);
  // The texts are replaced even though no interface was found.
  EXPECT_STREQ(info.modelName, "Pendulum");
  qbz::FMUInfo fresh("p.fmu");
  // Runs the FMI 3 reader on the same handle with a new record, so there is no earlier kind to
  // keep.
  fresh.update(qbz_component_fmi3, fmu.handle);
  EXPECT_EQ(fresh.fmuKind, qbz::FMUInfo::Undetermined);
}

// The file has no author, license or description. After an update such texts are empty, unlike the
// nulls that follow construction.
TEST_F(FmuInfo, AbsentTextsBecomeEmptyTexts) {
  Fmu fmu("<fmiModelDescription fmiVersion=\"2.0\" modelName=\"M\" guid=\"g\">"
          "<CoSimulation modelIdentifier=\"M\"/></fmiModelDescription>");
  qbz::FMUInfo info("m.fmu");
  info.update(qbz_component_fmi2, fmu.handle);
  // Tells an empty text from a null one, which is the difference this test is about.
  ASSERT_NE(info.author, nullptr);
  EXPECT_STREQ(info.author, "");
  EXPECT_STREQ(info.license, "");
  EXPECT_STREQ(info.description, "");
  EXPECT_STREQ(info.modelName, "M");
}

// Only types 1 and 2 are supported; the values tried are the two next to that range and a negative
// one.
TEST_F(FmuInfo, UnsupportedComponentTypeReportsAndChangesNothing) {
  Fmu fmu(std::string(fmi2_header) + "<CoSimulation modelIdentifier=\"P\"/>" + footer);
  for (int type : {0, 3, -1}) {
    // Cleared on each pass because the log is compared as a whole with a single expected record.
    qbz::Log::records().clear();
    qbz::FMUInfo info("p.fmu");
    info.update(static_cast<qbz_component_enu_t>(type), fmu.handle);
    const qbz::Log::Record expected{qbz::Log::Record::Kind::Error,
                                    "Unsupported component type for Variable constructor",
                                    "update"};
    EXPECT_EQ(qbz::Log::records(), std::vector<qbz::Log::Record>{expected});
    // The FMU does describe a co-simulation interface and a model name, so a reader run by mistake
    // would change these fields.
    EXPECT_EQ(info.fmuKind, 0);
    EXPECT_EQ(info.modelName, nullptr);
    EXPECT_EQ(info.fmiVersion, nullptr);
    EXPECT_STREQ(info.path, "p.fmu");
  }
}

// Updates one record from two FMUs of different standards; the final texts must all come from the
// second.
TEST_F(FmuInfo, SecondUpdateReplacesTheTexts) {
  // LeakSanitizer reports the first update's texts if the second does not release them.
  Fmu two(std::string(fmi2_header) + "<CoSimulation modelIdentifier=\"P\"/>" + footer);
  Fmu three(std::string(fmi3_header) + "<CoSimulation modelIdentifier=\"B\"/>" + footer);
  qbz::FMUInfo info("x.fmu");
  info.update(qbz_component_fmi2, two.handle);
  info.update(qbz_component_fmi3, three.handle);
  EXPECT_STREQ(info.fmiVersion, "3.0");
  EXPECT_STREQ(info.guid, "{aaaa-bbbb}");
  EXPECT_STREQ(info.author, "B. Author");
  // The path survives both updates, as only the constructor sets it.
  EXPECT_STREQ(info.path, "x.fmu");
}

TEST_F(FmuInfo, DestructorReleasesAllElevenTexts) {
  // Under AddressSanitizer a text not released, or released with the wrong function, fails.
  Fmu fmu(std::string(fmi3_header) + "<ModelExchange modelIdentifier=\"B\"/>" + footer);
  // Allocated on the heap so that the destructor runs at a visible point, after all eleven texts
  // are filled.
  auto* info = new qbz::FMUInfo("b.fmu");
  info->update(qbz_component_fmi3, fmu.handle);
  // The readers do not fill this text, so the test supplies it, with new[] to match the
  // destructor's delete[]. "flat" takes 5 of the 9 bytes with its NUL.
  info->variableNamingConvention = new char[9];
  std::strcpy(info->variableNamingConvention, "flat");
  delete info;
}

}  // namespace
