// Drive passwords remembered for the run of the program, by drive id.
#pragma once

#include <optional>
#include <string_view>

#include "binding/recovery.hpp"

namespace kv {

std::optional<DrivePassword> get_cached_password(std::string_view drive_id);
void remember_password(std::string_view drive_id, const DrivePassword& password);
void forget_cached_password(std::string_view drive_id);

// Tests only: marks the cache as if a thread had died holding its lock.
namespace password_cache_testing {
void set_poisoned(bool poisoned);
}

}  // namespace kv
