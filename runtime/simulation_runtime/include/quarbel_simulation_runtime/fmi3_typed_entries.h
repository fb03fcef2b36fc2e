/*
 * The FMI 3.0 entry points of the variable types other than Float64, of the variable
 * dependencies and of the clocks, intervals and shifts: each has the C signature of the FMI 3.0
 * function of its name without the prefix qbx_ and returns the FMI status.
 *
 * Served: Int32, Boolean and String through the instance core; Int64 and UInt64 from the 32-bit
 * integer slots; Binary from the external-object slots (only the slot's own handle may be
 * written back); the ticks and intervals of the base clocks. Refused whenever the request is not
 * empty: Float32, Int8, UInt8, Int16, UInt16, UInt32, the clock, interval and shift setters and
 * the shift getters. fmi3GetVariableDependencies always answers Error.
 *
 * Lifetimes: the strings of qbx_fmi3GetString stay valid until the next qbx_fmi3GetString on the
 * same instance or its release; the pointers of qbx_fmi3GetBinary while the instance lives.
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_FMI3_TYPED_ENTRIES_H
#define QUARBEL_SIMULATION_RUNTIME_FMI3_TYPED_ENTRIES_H

#include "fmi_headers/fmi3_functions.h"

#ifdef __cplusplus
extern "C" {
#endif

fmi3GetFloat32TYPE qbx_fmi3GetFloat32;
fmi3GetInt8TYPE qbx_fmi3GetInt8;
fmi3GetUInt8TYPE qbx_fmi3GetUInt8;
fmi3GetInt16TYPE qbx_fmi3GetInt16;
fmi3GetUInt16TYPE qbx_fmi3GetUInt16;
fmi3GetInt32TYPE qbx_fmi3GetInt32;
fmi3GetUInt32TYPE qbx_fmi3GetUInt32;
fmi3GetInt64TYPE qbx_fmi3GetInt64;
fmi3GetUInt64TYPE qbx_fmi3GetUInt64;
fmi3GetBooleanTYPE qbx_fmi3GetBoolean;
fmi3GetStringTYPE qbx_fmi3GetString;
fmi3GetBinaryTYPE qbx_fmi3GetBinary;
fmi3SetFloat32TYPE qbx_fmi3SetFloat32;
fmi3SetInt8TYPE qbx_fmi3SetInt8;
fmi3SetUInt8TYPE qbx_fmi3SetUInt8;
fmi3SetInt16TYPE qbx_fmi3SetInt16;
fmi3SetUInt16TYPE qbx_fmi3SetUInt16;
fmi3SetInt32TYPE qbx_fmi3SetInt32;
fmi3SetUInt32TYPE qbx_fmi3SetUInt32;
fmi3SetInt64TYPE qbx_fmi3SetInt64;
fmi3SetUInt64TYPE qbx_fmi3SetUInt64;
fmi3SetBooleanTYPE qbx_fmi3SetBoolean;
fmi3SetStringTYPE qbx_fmi3SetString;
fmi3SetBinaryTYPE qbx_fmi3SetBinary;
fmi3GetVariableDependenciesTYPE qbx_fmi3GetVariableDependencies;

fmi3GetClockTYPE qbx_fmi3GetClock;
fmi3SetClockTYPE qbx_fmi3SetClock;
fmi3GetIntervalDecimalTYPE qbx_fmi3GetIntervalDecimal;
fmi3GetIntervalFractionTYPE qbx_fmi3GetIntervalFraction;
fmi3GetShiftDecimalTYPE qbx_fmi3GetShiftDecimal;
fmi3GetShiftFractionTYPE qbx_fmi3GetShiftFraction;
fmi3SetIntervalDecimalTYPE qbx_fmi3SetIntervalDecimal;
fmi3SetIntervalFractionTYPE qbx_fmi3SetIntervalFraction;
fmi3SetShiftDecimalTYPE qbx_fmi3SetShiftDecimal;
fmi3SetShiftFractionTYPE qbx_fmi3SetShiftFraction;

#ifdef __cplusplus
}
#endif

#endif /* QUARBEL_SIMULATION_RUNTIME_FMI3_TYPED_ENTRIES_H */
