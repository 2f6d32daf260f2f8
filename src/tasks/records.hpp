// The records that pass between the window and the task workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/binding.hpp"
#include "binding/recovery.hpp"
#include "disk/drive_list.hpp"
#include "util/secret.hpp"

namespace kv {

// The progress text shared by the window and the workers. Copies share one
// text; the lock is held only to copy or replace it.
class ProgressText {
public:
    ProgressText();
    std::string get() const;
    void set(std::string text);  // no effect once poisoned
    void poison();
    bool poisoned() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::string text;
        bool poisoned = false;
    };
    std::shared_ptr<Shared> shared_;
};
void set_progress_text(ProgressText& progress, std::string_view text);
void set_progress_text_owned(ProgressText& progress, std::string text);

struct PasswordSource {
    enum Kind { FromSecurityKey = 0, FromRecoveryKey = 1, FromCache = 2 } kind = FromCache;
    SecretString text;  // the PIN or the typed recovery key
};

struct DriveOperation {
    enum Kind {
        Lock, AddKey, RemoveKey, RenameKey, SaveToDrive, TurnLockingOn, RemoveProtection,
        Erase, InstallPreboot, RemovePreboot, ShowRecoveryKey,
    } kind = Lock;
    std::size_t key_index = 0;  // RemoveKey, RenameKey
    std::string new_name;       // RenameKey
};

struct DriveOperationRequest {
    PasswordSource source;
    DriveEntry drive;
    DriveOperation operation;
};

struct KeyInfo {
    std::string product;
    std::vector<std::string> versions;
    std::optional<std::string> firmware;
    bool hmac_secret = false;
    std::optional<bool> client_pin;
    std::optional<std::int32_t> pin_retries;
    std::optional<bool> fingerprint;
};

enum class NameKeyMode { FirstKey, NewKey, Rename };

struct PinPurpose {
    enum Kind { SetUpDrive = 0, UnlockDrive = 1, ConfirmOperation = 2, LinkNewKey = 3, ImportBinding = 4 } kind =
        UnlockDrive;
    std::string key_name;                   // SetUpDrive, LinkNewKey
    DriveOperation operation;               // ConfirmOperation
    std::optional<DrivePassword> password;  // LinkNewKey
    std::optional<Binding> binding;         // ImportBinding
};

struct DialogState {
    struct Closed {};
    struct Message { std::string title, text; bool is_error = false; };
    struct ConfirmSetup { DriveEntry drive; bool recovery_key_promised = false, boot_stick_confirmed = false; };
    struct NameKey {
        NameKeyMode mode = NameKeyMode::FirstKey;
        std::size_t key_index = 0;
        DriveEntry drive;
        std::string name;
        std::optional<DrivePassword> password;  // NewKey only
    };
    struct EnterPin { DriveEntry drive; std::string title, text; SecretString pin; PinPurpose purpose; };
    struct EnterRecoveryKey { DriveEntry drive; SecretString recovery_key_input; std::optional<DriveOperation> operation; };
    struct PlugInNewKey { DriveEntry drive; DrivePassword password; };
    struct SaveRecoveryKey {
        std::string drive_name;
        SecretString recovery_key;
        std::optional<std::string> note;
        bool saved_confirmed = false;
    };
    struct ConfirmRemoveKey { DriveEntry drive; std::size_t key_index = 0; };
    struct ConfirmRemoveProtection { DriveEntry drive; };
    struct ConfirmErase { DriveEntry drive; SecretString psid_input; std::string confirm_input; bool use_psid = false; };
    struct KeyDetails { KeyInfo info; };

    std::variant<Closed, Message, ConfirmSetup, NameKey, EnterPin, EnterRecoveryKey, PlugInNewKey,
                 SaveRecoveryKey, ConfirmRemoveKey, ConfirmRemoveProtection, ConfirmErase, KeyDetails>
        value;
};

struct TaskMessage {
    struct Drives { std::vector<DriveEntry> drives; };
    struct Finished {
        std::string status_text;
        std::optional<DialogState> next_dialog;
        bool rescan = false;
    };
    struct Failed { std::string text; };
    std::variant<Drives, Finished, Failed> value;
};

}  // namespace kv

namespace kv {

// An unbounded FIFO of TaskMessage: many senders, one receiver. A message
// sent after the receiver is gone is dropped.
class TaskChannel {
    struct Shared {
        std::mutex mutex;
        std::deque<TaskMessage> queue;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        // False when the receiving end is gone (the message is dropped).
        bool send(TaskMessage message) const;

    private:
        friend class TaskChannel;
        explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) = default;
        Receiver& operator=(Receiver&&) = default;
        ~Receiver();
        std::optional<TaskMessage> try_receive();

    private:
        friend class TaskChannel;
        explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> make();
};
using TaskSender = TaskChannel::Sender;
using TaskReceiver = TaskChannel::Receiver;

// Asks the window to repaint now, from any thread.
class RepaintHandle {
public:
    RepaintHandle() = default;
    explicit RepaintHandle(std::function<void()> request)
        : request_(std::make_shared<std::function<void()>>(std::move(request))) {}
    void request_repaint() const {
        if (request_ && *request_) (*request_)();
    }

private:
    std::shared_ptr<std::function<void()>> request_;
};

}  // namespace kv
