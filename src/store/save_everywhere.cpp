#include <fmt/format.h>

#include "disk/inventory.hpp"
#include "opal/mod.hpp"
#include "store/bindings_folder.hpp"
#include "util/bytes.hpp"

namespace kv {

Result<std::optional<std::string>> save_binding_everywhere(OpalDevice& device, const Binding& binding,
                                                           const DrivePassword& password) {
    TRY(save_binding_file(binding));
    std::string json = serialize_binding_compact(binding);
    auto written = write_binding_block(device, password, as_bytes(json));
    if (written) return std::optional<std::string>();
    // The computer's copy is enough to go on; the user is told how to carry
    // the binding to other computers.
    return std::optional<std::string>(fmt::format(
        "The binding was saved on this computer only — the drive did not accept a copy ({}). Export it "
        "to a file to unlock the drive on other computers.",
        written.error().full()));
}

}  // namespace kv
