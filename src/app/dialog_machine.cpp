// The dialog machine: the common frame of every dialog, the button row, and
// the transition of each frame.
#include <imgui.h>
#include <imgui_internal.h>

#include <utility>

#include "app/dialog_model.hpp"
#include "app/dialogs.hpp"
#include "binding/recovery.hpp"
#include "theme/scale.hpp"
#include "theme/theme.hpp"
#include "theme/widgets.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

using D = DialogState;

DialogState closed() { return DialogState{}; }

// A transition that calls request_drive_operation: whatever the call left in
// the App is the next dialog.
DialogState request_operation(App& app, DriveEntry drive, DriveOperation operation) {
    app.starters.request_drive_operation(app, std::move(drive), std::move(operation));
    return std::exchange(app.dialog, DialogState{});
}

DialogState confirm_pin(App& app, D::EnterPin& pin) {
    PinPurpose& purpose = pin.purpose;
    switch (purpose.kind) {
        case PinPurpose::SetUpDrive:
            app.starters.setup(app, pin.drive, std::move(purpose.key_name), std::move(pin.pin));
            break;
        case PinPurpose::UnlockDrive:
            app.starters.unlock(app, pin.drive, PasswordSource{PasswordSource::FromSecurityKey, std::move(pin.pin)});
            break;
        case PinPurpose::ConfirmOperation:
            app.starters.drive_operation(app, pin.drive,
                                         PasswordSource{PasswordSource::FromSecurityKey, std::move(pin.pin)},
                                         std::move(purpose.operation));
            break;
        case PinPurpose::LinkNewKey:
            app.starters.link_key(app, pin.drive, purpose.password ? std::move(*purpose.password) : DrivePassword(),
                                  std::move(purpose.key_name), std::move(pin.pin));
            break;
        case PinPurpose::ImportBinding:
            if (purpose.binding)
                app.starters.import_binding(app, pin.drive, std::move(*purpose.binding), std::move(pin.pin));
            break;
    }
    return closed();
}

DialogState link_pin_dialog(DriveEntry drive, const std::string& name, const char* text, PinPurpose purpose) {
    D::EnterPin pin;
    pin.drive = std::move(drive);
    pin.title = "Link \"" + name + "\"";
    pin.text = text;
    pin.purpose = std::move(purpose);
    return DialogState{std::move(pin)};
}

struct Transition {
    App& app;
    const DialogInputs& inputs;
    const DialogButtons& buttons;
    DialogState& self;  // the dialog as it stands, for "stays open"

    DialogState stay() { return std::move(self); }

    DialogState operator()(D::Closed&) { return closed(); }

    DialogState operator()(D::Message&) {
        if (buttons.primary || inputs.enter) return closed();
        return stay();
    }

    DialogState operator()(D::ConfirmSetup& d) {
        if (buttons.cancel) return closed();
        bool enabled = d.recovery_key_promised && (!d.drive.system_drive || d.boot_stick_confirmed);
        if (buttons.primary && enabled) {
            app.focus_dialog_field = true;
            D::NameKey name_key;
            name_key.mode = NameKeyMode::FirstKey;
            name_key.drive = std::move(d.drive);
            return DialogState{std::move(name_key)};
        }
        return stay();
    }

    DialogState operator()(D::NameKey& d) {
        if (buttons.cancel) return closed();
        std::string name = trim_unicode_white_space(d.name);
        if (!(buttons.primary || inputs.enter) || name.empty()) return stay();
        app.focus_dialog_field = true;
        switch (d.mode) {
            case NameKeyMode::FirstKey: {
                PinPurpose purpose;
                purpose.kind = PinPurpose::SetUpDrive;
                purpose.key_name = name;
                return link_pin_dialog(std::move(d.drive), name,
                                       "Enter the PIN of your security key. You'll touch the key twice.",
                                       std::move(purpose));
            }
            case NameKeyMode::NewKey: {
                PinPurpose purpose;
                purpose.kind = PinPurpose::LinkNewKey;
                purpose.key_name = name;
                purpose.password = std::move(d.password);
                return link_pin_dialog(std::move(d.drive), name, "Enter the PIN of the new key. You'll touch it twice.",
                                       std::move(purpose));
            }
            case NameKeyMode::Rename: {
                DriveOperation operation{DriveOperation::RenameKey, d.key_index, name};
                return request_operation(app, std::move(d.drive), std::move(operation));
            }
        }
        return stay();
    }

    DialogState operator()(D::EnterPin& d) {
        if (buttons.cancel) return closed();
        bool offers_recovery =
            d.purpose.kind == PinPurpose::UnlockDrive || d.purpose.kind == PinPurpose::ConfirmOperation;
        if (buttons.recovery_link && offers_recovery) {
            app.focus_dialog_field = true;
            D::EnterRecoveryKey recovery;
            recovery.drive = std::move(d.drive);
            if (d.purpose.kind == PinPurpose::ConfirmOperation) recovery.operation = std::move(d.purpose.operation);
            return DialogState{std::move(recovery)};
        }
        if (buttons.fingerprint) {
            // An empty PIN lets the key verify the user itself.
            d.pin.wipe();
            return confirm_pin(app, d);
        }
        if ((buttons.primary || inputs.enter) && pin_acceptable(d.pin)) return confirm_pin(app, d);
        return stay();
    }

    DialogState operator()(D::EnterRecoveryKey& d) {
        if (buttons.cancel) return closed();
        if (!(buttons.primary || inputs.enter) || !recovery_key_accepted(d.recovery_key_input)) return stay();
        PasswordSource source{PasswordSource::FromRecoveryKey, std::move(d.recovery_key_input)};
        if (d.operation)
            app.starters.drive_operation(app, d.drive, std::move(source), std::move(*d.operation));
        else
            app.starters.unlock(app, d.drive, std::move(source));
        return closed();
    }

    DialogState operator()(D::PlugInNewKey& d) {
        if (buttons.cancel) return closed();  // the password is wiped with the dialog
        if (!buttons.primary) return stay();
        app.focus_dialog_field = true;
        D::NameKey name_key;
        name_key.mode = NameKeyMode::NewKey;
        name_key.drive = std::move(d.drive);
        name_key.password = std::move(d.password);
        return DialogState{std::move(name_key)};
    }

    DialogState operator()(D::SaveRecoveryKey& d) {
        if (buttons.primary && d.saved_confirmed) return closed();
        return stay();
    }

    DialogState operator()(D::ConfirmRemoveKey& d) {
        if (buttons.cancel) return closed();
        if (!buttons.primary) return stay();
        return request_operation(app, std::move(d.drive), DriveOperation{DriveOperation::RemoveKey, d.key_index});
    }

    DialogState operator()(D::ConfirmRemoveProtection& d) {
        if (buttons.cancel) return closed();
        if (!buttons.primary) return stay();
        return request_operation(app, std::move(d.drive), DriveOperation{DriveOperation::RemoveProtection});
    }

    DialogState operator()(D::ConfirmErase& d) {
        if (buttons.cancel) return closed();
        bool enabled = erase_confirmed(d.confirm_input) && (!d.use_psid || psid_complete(d.psid_input.view()));
        if (!buttons.primary || !enabled) return stay();
        if (d.use_psid) {
            std::string name = format_drive_display_name(d.drive);
            app.starters.psid_erase(app, d.drive, std::move(d.psid_input), std::move(name));
            return closed();
        }
        return request_operation(app, std::move(d.drive), DriveOperation{DriveOperation::Erase});
    }

    DialogState operator()(D::KeyDetails&) {
        if (buttons.primary || buttons.cancel) return closed();
        return stay();
    }
};

// The body of a variant inside the common frame.
struct Body {
    const DialogInputs& inputs;

    DialogButtons operator()(D::Closed&) { return {}; }
    DialogButtons operator()(D::Message& d) { return show_message_dialog(d.text, d.is_error); }
    DialogButtons operator()(D::ConfirmSetup& d) {
        return show_setup_dialog(d.drive, d.drive.system_drive, d.recovery_key_promised, d.boot_stick_confirmed);
    }
    DialogButtons operator()(D::NameKey& d) {
        auto texts = name_key_texts(d.mode);
        return show_name_key_dialog(texts.text, texts.button, d.name, inputs.focus, inputs.enter);
    }
    DialogButtons operator()(D::EnterPin& d) {
        bool offers_recovery =
            d.purpose.kind == PinPurpose::UnlockDrive || d.purpose.kind == PinPurpose::ConfirmOperation;
        return show_pin_dialog(d.text, d.pin, inputs.focus, offers_recovery, inputs.enter);
    }
    DialogButtons operator()(D::EnterRecoveryKey& d) {
        return show_recovery_key_dialog(d.recovery_key_input, inputs.focus, inputs.enter);
    }
    DialogButtons operator()(D::PlugInNewKey&) { return show_new_key_dialog(); }
    DialogButtons operator()(D::SaveRecoveryKey& d) {
        return show_save_recovery_key_dialog(d.drive_name, d.recovery_key, d.note, d.saved_confirmed);
    }
    DialogButtons operator()(D::ConfirmRemoveKey& d) {
        std::string name;
        if (d.drive.binding && d.key_index < d.drive.binding->keys.size()) name = d.drive.binding->keys[d.key_index].name;
        return show_remove_key_dialog(name);
    }
    DialogButtons operator()(D::ConfirmRemoveProtection& d) { return show_remove_protection_dialog(d.drive); }
    DialogButtons operator()(D::ConfirmErase& d) {
        return show_erase_dialog(d.drive, d.use_psid, d.psid_input, d.confirm_input, inputs.focus);
    }
    DialogButtons operator()(D::KeyDetails& d) { return show_security_key_dialog(d.info); }
};

bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

}  // namespace

std::string dialog_title(const DialogState& dialog) {
    struct Title {
        std::string operator()(const D::Closed&) { return {}; }
        std::string operator()(const D::Message& d) { return d.title; }
        std::string operator()(const D::ConfirmSetup& d) {
            return d.drive.system_drive ? "Set up Kelvaret on the system drive" : "Set up Kelvaret";
        }
        std::string operator()(const D::NameKey& d) { return name_key_texts(d.mode).title; }
        std::string operator()(const D::EnterPin& d) { return d.title; }
        std::string operator()(const D::EnterRecoveryKey&) { return "Recovery key"; }
        std::string operator()(const D::PlugInNewKey&) { return "Plug in the new key"; }
        std::string operator()(const D::SaveRecoveryKey&) { return "Save your recovery key"; }
        std::string operator()(const D::ConfirmRemoveKey&) { return "Remove key"; }
        std::string operator()(const D::ConfirmRemoveProtection&) { return "Remove protection"; }
        std::string operator()(const D::ConfirmErase& d) { return d.use_psid ? "Erase and reset (PSID)" : "Erase drive"; }
        std::string operator()(const D::KeyDetails&) { return "Security key"; }
    };
    return std::visit(Title{}, dialog.value);
}

DialogState apply_dialog_buttons(App& app, DialogState dialog, const DialogInputs& inputs,
                                 const DialogButtons& buttons) {
    if (std::holds_alternative<D::Closed>(dialog.value)) return dialog;
    // Escape closes every dialog but the new recovery key, and then nothing
    // else of the frame counts.
    if (inputs.escape && !std::holds_alternative<D::SaveRecoveryKey>(dialog.value)) return closed();
    Transition transition{app, inputs, buttons, dialog};
    return std::visit(transition, dialog.value);
}

DialogButtons show_dialog_buttons(std::string_view primary, bool primary_enabled,
                                  std::optional<std::string_view> cancel) {
    DialogButtons buttons;
    gap(14);
    RightToLeftRow row(40.0f);
    row.place(button_width(primary));
    buttons.primary = primary_button(primary, primary_enabled).clicked;
    if (cancel) {
        row.place(button_width(*cancel));
        buttons.cancel = secondary_button(*cancel, true).clicked;
    }
    return buttons;
}

DialogState show_dialog(App& app, DialogState dialog) {
    DialogInputs inputs;
    inputs.enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
    inputs.escape = pressed(ImGuiKey_Escape);
    inputs.focus = std::exchange(app.focus_dialog_field, false);
    if (std::holds_alternative<D::Closed>(dialog.value)) return dialog;

    paint_modal_backdrop();

    ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x / 2, viewport->Pos.y + viewport->Size.y / 2),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const float margin = px(24.0f);
    float outer = px(DIALOG_CONTENT_WIDTH) + 2 * margin;
    ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0), ImVec2(outer, FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, scaled(12.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);  // stroked on pixel edges below
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(WHITE));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imvec4(BORDER_COLOR));
    std::string title = dialog_title(dialog);
    std::string window_name = toolkit_text(title) + "###kelvaret_dialog";
    ImGui::Begin(window_name.c_str(), nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::BringWindowToDisplayFront(window);
    paint_shadow_below(window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x, window->Pos.y + window->Size.y,
                       12.0f, 24.0f, 60.0f, SHADOW_COLOR.with_alpha(64));

    ImGui::Dummy(ImVec2(px(DIALOG_CONTENT_WIDTH), 0));
    gap(-ITEM_SPACING);
    label(title, DIALOG_TITLE_SIZE, TEXT_COLOR);
    gap(8);
    DialogButtons buttons = std::visit(Body{inputs}, dialog.value);
    stroke_window_border(BORDER_COLOR);
    ImGui::End();

    return apply_dialog_buttons(app, std::move(dialog), inputs, buttons);
}

bool pin_long_enough(const SecretString& pin) { return pin.size() >= 4; }
bool pin_too_long(const SecretString& pin) { return pin.size() > PIN_MAX_BYTES; }
bool pin_acceptable(const SecretString& pin) { return pin_long_enough(pin) && !pin_too_long(pin); }

bool recovery_key_accepted(const SecretString& input) {
    auto parsed = parse_recovery_key(input.view());
    if (!parsed) return false;
    parsed->wipe();
    return true;
}

namespace {
// The PSID as the erase task sends it: white space and "-" dropped, every
// other character kept.
struct PsidCount {
    std::size_t letters_and_digits = 0;
    bool other = false;
};
PsidCount count_psid(std::string_view psid) {
    PsidCount count;
    for (std::size_t pos = 0; pos < psid.size();) {
        char32_t cp = next_code_point(psid, pos);
        if (cp == U'-' || is_unicode_white_space(cp)) continue;
        if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9'))
            ++count.letters_and_digits;
        else
            count.other = true;
    }
    return count;
}
}  // namespace

bool psid_complete(std::string_view psid) {
    PsidCount count = count_psid(psid);
    return !count.other && count.letters_and_digits == 32;
}

std::optional<std::string> psid_hint(std::string_view psid) {
    if (!count_psid(psid).other) return std::nullopt;
    return "A PSID holds only the letters A\u2013Z and the digits 0\u20139 \u2014 remove the other characters "
           "(blanks and dashes may stay).";
}

bool erase_confirmed(std::string_view confirm_input) { return trim_unicode_white_space(confirm_input) == "ERASE"; }

}  // namespace kv
