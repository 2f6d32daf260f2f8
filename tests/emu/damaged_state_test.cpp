// Damaged state files of the emulated computer, and requests that declare
// more than they hold: each is refused with a message, never a crash, a hang
// or a read out of bounds. The damaged inputs are built here, from files the
// emulator itself saved.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "emu/tper_host.hpp"
#include "platform/emu/ctap/authenticator.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/default_computer.hpp"

namespace kv::emu::test {
namespace {

// Reads in binary, so that the bytes come back unchanged. A file that cannot be opened gives an
// empty string and no error.
std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Makes the parent folders first and replaces whatever the file held before.
void write_all(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// A key's file with the line of that name replaced (or, with no line, taken out).
std::string with_line(const std::string& text, const std::string& name, const std::string& line = "") {
    // The equals sign is part of the search, so "pin" finds "pin=" and not "pin_retries=". The
    // check below also demands the start of a line, which keeps a name from matching the tail of a
    // longer one.
    const auto at = text.find(name + "=");
    if (at == std::string::npos || (at && text[at - 1] != '\n')) ADD_FAILURE() << "no " << name << " line";
    // Counts on the line ending in a newline, which is cut out together with it.
    const auto end = text.find('\n', at) + 1;
    // The replacement may itself hold a newline. That is how the "colour" case adds a second line
    // after builtin_uv.
    return text.substr(0, at) + (line.empty() ? "" : line + "\n") + text.substr(end);
}

// What stands where a state file should be, other than a file of these bytes.
enum class Odd { None, Folder, Fifo, LinkToFolder, LinkToDevice, Huge };

// What stands at a path, as far as a refusal must keep it (a FIFO is never opened).
std::string entry_at(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    // Looks at the entry itself without following a link, so that a link is reported as a link and
    // not as what it leads to.
    const auto status = fs::symlink_status(path);
    switch (status.type()) {
    case fs::file_type::not_found: return "nothing";
    case fs::file_type::symlink: return "a link to " + fs::read_symlink(path).string();
    case fs::file_type::directory:
        // The count of entries shows whether something was put into the folder or taken out of it.
        return "a folder of " + std::to_string(std::distance(fs::directory_iterator(path), {}));
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::regular:
        // Above 1 MiB only the size is told, so the sparse file of 1073741825 bytes is never read
        // into memory. The key file of 65537 bytes stays below that and is compared by its
        // content.
        return fs::file_size(path) > (1u << 20) ? "a file of " + std::to_string(fs::file_size(path)) + " bytes"
                                                : "a file holding " + read_all(path);
    default: return "something else";
    }
}

// Gives each test an empty folder and the means to fill it with damaged files. The saved helpers
// return bytes and leave no file behind, so the folder holds only what a test places there.
class DamagedState : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kv-damaged-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by an interrupted run may already be
        // there.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // The computer is one object for the whole process. Without this, the next test would find
        // this one's devices still attached.
        Computer::instance().clear();
        std::filesystem::remove_all(folder_);
    }
    // The bytes of a drive's state file as the TPer saves this state.
    std::string saved(const std::function<void(TperState&)>& damage) {
        auto tper = Tper::factory_opal2(MSID, PSID);
        // The damage goes into the live state, and save writes it as it stands. The file is
        // therefore well formed and wrong only in its values, which is what the checks on loading
        // have to catch.
        tper->configure([&](TperState& s, auto&, auto&, auto&) { damage(s); });
        const auto file = folder_ / "saved.tper";
        EXPECT_TRUE(tper->save(file));
        std::string bytes = read_all(file);
        std::filesystem::remove(file);
        return bytes;
    }
    // The text of a new key's file as the key saves it (with its PIN).
    std::string saved_key() {
        const auto file = folder_ / "saved-key.txt";
        // There is no file at this path yet, so load makes a new key and writes its file. The PIN
        // "1234" ends up there in hex, as pin=31323334.
        EXPECT_TRUE(ctap::SecurityKey::load(file, ctap::KeyProfile{}, "1234"));
        std::string text = read_all(file);
        std::filesystem::remove(file);
        return text;
    }
    // Puts it where the state file should be.
    void place(const std::filesystem::path& file, Odd odd, const std::string& bytes) {
        // The parent has to exist for every kind below, since making a FIFO or a link does not
        // create it.
        std::filesystem::create_directories(file.parent_path());
        switch (odd) {
        case Odd::None: return write_all(file, bytes);
        case Odd::Folder: std::filesystem::create_directory(file); return;
        case Odd::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); return;
        case Odd::LinkToFolder:
            std::filesystem::create_directories(folder_ / "elsewhere");
            std::filesystem::create_directory_symlink(folder_ / "elsewhere", file);
            return;
        // Reading this device never comes to an end, so a loader that reads before it looks at the
        // kind of file would hang here.
        case Odd::LinkToDevice: std::filesystem::create_symlink("/dev/zero", file); return;
        case Odd::Huge:
            write_all(file, bytes);
            // For this kind the bytes hold the wanted size in digits: "1073741825" makes a file of
            // 2^30 + 1 bytes. The part added by the resize is a hole and takes up hardly any disk
            // space.
            std::filesystem::resize_file(file, std::stoull(bytes));  // sparse
            return;
        }
    }
    std::filesystem::path folder_;
};

// Every loader refuses what it cannot use whole, says which file and why,
// and leaves the file (or whatever stands there) as it was.
TEST_F(DamagedState, EachDamagedOrOddStateFileIsRefusedAndKept) {
    // Undamaged files, which several cases cut short or add to. They are loaded again at the end
    // to show that the loaders accept what the writers write.
    const std::string drive = saved([](TperState&) {});
    const std::string key = saved_key();
    enum Loader { Drive, Key };
    struct Case {
        const char* what;
        Loader loader;
        // The file's content for an ordinary case and its size in digits for Odd::Huge. The other
        // odd kinds do not use it.
        std::string bytes;
        // Without the path in front, which the loop adds. The whole text is compared, so a change
        // of wording in a loader has to be made here too.
        std::string message;
        Odd odd = Odd::None;
    } cases[] = {
        {"a short shadow-MBR block", Drive, saved([](TperState& s) {
             // The saved state has the Locking SP active. A disk that took over part of the file
             // before refusing it would show this in the check after the load.
             s.locking_sp_active = s.mbr_enable = true;
             // Reading a whole block of 4096 bytes from these 100 would run past their end.
             s.mbr[0] = B(100, 0xAB);
         }),
         "shadow MBR block 0 has 100 bytes, not 4096"},
        {"a range that wraps past 2^64", Drive, saved([](TperState& s) {
             s.ranges[0].start = UINT64_MAX - 7;
             // The start is 2^64 - 8, so 16 blocks would end at 2^64 + 8, which wraps round to 8.
             // An end computed without care would then lie below the start.
             s.ranges[0].length = 16;
         }),
         "Range1 wraps past 2^64"},
        {"a shadow-MBR block past the table", Drive, saved([](TperState& s) { s.mbr[1u << 20] = B(MBR_BLOCK_SIZE, 1); }),
         "shadow MBR block 1048576 lies past the table's end (134217728 bytes)"},
        {"an MBR table larger than the drive's", Drive, saved([](TperState& s) { s.mbr_table_size = 1ull << 63; }),
         "the MBR table's size 9223372036854775808 is more than this drive's 134217728"},
        {"a DataStore block of another size", Drive, saved([](TperState& s) { s.datastore[2] = B(5000, 1); }),
         "DataStore block 2 has 5000 bytes, more than 4096"},
        {"overlapping ranges", Drive, saved([](TperState& s) { s.ranges[1].length = s.ranges[2].length = 64; }),
         "Range2 overlaps Range3"},
        {"a media key handed out again", Drive, saved([](TperState& s) { s.next_key = 3; }),
         "the next media key 3 is already in use (keys up to 9)"},
        {"an ACE the SP does not have", Drive,
         saved([](TperState& s) { s.aces[0x0000000800000099] = {tper_uid::ADMINS}; }),
         "ACE 0000000800000099 is not one of the Locking SP's, or its BooleanExpr is malformed"},
        {"a PIN longer than a C_PIN holds", Drive, saved([](TperState& s) { s.sid_pin = B(40, 'x'); }),
         "SID's PIN has 40 bytes, more than 32"},
        {"a drive's file cut short", Drive, drive.substr(0, drive.size() - 12),
         "it ends inside TPerInfo's ProgrammaticResetEnable"},
        {"bytes after the last field", Drive, drive + "x", "1 bytes follow its last field"},
        {"another kind of file", Drive, "kelvaret-emu tper state 9\n", "not a state file of an emulated drive"},
        {"an empty drive's file", Drive, "", "not a state file of an emulated drive"},
        {"a folder for a drive", Drive, "", "is a folder, not a file", Odd::Folder},
        {"a FIFO for a drive", Drive, "", "is a FIFO, not a file", Odd::Fifo},
        {"a link to a folder for a drive", Drive, "", "is a folder, not a file", Odd::LinkToFolder},
        {"a link to a device for a drive", Drive, "", "is a device, not a file", Odd::LinkToDevice},
        {"a drive's file past the largest", Drive, "1073741825",
         "is 1073741825 bytes long, more than the 1073741824 a state file can have", Odd::Huge},

        {"an empty key file", Key, "", "it is empty"},
        {"a key file cut after its first lines", Key, key.substr(0, key.find("options=")), "no options= line"},
        {"a key file cut inside its last line", Key, key.substr(0, key.size() - 2), "it ends inside line 13"},
        {"no device secret", Key, with_line(key, "device_secret"), "no device_secret= line"},
        {"no sign count", Key, with_line(key, "sign_count"), "no sign_count= line"},
        {"a second PIN", Key, key + "pin=35363738\n", "line 14: a second pin= line"},
        {"an unknown name", Key, with_line(key, "builtin_uv", "builtin_uv=0\ncolour=blue"),
         "line 7: \"colour\" is not a name of a key's file"},
        {"a line without a name", Key, with_line(key, "uv_retries", "uv_retries"), "line 11 is not name=value"},
        {"a protocol that is not a number", Key, with_line(key, "pin_uv_auth_protocols", "pin_uv_auth_protocols=2,one"),
         "pin_uv_auth_protocols: \"one\" is not a number from 1 to 2"},
        {"too many PIN retries", Key, with_line(key, "pin_retries", "pin_retries=9"),
         "pin_retries: \"9\" is not a number from 0 to 8"},
        {"a sign count with a letter", Key, with_line(key, "sign_count", "sign_count=12x"),
         "sign_count: \"12x\" is not a number from 0 to 4294967295"},
        {"a short device secret", Key, with_line(key, "device_secret", "device_secret=0011"),
         "device_secret: 2 bytes, not 32"},
        {"a PIN that is not hex", Key, with_line(key, "pin", "pin=31323g34"), "pin: not hexadecimal digits"},
        {"an option without its value", Key, with_line(key, "options", "options=rk:1,up"),
         "options: \"up\" is not name:0 or name:1"},
        {"an unknown attestation", Key, with_line(key, "attestation", "attestation=full"),
         "attestation: \"full\" is neither packed nor none"},
        {"a folder for a key", Key, "", "is a folder, not a file", Odd::Folder},
        {"a FIFO for a key", Key, "", "is a FIFO, not a file", Odd::Fifo},
        {"a link to a folder for a key", Key, "", "is a folder, not a file", Odd::LinkToFolder},
        {"a link to a device for a key", Key, "", "is a device, not a file", Odd::LinkToDevice},
        {"a key file past the largest", Key, "65537", "is 65537 bytes long, more than the 65536 a state file can have",
         Odd::Huge},
    };
    for (const auto& c : cases) {
        // These names count: load_state is given only the folder and looks for the disk's own file
        // in it, while the key's loader gets the full path.
        const auto file = folder_ / (c.loader == Drive ? "PhysicalDrive0.tper" : "security-key-0.txt");
        place(file, c.odd, c.bytes);
        // Taken after placing and before loading, so that any change the loader makes to the entry
        // shows.
        const std::string before = entry_at(file);
        std::string error;
        if (c.loader == Drive) {
            // A new disk for each case, so that nothing from one load can hide a failure in the
            // next.
            auto disk = fresh_disk();
            EXPECT_FALSE(disk->load_state(folder_, &error)) << c.what;
            // Refused as a whole: the drive is as it was, and reads and writes end.
            EXPECT_FALSE(disk->tper()->state().locking_sp_active) << c.what;
            B out;
            EXPECT_TRUE(disk->read_sectors(0, 16, out)) << c.what;
            // 16 sectors of 512 bytes, all zeros: none of the refused file's content shows through
            // in the reads.
            EXPECT_EQ(out, B(16 * 512, 0)) << c.what;
        } else {
            EXPECT_FALSE(ctap::SecurityKey::load(file, ctap::KeyProfile{}, "1234", &error)) << c.what;
        }
        EXPECT_EQ(error, file.string() + ": " + c.message) << c.what;
        EXPECT_EQ(entry_at(file), before) << c.what;
        // A temporary file left beside the state file would mean that the loader had begun to
        // write, although it refused.
        for (const char* temp : {".tmp", ".new"})
            EXPECT_EQ(entry_at(file.string() + temp), "nothing") << c.what;
        // Clears the path for the next case. A link is removed without touching what it points to.
        std::filesystem::remove_all(file);
    }

    // What the writers write loads again: a key without a PIN leaves out its
    // pin line, and no key writes a firmware version unless it has one.
    const auto file = folder_ / "security-key-0.txt";
    // Both forms a key's file can take: with the pin line and with the line taken out.
    for (const std::string& text : {key, with_line(key, "pin")}) {
        write_all(file, text);
        std::string error;
        // No PIN is passed in, so the one found in the state below can only come from the file.
        auto again = ctap::SecurityKey::load(file, ctap::KeyProfile{}, std::nullopt, &error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(again->state().pin, text == key ? std::optional(B({'1', '2', '3', '4'})) : std::nullopt);
        // Loading a good file must not rewrite it, not even in another order of lines.
        EXPECT_EQ(read_all(file), text);
    }
    write_all(folder_ / "PhysicalDrive0.tper", drive);
    std::string error;
    EXPECT_TRUE(fresh_disk()->load_state(folder_, &error)) << error;
}

// On the default computer a damaged drive or key is left out, what stands
// there is kept, and the rest of the computer runs.
TEST_F(DamagedState, TheDefaultComputerLeavesTheDamagedPartsOut) {
    Computer::instance().clear();
    // Has to come before disk_state_file is called: that function takes only a disk number, so its
    // path depends on the folder set here.
    Computer::instance().set_state_folder(folder_);
    const std::string short_block = saved([](TperState& s) { s.mbr[0] = B(100, 0xAB); });
    write_all(disk_state_file(1), short_block);
    // Makes a folder at the very path where Disk 3's file belongs.
    std::filesystem::create_directories(disk_state_file(3));
    ASSERT_EQ(::mkfifo(ctap::default_key_file(folder_).c_str(), 0600), 0);

    auto pc = power_on_default_computer();
    // The whole list is compared, so the order counts as well: the disks by number and then the
    // key, each with what was left out.
    EXPECT_EQ(pc.refused, (std::vector<std::string>{
                              disk_state_file(1).string() + ": shadow MBR block 0 has 100 bytes, not 4096; Disk 1 is left out",
                              disk_state_file(3).string() + ": is a folder, not a file; Disk 3 is left out",
                              ctap::default_key_file(folder_).string() + ": is a FIFO, not a file; the key is left out",
                          }));
    auto& c = Computer::instance();
    EXPECT_TRUE(c.find_device(u"\\\\.\\PhysicalDrive0"));
    EXPECT_FALSE(c.find_device(u"\\\\.\\PhysicalDrive1"));
    EXPECT_TRUE(c.find_device(u"\\\\.\\PhysicalDrive2"));
    EXPECT_FALSE(c.find_device(u"\\\\.\\PhysicalDrive3"));
    // Disk 0 and Disk 2 remain, so one refused disk does not stop the ones after it.
    EXPECT_EQ(pc.disks.size(), 2u);
    EXPECT_FALSE(pc.key);
    EXPECT_TRUE(c.keys().empty());
    // Saving must pass over the parts left out. Otherwise a new state would replace a damaged file
    // that its owner may still want.
    save_default_computer(pc);
    EXPECT_EQ(read_all(disk_state_file(1)), short_block);
    EXPECT_EQ(entry_at(disk_state_file(3)), "a folder of 0");
    EXPECT_EQ(entry_at(ctap::default_key_file(folder_)), "a FIFO");
    EXPECT_EQ(entry_at(ctap::default_key_file(folder_).string() + ".tmp"), "nothing");
    // Searching backwards from position 0 tests only the start of the text. This shows that the
    // save did run and wrote the intact drive.
    EXPECT_EQ(entry_at(disk_state_file(0)).rfind("a file holding kelvaret-emu tper state 3\n", 0), 0u);

    // A damaged second key is told once and stays out.
    write_all(second_key_file(), with_line(saved_key(), "uv_retries", "uv_retries=-1"));
    // The marker tells sync_default_keys that the second key is plugged in, so that it tries to
    // load the key's file.
    write_all(second_key_plugged_marker(), "plugged\n");
    sync_default_keys(pc);
    // Called twice on purpose: the list grows from three entries to four and not to five, although
    // the damaged key is met both times.
    sync_default_keys(pc);
    ASSERT_EQ(pc.refused.size(), 4u);
    EXPECT_EQ(pc.refused[3], second_key_file().string() +
                                 ": uv_retries: \"-1\" is not a number from 0 to 5; the second key is left out");
    EXPECT_TRUE(c.keys().empty());
}

// A file where the drives' folder should be leaves out every drive that keeps
// state there; the USB stick and the key stay.
TEST_F(DamagedState, AFileWhereTheDrivesFolderShouldBeLeavesTheirDrivesOut) {
    Computer::instance().clear();
    Computer::instance().set_state_folder(folder_);
    // The folder that holds the drives' files, found through one of them so that its name is not
    // repeated here.
    const auto disks = disk_state_file(0).parent_path();
    write_all(disks, "not a folder\n");

    auto pc = power_on_default_computer();
    // One message covers the three drives, since they share the cause. Disk 2 is not in it,
    // because it keeps no state in that folder.
    EXPECT_EQ(pc.refused, std::vector<std::string>{
                              disks.string() + ": is a file, not a folder; Disk 0, Disk 1 and Disk 3 are left out"});
    auto& c = Computer::instance();
    for (auto drive : {u"\\\\.\\PhysicalDrive0", u"\\\\.\\PhysicalDrive1", u"\\\\.\\PhysicalDrive3"})
        EXPECT_FALSE(c.find_device(drive));
    EXPECT_TRUE(c.find_device(u"\\\\.\\PhysicalDrive2"));
    // The key's file lies outside the drives' folder, so the key is not affected.
    EXPECT_TRUE(pc.key);
    save_default_computer(pc);
    // The save must not clear the file away to make room for the folder.
    EXPECT_EQ(read_all(disks), "not a folder\n");
}

TEST(DamagedRequest, DeclaredLengthsBeyondTheRequestAreInvalidCbor) {
    ctap::KeyProfile profile;
    ctap::Authenticator key(profile, ctap::KeyState{});
    struct Case {
        const char* what;
        // The first byte is the CTAP command and the rest is its CBOR. In 01 9A FF FF FF FF, the
        // 9A announces an array with a 32-bit count of 4294967295, and not one item follows.
        B request;
    } cases[] = {
        {"an array of 2^32 - 1 items", hex("01 9A FF FF FF FF")},
        {"a map of 2^64 - 1 pairs", hex("01 BB FF FF FF FF FF FF FF FF 01 02")},
        {"a byte string of 2^32 - 1 bytes", hex("06 A1 01 5A FF FF FF FF 00")},
        {"a map of two pairs with one", hex("06 A2 01 01")},
        {"nesting deeper than any request", cat({{0x06}, B(40, 0x81), {0x01}})},
        {"an indefinite array without its break", hex("06 A1 01 9F 01 02")},
        {"a reserved length", hex("06 A1 01 1C")},
    };
    // Refused before libcbor builds anything (the fuzz target's malloc limit
    // catches an allocation the request's bytes cannot justify).
    for (const auto& c : cases) {
        // The parser gets the CBOR without the command byte. It is tested on its own here and
        // through the whole authenticator on the next line.
        EXPECT_FALSE(ctap::cbor_parse(ctap::View(c.request).subspan(1))) << c.what;
        EXPECT_EQ(key.handle(c.request).response, B{0x12}) << c.what;  // CTAP2_ERR_INVALID_CBOR
    }
    // Well-formed requests still reach their command.
    EXPECT_EQ(key.handle(hex("06 A1 01 01")).response, B{0x14}) << "clientPIN without a subcommand";
    // BF opens a map of open length and FF closes it: 1 is protocol 1 and 2 is subcommand 1. The
    // answer is status 00 and then a map with entry 3, the retries left, at 8. So it is the lack
    // of a break that is refused, not the indefinite form.
    EXPECT_EQ(key.handle(hex("06 BF 01 01 02 01 FF")).response, hex("00 A1 03 08")) << "getPINRetries, indefinite";
    EXPECT_EQ(key.handle(hex("04")).response[0], 0x00);  // getInfo
}

// A transfer of no bytes may come without a buffer; nothing is copied.
TEST(ZeroLengthTransfer, NeedsNoBuffer) {
    auto disk = fresh_disk();
    // A null buffer is valid only because the length is 0. The call still has to succeed and must
    // not treat the pointer as an error.
    EXPECT_TRUE(disk->tper()->security_receive(1, 0x0001, nullptr, 0));
    EXPECT_TRUE(disk->tper()->security_receive(1, 0x0001, nullptr, 0, false));
    B out;
    EXPECT_TRUE(disk->read_sectors(64, 0, out));
    // The same read of no sectors on a disk that comes from attach_disk with its own identity, so
    // that both ways to a disk keep the rule.
    auto plain = attach_disk(1, DiskIdentity{"", "Stick", "1", "S1", 7, true, 1u << 30}, PassThroughSupport{});
    EXPECT_TRUE(plain->read_sectors(64, 0, out));
    // Checked after both reads: neither may put anything into the buffer.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kv::emu::test
