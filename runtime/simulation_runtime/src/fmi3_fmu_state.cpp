// The FMI 3.0 entries of FMU states: saving an instance's state into a saved-state record,
// restoring it, releasing the record, and turning it into bytes and back. A record holds the
// machine's state word (u32, little-endian) and the instance core's blob behind it.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_entries.h"
#include "quarbel_simulation_runtime/fmu_state.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace sm = quarbel_fmi_state_machine::fmi3;
using capi::Component;
using capi::SavedState;
using fmi::Core;

// fmi3FMUState is an untyped pointer, so the cast is right only for a handle made by
// fmi3GetFMUState or fmi3DeserializeFMUState. A null handle stays null.
SavedState* saved(fmi3FMUState state) { return static_cast<SavedState*>(state); }

// The states of an interface that a restore brings a machine in Error back to.
std::uint32_t restorable(std::uint8_t interface) {
  // The result is a mask to be tested with &, not a single state. A saved word of 0x020 passes the
  // default mask 0x1ad but not 0x19d of model exchange, so the same word can be restorable for one
  // interface and not for another.
  switch (interface) {
    case sm::MODEL_EXCHANGE:
      return 0x19d;
    case sm::SCHEDULED_EXECUTION:
      return 0x1c5;
    default:
      return 0x1ad;
  }
}

}  // namespace

extern "C" {

// A handle passed in is reused: *FMUState must be null or point to a live record, because its old
// record is deleted.
fmi3Status qbx_fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* FMUState) {
  return capi::entry(instance, {"fmi3GetFMUState", sm::SAVED_STATES},
                     [&](Component& c, Core& core) -> std::int32_t {
                       if (FMUState == nullptr) return fmi3Error;
                       // The blob comes with room for the state word in front of it.
                       auto blob = fmi::get_fmu_state(core, 4);
                       // Leaving here on failure keeps the importer's earlier record untouched,
                       // since nothing has been deleted yet.
                       if (!blob.ok()) return blob.status;
                       // Lowest byte first, whatever the host's byte order: a state of 0x0120 is
                       // stored as 20 01 00 00. Machine::split takes the word off again on
                       // restore.
                       for (int i = 0; i < 4; ++i) {
                         blob.value[i] = static_cast<std::uint8_t>(c.machine.state >> (8 * i));
                       }
                       // Deleting a null pointer does nothing, so a first save and an overwriting
                       // save take the same path.
                       delete saved(*FMUState);
                       *FMUState = new SavedState{std::move(blob.value)};
                       return fmi3OK;
                     });
}

fmi3Status qbx_fmi3SetFMUState(fmi3Instance instance, fmi3FMUState FMUState) {
  return capi::entry(instance, {"fmi3SetFMUState", sm::SAVED_STATES},
                     [&](Component& c, Core& core) -> std::int32_t {
                       if (FMUState == nullptr) return fmi3Error;
                       // The record is split into the state word (first) and the core's blob
                       // (second); without both there is nothing to restore and the core stays
                       // untouched.
                       const auto split = sm::Machine::split(saved(FMUState)->bytes);
                       if (!split) return fmi3Error;
                       const std::int32_t status =
                           fmi::set_fmu_state(core, std::as_bytes(split->second));
                       // The machine's word is taken over only from Error, after the core accepted
                       // the blob, and only if the interface allows it. For model exchange, 0x008
                       // & 0x19d is 0x008 and is restored, while 0x002 & 0x19d is 0 and leaves the
                       // machine in Error. Outside Error a restore changes the core's values but
                       // not the machine's state.
                       if ((status == fmi3OK || status == fmi3Warning) &&
                           c.machine.state == sm::ERROR &&
                           (split->first & restorable(c.machine.interface)) != 0) {
                         c.machine.state = split->first;
                       }
                       return status;
                     });
}

fmi3Status qbx_fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* FMUState) {
  // Freeing nothing succeeds before the instance is looked at, so it works in every state and with
  // a null instance.
  if (FMUState == nullptr || *FMUState == nullptr) return fmi3OK;
  Component* c = capi::in_state(capi::component(instance), {"fmi3FreeFMUState", sm::SAVED_STATES});
  if (c == nullptr) return fmi3Error;
  // in_state has entered the handle, and this call has no guard to leave it, so it is done by hand
  // before the record goes.
  c->native->leave();
  delete saved(*FMUState);
  *FMUState = nullptr;
  return fmi3OK;
}

// The size depends on the record alone; the instance is not used. It includes the four bytes of
// the state word.
fmi3Status qbx_fmi3SerializedFMUStateSize(fmi3Instance, fmi3FMUState FMUState, size_t* size) {
  if (FMUState == nullptr || size == nullptr) return fmi3Error;
  *size = saved(FMUState)->bytes.size();
  return fmi3OK;
}

fmi3Status qbx_fmi3SerializeFMUState(fmi3Instance, fmi3FMUState FMUState,
                                     fmi3Byte serializedState[], size_t size) {
  if (FMUState == nullptr) return fmi3Error;
  const std::vector<std::uint8_t>& bytes = saved(FMUState)->bytes;
  // The size must match exactly, not merely suffice: a record of 104 bytes refuses a buffer of
  // 128. The importer asks fmi3SerializedFMUStateSize first.
  if (size != bytes.size() || serializedState == nullptr) return fmi3Error;
  std::memcpy(serializedState, bytes.data(), size);
  return fmi3OK;
}

fmi3Status qbx_fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte serializedState[],
                                       size_t size, fmi3FMUState* FMUState) {
  Component* c = capi::component(instance);
  if (c == nullptr) return fmi3Error;
  // Entered by hand instead of through capi::entry, so no state mask applies. The Leave guard on
  // the next line covers each return that follows.
  c->native->enter();
  const capi::Leave leave(c);
  if (FMUState == nullptr || (size != 0 && serializedState == nullptr)) return fmi3Error;
  const std::span<const std::uint8_t> bytes(serializedState, size);
  const auto split = sm::Machine::split(bytes);
  // The bytes are checked against this model before a record exists, so a handle from here has
  // passed the same split that fmi3SetFMUState does. The order of the two tests matters:
  // split->second may be read only after split succeeded.
  if (!split ||
      fmi::check_fmu_state(*c->native->instance(), std::as_bytes(split->second)) != fmi3OK) {
    c->native->logger().log(fmi3Error, "logStatusError",
                            "fmi3DeserializeFMUState: The serialized state does not match size = " +
                                std::to_string(size) + " or this model.");
    return fmi3Error;
  }
  *FMUState = new SavedState{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  return fmi3OK;
}

}  // extern "C"
