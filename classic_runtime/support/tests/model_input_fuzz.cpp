// Fuzz target: the classic model-input reader over arbitrary bytes as the init file: read_input,
// then read_input_defaults and the JSON listing over every file it accepts. A refusal must carry a
// text; whatever was read is released afterwards, so LeakSanitizer sees anything the reader lost.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init_bin.h"
#include "classic_runtime_support/simulation_input.h"
#include "classic_runtime_support/simulation_options.h"
#include "fuzz/memory_file.hpp"
#include "model_input_release.hpp"
#include "testkit/classic_raise.hpp"

namespace {

void quiet(int, int, int, const char*) {}

struct Call {
  MODEL_DATA* md;
  SIM_STATE* state;
  int which;
};

void run(Call* c) {
  switch (c->which) {
    case 0:
      read_input(c->md, c->state, 0, nullptr);
      break;
    case 1:
      read_input_defaults(c->md, c->state, 0, nullptr);
      break;
    default:
      list_variables(c->md, nullptr);
      break;
  }
}

// Runs one entry point; 1 when it returned, 0 when it raised (with a text).
int call(MODEL_DATA& md, SIM_STATE& state, int which) {
  Call c{&md, &state, which};
  const char* raised = testkit::raised_error(run, &c);
  if (raised == nullptr) return 1;
  if (raised[0] == '\0') __builtin_trap();
  qbx_error_take(nullptr);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qbx_message_sink = quiet;
  MemoryFile input(data, size);
  qbx_flag[FLAG_F] = 1;
  qbx_flagValue[FLAG_F] = input.path();
  // The model's GUID is the file's own, so that accepted files are read to the end.
  std::string guid;
  qbx_init_bin_file file;
  if (qbx_init_bin_load_file(&file, input.path()) == 0) guid = file.guid;
  qbx_init_bin_free(&file);
  MODEL_DATA md{};
  SIM_STATE state{};
  md.filePrefix = "Fuzz";
  md.modelGuid = guid.c_str();
  if (call(md, state, 0)) {
    if (!call(md, state, 1)) __builtin_trap();  // the same file again
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const int listed = call(md, state, 2);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    if (!listed) __builtin_trap();
  }
  model_input::release_model_input(md, state);
  qbx_flag[FLAG_F] = 0;
  qbx_flagValue[FLAG_F] = nullptr;
  return 0;
}
