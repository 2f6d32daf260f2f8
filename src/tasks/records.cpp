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

}  // namespace kv
