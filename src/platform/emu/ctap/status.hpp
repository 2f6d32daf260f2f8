// CTAP2 status codes and command numbers, CTAPHID commands and error codes.
#pragma once

#include <cstdint>

namespace kv::emu::ctap {

namespace status {
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t invalid_command = 0x01;
inline constexpr std::uint8_t invalid_parameter = 0x02;
inline constexpr std::uint8_t invalid_length = 0x03;
inline constexpr std::uint8_t cbor_unexpected_type = 0x11;
inline constexpr std::uint8_t invalid_cbor = 0x12;
inline constexpr std::uint8_t missing_parameter = 0x14;
inline constexpr std::uint8_t unsupported_extension = 0x16;
inline constexpr std::uint8_t credential_excluded = 0x19;
inline constexpr std::uint8_t unsupported_algorithm = 0x26;
inline constexpr std::uint8_t operation_denied = 0x27;
inline constexpr std::uint8_t key_store_full = 0x28;
inline constexpr std::uint8_t unsupported_option = 0x2B;
inline constexpr std::uint8_t invalid_option = 0x2C;
inline constexpr std::uint8_t keepalive_cancel = 0x2D;
inline constexpr std::uint8_t no_credentials = 0x2E;
inline constexpr std::uint8_t user_action_timeout = 0x2F;
inline constexpr std::uint8_t not_allowed = 0x30;
inline constexpr std::uint8_t pin_invalid = 0x31;
inline constexpr std::uint8_t pin_blocked = 0x32;
inline constexpr std::uint8_t pin_auth_invalid = 0x33;
inline constexpr std::uint8_t pin_auth_blocked = 0x34;
inline constexpr std::uint8_t pin_not_set = 0x35;
inline constexpr std::uint8_t puat_required = 0x36;
inline constexpr std::uint8_t pin_policy_violation = 0x37;
inline constexpr std::uint8_t request_too_large = 0x39;
inline constexpr std::uint8_t action_timeout = 0x3A;
inline constexpr std::uint8_t up_required = 0x3B;
inline constexpr std::uint8_t uv_blocked = 0x3C;
inline constexpr std::uint8_t invalid_subcommand = 0x3E;
inline constexpr std::uint8_t uv_invalid = 0x3F;
inline constexpr std::uint8_t unauthorized_permission = 0x40;
}  // namespace status

namespace command {
inline constexpr std::uint8_t make_credential = 0x01;
inline constexpr std::uint8_t get_assertion = 0x02;
inline constexpr std::uint8_t get_info = 0x04;
inline constexpr std::uint8_t client_pin = 0x06;
inline constexpr std::uint8_t reset = 0x07;
inline constexpr std::uint8_t get_next_assertion = 0x08;
inline constexpr std::uint8_t selection = 0x0B;
}  // namespace command

namespace hid {
inline constexpr std::uint32_t broadcast_cid = 0xFFFFFFFF;
inline constexpr std::uint8_t ping = 0x01;
inline constexpr std::uint8_t msg = 0x03;
inline constexpr std::uint8_t lock = 0x04;
inline constexpr std::uint8_t init = 0x06;
inline constexpr std::uint8_t wink = 0x08;
inline constexpr std::uint8_t cbor = 0x10;
inline constexpr std::uint8_t cancel = 0x11;
inline constexpr std::uint8_t keepalive = 0x3B;
inline constexpr std::uint8_t error = 0x3F;

inline constexpr std::uint8_t capability_wink = 0x01;
inline constexpr std::uint8_t capability_cbor = 0x04;
inline constexpr std::uint8_t capability_nmsg = 0x08;

inline constexpr std::uint8_t keepalive_processing = 1;
inline constexpr std::uint8_t keepalive_upneeded = 2;

inline constexpr std::uint8_t err_invalid_cmd = 0x01;
inline constexpr std::uint8_t err_invalid_par = 0x02;
inline constexpr std::uint8_t err_invalid_len = 0x03;
inline constexpr std::uint8_t err_invalid_seq = 0x04;
inline constexpr std::uint8_t err_msg_timeout = 0x05;
inline constexpr std::uint8_t err_channel_busy = 0x06;
inline constexpr std::uint8_t err_invalid_channel = 0x0B;
inline constexpr std::uint8_t err_other = 0x7F;

// 64-byte reports: 57 payload bytes in the first, 59 in each of up to 128 more.
inline constexpr std::size_t max_message = 57 + 128 * 59;
}  // namespace hid

}  // namespace kv::emu::ctap
