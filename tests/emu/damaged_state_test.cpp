// Damaged state files of the emulated computer, and requests that declare
// more than they hold: each is refused with a message, never a crash, a hang
// or a read out of bounds. The damaged inputs are built here, from files the
// emulator itself saved.
#include <fstream>
#include <iterator>

#include "emu/tper_host.hpp"
#include "platform/emu/ctap/authenticator.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/default_computer.hpp"

namespace kv::emu::test {
namespace {

std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_all(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

class DamagedState : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("kv-damaged-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        Computer::instance().clear();
        std::filesystem::remove_all(folder_);
    }
    // The bytes of a drive's state file as the TPer saves this state.
    std::string saved(const std::function<void(TperState&)>& damage) {
        auto tper = Tper::factory_opal2(MSID, PSID);
        tper->configure([&](TperState& s, auto&, auto&, auto&) { damage(s); });
        const auto file = folder_ / "saved.tper";
        EXPECT_TRUE(tper->save(file));
        std::string bytes = read_all(file);
        std::filesystem::remove(file);
        return bytes;
    }
    std::filesystem::path folder_;
};

TEST_F(DamagedState, ADrivesFileIsRefusedWithWhatIsWrong) {
    const std::string good = saved([](TperState&) {});
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"a short shadow-MBR block", saved([](TperState& s) {
             s.locking_sp_active = s.mbr_enable = true;
             s.mbr[0] = B(100, 0xAB);
         }),
         "shadow MBR block 0 has 100 bytes, not 4096"},
        {"a range that wraps past 2^64", saved([](TperState& s) {
             s.ranges[0].start = UINT64_MAX - 7;
             s.ranges[0].length = 16;
         }),
         "Range1 wraps past 2^64"},
        {"a shadow-MBR block past the table", saved([](TperState& s) { s.mbr[1u << 20] = B(MBR_BLOCK_SIZE, 1); }),
         "shadow MBR block 1048576 lies past the table's end (134217728 bytes)"},
        {"a DataStore block of another size", saved([](TperState& s) { s.datastore[2] = B(5000, 1); }),
         "DataStore block 2 has 5000 bytes, more than 4096"},
        {"overlapping ranges", saved([](TperState& s) {
             s.ranges[1].length = s.ranges[2].length = 64;
         }),
         "Range2 overlaps Range3"},
        {"a media key handed out again", saved([](TperState& s) { s.next_key = 3; }),
         "the next media key 3 is already in use (keys up to 9)"},
        {"an ACE the SP does not have", saved([](TperState& s) { s.aces[0x0000000800000099] = {tper_uid::ADMINS}; }),
         "ACE 0000000800000099 is not one of the Locking SP's, or its BooleanExpr is malformed"},
        {"a PIN longer than a C_PIN holds", saved([](TperState& s) { s.sid_pin = B(40, 'x'); }),
         "SID's PIN has 40 bytes, more than 32"},
        {"a file cut short", good.substr(0, good.size() - 12), "it ends inside TPerInfo's ProgrammaticResetEnable"},
        {"bytes after the last field", good + "x", "1 bytes follow its last field"},
        {"another kind of file", "kelvaret-emu tper state 9\n", "not a state file of an emulated drive"},
    };
    for (const auto& c : cases) {
        const auto file = folder_ / "PhysicalDrive0.tper";
        write_all(file, c.bytes);
        auto disk = fresh_disk();
        std::string error;
        EXPECT_FALSE(disk->load_state(folder_, &error)) << c.what;
        EXPECT_EQ(error, file.string() + ": " + c.message) << c.what;
        // Refused as a whole: the drive is as it was, and reads and writes end.
        EXPECT_FALSE(disk->tper()->state().locking_sp_active) << c.what;
        B out;
        EXPECT_TRUE(disk->read_sectors(0, 16, out)) << c.what;
        EXPECT_EQ(out, B(16 * 512, 0)) << c.what;
    }
}

TEST_F(DamagedState, AKeysFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* text;
        std::string message;
    } cases[] = {
        {"pin_uv_auth_protocols=2,one\n", "pin_uv_auth_protocols: \"one\" is not a number from 1 to 2"},
        {"pin_retries=9\n", "pin_retries: \"9\" is not a number from 0 to 8"},
        {"sign_count=12x\n", "sign_count: \"12x\" is not a number from 0 to 4294967295"},
        {"device_secret=0011\n", "device_secret: 2 bytes, not 32"},
        {"pin=31323g34\n", "pin: not hexadecimal digits"},
        {"options=rk:1,up\n", "options: \"up\" is not name:0 or name:1"},
        {"attestation=full\n", "attestation: \"full\" is neither packed nor none"},
        {"sign_count=1\npin_ret", "line 2 is not name=value"},
    };
    for (const auto& c : cases) {
        const auto file = folder_ / "security-key-0.txt";
        write_all(file, c.text);
        std::string error;
        EXPECT_FALSE(ctap::SecurityKey::load(file, ctap::KeyProfile{}, "1234", &error)) << c.text;
        EXPECT_EQ(error, file.string() + ": " + c.message) << c.text;
        EXPECT_EQ(read_all(file), c.text);
    }
    // The file a key saves loads again.
    const auto file = folder_ / "fresh.txt";
    ASSERT_TRUE(ctap::SecurityKey::load(file, ctap::KeyProfile{}, "1234"));
    std::string error;
    auto again = ctap::SecurityKey::load(file, ctap::KeyProfile{}, std::nullopt, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->state().pin, B({'1', '2', '3', '4'}));
}

// On the default computer a damaged drive or key is left out, its file kept,
// and the rest of the computer runs.
TEST_F(DamagedState, TheDefaultComputerLeavesTheDamagedPartsOut) {
    Computer::instance().clear();
    Computer::instance().set_state_folder(folder_);
    const std::string short_block = saved([](TperState& s) { s.mbr[0] = B(100, 0xAB); });
    const std::string wrapping = saved([](TperState& s) {
        s.ranges[0].start = UINT64_MAX - 7;
        s.ranges[0].length = 16;
    });
    write_all(disk_state_file(1), short_block);
    write_all(disk_state_file(3), wrapping);
    write_all(ctap::default_key_file(folder_), "pin_uv_auth_protocols=2,one\n");

    auto pc = power_on_default_computer();
    EXPECT_EQ(pc.refused, (std::vector<std::string>{
                              disk_state_file(1).string() + ": shadow MBR block 0 has 100 bytes, not 4096; Disk 1 is left out",
                              disk_state_file(3).string() + ": Range1 wraps past 2^64; Disk 3 is left out",
                              ctap::default_key_file(folder_).string() +
                                  ": pin_uv_auth_protocols: \"one\" is not a number from 1 to 2; the key is left out",
                          }));
    auto& c = Computer::instance();
    EXPECT_TRUE(c.find_device(u"\\\\.\\PhysicalDrive0"));
    EXPECT_FALSE(c.find_device(u"\\\\.\\PhysicalDrive1"));
    EXPECT_TRUE(c.find_device(u"\\\\.\\PhysicalDrive2"));
    EXPECT_FALSE(c.find_device(u"\\\\.\\PhysicalDrive3"));
    EXPECT_EQ(pc.disks.size(), 2u);
    EXPECT_FALSE(pc.key);
    EXPECT_TRUE(c.keys().empty());
    save_default_computer(pc);
    EXPECT_EQ(read_all(disk_state_file(1)), short_block);
    EXPECT_EQ(read_all(disk_state_file(3)), wrapping);
    EXPECT_EQ(read_all(ctap::default_key_file(folder_)), "pin_uv_auth_protocols=2,one\n");

    // A damaged second key is told once and stays out.
    write_all(second_key_file(), "uv_retries=-1\n");
    write_all(second_key_plugged_marker(), "plugged\n");
    sync_default_keys(pc);
    sync_default_keys(pc);
    ASSERT_EQ(pc.refused.size(), 4u);
    EXPECT_EQ(pc.refused[3], second_key_file().string() +
                                 ": uv_retries: \"-1\" is not a number from 0 to 5; the second key is left out");
    EXPECT_TRUE(c.keys().empty());
}

TEST(DamagedRequest, DeclaredLengthsBeyondTheRequestAreInvalidCbor) {
    ctap::KeyProfile profile;
    ctap::Authenticator key(profile, ctap::KeyState{});
    struct Case {
        const char* what;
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
        EXPECT_FALSE(ctap::cbor_parse(ctap::View(c.request).subspan(1))) << c.what;
        EXPECT_EQ(key.handle(c.request).response, B{0x12}) << c.what;  // CTAP2_ERR_INVALID_CBOR
    }
    // Well-formed requests still reach their command.
    EXPECT_EQ(key.handle(hex("06 A1 01 01")).response, B{0x14}) << "clientPIN without a subcommand";
    EXPECT_EQ(key.handle(hex("06 BF 01 01 02 01 FF")).response, hex("00 A1 03 08")) << "getPINRetries, indefinite";
    EXPECT_EQ(key.handle(hex("04")).response[0], 0x00);  // getInfo
}

// A transfer of no bytes may come without a buffer; nothing is copied.
TEST(ZeroLengthTransfer, NeedsNoBuffer) {
    auto disk = fresh_disk();
    EXPECT_TRUE(disk->tper()->security_receive(1, 0x0001, nullptr, 0));
    EXPECT_TRUE(disk->tper()->security_receive(1, 0x0001, nullptr, 0, false));
    B out;
    EXPECT_TRUE(disk->read_sectors(64, 0, out));
    auto plain = attach_disk(1, DiskIdentity{"", "Stick", "1", "S1", 7, true, 1u << 30}, PassThroughSupport{});
    EXPECT_TRUE(plain->read_sectors(64, 0, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kv::emu::test
