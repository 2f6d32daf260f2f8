#include "util/error.hpp"

#include "platform/platform.hpp"

namespace kv {

std::string OsError::message() const {
    return system_message_ + " (os error " + std::to_string(code_) + ")";
}

ErrorChain ErrorChain::last_os_error() { return os_error(platform::get_last_error()); }

ErrorChain ErrorChain::os_error(unsigned long code) {
    return make<OsError>(code, platform::format_system_message(static_cast<uint32_t>(code)));
}

std::string ErrorChain::full() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += cause_->message();
    return out;
}

std::string ErrorChain::message() const {
    return contexts_.empty() ? cause_->message() : contexts_.back();
}

}  // namespace kv
