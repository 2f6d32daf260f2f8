#include "support/fake_app.hpp"

#include "support/emulated_computer.hpp"
#include "tasks/starters.hpp"
#include "util/text.hpp"

namespace kv::test {

namespace {
void make_busy(TaskHost& host, std::string_view text) {
    host.busy = true;
    host.progress.set(std::string(text));
}
std::string text_of(const SecretString& s) { return std::string(s.view()); }
}  // namespace

TaskStarters FakeStarters::starters() {
    TaskStarters s;
    s.drive_refresh = [this](TaskHost& host, std::string_view text) {
        make_busy(host, text);
        started.push_back({"refresh", std::string(text)});
    };
    s.setup = [this](TaskHost& host, const DriveEntry& drive, std::string name, SecretString pin) {
        make_busy(host, TOUCH_KEY_PROMPT);
        started.push_back({"setup", name, text_of(pin), {}, {}, {}, {}, drive.number});
    };
    s.unlock = [this](TaskHost& host, const DriveEntry& drive, PasswordSource source) {
        make_busy(host, TOUCH_KEY_PROMPT);
        started.push_back({"unlock", "", text_of(source.text), source.kind, {}, {}, {}, drive.number});
    };
    s.link_key = [this](TaskHost& host, const DriveEntry& drive, DrivePassword password, std::string name,
                        SecretString pin) {
        make_busy(host, TOUCH_KEY_PROMPT);
        started.push_back({"link", name, text_of(pin), {}, {}, {}, text_of(password), drive.number});
    };
    s.import_binding = [this](TaskHost& host, const DriveEntry& drive, Binding binding, SecretString pin) {
        make_busy(host, TOUCH_KEY_PROMPT);
        started.push_back({"import", "", text_of(pin), {}, {}, std::move(binding), {}, drive.number});
    };
    s.drive_operation = [this](TaskHost& host, const DriveEntry& drive, PasswordSource source,
                               DriveOperation operation) {
        make_busy(host, source.kind == PasswordSource::FromCache ? "Working\u2026" : TOUCH_KEY_PROMPT);
        started.push_back({"operation", "", text_of(source.text), source.kind, std::move(operation), {}, {},
                           drive.number});
    };
    s.psid_erase = [this](TaskHost& host, const DriveEntry& drive, SecretString psid, std::string name) {
        make_busy(host, "Erasing\u2026");
        started.push_back({"psid", name, text_of(psid), {}, {}, {}, {}, drive.number});
    };
    s.power_settings = [this](TaskHost& host) {
        make_busy(host, "Changing power settings\u2026");
        started.push_back({"power"});
    };
    s.lock_all = [this](TaskHost& host) {
        make_busy(host, "Locking drives\u2026");
        started.push_back({"lock_all"});
    };
    s.key_check = [this](TaskHost& host) {
        make_busy(host, "Reading the key\u2026");
        started.push_back({"key_check"});
    };
    s.request_drive_operation = [this, start = s.drive_operation](TaskHost& host, DriveEntry drive,
                                                                  DriveOperation operation) {
        requested.emplace_back(drive.number, operation);
        if (password_cached && operation.kind != DriveOperation::ShowRecoveryKey) {
            start(host, drive, PasswordSource{PasswordSource::FromCache, {}}, std::move(operation));
            return;
        }
        open_confirm_with_key(host, std::move(drive), std::move(operation));
    };
    return s;
}

std::size_t FakeStarters::count(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& t : started) n += t.kind == kind;
    return n;
}

const StartedTask* FakeStarters::last(const std::string& kind) const {
    for (auto it = started.rbegin(); it != started.rend(); ++it)
        if (it->kind == kind) return &*it;
    return nullptr;
}

FileDialogs FakeFileDialogs::dialogs() {
    auto answer = [this]() -> std::optional<std::filesystem::path> {
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    };
    FileDialogs d;
    d.save = [this, answer](const std::u16string& name, const platform::FileFilter& filter) {
        shown.push_back({"save", utf16_to_utf8_lossy(name), filter.name, filter.extension});
        return answer();
    };
    d.open = [this, answer](const platform::FileFilter& filter) {
        shown.push_back({"open", "", filter.name, filter.extension});
        return answer();
    };
    d.pick_folder = [this, answer](const std::u16string& title) {
        shown.push_back({"folder", utf16_to_utf8_lossy(title)});
        return answer();
    };
    return d;
}

FakeApp::FakeApp() : app(std::make_unique<App>()) {
    app->starters = starters.starters();
    app->file_dialogs = file_dialogs.dialogs();
    app->take_folder_notice = nullptr;  // what another test's folder told is not this App's
}

DriveEntry drive_entry(std::uint32_t number, DriveState::Kind state, std::optional<std::size_t> keys,
                       std::string product) {
    DriveEntry d;
    d.vendor = "ATA";
    d.product = product.empty() ? "Example SSD " + std::to_string(number) : product;
    d.serial = "SERIAL" + std::to_string(number);
    d.bus = BusKind{BusKind::Sata};
    d.size = 500'107'862'016ull;
    d.number = number;
    d.state.kind = state;
    d.system_drive = state == DriveState::SystemDisk;
    Level0Discovery discovery;
    discovery.security_class = "Opal 2";
    discovery.base_comid = 0x1000;
    discovery.locking_supported = true;
    d.discovery = discovery;
    if (keys) d.binding = sample_binding(d, *keys);
    return d;
}

}  // namespace kv::test
