// Arbitrary bytes as the DAE manifest of an unpacked FMU, read through the manifest reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "qbz/LsDae.hpp"
#include "qbz/log.hpp"
#include "testkit/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testkit::TempDir fmu;
  static const auto manifest = [] {
    const auto dir = std::filesystem::path(fmu.path()) / "extra/org.fmi-standard.fmi-ls-dae";
    std::filesystem::create_directories(dir);
    return dir / "fmi-ls-manifest.xml";
  }();
  {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  qbz::LsDaeManifest m;
  const bool ok = m.load(fmu.path());
  if (ok != m.loaded || m.residuals.size() != m.residualDependencies.size()) __builtin_trap();
  if (ok && m.residuals.empty()) __builtin_trap();
  qbz::Log::records().clear();
  return 0;
}
