// The set-up and release of a kit model instance (see kit_instance.hpp).
#include "quarbel_testkit/kit_instance.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_fmu_init.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_init_file/init_file.hpp"
#include "quarbel_simulation_runtime/data.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/init_bin.hpp"
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_simulation_runtime/static_data.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_testkit/models.hpp"

namespace quarbel_testkit::models {

namespace qsr = quarbel_simulation_runtime;

namespace {

template <class T>
T* zeroed(std::size_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (p == nullptr) kvt_do_out_of_memory();
  return static_cast<T*>(p);
}

}  // namespace

KitInstance::KitInstance(const qbx_kit_model& model) : kit_(model) {
  data_ = zeroed<SIM_DATA>(1);
  data_->model = zeroed<MODEL_DATA>(1);
  data_->state = zeroed<SIM_STATE>(1);
  td_ = static_cast<THREAD_DATA*>(std::calloc(1, model.threadDataSize));
  if (td_ == nullptr) kvt_do_out_of_memory();
  td_->simData = data_;
}

quarbel::Result<std::unique_ptr<KitInstance>> KitInstance::create(
    const qbx_kit_model& model, const std::string& dir,
    std::optional<init_writer::Contents> contents) {
  auto instance = prepare(model, dir, std::move(contents));
  if (!instance) return instance;
  if (auto done = (*instance)->set_up_data(); !done) return quarbel::fail(done.error().message);
  return instance;
}

quarbel::Result<std::unique_ptr<KitInstance>> KitInstance::prepare(
    const qbx_kit_model& model, const std::string& dir,
    std::optional<init_writer::Contents> contents) {
  const std::string path = dir + "/" + model.name + "_init.bin";
  if (auto written = init_writer::write_file(path, init_writer::write(contents ? *contents
                                                                              : init_contents(model)));
      !written) {
    return quarbel::fail(written.error().message);
  }
  std::unique_ptr<KitInstance> instance(new KitInstance(model));
  SIM_DATA* data = instance->data_;
  THREAD_DATA* td = instance->td_;
  MODEL_DATA* m = data->model;
  instance->enter();
  model.setup(data, td);
  m->resourceLocation = strdup(dir.c_str());

  qbx_fmu_init_handle* handle = qbx_fmu_init_load(m);
  if (const char* error = qbx_fmu_init_error(handle)) {
    std::string text = error;
    qbx_fmu_init_free(handle);
    return quarbel::fail(text);
  }
  auto file = quarbel_init_file::InitFile::read(
      qsr::model_data::init_file_path(m->filePrefix, m->resourceLocation));
  if (!file) {
    qbx_fmu_init_free(handle);
    return quarbel::fail(file.error().message);
  }
  qsr::support::replace_static_data(*file);
  qsr::fmi_native::read_model_counts(qsr::init_bin::convert(std::move(*file)), m);
  qbx_fmu_init_experiment(handle, data->state);
  allocModelDataVars(m, 0);
  scalarAllocArrayAttributes(m);
  calculateAllScalarLength(m);
  qbx_fmu_init_variables(handle, m, 0);
  std::string failure;
  if (const char* error = qbx_fmu_init_error(handle)) failure = error;
  qbx_fmu_init_free(handle);
  if (!failure.empty()) return quarbel::fail(failure);
  return instance;
}

quarbel::Status KitInstance::set_up_data() {
  SIM_DATA* data = data_;
  THREAD_DATA* td = td_;
  MODEL_DATA* m = data->model;
  const int result = qsr::support::protected_global_call(td, [&] {
    initializeDataStruc(data, td);
    setAllParamsToStart(data->state, m);
    setAllVarsToStart(data->slots[0], data->state, m);
    return 0;
  });
  if (result == -1 || qbx_error_pending() != nullptr) {
    std::string text = "the model could not be set up";
    if (const char* pending = qbx_error_pending()) text += std::string(": ") + pending;
    qbx_error_take(td);
    return quarbel::fail(text);
  }
  return {};
}

quarbel::Status KitInstance::set_up_linear_systems() {
  SIM_DATA* data = data_;
  THREAD_DATA* td = td_;
  if (qsr::support::protected_global_call(td, [&] { return initializeLinearSystems(data, td); }) ==
      -1) {
    qbx_error_take(td);
    return quarbel::fail("the linear systems could not be set up");
  }
  return {};
}

quarbel::Status KitInstance::set_up_nonlinear_systems() {
  SIM_DATA* data = data_;
  THREAD_DATA* td = td_;
  if (qsr::support::protected_global_call(td, [&] { return initializeNonlinearSystems(data, td); }) ==
      -1) {
    std::string text = "the nonlinear systems could not be set up";
    if (const char* pending = qbx_error_pending()) text += std::string(": ") + pending;
    qbx_error_take(td);
    return quarbel::fail(text);
  }
  return {};
}

KitInstance::~KitInstance() {
  const bool published = pthread_getspecific(kvt_thread_data_key) == td_;
  qsr::fmi_native::release(data_, td_);
  if (published) pthread_setspecific(kvt_thread_data_key, nullptr);
}

qbx_model_fn KitInstance::function(const char* name) const {
  return reinterpret_cast<qbx_model_fn>(kit_.lookup(name));
}

void KitInstance::enter() const {
  kvt_init_nogc();
  pthread_setspecific(kvt_thread_data_key, td_);
}

}  // namespace quarbel_testkit::models
