#include "tasks/records.hpp"

namespace kv {

ProgressText::ProgressText() : shared_(std::make_shared<Shared>()) {}

std::string ProgressText::get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->text;
}

void ProgressText::set(std::string text) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->poisoned) shared_->text = std::move(text);
}

void ProgressText::poison() {
    std::lock_guard lock(shared_->mutex);
    shared_->poisoned = true;
}

bool ProgressText::poisoned() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->poisoned;
}

void set_progress_text(ProgressText& progress, std::string_view text) { progress.set(std::string(text)); }

void set_progress_text_owned(ProgressText& progress, std::string text) { progress.set(std::move(text)); }

bool TaskChannel::Sender::send(TaskMessage message) const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(message));
    return true;
}

TaskChannel::Receiver::~Receiver() {
    if (!shared_) return;
    std::deque<TaskMessage> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
}

std::optional<TaskMessage> TaskChannel::Receiver::try_receive() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    TaskMessage m = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return m;
}

std::pair<TaskChannel::Sender, TaskChannel::Receiver> TaskChannel::make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
}

}  // namespace kv
