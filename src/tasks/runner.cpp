#include "tasks/runner.hpp"

#include <exception>

#include "platform/platform.hpp"
#include "util/random.hpp"

namespace kv {

namespace {
TaskMessage to_message(Result<TaskMessage>&& result) {
    if (result) return std::move(*result);
    return {TaskMessage::Failed{result.error().full()}};
}
}  // namespace

TaskHost::TaskHost() : TaskHost(TaskChannel::make()) {}

void run_worker(const TaskSender& sender, ProgressText progress, const RepaintHandle& repaint, TaskBody body) {
    TaskMessage message{TaskMessage::Failed{INTERNAL_ERROR_TEXT}};
    try {
        message = to_message(body(progress));
    } catch (...) {
        message = {TaskMessage::Failed{INTERNAL_ERROR_TEXT}};
    }
    // The inputs (PINs, passwords, recovery keys) live in the body; they are
    // wiped as it goes, before the window learns the outcome.
    body = nullptr;
    sender.send(std::move(message));
    repaint.request_repaint();
}

void launch_task(TaskHost& host, std::string_view first_text, TaskBody body) {
    host.busy = true;
    host.progress.set(std::string(first_text));
    TaskSender sender = host.task_sender;
    ProgressText progress = host.progress;
    RepaintHandle repaint = host.ui_context;
    bool started = platform::start_detached_thread(
        WORKER_STACK_SIZE, [sender, progress, repaint, body = std::move(body)]() mutable {
            run_worker(sender, std::move(progress), repaint, std::move(body));
        });
    if (!started) {
        // The window is already busy: give it the one message it waits for.
        host.task_sender.send({TaskMessage::Failed{INTERNAL_ERROR_TEXT}});
        host.ui_context.request_repaint();
    }
}

}  // namespace kv
