// The computer `kelvaret` runs on when started on this machine: a Windows
// NVMe drive, a factory-fresh SATA Opal SSD, a USB stick without TCG, an Opal
// drive owned by another tool, and one plugged security key. Its drives and
// key keep their state in the computer's state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::emu {

class Tper;
class EmulatedDisk;
struct OtherToolSetUp;
namespace ctap { class SecurityKey; }

struct DefaultComputer {
    std::vector<std::shared_ptr<EmulatedDisk>> disks;
    std::shared_ptr<ctap::SecurityKey> key;
    // A second key of its own (another device secret, the same PIN), plugged
    // in only while its marker file exists.
    std::shared_ptr<ctap::SecurityKey> second_key;
    // Why a drive or key was left out: its state file is damaged (the file
    // named, then what is wrong). Such a file is left as it is.
    std::vector<std::string> refused;
    bool second_key_refused = false;
};

// Builds the default computer on Computer::instance(), loading the drives'
// and the key's state from the state folder when it is there (a power-on).
// A drive or key whose state file is damaged is left out of the computer.
DefaultComputer power_on_default_computer();
// Writes the drives' state back to the state folder.
void save_default_computer(const DefaultComputer& computer);

// How another Opal tool left Disk 3, for a disk of this size: SID, Admin1 and
// User1 with their own PINs, User1's Range1 over the second half of the disk,
// the global range locking, and the tool's pre-boot image shadowed at LBA 0.
OtherToolSetUp other_tool_set_up(std::uint64_t disk_size);

std::filesystem::path disk_state_file(unsigned number);
std::filesystem::path key_unplugged_marker();
std::filesystem::path second_key_plugged_marker();
std::filesystem::path second_key_file();
// The keys' touch delay in milliseconds, one number (absent: the default).
std::filesystem::path touch_delay_file();
// How long every started program takes to answer, in milliseconds, one
// number (absent: at once).
std::filesystem::path process_delay_file();
// The owners and access lists of the entries of the computer's drives.
std::filesystem::path file_security_file();

// %ProgramData%\Kelvaret as a standard user makes it: owned by that user,
// under the list of %ProgramData%, so that Users may change it, with copies of
// `files` in it, owned by that user too. With `link_to`, a link (standing for
// a junction) to that existing folder instead, and the files are copied
// there. The records are kept in the state folder. What went wrong, if
// anything.
std::optional<std::string> make_user_bindings_folder(const std::vector<std::filesystem::path>& files,
                                                     const std::optional<std::filesystem::path>& link_to);

// Plugs the keys in or out as their marker files say; a running program sees
// it at its next use of HID (the default computer calls it before each).
void sync_default_keys(DefaultComputer& computer);

}  // namespace kv::emu
