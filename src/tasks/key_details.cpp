#include <fmt/format.h>

#include "key/security_key.hpp"
#include "tasks/bodies.hpp"
#include "tasks/starters.hpp"

namespace kv {

Result<TaskMessage> run_key_details(ProgressText&) {
    // One open of the single key: getInfo, and the PIN retries with the same
    // handle when a PIN is set (a refused request leaves them absent).
    KeyInfoAnswer answer = TRY(get_key_info());
    KeyInfo info;
    info.product = answer.product;
    for (const auto& e : answer.extensions)
        if (e == "hmac-secret") info.hmac_secret = true;
    for (const auto& [name, value] : answer.options) {
        if (name == "clientPin" && !info.client_pin) info.client_pin = value;
        if ((name == "bioEnroll" || name == "uv") && !info.fingerprint) info.fingerprint = value;
    }
    info.firmware = format_firmware_version(answer.firmware_version);
    if (info.client_pin == true && answer.pin_retries) info.pin_retries = std::int32_t(*answer.pin_retries);
    info.versions = answer.versions;
    std::string status = fmt::format("Key: {}", info.product);
    return TaskMessage{TaskMessage::Finished{std::move(status), DialogState{DialogState::KeyDetails{std::move(info)}}, false}};
}

void start_key_check(TaskHost& host) {
    launch_task(host, "Reading the key\u2026", [](ProgressText& p) { return run_key_details(p); });
}

}  // namespace kv
