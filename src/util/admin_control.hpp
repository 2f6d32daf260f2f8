// Files and folders that only administrators control, opened without
// following links. The program runs elevated: what a standard user can plant
// or change (a file, a folder, a link or junction swapped in between a check
// and a use) must never decide what it reads or writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "util/error.hpp"

namespace kv {

inline constexpr const char* ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr const char* LOCAL_SYSTEM_SID = "S-1-5-18";

// A file or folder opened through a handle of its own entry: a link or
// junction at the end of its path is opened itself and never followed.
// Closed when dropped.
class OpenedEntry {
public:
    OpenedEntry(platform::Handle handle, std::filesystem::path path, platform::FileInformation info)
        : handle_(handle), path_(std::move(path)), info_(info) {}
    OpenedEntry(OpenedEntry&& other) noexcept;
    OpenedEntry& operator=(OpenedEntry&& other) noexcept;
    OpenedEntry(const OpenedEntry&) = delete;
    OpenedEntry& operator=(const OpenedEntry&) = delete;
    ~OpenedEntry();

    platform::Handle handle() const { return handle_; }
    const std::filesystem::path& path() const { return path_; }
    const platform::FileInformation& info() const { return info_; }
    bool is_link() const { return info_.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT; }
    bool is_folder() const { return info_.attributes & platform::FILE_ATTRIBUTE_DIRECTORY; }

private:
    platform::Handle handle_;
    std::filesystem::path path_;
    platform::FileInformation info_;
};

// CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT and FILE_FLAG_BACKUP_SEMANTICS
// (so folders open too), then the entry's attributes from the handle. The
// system's error on failure.
Result<OpenedEntry> open_entry(const std::filesystem::path& path, std::uint32_t access, std::uint32_t share,
                               std::uint32_t disposition);
// The cause of refusing a file that is a link or junction.
inline constexpr const char* LINK_NOT_FOLLOWED_TEXT = "The file is a link or junction, which is never followed";
// As open_entry without FILE_FLAG_BACKUP_SEMANTICS, for a file's bytes: a
// link or junction is refused with LINK_NOT_FOLLOWED_TEXT.
Result<OpenedEntry> open_plain_file(const std::filesystem::path& path, std::uint32_t access, std::uint32_t share,
                                    std::uint32_t disposition);
// Every byte from the handle's position to the end, or the first `most` of them.
Result<std::string> read_to_end(const OpenedEntry& file, std::size_t most = SIZE_MAX);
// All of `bytes`, then flushed to stable storage when asked.
Status write_all(const OpenedEntry& file, std::string_view bytes, bool flush);

// Whether nobody but administrators and the system may change the entry or
// who may: its owner is Administrators, SYSTEM or TrustedInstaller, and no
// one else holds a right to write, delete, or change its list or owner.
bool only_administrators_control(const platform::FileSecurity& security);
// Why an opened entry is not under the sole control of administrators (it is
// a link or junction, its owner, who else may change it, or why that cannot
// be read), or nothing when it is. The texts name the entry's path.
std::optional<std::string> why_others_control(const OpenedEntry& entry);
// Opens a file or folder for its attributes and security only. `pin`
// leaves out FILE_SHARE_DELETE, so that the entry cannot be renamed or
// replaced while the handle is open.
Result<OpenedEntry> open_for_inspection(const std::filesystem::path& path, bool pin);
// Whether a failed open found nothing at the path.
bool is_missing(const ErrorChain& error);

}  // namespace kv
