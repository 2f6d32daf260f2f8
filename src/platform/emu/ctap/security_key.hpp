// The emulated FIDO2 security key: a CTAP 2.1 authenticator behind CTAPHID
// framing, plugged into the emulated computer as a HID endpoint.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/emu/computer.hpp"
#include "platform/emu/ctap/crypto.hpp"

namespace kv::emu::ctap {

// What authenticatorGetInfo reports and how the key behaves because of it.
struct KeyProfile {
    std::string path = "emu-hid-key-0";
    std::u16string product = u"Emulated FIDO2 Key";
    std::uint16_t vendor_id = 0x1209;
    std::uint16_t product_id = 0xBEEF;
    std::array<std::uint8_t, 3> device_version{1, 0, 0};

    std::vector<std::string> versions{"FIDO_2_0", "FIDO_2_1"};
    std::vector<std::string> extensions{"hmac-secret"};
    std::array<std::uint8_t, 16> aaguid{0x6b, 0x76, 0x65, 0x6d, 0x75, 0x2d, 0x6b, 0x65,
                                        0x79, 0x2d, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};
    // Options as the key lists them. "clientPin" carries whether a PIN is set
    // and "uv" / "bioEnroll" whether a fingerprint is enrolled, whatever the
    // value given here; the rest are reported as given.
    std::vector<std::pair<std::string, bool>> options{
        {"rk", true}, {"up", true}, {"clientPin", true}, {"pinUvAuthToken", true}};
    // Real keys send options in canonical order; false keeps the listed order.
    bool canonical_options = true;
    std::uint32_t max_msg_size = 1200;
    std::vector<int> pin_uv_auth_protocols{2, 1};
    std::optional<std::uint32_t> max_credential_count_in_list = 8;
    std::optional<std::uint32_t> max_credential_id_length = 128;
    std::vector<int> algorithms{-7};  // key 0x0A, each as {alg, type "public-key"}
    std::optional<std::uint32_t> firmware_version;

    // A fingerprint sensor for built-in user verification.
    bool builtin_uv = false;
    std::string attestation = "packed";  // "packed" (self attestation) or "none"

    bool speaks_ctap21() const;
    bool speaks_u2f() const;
};

// Ready-made profiles: a CTAP 2.0 key (U2F_V2 + FIDO_2_0, PIN protocol 1,
// legacy PIN token), a CTAP 2.1 key (PIN protocols 2 and 1, tokens with
// permissions) and a CTAP 2.1 key with a fingerprint sensor.
KeyProfile profile_ctap20();
KeyProfile profile_ctap21();
KeyProfile profile_fingerprint();
// "ctap20", "ctap21" or "fingerprint".
std::optional<KeyProfile> profile_named(std::string_view name);

// What the key remembers across power cycles.
struct KeyState {
    Bytes device_secret;           // 32 bytes; seals the credential ids
    std::optional<Bytes> pin;      // UTF-8 bytes of the PIN, absent when none is set
    int pin_retries = 8;
    int uv_retries = 5;
    bool fingerprint_enrolled = true;
    std::uint32_t sign_count = 0;
};

enum class Touch { after_delay, never, denied };
enum class Fingerprint { match, mismatch };

// Test knobs: how the user behaves and which faults the key shows.
struct KeyKnobs {
    Touch touch = Touch::after_delay;
    std::chrono::milliseconds touch_delay{50};
    std::chrono::milliseconds touch_timeout{30000};  // then CTAP2_ERR_USER_ACTION_TIMEOUT
    std::chrono::milliseconds keepalive_interval{100};
    Fingerprint fingerprint = Fingerprint::match;

    std::optional<std::uint8_t> next_status;  // the next CTAP2 command answers with this status,
    std::optional<std::uint8_t> next_status_command;  // or only the next one of this command
    bool foreign_rp_id_hash = false;          // makeCredential's authData names another relying party
    bool omit_hmac_secret_output = false;     // assertions carry no hmac-secret output
    bool unplug_after_response = false;       // unplugged once the next answer is read
};

// What the key saw of one CTAP2 request.
struct RequestRecord {
    std::uint8_t command = 0;
    std::optional<std::int64_t> subcommand;        // clientPIN
    std::optional<std::int64_t> pin_uv_auth_protocol;
    std::optional<bool> up, uv, rk;
    bool pin_uv_auth_param = false;
    bool hmac_secret = false;                       // the extension was requested
    std::optional<std::int64_t> permissions;
    std::uint8_t status = 0;
};

class Authenticator;

class SecurityKey final : public HidEndpoint, public std::enable_shared_from_this<SecurityKey> {
public:
    // A key with a fresh device secret and the given PIN (nullopt: none set).
    static std::shared_ptr<SecurityKey> create(KeyProfile profile, std::optional<std::string> pin);
    SecurityKey(KeyProfile profile, KeyState state);
    ~SecurityKey() override;

    platform::HidDeviceInfo info() const override;
    bool write_report(const std::uint8_t* report64) override;
    int read_report(std::uint8_t* report64, int timeout_ms) override;

    // Plugs into / unplugs from the emulated computer. Unplugging ends every
    // channel and the transaction in flight; plugging in again is a power-on.
    void plug();
    void unplug();
    void power_cycle();
    bool plugged() const;

    // Keeps the profile and state in this file from now on (rewritten after
    // every change). load() reads such a file; a missing file gives a new key
    // made from the defaults, already saved there. A damaged file (each line
    // the writer always writes must be there once, no others), or anything but
    // a regular file, gives no key and is left as it is; `error` then names the
    // file and what is wrong.
    void persist_to(std::filesystem::path file);
    static std::shared_ptr<SecurityKey> load(const std::filesystem::path& file, KeyProfile defaults,
                                             std::optional<std::string> default_pin, std::string* error = nullptr);

    // Change the knobs only while no request is in flight.
    KeyKnobs& knobs();
    KeyState state() const;
    std::vector<RequestRecord> requests() const;
    void clear_requests();
    const KeyProfile& profile() const { return profile_; }

private:
    struct Assembly {
        std::uint32_t cid = 0;
        std::uint8_t cmd = 0;
        std::size_t total = 0;
        Bytes data;
        std::uint8_t next_seq = 0;
        std::chrono::steady_clock::time_point started;
    };
    void handle_packet(const std::uint8_t* report);
    void handle_message(std::uint32_t cid, std::uint8_t cmd, Bytes data);
    void queue_message(std::uint32_t cid, std::uint8_t cmd, View data);
    void queue_error(std::uint32_t cid, std::uint8_t code);
    void advance(std::chrono::steady_clock::time_point now);
    void finish_pending(std::uint8_t status_code);
    void save_locked();

    KeyProfile profile_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<Authenticator> auth_;
    std::optional<std::filesystem::path> state_file_;
    bool unplugged_ = false;
    bool unplug_when_drained_ = false;

    std::vector<std::uint32_t> channels_;
    std::uint32_t next_cid_ = 0x01000001;
    std::optional<Assembly> assembly_;
    std::deque<std::array<std::uint8_t, 64>> out_;

    struct Pending {
        std::uint32_t cid = 0;
        std::chrono::steady_clock::time_point touch_at, give_up_at, next_keepalive;
        bool cancelled = false;
        std::function<Bytes()> finish;
    };
    std::optional<Pending> pending_;
};

// Sizes of the sealed, non-resident credential ids this key issues.
inline constexpr std::size_t CREDENTIAL_ID_SIZE = 1 + 12 + 97 + 16;

// A message whose continuation packets stop coming is dropped after this.
inline constexpr std::chrono::milliseconds CTAPHID_TRANSACTION_TIMEOUT{3000};

// The key of the default emulated computer: its file in the state folder,
// the PIN it is made with the first time, and plugging it in.
inline constexpr const char* DEFAULT_KEY_PIN = "1234";
std::filesystem::path default_key_file(const std::filesystem::path& state_folder);
std::shared_ptr<SecurityKey> plug_default_key(const std::filesystem::path& state_folder, std::string* error = nullptr);

}  // namespace kv::emu::ctap
