/* A generated model function standing in for functionODE: a few flops on the instance's data,
 * in its own translation unit so that the direct call is not inlined away. */
#include "model_stub.h"

int bench_model_ode(void* data, void* td) {
  (void)td;
  double* x = data;
  x[1] = -0.5 * x[0] + x[2];
  return 0;
}

int bench_model_jump(void* data, void* td) {
  (void)data;
  qbw_jump(td, 1);
  return 0;
}
