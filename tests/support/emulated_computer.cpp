#include "support/emulated_computer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "binding/recovery.hpp"
#include "binding/wrap.hpp"
#include "platform/emu/computer.hpp"
#include "store/bindings_folder.hpp"
#include "util/random.hpp"

namespace kv::test {

void SharedFakeClock::sleep_for(std::chrono::milliseconds d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    slept_ms_ += d.count();
    std::this_thread::yield();
}

void SharedFakeClock::yield() {
    ns_ += 250'000;
    std::this_thread::yield();
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::shared_ptr<emu::Tper> factory_tper() { return emu::Tper::factory_opal2(bytes_of(TEST_MSID), bytes_of(TEST_PSID)); }

namespace {

// Stands where the disk stands so that a test can act between two commands.
class InterposedDisk final : public emu::Device {
public:
    InterposedDisk(std::shared_ptr<emu::EmulatedDisk> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    bool allow_open(std::uint32_t access) override { return inner_->allow_open(access); }
    bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
               std::uint32_t* returned, std::uint32_t handle_access) override {
        hook_();
        return inner_->ioctl(code, in, in_size, out, out_size, returned, handle_access);
    }
    void on_close(std::uint64_t handle_id) override { inner_->on_close(handle_id); }

private:
    std::shared_ptr<emu::EmulatedDisk> inner_;
    std::function<void()> hook_;
};

std::u16string disk_path(std::uint32_t number) {
    return emu::widen_utf8("\\\\.\\PhysicalDrive" + std::to_string(number));
}

std::string random_base64(std::size_t n) {
    Bytes b(n);
    (void)fill_random(b);
    return base64_encode(b);
}

}  // namespace

EmulatedComputer::EmulatedComputer() {
    auto& c = emu::Computer::instance();
    c.clear();
    c.print_message_boxes = false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "emulated-computer";
    std::replace(name.begin(), name.end(), '/', '_');
    state = std::filesystem::path(::testing::TempDir()) / ("kv-computer-" + name);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    c.set_state_folder(state);
    std::filesystem::create_directories(state / "C" / "Windows" / "System32");
    diskpart = emu::install_diskpart();
    icacls = emu::install_icacls(c);
    plug_key();
}

EmulatedComputer::~EmulatedComputer() {
    auto& c = emu::Computer::instance();
    c.unplug_all_keys();
    c.clear();
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
}

std::shared_ptr<emu::EmulatedDisk> EmulatedComputer::attach(std::uint32_t number, std::shared_ptr<emu::Tper> tper,
                                                            DiskSpec layout) {
    if (layout.serial.empty()) layout.serial = "S6PNNS0T10000" + std::to_string(number);
    emu::DiskIdentity identity{layout.vendor, layout.product, "SVT02B6Q", layout.serial, layout.bus_type, layout.removable,
                               layout.size};
    emu::PassThroughSupport support;
    if (layout.bus_type == 11 || layout.bus_type == 3) support = {false, true, true};
    auto disk = emu::attach_disk(number, identity, support, std::move(tper));
    std::erase_if(disks_, [&](const auto& d) { return d->number() == number; });  // replaced
    disks_.push_back(disk);
    return disk;
}

std::shared_ptr<emu::EmulatedVolume> EmulatedComputer::add_volume(std::uint32_t disk, std::u16string mount_path) {
    std::uint64_t size = 1ull << 30;
    for (const auto& d : disks_)
        if (d->number() == disk) size = d->identity().size - (2u << 20);
    return emu::add_emulated_volume({{disk, 1u << 20, size}}, {std::move(mount_path)});
}

void EmulatedComputer::before_each_command(std::uint32_t number, std::function<void()> hook) {
    for (const auto& d : disks_)
        if (d->number() == number)
            emu::Computer::instance().add_device(disk_path(number), std::make_shared<InterposedDisk>(d, std::move(hook)));
}

std::shared_ptr<emu::ctap::SecurityKey> EmulatedComputer::plug_key(std::optional<std::string> pin,
                                                                   emu::ctap::KeyProfile profile) {
    unplug_key();
    key = emu::ctap::SecurityKey::create(std::move(profile), std::move(pin));
    key->knobs().touch_delay = std::chrono::milliseconds(5);
    key->plug();
    return key;
}

void EmulatedComputer::unplug_key() {
    if (key) key->unplug();
}

std::shared_ptr<emu::Tper> EmulatedComputer::tper(std::uint32_t number) const {
    for (const auto& d : disks_)
        if (d->number() == number) return d->tper();
    return nullptr;
}

DriveEntry EmulatedComputer::listed(std::uint32_t number) const {
    for (auto& entry : scan_drives())
        if (entry.number == number) return entry;
    ADD_FAILURE() << "disk " << number << " is not listed";
    return {};
}

std::filesystem::path EmulatedComputer::bindings_folder() const { return get_bindings_folder(); }

std::vector<std::filesystem::path> EmulatedComputer::binding_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bindings_folder(), ec))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

void EmulatedComputer::write_file(const std::string& name, const std::string& text) const {
    // The folder as the program makes it: only administrators control it.
    EXPECT_TRUE(ensure_bindings_folder());
    std::ofstream(bindings_folder() / name, std::ios::binary) << text;
}

Binding sample_binding(const std::string& model, const std::string& serial, std::uint64_t size,
                       std::size_t key_count) {
    Binding b;
    b.format = BINDING_FORMAT;
    b.driveId = *generate_drive_id();
    b.model = model;
    b.serial = serial;
    b.size = size;
    b.created = "2026-12-01T10:00:00";
    b.rpId = RELYING_PARTY_ID;
    for (std::size_t i = 0; i < key_count; ++i)
        b.keys.push_back({"Key " + std::to_string(i + 1), "2026-12-01T10:00:00", random_base64(126),
                          random_base64(32), random_base64(12), random_base64(16), random_base64(32)});
    return b;
}

Binding sample_binding(const DriveEntry& drive, std::size_t key_count) {
    return sample_binding(format_drive_display_name(drive), drive.serial, drive.size, key_count);
}

const TaskMessage::Finished& finished(const Result<TaskMessage>& result) {
    static const TaskMessage::Finished none{"<not Finished>"};
    if (!result) {
        ADD_FAILURE() << "failed: " << result.error().full();
        return none;
    }
    const auto* f = std::get_if<TaskMessage::Finished>(&result->value);
    if (!f) ADD_FAILURE() << "not a Finished message";
    return f ? *f : none;
}

std::string failure(const Result<TaskMessage>& result) { return result ? "<succeeded>" : result.error().full(); }
std::string failure(const Status& status) { return status ? "<succeeded>" : status.error().full(); }

}  // namespace kv::test

