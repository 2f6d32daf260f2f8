// An emulated computer for end-to-end tests of the drive list and the tasks:
// a temporary state folder (the drive-letter folders, ProgramData and Windows on C),
// the system tools, Opal disks with their TPers and volumes, a plugged
// security key with a PIN, and a fake clock so that waits cost nothing.
#pragma once


#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "disk/drive_list.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tools/diskpart.hpp"
#include "platform/emu/tools/icacls.hpp"
#include "platform/emu/tper/tper.hpp"
#include "platform/emu/volume.hpp"
#include "platform/platform.hpp"
#include "tasks/records.hpp"

namespace kv::test {

// Time moves only when somebody waits; safe to share between threads.
class SharedFakeClock final : public platform::Clock {
public:
    SharedFakeClock() { platform::set_clock(this); }
    ~SharedFakeClock() override { platform::set_clock(nullptr); }
    time_point now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }
    void sleep_for(std::chrono::milliseconds d) override;
    void yield() override;
    // Everything slept so far, by every thread.
    std::chrono::milliseconds slept() const { return std::chrono::milliseconds(slept_ms_.load()); }

private:
    std::atomic<std::int64_t> ns_{0};
    std::atomic<std::int64_t> slept_ms_{0};
};

inline const std::string TEST_MSID = "MSID-0123456789ABCDEF0123456789A";
inline const std::string TEST_PSID = "PSIDXQ3ZK7MN2R8T4V6W9Y5B1C0D3E7F";
inline const std::string TEST_PIN = "1234";

std::vector<std::uint8_t> bytes_of(const std::string& text);

// A factory-fresh Opal 2 TPer with TEST_MSID and TEST_PSID.
std::shared_ptr<emu::Tper> factory_tper();

struct DiskSpec {
    std::string vendor = "ATA";
    std::string product = "Example SSD 870";
    std::string serial;  // empty: "S6PNNS0T10000{number}"
    std::uint32_t bus_type = 11;  // SATA
    std::uint64_t size = 500'107'862'016;
    bool removable = false;
};

class EmulatedComputer {
public:
    EmulatedComputer();
    ~EmulatedComputer();
    EmulatedComputer(const EmulatedComputer&) = delete;
    EmulatedComputer& operator=(const EmulatedComputer&) = delete;

    // A disk reachable as \\.\PhysicalDrive{number}; without a TPer it answers
    // no security command. Its serial is made unique per disk number unless given.
    std::shared_ptr<emu::EmulatedDisk> attach(std::uint32_t number, std::shared_ptr<emu::Tper> tper,
                                              DiskSpec layout = {});
    // A volume filling the disk, at the given mount path ("E:\\").
    std::shared_ptr<emu::EmulatedVolume> add_volume(std::uint32_t disk, std::u16string mount_path);
    // Runs before every control request that reaches the disk, e.g. to arm a
    // fault once the drive has seen a given method.
    void before_each_command(std::uint32_t disk, std::function<void()> hook);

    // Plugs a new key (the previous one is unplugged first).
    std::shared_ptr<emu::ctap::SecurityKey> plug_key(std::optional<std::string> pin = TEST_PIN,
                                                     emu::ctap::KeyProfile profile = {});
    void unplug_key();

    // The entry of one disk in a fresh scan.
    DriveEntry listed(std::uint32_t number) const;
    std::filesystem::path bindings_folder() const;
    std::vector<std::filesystem::path> binding_files() const;  // *.json, by name
    // In the bindings folder, made by ensure_bindings_folder when missing.
    void write_file(const std::string& name, const std::string& text) const;

    std::shared_ptr<emu::Tper> tper(std::uint32_t disk) const;

    SharedFakeClock clock;
    std::filesystem::path state;
    std::shared_ptr<emu::DiskpartTool> diskpart;
    std::shared_ptr<emu::IcaclsTool> icacls;
    std::shared_ptr<emu::ctap::SecurityKey> key;

private:
    std::vector<std::shared_ptr<emu::EmulatedDisk>> disks_;
};

// A binding as the program writes it, with a fresh random drive id and
// `key_count` well-formed (but not openable) key entries.
Binding sample_binding(const DriveEntry& drive, std::size_t key_count);
Binding sample_binding(const std::string& model, const std::string& serial, std::uint64_t size,
                       std::size_t key_count);

// Results of task bodies.
const TaskMessage::Finished& finished(const Result<TaskMessage>& result);
std::string failure(const Result<TaskMessage>& result);
std::string failure(const Status& status);

}  // namespace kv::test

