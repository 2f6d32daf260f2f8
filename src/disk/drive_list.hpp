// The drive list: one DriveEntry per physical disk 0..63 with its state.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "disk/inventory.hpp"

namespace kv {

struct DriveState {
    enum Kind { SystemDisk, NoOpal, ReadyToSetUp, OtherTool, LockingOff, Locked, Unlocked } kind = NoOpal;
    std::string reason;  // NoOpal only
    friend bool operator==(const DriveState&, const DriveState&) = default;
};

// DriveIdentity's fields come first (it is the entry's first part).
struct DriveEntry : DriveIdentity {
    std::vector<std::string> mount_points;
    std::optional<Level0Discovery> discovery;
    std::optional<Binding> binding;
    DriveState state;
    bool binding_on_drive = false;
    std::optional<TransportKind> transport;
};

// A scan keeps the bindings folder in step with the drives' own copies; the
// check mode only reads, so that it never races a running window's saves.
enum class ScanMode { KeepFolderInStep, ReadOnly };
std::vector<DriveEntry> scan_drives(ScanMode mode = ScanMode::KeepFolderInStep);
DriveEntry clone_drive_entry(const DriveEntry& entry);

// The scan keeps a drive's owner-password verdict (each test spends one of
// the drive's SID tries) until it may have changed. A task that changes or
// may change the owner password forgets it, on every way out.
void forget_owner_password_verdict(const DriveIdentity& drive);
struct ForgetOwnerPasswordVerdictOnExit {
    const DriveIdentity& drive;
    ~ForgetOwnerPasswordVerdictOnExit() { forget_owner_password_verdict(drive); }
};

}  // namespace kv
