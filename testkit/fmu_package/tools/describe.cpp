// quarbel_kit_fmu_describe <kit model> <staging directory> [2.0]
//
// Writes the FMU files of a kit model that do not come from the compiler: resources/ (the
// resources kit's files) and modelDescription.xml, whose variables carry the value references of
// the metadata that engine_and_meta builds for an instance of the model: the scalars of each kind
// (variables, parameters, aliases; reals, integers, booleans, strings), the base clocks just
// below the time and the time. External objects, which have no FMI type, are left out.
//
// With "2.0" the description is that of an FMI 2.0 FMU: one ScalarVariable per scalar (an array
// variable's elements named name[1], name[2], ...), the value references of each base type
// counted from 0 (the metadata's reference minus the scalars of the types before it), no clocks,
// and the derivatives and their states by their 1-based index in ModelVariables.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarbel_fmi3_wasm/param_deps.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "quarbel_testkit/paramdeps_writer.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;

// Works character by character on the input, so the ampersand of an entity just written is not
// escaped a second time. Quotes are escaped because the results go into double-quoted attributes.
std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Seventeen significant digits are enough for a double to read back as the same value; 0.1 becomes
// 0.10000000000000001. The longest such text fits the buffer.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The name of the record holding scalar i of a group of records (offsets: the first scalar of
// each record; null: the records follow each other).
template <class Record>
std::string scalar_name(const Record* records, std::int64_t count, const std::int64_t* offsets,
                        std::uint64_t i) {
  // First scalar of the current record when there are no offsets, as the sum of the lengths before
  // it.
  std::int64_t running = 0;
  for (std::int64_t r = 0; r < count; ++r) {
    // A record with a count of 0 or less still takes one scalar.
    const std::int64_t length = records[r].scalarCount > 0 ? records[r].scalarCount : 1;
    const std::int64_t first = offsets != nullptr ? offsets[r] : running;
    running += length;
    // With lengths 1, 3, 1 and no offsets the records start at 0, 1 and 4, so scalar 2 falls in
    // the second record and gets its name. All scalars of an array therefore share one name.
    if (static_cast<std::int64_t>(i) >= first && static_cast<std::int64_t>(i) < first + length) {
      return records[r].info.name != nullptr ? records[r].info.name : "?";
    }
  }
  // No record covers the scalar, so it gets a name made from its index.
  return "scalar" + std::to_string(i);
}

// Here j indexes the alias records directly, with no lengths to walk as in scalar_name. A null
// array, an index past the end or a null name gives "alias" and the index.
std::string alias_name(const ALIAS_DATA* aliases, std::int64_t count, std::uint64_t j) {
  if (aliases != nullptr && static_cast<std::int64_t>(j) < count && aliases[j].info.name != nullptr) {
    return aliases[j].info.name;
  }
  return "alias" + std::to_string(j);
}

// The scalar counts of one base type. References within a type run through variables, then
// parameters, then aliases, and describe() relies on that order to tell them apart.
struct Kind {
  const char* type;
  std::uint64_t vars, params, aliases;
};

// The dependency file's properties: every parameter may be set before and during the
// initialization (bit 1), as the fixed parameters of a compiled model.
std::vector<quarbel_testkit::paramdeps_writer::Property> parameter_properties(
    const quarbel_sim_meta::SimMeta& meta) {
  std::vector<quarbel_testkit::paramdeps_writer::Property> out;
  for (const auto& e : meta.value_refs) {
    if (e.element_count == 0 || !quarbel_fmi3_wasm::param_deps::is_param(meta.layout, e.address)) {
      continue;
    }
    // An array parameter gets one property for each element, since each element has its own slot.
    for (std::uint32_t k = 0; k < e.element_count; ++k) {
      // Reals are 8 bytes apart and other types 4, so a real array at address 100 has its elements
      // at 100, 108 and 116.
      const std::uint32_t size = e.real != 0 ? 8 : 4;
      // An address without a slot is left out of the list.
      if (auto slot = quarbel_fmi3_wasm::param_deps::slot_of(meta.layout, e.address + k * size)) {
        out.push_back({*slot, 1});
      }
    }
  }
  return out;
}

// One variable of the description, before it is written in either form.
struct Item {
  // Also the index into the type name tables below, so the numbers must match their order.
  int kind;                       // 0 real, 1 integer, 2 boolean, 3 string; 4 clock
  std::string name;
  std::uint64_t vr;               // the metadata's value reference
  // For an array this is the reference of the first element; fmi2_variables() adds the element's
  // index.
  std::uint64_t fmi2_vr;          // counted from 0 within the base type
  // An empty string means that the attribute is not written.
  std::string causality, variability, start;
  std::optional<std::uint64_t> derivative_of;  // the state's value reference
  // FMI 3 writes this as a Dimension of one variable, FMI 2 as that many scalar variables.
  std::uint32_t elements = 1;
  // Complete attribute text with its leading space, inserted as it is and not escaped again.
  std::string clock_attributes;   // FMI 3 clocks
};

// Indexed by Item::kind. The FMI 2 table has no entry for clocks, which fmi2_variables() must drop
// before using it.
const char* const FMI3_TYPES[5] = {"Float64", "Int32", "Boolean", "String", "Clock"};
const char* const FMI2_TYPES[4] = {"Real", "Integer", "Boolean", "String"};

// Brings its own leading space, so calls can be chained and an empty value leaves no gap in the
// element.
std::string attribute(const char* name, const std::string& value) {
  return value.empty() ? std::string() : std::string(" ") + name + "=\"" + xml_escaped(value) + "\"";
}

std::string fmi3_variables(const std::vector<Item>& items) {
  std::string vars;
  for (const Item& it : items) {
    const std::string element = FMI3_TYPES[it.kind];
    vars += "    <" + element + " name=\"" + xml_escaped(it.name) + "\" valueReference=\"" +
            std::to_string(it.vr) + "\"" + attribute("causality", it.causality) +
            attribute("variability", it.variability) + it.clock_attributes;
    if (it.derivative_of) vars += " derivative=\"" + std::to_string(*it.derivative_of) + "\"";
    vars += attribute("start", it.start);
    // An array stays a single variable, so its element needs a body for the Dimension and a
    // closing tag; a scalar closes itself.
    if (it.elements > 1) {
      vars += ">\n      <Dimension start=\"" + std::to_string(it.elements) + "\"/>\n    </" +
              element + ">\n";
    } else {
      vars += "/>\n";
    }
  }
  return vars;
}

// The FMI 2 variables and, for ModelStructure, the indices of the derivatives.
std::string fmi2_variables(const std::vector<Item>& items, std::vector<std::size_t>& derivatives) {
  // Filled completely in a first pass, because a derivative names its state by position and
  // positions are known only once arrays are expanded and clocks dropped.
  std::map<std::uint64_t, std::size_t> index_of_real;  // metadata reference -> 1-based index
  struct Scalar {
    const Item* item;
    std::uint32_t element;
  };
  std::vector<Scalar> scalars;
  for (const Item& it : items) {
    // A clock takes no position in ModelVariables, so skipping it here keeps the later indices
    // right.
    if (it.kind > 3) continue;
    for (std::uint32_t k = 0; k < it.elements; ++k) {
      scalars.push_back({&it, k});
      // The size after the push is the 1-based index of the scalar just added. Only reals are
      // recorded, since only they can be states.
      if (it.kind == 0) index_of_real[it.vr + k] = scalars.size();
    }
  }
  std::string vars;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const Item& it = *scalars[i].item;
    const std::uint32_t k = scalars[i].element;
    // FMI 2 has no array variables, so each element gets its own name, counted from 1.
    const std::string name =
        it.elements > 1 ? it.name + "[" + std::to_string(k + 1) + "]" : it.name;
    // FMI 2 allows continuous variability for reals only.
    std::string variability = it.variability;
    // Aliases arrive without a variability, and FMI 2 takes a missing one as continuous. Real
    // aliases can keep that default.
    if (variability.empty() && it.kind != 0) variability = "discrete";
    vars += "    <ScalarVariable name=\"" + xml_escaped(name) + "\" valueReference=\"" +
            std::to_string(it.fmi2_vr + k) + "\"" + attribute("causality", it.causality) +
            attribute("variability", variability) + ">\n      <" + FMI2_TYPES[it.kind];
    if (it.derivative_of) {
      // Translates the state's metadata reference into its position. If x is first in the list and
      // der(x) second, der(x) gets derivative 1 and the index 2 goes into derivatives.
      const std::size_t state = index_of_real.at(*it.derivative_of);
      vars += " derivative=\"" + std::to_string(state) + "\"";
      derivatives.push_back(i + 1);
    }
    vars += attribute("start", it.start) + "/>\n    </ScalarVariable>\n";
  }
  return vars;
}

// Creates an instance, writes the resources, gathers the variables into one list of items and then
// writes that list in the FMI 3 or FMI 2 form. Returns 0 on success and 1 after printing the
// error, so a failure late in the run can leave resources already written in the staging
// directory.
int describe(const qbx_kit_model& model, const std::string& stage, bool fmi2) {
  // Must outlive the instance created in it, which the order of declaration ensures.
  testkit::TempDir dir;
  auto instance = kit::KitInstance::create(model, dir.path());
  if (!instance) {
    std::fprintf(stderr, "%s\n", instance.error().message.c_str());
    return 1;
  }
  auto em = fmi::engine_and_meta((*instance)->data(), (*instance)->td());
  if (!em) {
    std::fprintf(stderr, "%s\n", em.error().message.c_str());
    return 1;
  }
  quarbel_testkit::fmu_resources::Options resources;
  // Set before the write below, which takes the properties from these options.
  resources.paramdeps.properties = parameter_properties(em->meta);
  if (auto written = quarbel_testkit::fmu_resources::write(model, stage + "/resources", resources);
      !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  const MODEL_DATA* m = (*instance)->model();
  const SIM_STATE* s = (*instance)->state();
  const auto contents = kit::init_contents(model);
  // A negative count becomes 0. Converted directly to unsigned, -1 would turn into a huge number
  // and ruin the ranges below.
  const auto nonneg = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0u; };
  // The rows follow the order in which the references run through the base types, and k indexes
  // the type tables as well, so they must not be reordered.
  const Kind kinds[4] = {
      {"Float64", nonneg(m->realScalarCount), nonneg(m->realParamScalarCount),
       nonneg(m->realAliasScalarCount)},
      {"Int32", nonneg(m->integerScalarCount), nonneg(m->integerParamScalarCount),
       nonneg(m->integerAliasScalarCount)},
      {"Boolean", nonneg(m->booleanScalarCount), nonneg(m->booleanParamScalarCount),
       nonneg(m->booleanAliasScalarCount)},
      {"String", nonneg(m->stringScalarCount), nonneg(m->stringParamScalarCount),
       nonneg(m->stringAliasScalarCount)},
  };
  // The first reals are the states and as many reals after them are their derivatives, in the same
  // order.
  const std::uint64_t states = nonneg(m->numberOfContinuousStates);

  std::vector<Item> items;
  // The first value reference of the base type being handled.
  std::uint64_t base = 0;
  std::uint64_t time_vr = 0;
  for (const auto& e : em->meta.value_refs) {
    // The time is the real entry with address 0. The references of the base clocks are counted
    // back from it.
    if (e.address == 0 && e.real != 0) time_vr = e.value_reference;
  }
  for (int k = 0; k < 4; ++k) {
    const Kind& kind = kinds[k];
    for (const auto& e : em->meta.value_refs) {
      // Keeps the entries of this base type only. With 4 real variables, 2 real parameters and no
      // aliases the reals cover 0 to 5, and the integers start at 6. Entries past the last type,
      // such as the clocks and the time, match no range and are added afterwards.
      if (e.value_reference < base || e.value_reference >= base + kind.vars + kind.params + kind.aliases ||
          e.element_count == 0) {
        continue;
      }
      // Position within the base type, which is also the FMI 2 reference.
      const std::uint64_t i = e.value_reference - base;
      // Positional, in the order of the fields of Item; the empty braces are filled in below or
      // stay unset.
      Item it{k, {}, e.value_reference, i, {}, {}, {}, {}, e.element_count, {}};
      if (i < kind.vars) {
        switch (k) {
          case 0: it.name = scalar_name(m->realVarInfo, m->numberOfRealVariables, s->realScalarOffsets, i); break;
          case 1: it.name = scalar_name(m->integerVarInfo, m->numberOfIntegerAlgebraicVariables, s->integerScalarOffsets, i); break;
          case 2: it.name = scalar_name(m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables, s->booleanScalarOffsets, i); break;
          default: it.name = scalar_name(m->stringVarInfo, m->numberOfStringAlgebraicVariables, s->stringScalarOffsets, i);
        }
        it.causality = "local";
        it.variability = k == 0 ? "continuous" : "discrete";
        // With 2 states, real 3 is the derivative of real 3 - 2 = 1. In BouncingBall that makes
        // der(v) point to v.
        if (k == 0 && i >= states && i < 2 * states) it.derivative_of = base + i - states;
      } else if (i < kind.vars + kind.params) {
        // The parameter tables count from 0, so the variables before them are subtracted.
        const std::uint64_t p = i - kind.vars;
        switch (k) {
          case 0: it.name = scalar_name(m->realParamInfo, m->numberOfRealParameters, s->realParamScalarOffsets, p); break;
          case 1: it.name = scalar_name(m->integerParamInfo, m->numberOfIntegerParameters, s->integerParamScalarOffsets, p); break;
          case 2: it.name = scalar_name(m->booleanParamInfo, m->numberOfBooleanParameters, s->booleanParamScalarOffsets, p); break;
          default: it.name = scalar_name(m->stringParamInfo, m->numberOfStringParameters, s->stringParamScalarOffsets, p);
        }
        it.causality = "parameter";
        it.variability = "fixed";
        // Reals, integers and booleans have their value read from the engine at the entry's
        // address, 8 bytes for a real and a 4-byte word for the others.
        if (k < 3) {
          double real = 0.0;
          std::int32_t word = 0;
          if (k == 0) {
            (void)em->engine->read_bytes(e.address, std::as_writable_bytes(std::span(&real, 1)));
          } else {
            (void)em->engine->read_bytes(e.address, std::as_writable_bytes(std::span(&word, 1)));
          }
          // Any nonzero word counts as true.
          it.start = k == 0 ? number(real) : k == 1 ? std::to_string(word) : word != 0 ? "true" : "false";
        }
      } else {
        // The aliases come last within the type, after both variables and parameters.
        const std::uint64_t j = i - kind.vars - kind.params;
        const ALIAS_DATA* aliases[4] = {m->realAliasInfo, m->integerAliasInfo, m->booleanAliasInfo,
                                        m->stringAliasInfo};
        const std::int64_t counts[4] = {m->numberOfRealAliases, m->numberOfIntegerAliases,
                                        m->numberOfBooleanAliases, m->numberOfStringAliases};
        it.name = alias_name(aliases[k], counts[k], j);
        // The variability stays empty: FMI 3 leaves the attribute out, and fmi2_variables() puts
        // in discrete for types other than real.
        it.causality = "local";
      }
      items.push_back(std::move(it));
    }
    // Advances by the full counts, not by the items added, because skipped entries still take up
    // references.
    base += kind.vars + kind.params + kind.aliases;
  }
  const std::uint64_t clocks = em->meta.base_clocks.size();
  for (std::uint64_t c = 0; c < clocks; ++c) {
    const BASECLOCK_DATA& record = s->baseClocks[c];
    // The names count from 1 and the references end just below the time. With the time at 8 and 2
    // clocks, baseClock1 gets 6 and baseClock2 gets 7.
    Item it{4, "baseClock" + std::to_string(c + 1), time_vr - clocks + c, 0, "input", {}, {}, {}, 1, {}};
    // An event clock has no interval of its own: it can only be triggered.
    if (em->meta.base_clocks[c].event_clock) {
      it.clock_attributes = " intervalVariability=\"triggered\"";
    } else if (record.clockInt0 != -1) {
      // Any clockInt0 other than -1 gives the interval as a fraction of integers, counter over
      // resolution, which avoids rounding: 1 over 10 for a period of 0.1 s.
      it.clock_attributes = " intervalVariability=\"constant\" intervalCounter=\"" +
                            std::to_string(record.clockInt0) + "\" resolution=\"" +
                            std::to_string(record.clockInt1) + "\"";
    } else {
      // A clockInt0 of -1 selects the interval held as a real number.
      it.clock_attributes = " intervalVariability=\"constant\" intervalDecimal=\"" +
                            number(record.clockReal0) + "\"";
    }
    items.push_back(std::move(it));
  }
  // The time is a Real: its FMI 2 reference is its own.
  items.push_back({0, "time", time_vr, time_vr, "independent", "continuous", {}, {}, 1, {}});

  // Escaped once here and then inserted directly into every attribute that holds the model's name.
  const std::string name = xml_escaped(model.name);
  const std::string experiment = "  <DefaultExperiment startTime=\"" +
                                 number(contents.experiment.start_time) + "\" stopTime=\"" +
                                 number(contents.experiment.stop_time) + "\" stepSize=\"" +
                                 number(contents.experiment.step_size) + "\"/>\n";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (fmi2) {
    std::vector<std::size_t> derivatives;
    // Must run before ModelStructure is written, since it also fills derivatives.
    const std::string vars = fmi2_variables(items, derivatives);
    xml += "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"" + name + "\" guid=\"" +
           xml_escaped(model.guid) + "\" generationTool=\"quarbel test kit\"" +
           " numberOfEventIndicators=\"" + std::to_string(em->meta.layout.zc_count) + "\">\n";
    xml += "  <ModelExchange modelIdentifier=\"" + name + "\" canGetAndSetFMUstate=\"true\"" +
           " canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"true\"/>\n";
    xml += "  <CoSimulation modelIdentifier=\"" + name +
           "\" canHandleVariableCommunicationStepSize=\"true\" canInterpolateInputs=\"true\"" +
           " maxOutputDerivativeOrder=\"1\" canGetAndSetFMUstate=\"true\"" +
           " canSerializeFMUstate=\"true\" providesDirectionalDerivative=\"true\"/>\n";
    xml += experiment;
    xml += "  <ModelVariables>\n" + vars + "  </ModelVariables>\n";
    xml += "  <ModelStructure>\n";
    // Without continuous states there is no Derivatives element at all, not an empty one.
    if (!derivatives.empty()) {
      xml += "    <Derivatives>\n";
      for (const std::size_t index : derivatives) {
        xml += "      <Unknown index=\"" + std::to_string(index) + "\"/>\n";
      }
      xml += "    </Derivatives>\n";
    }
    xml += "  </ModelStructure>\n";
  } else {
    // FMI 3 names the derivatives by value reference, so they can be collected straight from the
    // items, in list order. BouncingBall gives 2 and 3.
    std::string derivatives;
    for (const Item& it : items) {
      if (it.derivative_of) {
        derivatives += "    <ContinuousStateDerivative valueReference=\"" + std::to_string(it.vr) +
                       "\"/>\n";
      }
    }
    xml += "<fmiModelDescription fmiVersion=\"3.0\" modelName=\"" + name +
           "\" instantiationToken=\"" + xml_escaped(model.guid) +
           "\" generationTool=\"quarbel test kit\">\n";
    xml += "  <ModelExchange modelIdentifier=\"" + name + "\" needsCompletedIntegratorStep=\"true\"/>\n";
    xml += "  <CoSimulation modelIdentifier=\"" + name +
           "\" canHandleVariableCommunicationStepSize=\"true\" hasEventMode=\"true\"/>\n";
    // Scheduled execution is driven by clocks, so only a model with base clocks declares it.
    if (clocks > 0) xml += "  <ScheduledExecution modelIdentifier=\"" + name + "\"/>\n";
    xml += experiment;
    xml += "  <ModelVariables>\n" + fmi3_variables(items) + "  </ModelVariables>\n";
    xml += "  <ModelStructure>\n" + derivatives + "  </ModelStructure>\n";
  }
  xml += "</fmiModelDescription>\n";
  // Binary mode keeps the line ends as written on every platform.
  std::ofstream out(stage + "/modelDescription.xml", std::ios::binary);
  out << xml;
  // Also catches a file that could not be opened, because the stream is then already in a failed
  // state.
  if (!out) {
    std::fprintf(stderr, "cannot write %s/modelDescription.xml\n", stage.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A third argument other than "2.0" leaves this false, and the check below then rejects the call
  // because argc is 4.
  const bool fmi2 = argc == 4 && std::string(argv[3]) == "2.0";
  if (argc != 3 && !fmi2) {
    std::fprintf(stderr, "usage: quarbel_kit_fmu_describe <kit model> <staging directory> [2.0]\n");
    // Wrong usage exits with 2, which sets it apart from the 1 of a failed description.
    return 2;
  }
  return describe(kit::find(argv[1]), argv[2], fmi2);
}
