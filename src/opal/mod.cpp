#include "opal/mod.hpp"

namespace kv {

const std::vector<ColumnValue> LOCKING_ON_COLUMNS{{5, 1}, {6, 1}, {7, 0}, {8, 0}};
const std::vector<ColumnValue> LOCK_COLUMNS{{7, 1}, {8, 1}};
const std::vector<ColumnValue> UNLOCK_COLUMNS{{7, 0}, {8, 0}};
const std::vector<ColumnValue> LOCKING_OFF_COLUMNS{{7, 0}, {8, 0}, {5, 0}, {6, 0}};
const std::vector<ColumnValue> MBR_DONE_COLUMNS{{2, 1}};
const std::vector<ColumnValue> MBR_OFF_COLUMNS{{1, 0}, {2, 1}};
const std::vector<ColumnValue> MBR_DISABLE_COLUMNS{{1, 0}};

namespace {

constexpr const char* ADMIN1_SIGN_IN = "Signing in to the Locking SP as Admin1";

Result<OpalSession> open_session(OpalDevice& device, const Uid& sp, const Uid& authority, ByteView password,
                                 std::size_t receive_size = DEFAULT_RECEIVE_SIZE) {
    SessionCredentials credentials{authority, SecretBytes::from(password)};
    return start_session(*device.disk, device.comid, sp, &credentials, receive_size);
}

// A method call whose status must be 0.
Status call_checked(OpalSession& session, ByteView payload) {
    MethodReply reply = TRY(call_session_method(session, payload));
    if (reply.status != STATUS_SUCCESS) return fail(opal_status_error(reply.status));
    return {};
}

Bytes method_without_parameters(const Uid& invoking, const Uid& method) {
    Bytes payload;
    begin_method_call(payload, invoking, method);
    end_method_call(payload);
    return payload;
}

}  // namespace

Result<OpalSession> open_admin1_session(OpalDevice& device, const DrivePassword& password,
                                        std::size_t receive_size) {
    auto session = open_session(device, UID_LOCKING_SP, UID_AUTHORITY_ADMIN1, password.bytes(), receive_size);
    if (!session && !is_not_authorized(session.error())) session.error().add_context(ADMIN1_SIGN_IN);
    return session;
}

Result<SecretBytes> read_msid(OpalDevice& device) {
    auto session = TRY_CONTEXT("Opening an anonymous Admin SP session",
                               start_session(*device.disk, device.comid, UID_ADMIN_SP, nullptr));
    Bytes payload;
    begin_method_call(payload, UID_C_PIN_MSID, METHOD_GET);
    payload.insert(payload.end(), {0xF0, 0xF2, 0x03, 0x03, 0xF3, 0xF2, 0x04, 0x03, 0xF3, 0xF1});
    end_method_call(payload);
    LogMask mask;
    mask.reply_bytes_secret = true;
    auto reply = call_session_method(session, payload, &mask);
    if (!reply) return fail(std::move(reply).error().add_context("Reading the factory password (MSID)"));
    const WipeTokensOnExit wipe_reply{reply->results};  // the MSID is in them, whatever the status
    if (reply->status != STATUS_SUCCESS)
        return fail(opal_status_error(reply->status).add_context("Reading the factory password (MSID)"));
    close_session(session);

    const auto& t = reply->results;
    SecretBytes msid;
    bool found = false;
    for (std::size_t i = 0; i + 3 < t.size();) {
        if (t[i].kind == Token::Kind::StartName && t[i + 3].kind == Token::Kind::EndName) {
            auto name = token_number(t[i + 1]);
            if (name) {
                if (*name == 3) {
                    // Only the first pair named 3 counts, and only as a byte string.
                    if (t[i + 2].kind == Token::Kind::Bytes) {
                        msid = SecretBytes::from(t[i + 2].bytes);
                        found = true;
                    }
                    break;
                }
                i += 4;
                continue;
            }
        }
        ++i;
    }
    if (!found) {
        auto it = std::find_if(t.begin(), t.end(), [](const Token& x) { return x.kind == Token::Kind::Bytes; });
        if (it == t.end()) return fail("The drive did not return its MSID.");
        msid = SecretBytes::from(it->bytes);
    }
    return msid;
}

Result<bool> check_sid_equals_msid(OpalDevice& device) {
    SecretBytes msid = TRY(read_msid(device));
    auto session = open_session(device, UID_ADMIN_SP, UID_AUTHORITY_SID, msid.bytes());
    if (session) {
        close_session(*session);
        return true;
    }
    if (is_not_authorized(session.error())) return false;
    return fail(std::move(session).error().add_context("Checking the owner password (SID = MSID?)"));
}

Result<SecretBytes> take_ownership(OpalDevice& device, const DrivePassword& password) {
    SecretBytes msid = TRY_CONTEXT("Reading the factory password (MSID)", read_msid(device));
    auto session = open_session(device, UID_ADMIN_SP, UID_AUTHORITY_SID, msid.bytes());
    if (!session) {
        if (is_not_authorized(session.error())) return fail(ALREADY_OWNED_MESSAGE);
        return fail(std::move(session).error().add_context("Signing in as the drive owner (SID)"));
    }
    TRY_CONTEXT("Setting the drive owner password", set_pin_column(*session, UID_C_PIN_SID, password.bytes()));
    TRY(activate_locking_sp(*session));
    close_session(*session);
    return msid;
}

Status activate_locking_sp(OpalSession& sid_session) {
    Bytes payload = method_without_parameters(UID_LOCKING_SP, METHOD_ACTIVATE);
    return with_context(call_checked(sid_session, payload), "Activating the Locking SP");
}

Status fix_admin1_password(OpalDevice& device, const DrivePassword& password, const SecretBytes& msid) {
    auto first = open_session(device, UID_LOCKING_SP, UID_AUTHORITY_ADMIN1, password.bytes());
    if (first) {
        close_session(*first);
        return {};
    }
    if (!is_not_authorized(first.error())) return fail(std::move(first).error());
    auto session = TRY(open_session(device, UID_LOCKING_SP, UID_AUTHORITY_ADMIN1, msid.bytes()));
    TRY(set_pin_column(session, UID_C_PIN_ADMIN1, password.bytes()));
    close_session(session);
    return {};
}

Status verify_admin1_password(OpalDevice& device, const DrivePassword& password) {
    auto session = TRY(open_admin1_session(device, password));
    close_session(session);
    return {};
}

Status enable_global_range_locking(OpalDevice& device, const DrivePassword& password) {
    auto session = TRY(open_admin1_session(device, password));
    TRY_CONTEXT("Turning on locking", set_uint_columns(session, UID_LOCKING_GLOBAL_RANGE, LOCKING_ON_COLUMNS));
    // LockOnReset = [ PowerCycle ]; drives that refuse it still lock by hand.
    Bytes lock_on_reset;
    begin_method_call(lock_on_reset, UID_LOCKING_GLOBAL_RANGE, METHOD_SET);
    lock_on_reset.insert(lock_on_reset.end(), {0xF2, 0x01, 0xF0, 0xF2, 0x09, 0xF0, 0x00, 0xF1, 0xF3, 0xF1, 0xF3});
    end_method_call(lock_on_reset);
    (void)call_session_method(session, lock_on_reset);
    (void)set_uint_columns(session, UID_MBR_CONTROL, MBR_DISABLE_COLUMNS);
    close_session(session);
    return {};
}

Status lock_global_range(OpalDevice& device, const DrivePassword& password) {
    auto session = TRY(open_admin1_session(device, password));
    TRY(set_uint_columns(session, UID_LOCKING_GLOBAL_RANGE, LOCK_COLUMNS));
    close_session(session);
    return {};
}

Status unlock_global_range(OpalDevice& device, const DrivePassword& password) {
    auto session = TRY(open_admin1_session(device, password));
    TRY(set_uint_columns(session, UID_LOCKING_GLOBAL_RANGE, UNLOCK_COLUMNS));
    if (device.discovery.mbr_enabled) (void)set_uint_columns(session, UID_MBR_CONTROL, MBR_DONE_COLUMNS);
    close_session(session);
    return {};
}

Status set_mbr_control(OpalDevice& device, const DrivePassword& password, bool enable) {
    auto session = TRY(open_admin1_session(device, password));
    TRY_CONTEXT("Changing the shadow MBR settings",
                set_uint_columns(session, UID_MBR_CONTROL, {{1, enable ? 1u : 0u}, {2, 1}}));
    close_session(session);
    return {};
}

Status disable_global_range_locking(OpalSession& admin1_session) {
    TRY_CONTEXT("Turning off locking",
                set_uint_columns(admin1_session, UID_LOCKING_GLOBAL_RANGE, LOCKING_OFF_COLUMNS));
    (void)set_uint_columns(admin1_session, UID_MBR_CONTROL, MBR_OFF_COLUMNS);
    return {};
}

bool revert_locking_sp(OpalSession& admin1_session) {
    Bytes payload;
    begin_method_call(payload, UID_THIS_SP, METHOD_REVERT_SP);
    payload.insert(payload.end(), {0xF2, 0x83, 0x06, 0x00, 0x00, 0x01, 0xF3});
    end_method_call(payload);
    auto reply = call_session_method(admin1_session, payload);
    if (!reply || reply->status != STATUS_SUCCESS) return false;
    admin1_session.mark_closed();
    return true;
}

Status reset_sid_to_msid(OpalDevice& device, const DrivePassword& password) {
    SecretBytes msid = TRY(read_msid(device));
    auto session = TRY(open_session(device, UID_ADMIN_SP, UID_AUTHORITY_SID, password.bytes()));
    TRY(set_pin_column(session, UID_C_PIN_SID, msid.bytes()));
    close_session(session);
    return {};
}

Status revert_admin_sp(OpalDevice& device, const Uid& authority, ByteView password) {
    auto session = TRY(open_session(device, UID_ADMIN_SP, authority, password));
    Bytes payload = method_without_parameters(UID_ADMIN_SP, METHOD_REVERT);
    auto result = call_checked(session, payload);
    if (!result) {
        close_session(session);
        return fail(std::move(result).error().add_context(authority == UID_AUTHORITY_PSID ? "PSID revert" : "Revert"));
    }
    session.mark_closed();
    return {};
}

}  // namespace kv
