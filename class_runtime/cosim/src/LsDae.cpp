#include "qbz/LsDae.hpp"

#include <filesystem>
#include <limits>
#include <sstream>
#include <system_error>

#include <pugixml.hpp>

#include "qbz/log.hpp"

namespace qbz {

namespace {

void warn(const std::string& text) { Log::Internal::Warning("fmi-ls-dae: " + text, "load"); }

std::uint32_t value_reference(const pugi::xml_node& node) {
  return node.attribute("valueReference").as_uint(0);
}

// The value references of a blank-separated "dependencies" list: numbers read one after another
// as a text stream reads them, until the first item that is not a number or does not fit in 32
// bits (a wider number would alias another variable once cut to 32 bits).
std::vector<std::uint32_t> parse_dependencies(const char* text) {
  std::vector<std::uint32_t> refs;
  std::istringstream in(text);
  std::uint64_t value = 0;
  while (in >> value && value <= std::numeric_limits<std::uint32_t>::max())
    refs.push_back(static_cast<std::uint32_t>(value));
  return refs;
}

}  // namespace

bool LsDaeManifest::load(const std::string& unpackDir) {
  const std::string path = (std::filesystem::path(unpackDir) / relative_path).string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;

  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  // The parser sizes its buffer by seeking to the end, which a directory or a device answers
  // with a nonsense length: only a regular file is handed to it.
  if (std::filesystem::is_regular_file(path, ec))
    parsed = doc.load_file(path.c_str());
  else
    parsed.status = pugi::status_io_error;
  if (!parsed) {
    warn("could not read \"" + path + "\": " + parsed.description());
    return false;
  }

  const pugi::xml_node manifest = doc.child("fmiDAEManifest");
  if (!manifest) {
    warn("\"" + path + "\" has no <fmiDAEManifest> element");
    return false;
  }
  version = manifest.attribute("fmi-ls:fmi-ls-version").value();

  const pugi::xml_node enable = manifest.child("EnableDAEParameter");
  if (!enable) {
    warn("the manifest names no <EnableDAEParameter>, so the FMU cannot be switched into DAE mode");
    return false;
  }
  enableDaeParameter = value_reference(enable);

  for (const pugi::xml_node v : manifest.child("AlgebraicVariables").children("AlgebraicVariable"))
    algebraicVariables.push_back(value_reference(v));
  const pugi::xml_node structure = manifest.child("ModelStructure");
  for (const pugi::xml_node d : structure.children("ContinuousStateDerivative"))
    stateDerivatives.push_back(value_reference(d));
  for (const pugi::xml_node r : structure.children("Residual")) {
    residuals.push_back(value_reference(r));
    residualDependencies.push_back(parse_dependencies(r.attribute("dependencies").value()));
  }

  if (residuals.empty()) {
    warn("the manifest lists no <Residual>, so there is no DAE system to solve");
    return false;
  }
  loaded = true;
  return true;
}

}  // namespace qbz
