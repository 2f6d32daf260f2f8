// Volume roots on Windows: a path without a parent folder, such as E:\ or
// \\server\share\ (a folder mount point is not one).
#ifdef _WIN32

#include "platform/platform.hpp"

namespace kv::platform {

bool is_volume_root(const std::filesystem::path& folder) {
    return folder.has_root_directory() && !folder.has_relative_path();
}

}  // namespace kv::platform

#endif
