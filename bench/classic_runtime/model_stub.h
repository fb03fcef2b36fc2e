#ifndef BENCH_CLASSIC_RUNTIME_MODEL_STUB_H
#define BENCH_CLASSIC_RUNTIME_MODEL_STUB_H
#include "classic_runtime_support/shim.h"
#ifdef __cplusplus
extern "C" {
#endif
int bench_model_ode(void* data, void* td);
int bench_model_jump(void* data, void* td);
#ifdef __cplusplus
}
#endif
#endif
