#include <cvode/cvode.h>
#include <idas/idas.h>
#include <kinsol/kinsol.h>

#include <limits>
#include <optional>
#include <quarbel_solvers/sundials.hpp>
#include <quarbel_solvers/sundials_compat.hpp>

namespace quarbel_solvers::sundials_compat {
namespace {

// The handler shape of SUNDIALS 6.4 (CVODE, IDA and KINSOL share it): no file, no line.
void forward_error(int error_code, const char* /*module*/, const char* function, char* message,
                   void* /*user_data*/) {
  sundials::err_handler(std::nullopt, function, nullptr, message, error_code, nullptr, nullptr);
}

constexpr double far_future = std::numeric_limits<double>::infinity();

}  // namespace

int context_create(SUNContext* context) {
  return SUNContext_Create(nullptr, context);
}

int attach_cvode_err_handler(void* cvode_mem) {
  return CVodeSetErrHandlerFn(cvode_mem, forward_error, nullptr);
}

int attach_ida_err_handler(void* ida_mem) {
  return IDASetErrHandlerFn(ida_mem, forward_error, nullptr);
}

int attach_kinsol_err_handler(void* kinsol_mem) {
  return KINSetErrHandlerFn(kinsol_mem, forward_error, nullptr);
}

int cvode_clear_stop_time(void* cvode_mem) {
  return CVodeSetStopTime(cvode_mem, far_future);
}

int ida_clear_stop_time(void* ida_mem) {
  return IDASetStopTime(ida_mem, far_future);
}

}  // namespace quarbel_solvers::sundials_compat
