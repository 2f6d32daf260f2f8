// The task runner: one detached worker thread per task, exactly one
// TaskMessage back to the window.
#pragma once

#include <functional>
#include <string_view>

#include "tasks/records.hpp"
#include "util/error.hpp"

namespace kv {

inline constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;

inline constexpr const char* TOUCH_KEY_PROMPT = "\U0001F446 Touch your key";
inline constexpr const char* REJECTED_PASSWORD_MESSAGE =
    "The drive rejected the password.\n\nThe binding does not match this drive's current password (was it "
    "changed or reset with another tool?).";
// The same refusal when the user typed the password as the recovery key: the
// binding is not to blame, and Admin1 locks out after a few wrong tries.
inline constexpr const char* REJECTED_RECOVERY_KEY_MESSAGE =
    "The drive rejected this recovery key.\n\nCheck it against the one you saved. After a few wrong tries the drive "
    "refuses every password until it is restarted.";
inline constexpr const char* NO_KEYS_TEXT = "This drive has no Kelvaret keys.";

// The fields of the window's App that starting a task reads and writes.
struct TaskHost {
    TaskHost();
    explicit TaskHost(std::pair<TaskSender, TaskReceiver> channel)
        : task_sender(std::move(channel.first)), task_receiver(std::move(channel.second)) {}
    TaskSender task_sender;
    TaskReceiver task_receiver;
    ProgressText progress;
    RepaintHandle ui_context;
    bool busy = false;
    DialogState dialog;
    bool focus_dialog_field = false;
};

// A task body: runs on the worker with its moved-in inputs.
using TaskBody = std::function<Result<TaskMessage>(ProgressText&)>;

void launch_task(TaskHost& host, std::string_view first_text, TaskBody body);
// The worker's frame around a body (runs on the calling thread).
void run_worker(const TaskSender& sender, ProgressText progress, const RepaintHandle& repaint, TaskBody body);

}  // namespace kv
