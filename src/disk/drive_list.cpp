#include "disk/drive_list.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "log/debug_log.hpp"
#include "opal/mod.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

constexpr std::uint32_t MAX_DRIVE_NUMBER = 63;

std::string physical_drive_path(std::uint32_t n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// The disks of the Windows folder's volume, as the system names the folder.
std::set<std::uint32_t> windows_disk_numbers() {
    std::string drive = "C:";
    if (auto windows = platform::windows_folder())
        if (auto root = platform::volume_path_name(*windows))
            if (auto text = utf16_to_utf8(*root)) drive = *text;
    while (!drive.empty() && drive.back() == '\\') drive.pop_back();
    auto numbers = get_volume_disk_numbers("\\\\.\\" + drive);
    return {numbers.begin(), numbers.end()};
}

// The owner-password test signs in as SID, and a drive counts every refused
// sign-in against its try limit. The list is refreshed every few seconds, so
// a drive's verdict is kept from scan to scan until it may have changed: a
// task of ours that may change the owner password forgets it when it ends,
// and so does a change of the drive's Level 0 state between two scans or the
// drive leaving the list (unplugged, or another disk at its number).
struct Level0State {
    bool locking_enabled, locked, mbr_enabled, mbr_done;
    friend bool operator==(const Level0State&, const Level0State&) = default;
};
struct OwnerVerdict {
    std::string drive_id;  // of the binding it was taken for
    bool sid_is_msid;
};
struct ScannedDrive {
    std::optional<Level0State> level0;  // of the last scan; none when not read
    std::optional<OwnerVerdict> verdict;
};
struct OwnerVerdicts {
    std::mutex mutex;
    std::map<std::string, ScannedDrive> drives;  // by drive_key
};
OwnerVerdicts& owner_verdicts() {
    static auto* verdicts = new OwnerVerdicts;  // never destroyed: workers may outlive main
    return *verdicts;
}

std::string drive_key(const DriveIdentity& drive) {
    return std::to_string(drive.number) + "|" + format_drive_display_name(drive) + "|" + drive.serial;
}

// Notes the drive's Level 0 state of this scan; a change drops its verdict.
void observe_level0(const DriveIdentity& drive, const Level0Discovery* discovery) {
    std::optional<Level0State> now;
    if (discovery)
        now = Level0State{discovery->locking_enabled, discovery->locked, discovery->mbr_enabled, discovery->mbr_done};
    auto& verdicts = owner_verdicts();
    std::lock_guard lock(verdicts.mutex);
    auto& scanned = verdicts.drives[drive_key(drive)];
    if (scanned.level0 != now) scanned.verdict.reset();
    scanned.level0 = now;
}

// Drives that this scan did not list come back, if ever, as new drives.
void keep_verdicts_of(const std::vector<DriveIdentity>& listed) {
    std::set<std::string> keys;
    for (const auto& drive : listed) keys.insert(drive_key(drive));
    auto& verdicts = owner_verdicts();
    std::lock_guard lock(verdicts.mutex);
    std::erase_if(verdicts.drives, [&](const auto& item) { return !keys.contains(item.first); });
}

bool sid_equals_msid_once(OpalDevice& device, const DriveEntry& entry) {
    auto& verdicts = owner_verdicts();
    const std::string key = drive_key(entry);
    {
        std::lock_guard lock(verdicts.mutex);
        if (auto it = verdicts.drives.find(key); it != verdicts.drives.end() && it->second.verdict &&
                                                 it->second.verdict->drive_id == entry.binding->driveId)
            return it->second.verdict->sid_is_msid;
    }
    auto result = check_sid_equals_msid(device);
    // An error reads as LockingOff for this scan only: a busy drive is asked
    // again next time (a refused sign-in is a verdict, not an error).
    if (!result) return false;
    std::lock_guard lock(verdicts.mutex);
    verdicts.drives[key].verdict = OwnerVerdict{entry.binding->driveId, *result};
    return *result;
}

std::optional<Bytes> read_binding_from_drive(OpalDevice& device) {
    DebugLogSuppressed quiet;
    auto session = start_session(*device.disk, device.comid, UID_LOCKING_SP, nullptr, DEFAULT_RECEIVE_SIZE);
    if (!session) return std::nullopt;
    std::optional<Bytes> json;
    if (auto block = read_binding_block(*session, BINDING_BLOCK_OFFSET); block && *block) json = std::move(**block);
    if (!json) {
        if (auto block = read_binding_block(*session, 0); block && *block) json = std::move(**block);
    }
    close_session(*session);
    return json;
}

bool same_binding(const Binding& a, const Binding& b) {
    return a.format == b.format && a.driveId == b.driveId && a.model == b.model && a.serial == b.serial &&
           a.created == b.created && a.rpId == b.rpId && a.size == b.size && a.keys.size() == b.keys.size() &&
           compare_key_entries(a.keys, b.keys);
}

std::optional<Binding> binding_from_drive(OpalDevice& device, ScanMode mode) {
    auto json = read_binding_from_drive(device);
    if (!json) return std::nullopt;
    auto parsed = parse_binding_json(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
    if (!parsed || !is_valid_drive_id(parsed->driveId)) return std::nullopt;
    if (mode == ScanMode::ReadOnly) return std::move(*parsed);
    // Keep the computer's copy in step with the drive's.
    auto path = get_binding_file_path(parsed->driveId);
    bool differs = true;
    if (path) {
        if (auto on_computer = load_binding_file(*path)) differs = !same_binding(*on_computer, *parsed);
    }
    if (differs) (void)save_binding_file(*parsed);
    return std::move(*parsed);
}

// The part after the last "." compared case-sensitively; a name whose only
// "." is its first character has no extension (path::extension agrees).
bool has_json_extension(const std::filesystem::path& file) {
    return file.filename().extension().native() == std::filesystem::path(".json").native();
}

// The json files of the bindings folder in the order the file system lists
// them (by name on NTFS). A listing that fails, at its start or part-way,
// gives nothing, so that no binding is chosen from half a folder.
std::optional<std::vector<std::filesystem::path>> list_binding_files(const std::filesystem::path& folder) {
    platform::FindData found;
    const platform::Handle find = platform::find_first_file(folder, &found);
    if (!platform::handle_ok(find)) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (;;) {
        if (found.file_name != u"." && found.file_name != u"..") {
            std::filesystem::path name(found.file_name);
            if (has_json_extension(name)) files.push_back(folder / name);
        }
        if (!platform::find_next_file(find, &found)) break;
    }
    const bool complete = platform::get_last_error() == platform::ERROR_NO_MORE_FILES;
    platform::find_close(find);
    if (!complete) return std::nullopt;
    return files;
}

std::optional<Binding> binding_from_folder(const DriveEntry& entry) {
    const std::string wanted_model = format_drive_display_name(entry);
    // A folder that another account may change holds no binding to trust.
    if (check_bindings_folder().state != BindingsFolderState::AdministratorsOnly) return std::nullopt;
    auto files = list_binding_files(get_bindings_folder());
    if (!files) return std::nullopt;
    for (const auto& file : *files) {
        auto binding = load_binding_file(file);
        if (!binding) continue;
        if (binding->model == wanted_model && binding->serial == entry.serial && binding->size == entry.size)
            return std::move(*binding);
    }
    return std::nullopt;
}

DriveState decide_state(OpalDevice& device, const DriveEntry& entry) {
    const auto& d = *entry.discovery;
    bool with_keys = entry.binding && !entry.binding->keys.empty();
    if (d.locking_enabled) {
        if (!with_keys) return {DriveState::OtherTool};
        return {d.locked ? DriveState::Locked : DriveState::Unlocked};
    }
    if (!with_keys) return {DriveState::ReadyToSetUp};
    return {sid_equals_msid_once(device, entry) ? DriveState::ReadyToSetUp : DriveState::LockingOff};
}

DriveEntry build_entry(const DriveIdentity& identity, ScanMode mode) {
    DriveEntry entry;
    static_cast<DriveIdentity&>(entry) = identity;
    for (auto& volume : list_disk_volumes(identity.number))
        for (auto& path : volume.mount_paths) entry.mount_points.push_back(std::move(path));

    auto unusable = [&](std::string reason) {
        if (entry.system_drive) entry.state = {DriveState::SystemDisk};
        else entry.state = {DriveState::NoOpal, std::move(reason)};
        return std::move(entry);
    };

    auto disk = open_physical_drive(identity.number);
    if (!disk) {
        observe_level0(identity, nullptr);
        return unusable(disk.error().full());
    }
    auto probe = probe_transport(**disk, identity.bus);
    observe_level0(identity, probe ? &probe->discovery : nullptr);
    if (!probe) return unusable("The drive does not answer TCG commands: " + probe.error().full());
    entry.discovery = probe->discovery;
    entry.transport = probe->kind;
    if (probe->discovery.base_comid == 0 || !probe->discovery.locking_supported)
        return unusable("No Opal locking support (security class: " + probe->discovery.security_class + ").");

    OpalDevice device{probe->discovery, std::move(*disk), probe->discovery.base_comid};
    if (probe->discovery.locking_enabled) {
        if (auto binding = binding_from_drive(device, mode)) {
            entry.binding = std::move(binding);
            entry.binding_on_drive = true;
        }
    }
    if (!entry.binding) entry.binding = binding_from_folder(entry);
    entry.state = decide_state(device, entry);
    if (probe->discovery.locked && entry.binding) forget_cached_password(entry.binding->driveId);
    return entry;
}

}  // namespace

std::vector<DriveEntry> scan_drives(ScanMode mode) {
    auto windows_disks = windows_disk_numbers();
    std::vector<DriveIdentity> identities;
    for (std::uint32_t n = 0; n <= MAX_DRIVE_NUMBER; ++n) {
        auto handle = open_device_path(physical_drive_path(n), platform::GENERIC_READ);
        if (!handle) continue;
        auto identity = query_drive_identity(*handle, n);
        platform::close_handle(*handle);
        if (!identity) continue;
        identity->system_drive = windows_disks.count(n) > 0;
        identities.push_back(std::move(*identity));
    }
    std::vector<DriveEntry> entries;
    entries.reserve(identities.size());
    for (const auto& identity : identities) entries.push_back(build_entry(identity, mode));
    keep_verdicts_of(identities);
    return entries;
}

DriveEntry clone_drive_entry(const DriveEntry& entry) { return entry; }

void forget_owner_password_verdict(const DriveIdentity& drive) {
    auto& verdicts = owner_verdicts();
    std::lock_guard lock(verdicts.mutex);
    if (auto it = verdicts.drives.find(drive_key(drive)); it != verdicts.drives.end()) it->second.verdict.reset();
}

}  // namespace kv
