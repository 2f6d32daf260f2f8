#include <fmt/format.h>

#include "key/security_key.hpp"
#include "tasks/bodies.hpp"
#include "tasks/starters.hpp"

namespace kv {

namespace {
// The key is asked for its retry counter once, with the handle that read
// getInfo, when the client reads it there; otherwise here.
template <class Answer>
std::optional<std::int32_t> pin_retries_of(const Answer& answer) {
    if constexpr (requires { answer.pin_retries; }) {
        if (answer.pin_retries) return std::int32_t(*answer.pin_retries);
        return std::nullopt;
    } else {
        if (auto retries = get_pin_retries()) return *retries;
        return std::nullopt;
    }
}
}  // namespace

Result<TaskMessage> run_key_details(ProgressText&) {
    KeyInfo info;
    info.product = TRY(find_single_security_key());
    KeyInfoAnswer answer = TRY(get_key_info());
    for (const auto& e : answer.extensions)
        if (e == "hmac-secret") info.hmac_secret = true;
    for (const auto& [name, value] : answer.options) {
        if (name == "clientPin" && !info.client_pin) info.client_pin = value;
        if ((name == "bioEnroll" || name == "uv") && !info.fingerprint) info.fingerprint = value;
    }
    info.firmware = format_firmware_version(answer.firmware_version);
    if (info.client_pin == true) info.pin_retries = pin_retries_of(answer);
    info.versions = answer.versions;
    std::string status = fmt::format("Key: {}", info.product);
    return TaskMessage{TaskMessage::Finished{std::move(status), DialogState{DialogState::KeyDetails{std::move(info)}}, false}};
}

// Beside its body, so that a build without the key client links as long as
// nothing starts the key check.
void start_key_check(TaskHost& host) {
    launch_task(host, "Reading the key\u2026", [](ProgressText& p) { return run_key_details(p); });
}

}  // namespace kv
