// The FMI 3 instance handle, its creation and the checks of the entry pattern.
#include "quarbel_simulation_runtime/fmi3_capi.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quarbel_simulation_runtime/support.hpp"

namespace quarbel_simulation_runtime::fmi3_capi {

namespace sm = quarbel_fmi_state_machine::fmi3;

// Hands the native part to its own free function instead of letting the unique_ptr delete it. The
// test is needed because a component exists for a moment without one, before instantiate assigns
// it.
Component::~Component() {
  if (native) fmi_native::Native::free(std::move(native));
}

// Picks the machine's check that matches the interface type the call is limited to. ANY leaves the
// switch and takes the check that applies to all types.
quarbel::Status check(sm::Machine& machine, const Call& call) {
  switch (call.only) {
    case Only::MODEL_EXCHANGE:
      return machine.check_me(call.name, call.mask);
    case Only::CO_SIMULATION:
      return machine.check_cs(call.name, call.mask);
    case Only::SCHEDULED_EXECUTION:
      return machine.check_se(call.name, call.mask);
    case Only::ANY:
      break;
  }
  return machine.check(call.name, call.mask);
}

// Turns the result of a check into the pointer convention of the entries: the component if
// admitted, null if the entry has to stop.
Component* checked(Component& c, const quarbel::Status& result) {
  return fmi_entry::admitted(*c.native, result) ? &c : nullptr;
}

Component* in_state(Component* c, const Call& call) {
  if (c == nullptr) return nullptr;
  // The instance is entered before the check because the check reads the machine's state.
  c->native->enter();
  return checked(*c, check(c->machine, call));
}

// Like in_state, but with a further rule in Configuration Mode: each reference must be the
// structural parameter. One foreign reference refuses the whole call before any value is set.
Component* in_set_state(Component* c, std::string_view name, std::uint32_t mask,
                        const fmi3ValueReference* vrs, std::size_t n) {
  if (c == nullptr) return nullptr;
  c->native->enter();
  if (checked(*c, c->machine.check(name, mask)) == nullptr) return nullptr;
  if (c->machine.state != sm::CONFIGURATION_MODE) return c;
  const std::uint32_t structural = c->native->instance()->state().dae_mode_vr;
  for (const std::uint32_t vr : value_references(vrs, n)) {
    // Reference 0 is refused even if dae_mode_vr is 0 as well. With dae_mode_vr at 5, the list {5,
    // 5} passes and {5, 0} is refused. An empty list passes.
    if (vr == 0 || vr != structural) {
      const quarbel::Status refused = std::unexpected(
          c->machine.refuse(name, "Configuration Mode, except for a structural parameter,"));
      return checked(*c, refused);
    }
  }
  return c;
}

std::int32_t refused(Component& c, std::string_view name, std::string_view where) {
  fmi_entry::report_refusal(*c.native, c.machine.refuse(name, where));
  return fmi3Error;
}

// Changes the machine's state only when the operation succeeded, and returns the status as it
// came, so a caller can end with this call.
std::int32_t moved(Component& c, std::int32_t status, std::uint32_t state) {
  if (fmi_entry::succeeded(status)) c.machine.state = state;
  return status;
}

std::unique_ptr<Component> instantiate(const char* instance_name, const char* token,
                                       const char* resource_path, bool logging_on,
                                       fmi3InstanceEnvironment instance_environment,
                                       fmi3LogMessageCallback log_message, std::uint8_t tag,
                                       bool early_return_allowed, std::string_view function_name) {
  const std::string name = support::utf8_lossy(instance_name);
  std::optional<std::string> resources;
  if (resource_path != nullptr) resources = support::utf8_lossy(resource_path);
  // A missing token stays distinct from an empty one. The string is a local because the view
  // passed to Native::instantiate points into it.
  std::optional<std::string> token_text;
  if (token != nullptr) token_text = support::utf8_lossy(token);
  std::uint8_t code;
  if (tag == sm::MODEL_EXCHANGE) {
    code = sm::MODEL_EXCHANGE;
  } else if (tag <= 3) {
    // The lowest bit alone decides for the remaining tags up to 3, so 1 and 3 both become 1. The
    // machine gets this reduced code, while interface.kind keeps the full tag.
    code = static_cast<std::uint8_t>(tag & 1);
  } else {
    code = sm::SCHEDULED_EXECUTION;
  }
  fmi_native::InterfaceKind interface;
  interface.kind = tag;
  interface.early_return = early_return_allowed ? 1 : 0;
  std::unique_ptr<fmi_native::Native> made = fmi_native::Native::instantiate(
      name, token_text ? std::optional<std::string_view>(*token_text) : std::nullopt,
      std::move(resources), interface, logging_on,
      fmi_native::Logger::fmi3(log_message, instance_environment), function_name);
  if (!made) return nullptr;
  auto c = std::make_unique<Component>();
  c->machine.state = sm::INSTANTIATED;
  c->machine.interface = code;
  c->native = std::move(made);
  return c;
}

// Returns an owned copy, so the list no longer depends on the host's array.
std::vector<std::uint32_t> value_references(const fmi3ValueReference* vrs, std::size_t n) {
  const std::span<const std::uint32_t> view = value_reference_view(vrs, n);
  return std::vector<std::uint32_t>(view.begin(), view.end());
}

}  // namespace quarbel_simulation_runtime::fmi3_capi
