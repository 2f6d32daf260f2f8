#include "util/admin_control.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace kv {

OpenedEntry::OpenedEntry(OpenedEntry&& other) noexcept
    : handle_(std::exchange(other.handle_, platform::INVALID_HANDLE_VALUE)),
      path_(std::move(other.path_)),
      info_(other.info_) {}

OpenedEntry& OpenedEntry::operator=(OpenedEntry&& other) noexcept {
    if (this != &other) {
        if (platform::handle_ok(handle_)) platform::close_handle(handle_);
        handle_ = std::exchange(other.handle_, platform::INVALID_HANDLE_VALUE);
        path_ = std::move(other.path_);
        info_ = other.info_;
    }
    return *this;
}

OpenedEntry::~OpenedEntry() {
    if (platform::handle_ok(handle_)) platform::close_handle(handle_);
}

namespace {

Result<OpenedEntry> open_with(const std::filesystem::path& path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t disposition, std::uint32_t flags) {
    const platform::Handle handle =
        platform::open_file(path, access, share, disposition, flags | platform::FILE_FLAG_OPEN_REPARSE_POINT);
    if (!platform::handle_ok(handle)) return fail(ErrorChain::last_os_error());
    auto info = platform::get_file_information_by_handle(handle);
    if (!info) {
        auto error = ErrorChain::last_os_error();
        platform::close_handle(handle);
        return fail(std::move(error));
    }
    return OpenedEntry(handle, path, *info);
}

}  // namespace

Result<OpenedEntry> open_entry(const std::filesystem::path& path, std::uint32_t access, std::uint32_t share,
                               std::uint32_t disposition) {
    return open_with(path, access, share, disposition, platform::FILE_FLAG_BACKUP_SEMANTICS);
}

Result<OpenedEntry> open_plain_file(const std::filesystem::path& path, std::uint32_t access, std::uint32_t share,
                                    std::uint32_t disposition) {
    OpenedEntry file = TRY(open_with(path, access, share, disposition, platform::FILE_ATTRIBUTE_NORMAL));
    if (file.is_link()) return fail(LINK_NOT_FOLLOWED_TEXT);
    return file;
}

Result<std::string> read_to_end(const OpenedEntry& file, std::size_t most) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < most) {
        const auto want = std::uint32_t(std::min<std::size_t>(sizeof buffer, most - bytes.size()));
        std::uint32_t n = 0;
        if (!platform::read_file(file.handle(), buffer, want, &n)) return fail(ErrorChain::last_os_error());
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    return bytes;
}

Status write_all(const OpenedEntry& file, std::string_view bytes, bool flush) {
    for (std::size_t done = 0; done < bytes.size();) {
        const auto chunk = std::uint32_t(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        std::uint32_t written = 0;
        if (!platform::write_file(file.handle(), bytes.data() + done, chunk, &written))
            return fail(ErrorChain::last_os_error());
        if (written == 0) return fail(ErrorChain::os_error(platform::ERROR_IO_DEVICE));
        done += written;
    }
    if (flush && !platform::flush_file_buffers(file.handle())) return fail(ErrorChain::last_os_error());
    return {};
}

namespace {

// NT SERVICE\TrustedInstaller, which owns and services the system's folders
// (Program Files among them).
constexpr const char* TRUSTED_INSTALLER_SID = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// CREATOR OWNER and OWNER RIGHTS stand for the owner, checked on its own.
constexpr const char* CREATOR_OWNER_SID = "S-1-3-0";
constexpr const char* OWNER_RIGHTS_SID = "S-1-3-4";

// Rights that let an account change what an entry holds, or who may.
constexpr std::uint32_t WRITE_RIGHTS = 0x2 | 0x4 | 0x10 | 0x40 | 0x100  // data, append, EA, delete child, attributes
                                       | 0x10000 | 0x40000 | 0x80000   // DELETE, WRITE_DAC, WRITE_OWNER
                                       | 0x2000000 | 0x10000000 | platform::GENERIC_WRITE;  // MAXIMUM_ALLOWED, GENERIC_ALL

bool administrative(const std::string& sid) {
    return sid == ADMINISTRATORS_SID || sid == LOCAL_SYSTEM_SID || sid == TRUSTED_INSTALLER_SID;
}

bool stands_for_owner(const std::string& sid) { return sid == CREATOR_OWNER_SID || sid == OWNER_RIGHTS_SID; }

// The first account other than the administrators that may write, if any.
std::optional<std::string> other_writer(const platform::FileSecurity& security) {
    if (security.null_dacl) return std::string("everyone");
    for (const auto& e : security.dacl)
        if (e.allow && (e.mask & WRITE_RIGHTS) && !administrative(e.sid) && !stands_for_owner(e.sid))
            return e.sid.empty() ? std::string("an account of an entry of another kind") : e.sid;
    return std::nullopt;
}

}  // namespace

bool only_administrators_control(const platform::FileSecurity& security) {
    return administrative(security.owner) && !other_writer(security);
}

std::optional<std::string> why_others_control(const OpenedEntry& entry) {
    const std::string path = file_path_text(entry.path());
    if (entry.is_link()) return fmt::format("{} is a link or junction", path);
    auto security = platform::get_security_info(entry.handle());
    if (!security)
        return fmt::format("the owner of {} cannot be read: {}", path, ErrorChain::last_os_error().full());
    if (!administrative(security->owner)) return fmt::format("{} is owned by {}", path, security->owner);
    if (auto writer = other_writer(*security)) return fmt::format("{} may change {}", *writer, path);
    return std::nullopt;
}

Result<OpenedEntry> open_for_inspection(const std::filesystem::path& path, bool pin) {
    const std::uint32_t share =
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | (pin ? 0 : platform::FILE_SHARE_DELETE);
    return open_entry(path, platform::READ_CONTROL | platform::FILE_READ_ATTRIBUTES, share, platform::OPEN_EXISTING);
}

bool is_missing(const ErrorChain& error) {
    const auto* os = error.find<OsError>();
    return os && (os->code() == platform::ERROR_FILE_NOT_FOUND || os->code() == platform::ERROR_PATH_NOT_FOUND);
}

}  // namespace kv
