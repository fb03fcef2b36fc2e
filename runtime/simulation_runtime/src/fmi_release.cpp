// The release of an FMU instance's C records (see fmi_native.hpp).
#include <pthread.h>

#include <cstdlib>

#include "classic_equation_solvers/varinfo.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_simulation_runtime/data.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "setup_lock.hpp"

namespace quarbel_simulation_runtime::fmi_native {

// build holds this lock through a whole set-up and release takes it for a tear-down, so the two
// cannot overlap between threads. It is recursive, so a thread that already holds it may take it
// again.
std::recursive_mutex SETUP_LOCK;

namespace {

// Frees what the info of each record holds and leaves the record array itself in place. A null
// array or a count of zero or less does nothing.
template <class Record>
void free_var_infos(Record* records, int64_t n) {
  for (int64_t i = 0; records != nullptr && i < n; ++i) freeVarInfo(&records[i].info);
}

// What initJacobian and the init file's patterns gave a Jacobian record.
void release_jacobian(JACOBIAN_DATA& jac) {
  for (double* p : {jac.forwardSeeds, jac.forwardResults, jac.forwardTmps, jac.reverseSeeds,
                    jac.reverseResults, jac.reverseTmps}) {
    std::free(p);
  }
  freeSparsePattern(jac.forwardPattern);
  freeSparsePattern(jac.reversePattern);
  // The blank record stays in the state's array, so later steps over the same instance data find
  // null pointers here instead of freed ones.
  jac = JACOBIAN_DATA{};
}

}  // namespace

// The caller must hold SETUP_LOCK: build calls this directly on its failure path, under its own
// guard, while release takes the lock first. Either pointer may be null.
void release_locked(SIM_DATA* data, THREAD_DATA* td) {
  // The systems' free callbacks run with the released thread record as the thread's own.
  kvt_init_nogc();
  void* previous = pthread_getspecific(kvt_thread_data_key);
  pthread_setspecific(kvt_thread_data_key, td);
  if (data != nullptr) {
    MODEL_DATA* m = data->model;
    SIM_STATE* s = data->state;
    deInitializeDataStruc(data);
    if (m != nullptr) {
      free_var_infos(m->realVarInfo, m->numberOfRealVariables);
      free_var_infos(m->integerVarInfo, m->numberOfIntegerAlgebraicVariables);
      free_var_infos(m->booleanVarInfo, m->numberOfBooleanAlgebraicVariables);
      free_var_infos(m->stringVarInfo, m->numberOfStringAlgebraicVariables);
      free_var_infos(m->realParamInfo, m->numberOfRealParameters);
      free_var_infos(m->integerParamInfo, m->numberOfIntegerParameters);
      free_var_infos(m->booleanParamInfo, m->numberOfBooleanParameters);
      free_var_infos(m->stringParamInfo, m->numberOfStringParameters);
      free_var_infos(m->sensitivityVarInfo, m->numberOfSensitivityVariables);
      free_var_infos(m->realAliasInfo, m->numberOfRealAliases);
      free_var_infos(m->integerAliasInfo, m->numberOfIntegerAliases);
      free_var_infos(m->booleanAliasInfo, m->numberOfBooleanAliases);
      free_var_infos(m->stringAliasInfo, m->numberOfStringAliases);
    }
    // The array belongs to the state but its length is in the model, so both records are needed.
    if (s != nullptr && m != nullptr && s->jacobians != nullptr) {
      for (int64_t i = 0; i < m->numberOfJacobians; ++i) release_jacobian(s->jacobians[i]);
    }
    data::free_instance_data(data);
    lattix::forget_model(data);
    if (s != nullptr) {
      for (char** text : {&s->solverMethod, &s->outputFormat, &s->variableFilter}) {
        qbx_rc_release(*text);
        *text = nullptr;
      }
    }
    // The info file is a counted string and is released as one, while the resource location came
    // from strdup in build and goes to free.
    if (m != nullptr) {
      qbx_rc_release(m->infoFile);
      std::free(m->resourceLocation);
    }
    std::free(s);
    std::free(m);
    std::free(data);
  }
  std::free(td);
  // The key must not keep a freed record. Native::free enters with the instance's own record
  // current, so previous equals td and the key becomes null. In Native::reset the new build's
  // record is current, and it is put back.
  pthread_setspecific(kvt_thread_data_key, previous == td ? nullptr : previous);
}

void release(SIM_DATA* sim_data, THREAD_DATA* thread_data) {
  const std::lock_guard lock(SETUP_LOCK);
  release_locked(sim_data, thread_data);
}

}  // namespace quarbel_simulation_runtime::fmi_native
