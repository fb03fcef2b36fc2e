// The Binary routes over the external-object slots and the refusal of the types without
// variables.
#include "quarbel_simulation_runtime/fmi3_typed.hpp"

#include <cstring>
#include <string>

namespace quarbel_simulation_runtime::fmi3_capi {

namespace {

// The handle slot of an external object's value reference; null when it names none.
void** object_slot(SIM_DATA& data, fmi3ValueReference vr) {
  // Each link of the chain to the slots can be null, so all three are checked before
  // `numberOfExternalObjects` is read or the array is indexed.
  if (data.model == nullptr || data.state == nullptr || data.state->externalObjects == nullptr) {
    return nullptr;
  }
  // The subtraction is signed and 64 bits wide, so a reference below the first object turns
  // negative instead of wrapping. With the first object at 40 and two objects, references 40 and
  // 41 give slots 0 and 1, while 39 gives -1 and 42 gives 2, both refused below.
  const std::int64_t index = static_cast<std::int64_t>(vr) - first_external_object(*data.model);
  if (index < 0 || index >= data.model->numberOfExternalObjects) return nullptr;
  return &data.state->externalObjects[index];
}

// Logs the refused reference and returns fmi3Error, so a caller can report and leave in one
// statement.
fmi3Status illegal(const fmi_native::Logger& logger, std::string_view function,
                   fmi3ValueReference vr) {
  logger.log(fmi3Error, "logStatusError",
             std::string(function) + ": illegal value reference " + std::to_string(vr) + ".");
  return fmi3Error;
}

}  // namespace

// External objects are numbered after the variables, parameters and aliases of all four scalar
// types, so the sum of those twelve counts is the first object's reference. A count changed in the
// model moves every object reference with it.
std::int64_t first_external_object(const MODEL_DATA& m) {
  return m.realScalarCount + m.integerScalarCount + m.booleanScalarCount + m.stringScalarCount +
         m.realParamScalarCount + m.integerParamScalarCount + m.booleanParamScalarCount +
         m.stringParamScalarCount + m.realAliasScalarCount + m.integerAliasScalarCount +
         m.booleanAliasScalarCount + m.stringAliasScalarCount;
}

// Answers in request order and stops at the first illegal reference, so the entries before it have
// already been written when the call returns fmi3Error.
fmi3Status get_binary(SIM_DATA& data, const fmi_native::Logger& logger,
                      const fmi3ValueReference* refs, std::size_t n_refs, std::size_t* sizes,
                      fmi3Binary* values, std::size_t n_values) {
  if (n_values != n_refs) return fmi3Error;
  if (n_values == 0) return fmi3OK;
  if (sizes == nullptr || values == nullptr) return fmi3Error;
  if (refs == nullptr) return fmi3OK;
  for (std::size_t i = 0; i < n_values; ++i) {
    void** slot = object_slot(data, refs[i]);
    if (slot == nullptr) return illegal(logger, "fmi3GetBinary", refs[i]);
    sizes[i] = sizeof(void*);
    // The host gets the address of the slot inside the simulation state, not a copy of the handle.
    // The size above is therefore one pointer, the same size that `set_binary` demands back.
    values[i] = reinterpret_cast<fmi3Binary>(slot);
  }
  return fmi3OK;
}

// Checks each value against the slot and writes nothing, so a failing call leaves the state as it
// was.
fmi3Status set_binary(SIM_DATA& data, const fmi_native::Logger& logger,
                      const fmi3ValueReference* refs, std::size_t n_refs,
                      const std::size_t* sizes, const fmi3Binary* values, std::size_t n_values) {
  if (n_values != 0 && (values == nullptr || sizes == nullptr)) return fmi3Error;
  if (n_values != n_refs) return fmi3Error;
  if (refs == nullptr || n_values == 0) return fmi3OK;
  for (std::size_t i = 0; i < n_values; ++i) {
    void** slot = object_slot(data, refs[i]);
    // Writing the slot's own handle back is the one write that cannot hand the model an object
    // of another instance (destroyed twice) or lose its own (never destroyed).
    if (slot == nullptr || sizes[i] != sizeof(void*) || values[i] == nullptr ||
        std::memcmp(values[i], slot, sizeof(void*)) != 0) {
      return illegal(logger, "fmi3SetBinary", refs[i]);
    }
  }
  return fmi3OK;
}

// The result is terminated by one zero. Text with a zero inside is replaced by the empty string
// rather than cut short: "ab" takes 3 bytes, while a, zero, b gives just the terminator.
std::unique_ptr<char[]> c_string(std::string_view text) {
  const std::size_t length = text.find('\0') == std::string_view::npos ? text.size() : 0;
  auto copy = std::make_unique<char[]>(length + 1);
  std::memcpy(copy.get(), text.data(), length);
  copy[length] = '\0';
  return copy;
}

// An empty request is the one these types can satisfy; a nonzero count on either side is an error.
fmi3Status refuse_typed(std::size_t n_refs, std::size_t n_values) {
  return n_refs == 0 && n_values == 0 ? fmi3OK : fmi3Error;
}

}  // namespace quarbel_simulation_runtime::fmi3_capi
