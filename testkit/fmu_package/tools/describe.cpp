// quarbel_kit_fmu_describe <kit model> <staging directory>
//
// Writes the FMU files of a kit model that do not come from the compiler: resources/ (the
// resources kit's files) and modelDescription.xml, whose variables carry the value references of
// the metadata that engine_and_meta builds for an instance of the model: the scalars of each kind
// (variables, parameters, aliases; reals, integers, booleans, strings), the base clocks just
// below the time and the time. External objects, which have no FMI type, are left out.
#include <cstdint>
#include <cstdio>
#include <fstream>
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
  std::int64_t running = 0;
  for (std::int64_t r = 0; r < count; ++r) {
    const std::int64_t length = records[r].scalarCount > 0 ? records[r].scalarCount : 1;
    const std::int64_t first = offsets != nullptr ? offsets[r] : running;
    running += length;
    if (static_cast<std::int64_t>(i) >= first && static_cast<std::int64_t>(i) < first + length) {
      return records[r].info.name != nullptr ? records[r].info.name : "?";
    }
  }
  return "scalar" + std::to_string(i);
}

std::string alias_name(const ALIAS_DATA* aliases, std::int64_t count, std::uint64_t j) {
  if (aliases != nullptr && static_cast<std::int64_t>(j) < count && aliases[j].info.name != nullptr) {
    return aliases[j].info.name;
  }
  return "alias" + std::to_string(j);
}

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
    for (std::uint32_t k = 0; k < e.element_count; ++k) {
      const std::uint32_t size = e.real != 0 ? 8 : 4;
      if (auto slot = quarbel_fmi3_wasm::param_deps::slot_of(meta.layout, e.address + k * size)) {
        out.push_back({*slot, 1});
      }
    }
  }
  return out;
}

int describe(const qbx_kit_model& model, const std::string& stage) {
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
  resources.paramdeps.properties = parameter_properties(em->meta);
  if (auto written = quarbel_testkit::fmu_resources::write(model, stage + "/resources", resources);
      !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  const MODEL_DATA* m = (*instance)->model();
  const SIM_STATE* s = (*instance)->state();
  const auto contents = kit::init_contents(model);
  const auto nonneg = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0u; };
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
  const std::uint64_t states = nonneg(m->numberOfContinuousStates);

  std::string vars, derivatives;
  std::uint64_t base = 0;
  std::uint64_t time_vr = 0;
  for (const auto& e : em->meta.value_refs) {
    if (e.address == 0 && e.real != 0) time_vr = e.value_reference;
  }
  const auto emit = [&](const std::string& element, const std::string& name, std::uint64_t vr,
                        const std::string& attributes, std::uint32_t elements) {
    vars += "    <" + element + " name=\"" + xml_escaped(name) + "\" valueReference=\"" +
            std::to_string(vr) + "\"" + attributes;
    if (elements > 1) {
      vars += ">\n      <Dimension start=\"" + std::to_string(elements) + "\"/>\n    </" +
              element + ">\n";
    } else {
      vars += "/>\n";
    }
  };
  for (int k = 0; k < 4; ++k) {
    const Kind& kind = kinds[k];
    for (const auto& e : em->meta.value_refs) {
      if (e.value_reference < base || e.value_reference >= base + kind.vars + kind.params + kind.aliases ||
          e.element_count == 0) {
        continue;
      }
      const std::uint64_t i = e.value_reference - base;
      std::string name, attributes;
      if (i < kind.vars) {
        switch (k) {
          case 0: name = scalar_name(m->realVarInfo, m->numberOfRealVariables, s->realScalarOffsets, i); break;
          case 1: name = scalar_name(m->integerVarInfo, m->numberOfIntegerAlgebraicVariables, s->integerScalarOffsets, i); break;
          case 2: name = scalar_name(m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables, s->booleanScalarOffsets, i); break;
          default: name = scalar_name(m->stringVarInfo, m->numberOfStringAlgebraicVariables, s->stringScalarOffsets, i);
        }
        attributes = std::string(" causality=\"local\" variability=\"") +
                     (k == 0 ? "continuous" : "discrete") + "\"";
        if (k == 0 && i >= states && i < 2 * states) {
          attributes += " derivative=\"" + std::to_string(base + i - states) + "\"";
          derivatives += "    <ContinuousStateDerivative valueReference=\"" +
                         std::to_string(e.value_reference) + "\"/>\n";
        }
      } else if (i < kind.vars + kind.params) {
        const std::uint64_t p = i - kind.vars;
        switch (k) {
          case 0: name = scalar_name(m->realParamInfo, m->numberOfRealParameters, s->realParamScalarOffsets, p); break;
          case 1: name = scalar_name(m->integerParamInfo, m->numberOfIntegerParameters, s->integerParamScalarOffsets, p); break;
          case 2: name = scalar_name(m->booleanParamInfo, m->numberOfBooleanParameters, s->booleanParamScalarOffsets, p); break;
          default: name = scalar_name(m->stringParamInfo, m->numberOfStringParameters, s->stringParamScalarOffsets, p);
        }
        attributes = " causality=\"parameter\" variability=\"fixed\"";
        if (k < 3) {
          double real = 0.0;
          std::int32_t word = 0;
          if (k == 0) {
            (void)em->engine->read_bytes(e.address, std::as_writable_bytes(std::span(&real, 1)));
          } else {
            (void)em->engine->read_bytes(e.address, std::as_writable_bytes(std::span(&word, 1)));
          }
          attributes += " start=\"" +
                        (k == 0 ? number(real) : k == 1 ? std::to_string(word) : word != 0 ? "true" : "false") +
                        "\"";
        }
      } else {
        const std::uint64_t j = i - kind.vars - kind.params;
        const ALIAS_DATA* aliases[4] = {m->realAliasInfo, m->integerAliasInfo, m->booleanAliasInfo,
                                        m->stringAliasInfo};
        const std::int64_t counts[4] = {m->numberOfRealAliases, m->numberOfIntegerAliases,
                                        m->numberOfBooleanAliases, m->numberOfStringAliases};
        name = alias_name(aliases[k], counts[k], j);
        attributes = " causality=\"local\"";
      }
      emit(kind.type, name, e.value_reference, attributes, e.element_count);
    }
    base += kind.vars + kind.params + kind.aliases;
  }
  const std::uint64_t clocks = em->meta.base_clocks.size();
  for (std::uint64_t c = 0; c < clocks; ++c) {
    const BASECLOCK_DATA& record = s->baseClocks[c];
    std::string attributes = " causality=\"input\"";
    // An event clock has no interval of its own: it can only be triggered.
    if (em->meta.base_clocks[c].event_clock) {
      attributes += " intervalVariability=\"triggered\"";
    } else if (record.clockInt0 != -1) {
      attributes += " intervalVariability=\"constant\" intervalCounter=\"" +
                    std::to_string(record.clockInt0) + "\" resolution=\"" +
                    std::to_string(record.clockInt1) + "\"";
    } else {
      attributes += " intervalVariability=\"constant\" intervalDecimal=\"" +
                    number(record.clockReal0) + "\"";
    }
    emit("Clock", "baseClock" + std::to_string(c + 1), time_vr - clocks + c, attributes, 1);
  }
  emit("Float64", "time", time_vr, " causality=\"independent\" variability=\"continuous\"", 1);

  const std::string name = xml_escaped(model.name);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<fmiModelDescription fmiVersion=\"3.0\" modelName=\"" + name +
         "\" instantiationToken=\"" + xml_escaped(model.guid) +
         "\" generationTool=\"quarbel test kit\">\n";
  xml += "  <ModelExchange modelIdentifier=\"" + name + "\" needsCompletedIntegratorStep=\"true\"/>\n";
  xml += "  <CoSimulation modelIdentifier=\"" + name +
         "\" canHandleVariableCommunicationStepSize=\"true\" hasEventMode=\"true\"/>\n";
  if (clocks > 0) xml += "  <ScheduledExecution modelIdentifier=\"" + name + "\"/>\n";
  xml += "  <DefaultExperiment startTime=\"" + number(contents.experiment.start_time) +
         "\" stopTime=\"" + number(contents.experiment.stop_time) + "\" stepSize=\"" +
         number(contents.experiment.step_size) + "\"/>\n";
  xml += "  <ModelVariables>\n" + vars + "  </ModelVariables>\n";
  xml += "  <ModelStructure>\n" + derivatives + "  </ModelStructure>\n";
  xml += "</fmiModelDescription>\n";
  std::ofstream out(stage + "/modelDescription.xml", std::ios::binary);
  out << xml;
  if (!out) {
    std::fprintf(stderr, "cannot write %s/modelDescription.xml\n", stage.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quarbel_kit_fmu_describe <kit model> <staging directory>\n");
    return 2;
  }
  return describe(kit::find(argv[1]), argv[2]);
}
