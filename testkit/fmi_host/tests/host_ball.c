/*
 * A tiny FMI 3 FMU for the host's own tests: a ball falling under gravity g from height h,
 * bouncing with restitution e when h reaches 0, and a tick counter that counts the multiples of
 * `period` passed. Between bounces the motion is a parabola, so every answer is known in closed
 * form. Model exchange leaves the integration to the importer; co-simulation moves the ball
 * along its parabola exactly; scheduled execution counts the activations of its one clock.
 *
 * Value references: 0 time, 1 h, 2 der(h), 3 v, 4 der(v), 5 g, 6 e, 7 bounces, 8 ticks,
 * 9 period, 10 the clock, 11 activations, 12 time of the latest activation, 13 stuck (a
 * parameter: when not 0 every event asks for the next one at the same instant).
 *
 * Only the functions this file defines are exported; a call in a mode that does not allow it
 * logs "<function>: not allowed in <mode>" and returns fmi3Error.
 */
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fmi_headers/fmi3_functions.h"

/* Each exported call works on one Ball, whose array holds every variable at the index of its value
   reference, so the getter and setter are plain array accesses. Functions that depend on the mode
   first pass a bit mask to allowed, and the enter and exit functions move the instance from one
   mode to the next. In model exchange the importer writes time and states and
   fmi3UpdateDiscreteStates applies the bounce; in co-simulation fmi3DoStep finds the impacts
   itself. Whatever changes the speed or g must be followed by derivatives, because the two
   derivative slots are stored rather than computed when read. */
#define TOKEN "{host-ball-0001}"
#define CLOCK_VR 10u

/* The values serve both as bit positions in the masks of allowed and as indices into MODE_NAMES,
   so the two lists must keep the same order. */
typedef enum { INSTANTIATED, INIT, EVENT, CONTINUOUS, STEP, CLOCKS, TERMINATED } Mode;
static const char* const MODE_NAMES[] = {"Instantiated", "Initialization Mode", "Event Mode",
                                         "Continuous-Time Mode", "Step Mode",
                                         "Clock Activation Mode", "Terminated"};

typedef enum { ME, CS, SE } Kind;

typedef struct {
  Kind kind;
  Mode mode;
  fmi3InstanceEnvironment env;
  fmi3LogMessageCallback log;
  int logging;
  /* Set for co-simulation only; in the other kinds both stay 0 from the zeroed probe in create. */
  int event_mode_used, early_return;
  /* Indexed by value reference, 0 to STUCK. Counters are kept as doubles too, so that one Float64
     getter reads everything. */
  double v[14];
} Ball;

/* The order is the numbering of the value references and must not change. CLOCK lands on CLOCK_VR;
   its slot holds no value and the getter refuses it. */
enum { TIME, H, DER_H, V, DER_V, G, E, BOUNCES, TICKS, PERIOD, CLOCK, ACTIVATIONS, LAST, STUCK };

static void say(Ball* b, fmi3Status status, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Errors reach the callback even when logging is off; fmi3OK messages need it on. Text beyond 255
   characters is cut by vsnprintf. */
static void say(Ball* b, fmi3Status status, const char* fmt, ...) {
  if (b->log == NULL || (status == fmi3OK && !b->logging)) return;
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  b->log(b->env, status, status == fmi3OK ? "logEvents" : "logStatusError", text);
}

/* The mode must be one of the mask's bits. */
static int allowed(Ball* b, unsigned mask, const char* fn) {
  /* A mask of 0 matches no mode, which is how callers refuse a function for a whole kind of
     instance. */
  if (mask & (1u << b->mode)) return 1;
  say(b, fmi3Error, "%s: not allowed in %s", fn, MODE_NAMES[b->mode]);
  return 0;
}
#define M(x) (1u << (x))
#define ANY (M(INSTANTIATED) | M(INIT) | M(EVENT) | M(CONTINUOUS) | M(STEP) | M(CLOCKS) | M(TERMINATED))

/* Also zeroes the time, the counters and both derivatives. The derivatives stay 0, not -10 for
   der(v), until derivatives runs in a setter or on leaving initialization. */
static void start_values(Ball* b) {
  memset(b->v, 0, sizeof b->v);
  b->v[H] = 1.0;
  b->v[G] = 10.0;
  b->v[E] = 0.5;
  b->v[PERIOD] = 0.25;
}

static void derivatives(Ball* b) {
  b->v[DER_H] = b->v[V];
  b->v[DER_V] = -b->v[G];
}

/* The ticks passed by time t (the multiples of period up to t). */
static double ticks_at(const Ball* b, double t) {
  /* The small addend keeps a multiple from being missed through rounding: 0.3 / 0.1 gives
     2.9999999999999996, which floor alone would turn into 2 instead of 3. Time 0 counts no tick,
     and a period of 0 or less switches the counter off. */
  return b->v[PERIOD] > 0 ? floor(t / b->v[PERIOD] + 1e-9) : 0.0;
}

QBX_FMI3_EXPORT const char* fmi3GetVersion(void) { return "3.0"; }

static Ball* create(Kind kind, fmi3String token, fmi3Boolean logging, fmi3InstanceEnvironment env,
                    fmi3LogMessageCallback log, const char* fn) {
  /* A temporary on the stack lets say report a wrong token before anything is allocated; the same
     values then initialize the real instance. */
  Ball probe = {.env = env, .log = log, .logging = logging};
  if (token == NULL || strcmp(token, TOKEN) != 0) {
    say(&probe, fmi3Error, "%s: wrong instantiationToken %s", fn, token ? token : "(null)");
    return NULL;
  }
  Ball* b = calloc(1, sizeof *b);
  /* Running out of memory returns NULL without a log message, unlike a wrong token. */
  if (b == NULL) return NULL;
  *b = probe;
  b->kind = kind;
  b->mode = INSTANTIATED;
  start_values(b);
  return b;
}

QBX_FMI3_EXPORT fmi3Instance fmi3InstantiateModelExchange(
    fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean visible,
    fmi3Boolean logging, fmi3InstanceEnvironment env, fmi3LogMessageCallback log) {
  (void)name, (void)resources, (void)visible;
  return create(ME, token, logging, env, log, "fmi3InstantiateModelExchange");
}

QBX_FMI3_EXPORT fmi3Instance fmi3InstantiateCoSimulation(
    fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean visible,
    fmi3Boolean logging, fmi3Boolean event_mode_used, fmi3Boolean early_return,
    const fmi3ValueReference required[], size_t n_required, fmi3InstanceEnvironment env,
    fmi3LogMessageCallback log, fmi3IntermediateUpdateCallback update) {
  (void)name, (void)resources, (void)visible, (void)required, (void)n_required, (void)update;
  Ball* b = create(CS, token, logging, env, log, "fmi3InstantiateCoSimulation");
  if (b != NULL) {
    b->event_mode_used = event_mode_used;
    b->early_return = early_return;
  }
  return b;
}

QBX_FMI3_EXPORT fmi3Instance fmi3InstantiateScheduledExecution(
    fmi3String name, fmi3String token, fmi3String resources, fmi3Boolean visible,
    fmi3Boolean logging, fmi3InstanceEnvironment env, fmi3LogMessageCallback log,
    fmi3ClockUpdateCallback clock_update, fmi3LockPreemptionCallback lock,
    fmi3UnlockPreemptionCallback unlock) {
  (void)name, (void)resources, (void)visible, (void)clock_update, (void)lock, (void)unlock;
  return create(SE, token, logging, env, log, "fmi3InstantiateScheduledExecution");
}

/* Releases the block allocated in create; free accepts NULL, so a failed instantiation may be
   passed here. */
QBX_FMI3_EXPORT void fmi3FreeInstance(fmi3Instance instance) { free(instance); }

QBX_FMI3_EXPORT fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean tol_defined,
                                                       fmi3Float64 tol, fmi3Float64 start,
                                                       fmi3Boolean stop_defined, fmi3Float64 stop) {
  Ball* b = instance;
  (void)tol_defined, (void)tol, (void)stop_defined, (void)stop;
  if (!allowed(b, M(INSTANTIATED), "fmi3EnterInitializationMode")) return fmi3Error;
  /* The start time is taken as given; the ticks that belong to it are counted on leaving the mode. */
  b->v[TIME] = start;
  b->mode = INIT;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
  Ball* b = instance;
  if (!allowed(b, M(INIT), "fmi3ExitInitializationMode")) return fmi3Error;
  /* Multiples before the start time count as passed: a start at 0.6 with period 0.25 gives 2
     ticks, so the next one is due at 0.75. */
  b->v[TICKS] = ticks_at(b, b->v[TIME]);
  derivatives(b);
  /* Co-simulation with event mode starts in Event Mode, as model exchange does. */
  b->mode = b->kind == ME || (b->kind == CS && b->event_mode_used) ? EVENT
            : b->kind == CS                                       ? STEP
                                                                  : CLOCKS;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3EnterEventMode(fmi3Instance instance) {
  Ball* b = instance;
  /* A scheduled-execution instance is given the Step Mode mask, a mode it never enters, so it is
     refused here. */
  if (!allowed(b, b->kind == ME ? M(CONTINUOUS) : M(STEP), "fmi3EnterEventMode")) return fmi3Error;
  /* Without event mode a co-simulation instance handles its bounces inside fmi3DoStep, so being in
     Step Mode is not enough. */
  if (b->kind == CS && !b->event_mode_used) {
    say(b, fmi3Error, "fmi3EnterEventMode: the instance was created without event mode");
    return fmi3Error;
  }
  b->mode = EVENT;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3Terminate(fmi3Instance instance) {
  Ball* b = instance;
  if (!allowed(b, M(EVENT) | M(CONTINUOUS) | M(STEP) | M(CLOCKS), "fmi3Terminate")) return fmi3Error;
  b->mode = TERMINATED;
  return fmi3OK;
}

/* Accepted in every mode. The kind, the callback, the logging flag and the event-mode options
   survive; parameters set by the importer return to their defaults. */
QBX_FMI3_EXPORT fmi3Status fmi3Reset(fmi3Instance instance) {
  Ball* b = instance;
  start_values(b);
  b->mode = INSTANTIATED;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference vrs[],
                                          size_t n, fmi3Float64 values[], size_t n_values) {
  Ball* b = instance;
  if (n != n_values) {
    say(b, fmi3Error, "fmi3GetFloat64: %zu values for %zu value references", n_values, n);
    return fmi3Error;
  }
  for (size_t i = 0; i < n; ++i) {
    /* The upper bound keeps the index inside the array. Entries ahead of a refused reference have
       already been written to values. */
    if (vrs[i] > STUCK || vrs[i] == CLOCK_VR) {
      say(b, fmi3Error, "fmi3GetFloat64: unknown value reference %u", vrs[i]);
      return fmi3Error;
    }
    values[i] = b->v[vrs[i]];
  }
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference vrs[],
                                          size_t n, const fmi3Float64 values[], size_t n_values) {
  Ball* b = instance;
  if (!allowed(b, M(INSTANTIATED) | M(INIT) | M(EVENT) | M(CONTINUOUS) | M(STEP), "fmi3SetFloat64")) {
    return fmi3Error;
  }
  if (n != n_values) {
    say(b, fmi3Error, "fmi3SetFloat64: %zu values for %zu value references", n_values, n);
    return fmi3Error;
  }
  for (size_t i = 0; i < n; ++i) {
    const fmi3ValueReference r = vrs[i];
    /* Time, derivatives and counters are results of the model and are refused here; time changes
       through fmi3SetTime, the steps and the activations. */
    if (r != H && r != V && r != G && r != E && r != PERIOD && r != STUCK) {
      say(b, fmi3Error, "fmi3SetFloat64: value reference %u cannot be set", r);
      return fmi3Error;
    }
    b->v[r] = values[i];
  }
  /* The loop may have changed v or g, on which both derivatives depend. */
  derivatives(b);
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean* again,
                                                    fmi3Boolean* terminate, fmi3Boolean* nominals,
                                                    fmi3Boolean* values, fmi3Boolean* next_defined,
                                                    fmi3Float64* next) {
  Ball* b = instance;
  if (!allowed(b, M(EVENT), "fmi3UpdateDiscreteStates")) return fmi3Error;
  *again = false;
  *terminate = false;
  *nominals = false;
  *values = false;
  /* Requiring a downward speed makes the bounce happen once per impact. With v = -4 and e = 0.5
     the first call sets v to 2 and adds one bounce; a second call at the same instant finds v
     above 0 and leaves it alone. */
  if (b->v[H] <= 0.0 && b->v[V] < 0.0) {
    /* Removes the small overshoot below ground that the importer's integration leaves when it
       locates the event. */
    b->v[H] = 0.0;
    b->v[V] = -b->v[E] * b->v[V];
    b->v[BOUNCES] += 1.0;
    *values = true;
    say(b, fmi3OK, "bounce %g at time %.6f", b->v[BOUNCES], b->v[TIME]);
  }
  /* The next event time below is built from this count: at time 0.5 with period 0.25 there are 2
     ticks, so the next is at 3 * 0.25 = 0.75. Only model exchange announces it as defined; a
     nonzero stuck replaces it with the current time. */
  b->v[TICKS] = ticks_at(b, b->v[TIME]);
  derivatives(b);
  *next_defined = b->kind == ME && b->v[PERIOD] > 0;
  *next = b->v[STUCK] != 0.0 ? b->v[TIME] : (b->v[TICKS] + 1.0) * b->v[PERIOD];
  *next_defined = *next_defined || (b->kind == ME && b->v[STUCK] != 0.0);
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3EnterContinuousTimeMode(fmi3Instance instance) {
  Ball* b = instance;
  /* The empty mask refuses co-simulation and scheduled execution in every mode. */
  if (!allowed(b, b->kind == ME ? M(EVENT) : 0, "fmi3EnterContinuousTimeMode")) return fmi3Error;
  b->mode = CONTINUOUS;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3EnterStepMode(fmi3Instance instance) {
  Ball* b = instance;
  if (!allowed(b, b->kind == CS ? M(EVENT) : 0, "fmi3EnterStepMode")) return fmi3Error;
  b->mode = STEP;
  return fmi3OK;
}

/* Never asks for an event: impacts are seen through the event indicator and ticks through the
   announced next event time. */
QBX_FMI3_EXPORT fmi3Status fmi3CompletedIntegratorStep(fmi3Instance instance, fmi3Boolean no_set,
                                                       fmi3Boolean* enter, fmi3Boolean* terminate) {
  Ball* b = instance;
  (void)no_set;
  if (!allowed(b, M(CONTINUOUS), "fmi3CompletedIntegratorStep")) return fmi3Error;
  *enter = false;
  *terminate = false;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3SetTime(fmi3Instance instance, fmi3Float64 time) {
  Ball* b = instance;
  if (!allowed(b, M(EVENT) | M(CONTINUOUS), "fmi3SetTime")) return fmi3Error;
  /* The tick count is left as it is; it catches up in fmi3UpdateDiscreteStates. */
  b->v[TIME] = time;
  return fmi3OK;
}

/* Checks the array length before the caller touches the array, so a mismatch reads or writes
   nothing. */
static int count_ok(Ball* b, size_t n, size_t want, const char* fn) {
  if (n == want) return 1;
  say(b, fmi3Error, "%s: %zu values, the FMU has %zu", fn, n, want);
  return 0;
}

QBX_FMI3_EXPORT fmi3Status fmi3SetContinuousStates(fmi3Instance instance, const fmi3Float64 x[],
                                                   size_t n) {
  Ball* b = instance;
  if (!allowed(b, M(CONTINUOUS), "fmi3SetContinuousStates")) return fmi3Error;
  if (!count_ok(b, n, 2, "fmi3SetContinuousStates")) return fmi3Error;
  /* The order h, v is shared with the state and derivative getters; all three must agree. */
  b->v[H] = x[0];
  b->v[V] = x[1];
  derivatives(b);
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3GetContinuousStates(fmi3Instance instance, fmi3Float64 x[], size_t n) {
  Ball* b = instance;
  if (!allowed(b, ANY, "fmi3GetContinuousStates")) return fmi3Error;
  if (!count_ok(b, n, 2, "fmi3GetContinuousStates")) return fmi3Error;
  x[0] = b->v[H];
  x[1] = b->v[V];
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3GetContinuousStateDerivatives(fmi3Instance instance,
                                                             fmi3Float64 dx[], size_t n) {
  Ball* b = instance;
  if (!allowed(b, M(INIT) | M(EVENT) | M(CONTINUOUS) | M(TERMINATED),
               "fmi3GetContinuousStateDerivatives")) {
    return fmi3Error;
  }
  if (!count_ok(b, n, 2, "fmi3GetContinuousStateDerivatives")) return fmi3Error;
  dx[0] = b->v[DER_H];
  dx[1] = b->v[DER_V];
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3GetEventIndicators(fmi3Instance instance, fmi3Float64 z[], size_t n) {
  Ball* b = instance;
  if (!allowed(b, M(INIT) | M(EVENT) | M(CONTINUOUS) | M(TERMINATED), "fmi3GetEventIndicators")) {
    return fmi3Error;
  }
  if (!count_ok(b, n, 1, "fmi3GetEventIndicators")) return fmi3Error;
  /* The height itself is the indicator, so its crossing from positive to negative marks the
     impact. */
  z[0] = b->v[H];
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t* n) {
  (void)instance;
  *n = 2;
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t* n) {
  (void)instance;
  *n = 1;
  return fmi3OK;
}

/* Moves the ball along its parabola for s seconds. */
static void fly(Ball* b, double s) {
  /* The height must be updated first, as it needs the speed at the start of the flight. From h =
     1, v = 0, g = 10, a flight of 0.2 gives h = 0.8 and v = -2. */
  b->v[H] += b->v[V] * s - 0.5 * b->v[G] * s * s;
  b->v[V] -= b->v[G] * s;
  b->v[TIME] += s;
}

/* The time until the ball next reaches the ground (infinity when it rests there). */
static double time_to_ground(const Ball* b) {
  const double h = b->v[H], v = b->v[V], g = b->v[G];
  /* A ball at or below the ground and not rising is due for its bounce at once, hence 0; exact
     zeros in both are the resting case. */
  if (h <= 0.0 && v <= 0.0) return h == 0.0 && v == 0.0 ? INFINITY : 0.0;
  /* The later root of h + v s - g s^2 / 2 = 0. From the default h = 1, v = 0, g = 10 it is
     sqrt(20) / 10, about 0.447; from the ground with v = 2 it is 0.4. */
  return (v + sqrt(v * v + 2.0 * g * h)) / g;
}

QBX_FMI3_EXPORT fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 now, fmi3Float64 size,
                                      fmi3Boolean no_set, fmi3Boolean* event_needed,
                                      fmi3Boolean* terminate, fmi3Boolean* early,
                                      fmi3Float64* last_successful) {
  Ball* b = instance;
  (void)no_set;
  if (!allowed(b, M(STEP), "fmi3DoStep")) return fmi3Error;
  /* The tolerance absorbs rounding in the importer's sums and grows with the time: 1e-9 up to time
     1, 1e-6 at time 1000. */
  if (size <= 0.0 || fabs(now - b->v[TIME]) > 1e-9 * fmax(1.0, fabs(now))) {
    if (size <= 0.0) {
      say(b, fmi3Error, "fmi3DoStep: communicationStepSize %g is not positive", size);
    } else {
      say(b, fmi3Error, "fmi3DoStep: currentCommunicationPoint %g is not the time %g", now,
          b->v[TIME]);
    }
    *last_successful = b->v[TIME];
    return fmi3Error;
  }
  const double target = now + size;
  /* Returns before any motion, so time does not advance and each further step asks for an event
     again. */
  if (b->v[STUCK] != 0.0 && b->event_mode_used && b->early_return) {
    *event_needed = true;
    *terminate = false;
    *early = true;
    *last_successful = b->v[TIME];
    return fmi3OK;
  }
  *event_needed = false;
  *terminate = false;
  *early = false;
  /* Each pass flies either to the target or to the next impact. With the defaults, one step from 0
     to 1 without event mode meets impacts at about 0.447 and 0.894 and counts 2 bounces; the next
     impact, near 1.118, lies beyond the target. */
  for (;;) {
    const double s = time_to_ground(b);
    /* An impact exactly at the target also ends the step here; its bounce is left to the next
       step. */
    if (b->v[TIME] + s >= target) {
      fly(b, target - b->v[TIME]);
      /* Adding the flight times can miss the target by a rounding error; storing it exactly keeps
         the next step's time check and the tick count on the importer's grid. */
      b->v[TIME] = target;
      break;
    }
    fly(b, s);
    /* Rounding in fly can leave the height slightly off zero, and the next flight must start from
       the ground. */
    b->v[H] = 0.0;
    if (b->event_mode_used) {
      *event_needed = true;
      /* The step stops with the speed still downward and the bounce uncounted, so that
         fmi3UpdateDiscreteStates applies it in Event Mode. Without early return the event is
         reported but the bounce is done below. */
      if (b->early_return) {
        *early = true;
        break;
      }
    }
    b->v[V] = -b->v[E] * b->v[V];
    b->v[BOUNCES] += 1.0;
    /* Rebounds shrink by the factor e, so endlessly many fit into a finite time: after v = 2 with
       e = 0.5 the flights last 0.4, 0.2, 0.1 and so on, 0.8 in sum. Cutting tiny speeds to 0 makes
       time_to_ground return infinity, which ends the loop. */
    if (b->v[V] < 1e-9) b->v[V] = 0.0;
  }
  /* Uses the time actually reached, which after an early return is the impact and not the target. */
  b->v[TICKS] = ticks_at(b, b->v[TIME]);
  derivatives(b);
  *last_successful = b->v[TIME];
  return fmi3OK;
}

QBX_FMI3_EXPORT fmi3Status fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference clock,
                                                      fmi3Float64 time) {
  Ball* b = instance;
  if (!allowed(b, M(CLOCKS), "fmi3ActivateModelPartition")) return fmi3Error;
  if (clock != CLOCK_VR) {
    say(b, fmi3Error, "fmi3ActivateModelPartition: value reference %u is not a Clock of this FMU",
        clock);
    return fmi3Error;
  }
  b->v[ACTIVATIONS] += 1.0;
  b->v[LAST] = time;
  /* The activation time is taken over without comparison to the previous one, and ticks are not
     recounted here. */
  b->v[TIME] = time;
  return fmi3OK;
}
