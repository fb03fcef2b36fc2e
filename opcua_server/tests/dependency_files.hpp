// Parameter-dependency files for the plug-in's tests, from the testkit writer, and a working
// directory of their own to look them up in.
#pragma once

#include <cstdint>
#include <filesystem>

#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_testkit/paramdeps_writer.hpp"
#include "testkit/temp_dir.hpp"

namespace qbopcua::testing {

// A file in which the real parameter p (slot (6 + 0) * 8: it follows the model's six real
// scalars) is tunable, and the entry that depends on it recomputes slot (6 + 1) * 8.
inline quarbel_testkit::paramdeps_writer::Contents tunable_p(std::uint8_t entry_flag = 1) {
  namespace pw = quarbel_testkit::paramdeps_writer;
  pw::Contents c;
  c.entries.push_back({entry_flag, {pw::slot(6, pw::REAL)}, {pw::slot(7, pw::REAL)}});
  c.properties.push_back({pw::slot(6, pw::REAL), pw::TUNABLE});
  return c;
}

// The process's working directory moved into a scratch directory for the object's life; at its
// end the directory is restored and the -inputPath flag cleared.
class ScratchWorkingDirectory {
 public:
  ScratchWorkingDirectory() : cwd_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~ScratchWorkingDirectory() {
    std::filesystem::current_path(cwd_);
    qbx_flag[50] = 0;
    qbx_flagValue[50] = nullptr;
  }
  ScratchWorkingDirectory(const ScratchWorkingDirectory&) = delete;
  ScratchWorkingDirectory& operator=(const ScratchWorkingDirectory&) = delete;

  const ::testkit::TempDir& dir() const { return dir_; }

 private:
  ::testkit::TempDir dir_;
  std::filesystem::path cwd_;
};

}  // namespace qbopcua::testing
