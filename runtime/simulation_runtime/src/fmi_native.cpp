// The host logger, the assertion report, the FMU's resource files and the process-wide log
// routes of an FMU instance (see fmi_native.hpp).
#include "quarbel_simulation_runtime/fmi_native.hpp"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/driver_hooks.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflag_values.hpp"

namespace quarbel_simulation_runtime::fmi_native {

namespace wasm = quarbel_fmi3_wasm;
namespace qbxlog = quarbel_solvers::qbxlog;

namespace {
// Each thread has its own current logger. The pointer does not own it, so the logger must outlive
// its time as the current one.
thread_local const Logger* CURRENT = nullptr;

// A flags file larger than this is not read (the solver stays "cvode").
constexpr std::size_t MAX_FLAGS_FILE_BYTES = std::size_t{256} << 20;

// Pairs an XML attribute with the MODEL_DATA member it fills. A null `field` marks the one count
// that has no member of its own here and goes into a sum instead.
struct Count {
  const char* attribute;
  int64_t MODEL_DATA::*field;
};

// The model attributes that give the MODEL_DATA counts, in the order they are read.
constexpr Count COUNTS[] = {
    {"numberOfContinuousStates", &MODEL_DATA::numberOfContinuousStates},
    {"numberOfRealAlgebraicVariables", nullptr},
    {"numberOfRealAliases", &MODEL_DATA::numberOfRealAliases},
    {"numberOfRealParameters", &MODEL_DATA::numberOfRealParameters},
    {"numberOfIntegerParameters", &MODEL_DATA::numberOfIntegerParameters},
    {"numberOfIntegerAlgebraicVariables", &MODEL_DATA::numberOfIntegerAlgebraicVariables},
    {"numberOfIntegerAliases", &MODEL_DATA::numberOfIntegerAliases},
    {"numberOfBooleanParameters", &MODEL_DATA::numberOfBooleanParameters},
    {"numberOfBooleanAlgebraicVariables", &MODEL_DATA::numberOfBooleanAlgebraicVariables},
    {"numberOfBooleanAliases", &MODEL_DATA::numberOfBooleanAliases},
    {"numberOfStringParameters", &MODEL_DATA::numberOfStringParameters},
    {"numberOfStringAlgebraicVariables", &MODEL_DATA::numberOfStringAlgebraicVariables},
    {"numberOfStringAliases", &MODEL_DATA::numberOfStringAliases},
    {"numberOfDiscreteReals", &MODEL_DATA::numberOfDiscreteReals},
    {"numberOfInputVariables", &MODEL_DATA::numberOfInputVariables},
    {"numberOfOutputVariables", &MODEL_DATA::numberOfOutputVariables},
    {"numberOfEventIndicators", &MODEL_DATA::numberOfEventIndicators},
    {"numberOfTimeEvents", &MODEL_DATA::numberOfTimeEvents},
    {"numberOfRelations", &MODEL_DATA::numberOfRelations},
    {"numberOfMathEvents", &MODEL_DATA::numberOfMathEvents},
    {"numberOfExternalObjects", &MODEL_DATA::numberOfExternalObjects},
    {"numberOfFunctions", &MODEL_DATA::numberOfFunctions},
    {"numberOfEquations", &MODEL_DATA::numberOfEquations},
    {"numberOfMixedSystems", &MODEL_DATA::numberOfMixedSystems},
    {"numberOfLinearSystems", &MODEL_DATA::numberOfLinearSystems},
    {"numberOfNonLinearSystems", &MODEL_DATA::numberOfNonLinearSystems},
    {"numberOfStateSets", &MODEL_DATA::numberOfStateSets},
    {"numberOfJacobians", &MODEL_DATA::numberOfJacobians},
    {"numberOfOptimizeConstraints", &MODEL_DATA::numberOfOptimizeConstraints},
    {"numberOfOptimizeFinalConstraints", &MODEL_DATA::numberOfOptimizeFinalConstraints},
    {"numberOfDelayExpressions", &MODEL_DATA::numberOfDelayExpressions},
    {"numberOfBaseClocks", &MODEL_DATA::numberOfBaseClocks},
    {"numberOfSpatialDistributions", &MODEL_DATA::numberOfSpatialDistributions},
    {"numberOfSensitivityVariables", &MODEL_DATA::numberOfSensitivityVariables},
    {"numberOfSensitivityParameters", &MODEL_DATA::numberOfSensitivityParameters},
    {"numberOfSetcVariables", &MODEL_DATA::numberOfSetcVariables},
    {"numberOfDataReconciliationVariables", &MODEL_DATA::numberOfDataReconciliationVariables},
    {"numberOfSetbVariables", &MODEL_DATA::numberOfSetbVariables},
    {"numberOfRelatedBoundaryConditions", &MODEL_DATA::numberOfRelatedBoundaryConditions},
};

}  // namespace

// Fills the counts from the table in one pass, then derives those that depend on others. The
// derived ones must come after the loop, since they read members it sets.
void read_model_counts(const model_data::InitXml& xml, MODEL_DATA* model) {
  int64_t algebraic = 0;
  for (const Count& c : COUNTS) {
    const int64_t value = model_data::read_long(xml.md(c.attribute));
    if (c.field != nullptr) {
      model->*c.field = value;
    } else {
      // Reached only for numberOfRealAlgebraicVariables, the one table row with a null member. A
      // second such row would overwrite this value.
      algebraic = value;
    }
  }
  // Each continuous state counts twice, for the state and its derivative, and the algebraic
  // variables follow. With 3 states and 5 algebraic variables this gives 2 * 3 + 5 = 11.
  model->numberOfRealVariables = 2 * model->numberOfContinuousStates + algebraic;
  // The four scalar parameter counts are set equal to the parameter counts just read. They also
  // enter the sum in `first_external_object`, so they shift the references of the external
  // objects.
  model->realParamScalarCount = model->numberOfRealParameters;
  model->integerParamScalarCount = model->numberOfIntegerParameters;
  model->booleanParamScalarCount = model->numberOfBooleanParameters;
  model->stringParamScalarCount = model->numberOfStringParameters;
}


// Keeps its own copy of the instance name, because `log` passes that name to the callback on every
// message. The callback and the environment are only borrowed.
Logger Logger::fmi2(std::string instance_name, Fmi2CallbackLogger callback,
                    void* component_environment) {
  Logger logger;
  logger.fmi2_ = true;
  logger.instance_name_ = std::move(instance_name);
  logger.callback_ = callback;
  logger.environment_ = component_environment;
  return logger;
}

// Stores no instance name, since the FMI 3 callback takes none; the environment pointer is passed
// back to the host as it is.
Logger Logger::fmi3(fmi3LogMessageCallback log_message, void* instance_environment) {
  Logger logger;
  logger.log_message_ = log_message;
  logger.environment_ = instance_environment;
  return logger;
}

// Both FMI versions share this one route; `fmi2_` decides which callback is used. A null callback
// means the message is dropped.
void Logger::log(int32_t status, std::string_view category, std::string_view message) const {
  // The callbacks take C strings, which end at the first zero, so text with a zero inside is
  // dropped whole rather than delivered cut short.
  if (category.find('\0') != std::string_view::npos) return;
  if (message.find('\0') != std::string_view::npos) return;
  // A string_view need not end in a zero, so both texts are copied into strings that do.
  const std::string category_text(category);
  const std::string message_text(message);
  if (fmi2_) {
    if (callback_ != nullptr) {
      // The FMI 2 callback formats its message like printf. Passing the text as the argument of
      // "%s" keeps a percent sign in it, as in "50% done", from being read as a format directive.
      callback_(environment_, instance_name_.c_str(), status, category_text.c_str(), "%s",
                message_text.c_str());
    }
  } else if (log_message_ != nullptr) {
    log_message_(environment_, static_cast<fmi3Status>(status), category_text.c_str(),
                 message_text.c_str());
  }
}

// Kind 0 gives 0 whatever `early_return` says; any other kind gives 1 plus `early_return`, so 1
// without early return and 2 with it.
std::uint8_t event_policy(InterfaceKind interface) {
  if (interface.kind == 0) return 0;
  return static_cast<std::uint8_t>(1 + interface.early_return);
}

const Logger* current() noexcept { return CURRENT; }

// Returns the logger it replaces, so that a caller can put it back afterwards and calls can nest
// on one thread.
const Logger* set_current(const Logger* logger) noexcept {
  const Logger* previous = CURRENT;
  CURRENT = logger;
  return previous;
}

// The logger is looked up when a message arrives, so one process-wide hook serves many instances.
// On a thread without a current logger the message is dropped.
void log_hook(std::uint8_t status, std::string_view category, std::string_view message) {
  if (const Logger* logger = CURRENT) logger->log(status, category, message);
}

// Renders one assertion and routes it by `kind`. Both `position` and `text` may be null; `length`
// is used only when there is text, which therefore needs no terminating zero.
void report_assert(int32_t kind, const FILE_INFO* position, const char* text,
                   std::size_t length, int32_t given) {
  // Stands in for a missing position, so the code below can read the fields without further null
  // checks. Its line number 0 also suppresses the position prefix in the short report.
  static const FILE_INFO nowhere = {"", 0, 0, 0, 0, 0};
  const FILE_INFO& info = position != nullptr ? *position : nowhere;
  const std::string file = support::utf8_lossy(info.sourceFile);
  const std::string_view message =
      text != nullptr ? std::string_view(text, length) : std::string_view();
  // This case bypasses the log and goes to stderr in the long form, for example
  // "[M.mo:3:1-3:9:writable]Modelica Assert: x < 0!". The flush makes it visible even if the
  // process stops soon afterwards.
  if (kind == 2 && given == 0) {
    const std::string line =
        fmt::format("[{}:{}:{}-{}:{}:{}]Modelica Assert: {}!\n", file, info.firstLine,
                    info.firstColumn, info.lastLine, info.lastColumn,
                    info.readOnlyFlag != 0 ? "readonly" : "writable", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  const std::string report = info.firstLine != 0
                                 ? fmt::format("{}:{}: {}", file, info.firstLine, message)
                                 : std::string(message);
  // Kinds 0 and 1 share a route and differ in the flag, kind 3 is a warning, and everything else
  // is an error. That includes kind 2 when `given` is not 0, since the other kind 2 case has
  // returned above.
  switch (kind) {
    case 0:
    case 1:
      wasm::log_solver_assert(kind == 1, report);
      break;
    case 3:
      wasm::log_status_warning(report);
      break;
    default:
      wasm::log_status_error(report);
      break;
  }
}

namespace {

// Formatting allocates and can throw; catching everything here keeps an exception from passing
// through the function pointer into the code that called it.
void report_assert_hook(int32_t kind, const FILE_INFO* position, const char* text,
                        std::size_t length, int32_t given) {
  try {
    report_assert(kind, position, text, length, given);
  } catch (...) {
    // Out of memory while rendering: the assertion still takes its course.
  }
}

// Sets hooks and function pointers that are shared by the whole process, not owned by an instance.
// What belongs to one instance is found through the thread's current logger when a message
// arrives.
void install_routes_once() {
  wasm::LOG_HOOK.store(&log_hook, std::memory_order_release);
  support::FMU_ASSERT_REPORT = &report_assert_hook;
  support::install_classic_log();
  support::install_held_assert_message();
  qbx_assert = &qbx_assert_simulation;
  qbx_assert_warning = &qbx_assert_warning_simulation;
  qbx_terminate = &qbx_terminate_simulation;
  support::bind_driver_hooks();
}

}  // namespace

// The first call does the work, and calls made at the same time wait for it, so every caller
// returns with the routes in place.
void install_routes() {
  static std::once_flag once;
  std::call_once(once, install_routes_once);
}

namespace {

// The two 8-byte words that hold four neighbouring switches, for each value of their four stream
// bits (little-endian: the lower index in the low half of a word).
struct SwitchQuad {
  // Holds switch 0 in bits 0 to 31 and switch 1 in bits 32 to 63.
  std::uint64_t low;
  // Holds switches 2 and 3 in the same way.
  std::uint64_t high;
};
constexpr std::array<SwitchQuad, 16> switch_quads() {
  std::array<SwitchQuad, 16> quads{};
  for (std::uint64_t bits = 0; bits < 16; ++bits) {
    // For bits 6, binary 0110, `low` is 0x100000000 and `high` is 1. Stored as four 32-bit
    // integers in little-endian order, they read 0, 1, 1, 0.
    quads[bits].low = (bits & 1) | (((bits >> 1) & 1) << 32);
    quads[bits].high = ((bits >> 2) & 1) | (((bits >> 3) & 1) << 32);
  }
  return quads;
}
// Computed at compile time, so the first use needs no initialisation.
constexpr std::array<SwitchQuad, 16> SWITCH_QUADS = switch_quads();

}  // namespace

// Spreads the bits of `streams` over one int per stream, bit k going to switch k, and sets the
// show-all-warnings switch from its own bit in the same mask.
void mirror_stream_switches(std::uint64_t streams) {
  // Four neighbouring switches are stored as two 8-byte words taken from a table when the array
  // allows it; otherwise, and for the switches left over, each switch is a constant shift and
  // one store.
  using SwitchPair = std::uint64_t __attribute__((may_alias));
  // The table puts the lower switch in the low half of each word, which lands at the lower address
  // only on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  // Rounds down, so up to three switches are left for the single stores. With 10 streams there
  // would be 2 quads for switches 0 to 7, and 8 and 9 would follow one by one.
  constexpr int QUAD_COUNT = QBX_LOG_STREAM_COUNT / 4;
  int first_single = 0;
  // An int array is only sure to be aligned for int, while the 8-byte atomic stores need 8-byte
  // alignment. If the check fails, `first_single` stays 0 and the loop at the end stores every
  // switch.
  if (reinterpret_cast<std::uintptr_t>(&qbx_useStream[0]) % alignof(std::uint64_t) == 0) {
    // The may_alias type lets the ints be written as 64-bit words without breaking the aliasing
    // rules the optimiser relies on.
    SwitchPair* words = reinterpret_cast<SwitchPair*>(&qbx_useStream[0]);
    std::uint64_t rest = streams;
#pragma GCC unroll 16
    for (int k = 0; k < QUAD_COUNT; ++k) {
      const SwitchQuad& quad = SWITCH_QUADS[rest & 15];
      // Relaxed atomic stores keep each word whole but set no order among them, so a thread
      // reading during the update may see some switches new and others old.
      __atomic_store_n(&words[2 * k], quad.low, __ATOMIC_RELAXED);
      __atomic_store_n(&words[2 * k + 1], quad.high, __ATOMIC_RELAXED);
      rest >>= 4;
      asm("" : "+r"(rest));  // one running shift, not a constant shift per quad kept in registers
    }
    // The single stores start right after the last switch that the quads covered.
    first_single = 4 * QUAD_COUNT;
  }
#pragma GCC unroll 64
  for (int stream = first_single; stream < QBX_LOG_STREAM_COUNT; ++stream) {
    std::atomic_ref<int>(qbx_useStream[stream])
        .store(static_cast<int>((streams >> stream) & 1), std::memory_order_relaxed);
  }
  std::atomic_ref<int>(qbx_showAllWarnings)
      .store((streams & quarbel_solvers::SHOW_ALL_WARNINGS) != 0 ? 1 : 0,
             std::memory_order_relaxed);
}

// Asks the dynamic linker which file contains this very function, which gives the path of the
// library it was linked into.
std::optional<std::string> library_path() {
  Dl_info info{};
  // dladdr returns 0 when it finds no match, and the file name is checked separately before a
  // string is built from it.
  if (dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  std::string path(info.dli_fname);
  if (!quarbel_solvers::simflags::is_valid_utf8(path)) return std::nullopt;
  return path;
}

// Goes up three levels from the library file and appends "resources". From
// "/tmp/fmu/binaries/linux/m.so" it drops m.so, linux and binaries, which gives
// "/tmp/fmu/resources". The work is done on text alone; the file system is not consulted.
std::optional<std::string> resources_of_library(std::string_view library) {
  // The path's components; repeated separators and "." components name nothing.
  const bool absolute = !library.empty() && library.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The last part ends at `size`, which sets `start` to size + 1 and ends the loop. A path ending
  // in a separator yields one more empty part, which is skipped.
  while (start <= library.size()) {
    std::size_t end = library.find('/', start);
    if (end == std::string_view::npos) end = library.size();
    const std::string_view part = library.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // Each level up drops the last component; a path with nothing left to drop has no parent.
  for (int level = 0; level < 3; ++level) {
    // A path of fewer than three components has no answer. Exactly three, as in "a/b/m.so", leaves
    // nothing to prepend and gives the relative "resources".
    if (parts.empty()) return std::nullopt;
    parts.pop_back();
  }
  std::string dir = absolute ? "/" : "";
  for (const std::string_view part : parts) {
    dir.append(part);
    dir.push_back('/');
  }
  dir.append("resources");
  return dir;
}

// Joins the two steps above; a failure of either one comes back as an empty optional.
std::optional<std::string> default_resources() {
  const std::optional<std::string> library = library_path();
  if (!library) return std::nullopt;
  return resources_of_library(*library);
}

// A null `resources` or `prefix` counts as empty text. The separator is still written, so without
// a directory the result starts with "/".
std::string resource_file(const char* resources, const char* prefix, std::string_view suffix) {
  return fmt::format("{}/{}{}", resources != nullptr ? resources : "",
                     prefix != nullptr ? prefix : "", suffix);
}

// Searches the text for the key "s" and returns the quoted string after the next colon: {"s":
// "ida"} gives ida. It is a plain text search without JSON parsing, and a missing piece at any
// step gives "cvode".
std::string solver_name(std::string_view text) {
  constexpr std::string_view fallback = "cvode";
  const std::size_t key = text.find("\"s\"");
  if (key == std::string_view::npos) return std::string(fallback);
  // The 3 skips the key with its two quotes, so the search for the colon starts just behind it.
  const std::size_t colon = text.find(':', key + 3);
  if (colon == std::string_view::npos) return std::string(fallback);
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos) return std::string(fallback);
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::string(fallback);
  // Excludes both quotes. Two adjacent quotes give an empty name, not the fallback.
  return std::string(text.substr(open + 1, close - open - 1));
}

// A file that is missing, unreadable or above the size limit is treated like one that names no
// solver.
std::string solver_name_from_file(const std::string& path) {
  const auto text = quarbel_solvers::simflags::read_whole_file(path, MAX_FLAGS_FILE_BYTES);
  if (!text) return "cvode";
  return solver_name(*text);
}

void warn_unsupported(std::span<const std::string> names) {
  for (const std::string& name : names) {
    wasm::log_raw(wasm::fmi_types::Warning, wasm::CAT_STATUS_ERROR,
                  fmt::format("logging category '{}' is not supported by model", name));
  }
}

// Sorts the names into categories, streams and unsupported ones, then updates the category mask
// and the stream mask separately. Unsupported names do not stop the rest from being applied.
wasm::SavedLogging apply_debug_logging(bool logging_on, std::span<const std::string> names,
                                       std::vector<std::string>* unsupported_out) {
  std::uint32_t categories = 0;
  bool category_named = false;
  std::vector<std::string> streams;
  std::vector<std::string> unsupported;
  for (const std::string& name : names) {
    bool matched = false;
    for (std::size_t i = 0; i < wasm::LOG_CATEGORIES.size(); ++i) {
      if (name == wasm::LOG_CATEGORIES[i]) {
        // The bit position is the category's index in LOG_CATEGORIES, so the order of that array
        // is part of the mask's meaning.
        if (logging_on) categories |= std::uint32_t{1} << i;
        // Set even when logging is being switched off, because the decision about the category
        // mask below depends on whether a category was named at all.
        category_named = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Tried only when no category matched, so a name found in both lists counts as a category.
    for (const std::string_view stream : quarbel_solvers::LOG_STREAM_NAMES) {
      if (name == stream) {
        streams.push_back(name);
        matched = true;
        break;
      }
    }
    if (!matched) unsupported.push_back(name);
  }

  wasm::Logger& logger = wasm::logger();
  // An empty list addresses all categories at once: every bit is set, or none.
  if (names.empty()) {
    logger.mask = logging_on ? ~std::uint32_t{0} : 0;
  } else if (category_named || streams.empty()) {
    // The mask is replaced, not merged, so categories chosen by an earlier call do not carry over.
    // A call that names streams but no category skips this and leaves the category mask alone.
    logger.mask = categories;
  }

  std::uint64_t mask = qbxlog::mask();
  // Without a chosen mask the current stream mask is written back unchanged.
  if (const auto chosen = qbxlog::mask_from_streams(streams)) {
    std::uint64_t m = *chosen;
    // These three streams are taken out of the selection, so this call neither switches them on
    // nor off, even if they are named.
    m &= ~((std::uint64_t{1} << quarbel_solvers::LOG_STDOUT) |
           (std::uint64_t{1} << quarbel_solvers::LOG_ASSERT) |
           (std::uint64_t{1} << quarbel_solvers::LOG_SUCCESS));
    // Unlike the categories, streams are merged into what is already set. From mask 0110 with
    // selection 0100, switching on keeps 0110 and switching off leaves 0010.
    mask = logging_on ? (mask | m) : (mask & ~m);
  }
  qbxlog::set_mask(mask);

  // Must follow both mask updates, so that the saved setting is the new one and not the one before
  // this call.
  wasm::SavedLogging saved = wasm::save_logging();
  if (unsupported_out != nullptr) {
    *unsupported_out = std::move(unsupported);
  } else {
    // Without an output list the names are reported right here; otherwise the caller receives
    // them, replacing the list's earlier contents, and decides when to warn.
    warn_unsupported(unsupported);
  }
  return saved;
}

}  // namespace quarbel_simulation_runtime::fmi_native
