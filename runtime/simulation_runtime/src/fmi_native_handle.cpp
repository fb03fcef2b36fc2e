// The native handle of an FMU instance: instantiation, entry and leave, SetDebugLogging, reset
// and free (see fmi_native.hpp).
#include <pthread.h>

#include <utility>

#include <fmt/format.h>

#include "classic_runtime_support/qbx_init.h"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_simulation_runtime::fmi_native {

namespace wasm = quarbel_fmi3_wasm;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::driver::ThreadState;

void guarded_value_held() {
  qbw_fatal("an FMU instance's guarded value was found held: the instance is used by two calls at "
            "once");
}

namespace {

void set_stream_mask(std::uint64_t mask) {
  if (qbxlog::mask() != mask) qbxlog::set_mask(mask);
}

void swap_state(ThreadState& state) { state.swap(); }

// Exchanges the thread's category logger with `held` member by member (the name's buffers, the
// mask), without the moves of a generic swap; gives the thread's.
wasm::Logger& swap_logger(wasm::Logger& held) noexcept {
  wasm::Logger& live = wasm::logger();
  live.name.swap(held.name);
  std::swap(live.mask, held.mask);
  return live;
}

}  // namespace

void drop_core(std::unique_ptr<fmi::Core> core) {
  if (!core) return;
  fmi::CoreState& s = core->state_for_setup();
  if (s.destructors_called == 0 && s.engine) {
    s.destructors_called = 1;
    (void)s.engine->call1_if_present("callExternalObjectDestructors", s.base);
  }
  s.cs_driver.reset();
  core.reset();
}

Native::Native(Logger logger, InterfaceKind interface)
    : logger_(std::move(logger)), interface_(interface) {}

Native::~Native() = default;

quarbel_fmi3_wasm::Logger& Native::take_over() {
  outer_.current = set_current(&logger_);
  wasm::Logger& live = swap_logger(outer_.logger);
  outer_.streams = qbxlog::mask();
  outer_.thread_record = pthread_getspecific(kvt_thread_data_key);
  return live;
}

void Native::give_back() {
  pthread_setspecific(kvt_thread_data_key, outer_.thread_record);
  set_stream_mask(outer_.streams);
  // Inside a call of another instance, generated code reads the stream switches of that one.
  if (outer_.current != nullptr) mirror_stream_switches(outer_.streams);
  swap_logger(outer_.logger);
  set_current(outer_.current);
  outer_.current = nullptr;
  outer_.thread_record = nullptr;
}

void Native::enter() {
  if (depth_ == 0) {
    thread_state_.with(swap_state);
    // Makes this instance's logger and category logger current. The category logger taken over
    // carries this instance's name already (it is kept in outer_ between calls), so only the
    // masks are put back.
    wasm::Logger& categories = take_over();
    log_settings_.with([&categories](const wasm::SavedLogging& saved) {
      categories.mask = saved.categories;
      set_stream_mask(saved.streams);
      mirror_stream_switches(saved.streams);
    });
  } else {
    set_current(&logger_);
    log_settings_.with([](const wasm::SavedLogging& saved) {
      wasm::restore_logging(saved);
      mirror_stream_switches(saved.streams);
    });
  }
  ++depth_;
  pthread_setspecific(kvt_thread_data_key, thread_data_);
}

void Native::leave() {
  if (--depth_ != 0) return;
  give_back();
  thread_state_.with(swap_state);
}

std::unique_ptr<Native> Native::instantiate(std::string_view instance_name,
                                            std::optional<std::string_view> token,
                                            std::optional<std::string> resources,
                                            InterfaceKind interface, bool logging_on,
                                            Logger logger, std::string_view function_name) {
  std::unique_ptr<Native> native(new Native(std::move(logger), interface));
  // The thread's context is kept as an outermost entry keeps it, and given back at the end; the
  // thread-record key must exist for that.
  kvt_init_nogc();
  native->take_over();
  install_routes();
  wasm::init_logging(std::string(instance_name), logging_on);
  mirror_stream_switches(qbxlog::mask());
  native->resources_ = resources ? std::move(resources) : default_resources();

  ThreadState produced;
  produced.swap();
  auto built = build(native->resources_ ? native->resources_->c_str() : nullptr, interface, token,
                     native->logger_.is_fmi3());
  produced.swap();

  if (!built) {
    native->logger_.log(wasm::fmi_types::Error, wasm::LOG_CATEGORIES[wasm::CAT_STATUS_ERROR],
                        fmt::format("{}: {}", function_name, built.error().message));
    native->give_back();
    return nullptr;
  }
  native->instance_ = std::move(built->instance);
  native->sim_data_ = built->sim_data;
  native->thread_data_ = built->thread_data;
  native->log_settings_ = Guarded<wasm::SavedLogging>(wasm::save_logging());
  native->thread_state_ = Guarded<ThreadState>(std::move(produced));
  native->give_back();
  return native;
}

void Native::set_debug_logging(bool logging_on, std::span<const std::string> categories) {
  // The settings are stored before the warnings go out: a host that calls into the instance from
  // its logger callback then finds them in place.
  std::vector<std::string> unsupported;
  wasm::SavedLogging changed = apply_debug_logging(logging_on, categories, &unsupported);
  mirror_stream_switches(changed.streams);
  log_settings_.with([&](wasm::SavedLogging& saved) { saved = std::move(changed); });
  warn_unsupported(unsupported);
}

int32_t Native::reset(std::string_view function_name) {
  ThreadState held;
  held.swap();  // the thread runs with a fresh state, `held` keeps the instance's
  auto built = build(resources_ ? resources_->c_str() : nullptr, interface_, std::nullopt,
                     logger_.is_fmi3());
  if (!built) {
    held.swap();  // the instance's state is back; `held` keeps the failed build's
    logger_.log(wasm::fmi_types::Error, wasm::LOG_CATEGORIES[wasm::CAT_STATUS_ERROR],
                fmt::format("{}: {}", function_name, built.error().message));
    pthread_setspecific(kvt_thread_data_key, thread_data_);
    return wasm::fmi_types::Error;
  }
  std::unique_ptr<fmi::Core> old_core = std::exchange(instance_, std::move(built->instance));
  SIM_DATA* old_data = std::exchange(sim_data_, built->sim_data);
  THREAD_DATA* old_td = std::exchange(thread_data_, built->thread_data);
  drop_core(std::move(old_core));
  release(old_data, old_td);
  set_current(&logger_);
  log_settings_.with([](const wasm::SavedLogging& saved) {
    wasm::restore_logging(saved);
    mirror_stream_switches(saved.streams);
  });
  pthread_setspecific(kvt_thread_data_key, thread_data_);
  return wasm::fmi_types::OK;
}

void Native::free(std::unique_ptr<Native> native) {
  native->enter();
  drop_core(std::move(native->instance_));
  release(native->sim_data_, native->thread_data_);
  native->sim_data_ = nullptr;
  native->thread_data_ = nullptr;
  native->leave();
}

}  // namespace quarbel_simulation_runtime::fmi_native
