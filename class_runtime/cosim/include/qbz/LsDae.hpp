// Reader of the DAE layered-standard manifest of an unpacked FMU: the parameter that switches
// the FMU into DAE mode, its algebraic variables, state derivatives and residuals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qbz {

class LsDaeManifest {
 public:
  // Where the manifest lies below the unpack directory.
  static constexpr const char* relative_path =
      "extra/org.fmi-standard.fmi-ls-dae/fmi-ls-manifest.xml";

  // Reads <unpackDir>/<relative_path>. True when the manifest names the enabling parameter and at
  // least one residual (then `loaded` is set). Without a manifest returns false silently; any
  // other failure is a warning in the tool's log and false, the fields read before it kept.
  // The lists are appended to, never emptied first.
  bool load(const std::string& unpackDir);

  bool loaded = false;
  std::string version;
  std::uint32_t enableDaeParameter = 0;
  std::vector<std::uint32_t> algebraicVariables;
  std::vector<std::uint32_t> residuals;
  std::vector<std::vector<std::uint32_t>> residualDependencies;
  std::vector<std::uint32_t> stateDerivatives;
};

}  // namespace qbz
