#include "store/password_cache.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kv {
namespace {

struct PasswordCache {
    std::mutex mutex;
    std::map<std::string, DrivePassword, std::less<>> passwords;
    bool poisoned = false;  // a holder of the lock ended abnormally; stays set
};

// Never destroyed: worker threads that are never joined may still use it.
PasswordCache& cache() {
    static auto* c = new PasswordCache;
    return *c;
}

}  // namespace

std::optional<DrivePassword> get_cached_password(std::string_view drive_id) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.poisoned) return std::nullopt;
    auto it = c.passwords.find(drive_id);
    if (it == c.passwords.end()) return std::nullopt;
    return it->second;
}

void remember_password(std::string_view drive_id, const DrivePassword& password) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.poisoned) return;
    auto it = c.passwords.find(drive_id);
    if (it != c.passwords.end()) {
        it->second.wipe();
        it->second = password;
        return;
    }
    c.passwords.emplace(std::string(drive_id), password);
}

void forget_cached_password(std::string_view drive_id) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.poisoned) return;
    auto it = c.passwords.find(drive_id);
    if (it == c.passwords.end()) return;
    it->second.wipe();
    c.passwords.erase(it);
}

namespace password_cache_testing {
void set_poisoned(bool poisoned) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.poisoned = poisoned;
}
}  // namespace password_cache_testing

}  // namespace kv
