#include "theme/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "theme/scale.hpp"
#include "theme/theme.hpp"

namespace kv {

namespace {

// ---- layout state of the current frame ----------------------------------------

struct RowState {
    bool active = false;  // false: a frame's content, laid out top to bottom
    bool first = true;
};

struct FrameState {
    FrameStyle style;
    ImVec2 start;
    float outer_width = 0;  // the width available where the frame began
    float inner_right = 0;  // screen x where the content must wrap
    ImDrawList* draw_list = nullptr;
    ImDrawListSplitter splitter;
};

std::vector<RowState>& rows() {
    static auto* r = new std::vector<RowState>();
    return *r;
}
std::vector<std::unique_ptr<FrameState>>& frames() {
    static auto* f = new std::vector<std::unique_ptr<FrameState>>();
    return *f;
}

// Called at the start of every helper that adds an item.
void row_item() {
    auto& r = rows();
    if (r.empty() || !r.back().active) return;
    if (!r.back().first) ImGui::SameLine();
    r.back().first = false;
}

float wrap_local_x() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    float right = window->WorkRect.Max.x;
    if (!frames().empty()) right = std::min(right, frames().back()->inner_right);
    return right - window->Pos.x + window->Scroll.x;
}

ImDrawList*& shadow_layer() {
    static ImDrawList* layer = nullptr;
    return layer;
}

void draw_shadow(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding, ImVec2 offset, float blur, Color colour) {
    if (!dl || colour.a == 0) return;
    // A blur approximated by rings that grow: the alpha falls off evenly
    // from the rectangle's edge to half the blur distance outside it.
    constexpr int STEPS = 12;
    auto alpha = std::uint8_t(std::clamp(float(colour.a) / STEPS + 0.5f, 1.0f, 255.0f));
    for (int i = STEPS; i >= 1; --i) {
        float spread = blur * 0.5f * float(i) / STEPS;
        ImVec2 a(min.x + offset.x - spread, min.y + offset.y - spread);
        ImVec2 b(max.x + offset.x + spread, max.y + offset.y + spread);
        dl->AddRectFilled(a, b, to_imu32(colour.with_alpha(alpha)), rounding + spread);
    }
}

bool& recording() {
    static bool on = false;
    return on;
}

void record(DrawnItem::Kind kind, std::string_view text, bool enabled, Color colour = TEXT_COLOR, float size = 0) {
    if (!recording()) return;
    DrawnItem item;
    item.kind = kind;
    item.text = std::string(text);
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    item.rect.min_x = min.x, item.rect.min_y = min.y, item.rect.max_x = max.x, item.rect.max_y = max.y;
    item.rect.hovered = ImGui::IsItemHovered();
    item.enabled = enabled;
    item.colour = colour;
    item.size = size;
    drawn_items().push_back(std::move(item));
}

Response last_item_response(bool clicked) {
    Response r;
    r.clicked = clicked;
    r.hovered = ImGui::IsItemHovered();
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    r.min_x = min.x, r.min_y = min.y, r.max_x = max.x, r.max_y = max.y;
    return r;
}

// Draws text in a font at a size in points, at its whole pixel size: a
// baked size as it was baked, another one by scaling the nearest baked one.
struct ScopedFont {
    explicit ScopedFont(float size, FontFamily family = FontFamily::Proportional) {
        ImFont* font = font_of(size, family);
        ImGui::PushFont(font);
        float baked = ImGui::GetFont()->FontSize;
        float wanted = font_pixel_size(size);
        scaled_ = baked > 0 && std::fabs(baked - wanted) > 0.01f;
        if (scaled_) {
            previous_ = ImGui::GetCurrentWindow()->FontWindowScale;
            ImGui::SetWindowFontScale(wanted / baked);
        }
    }
    ~ScopedFont() {
        if (scaled_) ImGui::SetWindowFontScale(previous_);
        ImGui::PopFont();
    }
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;

private:
    bool scaled_ = false;
    float previous_ = 1.0f;
};

// Sizes in points.
struct ButtonLook {
    Color text, fill, border;
    float border_width;
    float min_height;
    bool hover_feedback;  // the theme's hover fill and border
    bool pointing_hand;
};

constexpr ButtonLook PRIMARY{WHITE, ACCENT_COLOR, ACCENT_COLOR, 1.0f, 40.0f, false, true};
constexpr ButtonLook SECONDARY{TEXT_COLOR, WHITE, BORDER_COLOR, 1.0f, 40.0f, true, false};
constexpr ButtonLook DANGER{{192, 16, 72}, {255, 245, 247}, {243, 180, 196}, 1.0f, 40.0f, false, false};
constexpr ButtonLook QUIET{MUTED_TEXT_COLOR, TRANSPARENT, TRANSPARENT, 0.0f, 36.0f, false, false};

// A rectangle on whole pixels, at the cursor: an item after a text starts
// where the text's width ended.
void align_cursor_to_pixels() { ImGui::SetCursorScreenPos(ImFloor(ImGui::GetCursorScreenPos())); }

Response styled_button(std::string_view text, bool enabled, const ButtonLook& look) {
    row_item();
    align_cursor_to_pixels();
    ScopedFont font(BUTTON_SIZE);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(look.text));
    ImGui::PushStyleColor(ImGuiCol_Button, to_imvec4(look.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_imvec4(look.hover_feedback ? SURFACE_COLOR : look.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_imvec4(look.hover_feedback ? SURFACE_COLOR : look.fill));
    const float rounding = scaled(6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);  // drawn below, on pixel edges
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(BUTTON_PADDING_X), px(BUTTON_PADDING_Y)));
    ImGui::BeginDisabled(!enabled);
    std::string shown = toolkit_text(text);
    bool clicked = ImGui::Button(shown.c_str(), ImVec2(button_width(text), px(look.min_height)));
    bool hovered = ImGui::IsItemHovered();
    if (look.border_width > 0) {
        Color border = look.hover_feedback && hovered && enabled ? HOVER_BORDER_COLOR : look.border;
        // Through the style's alpha, so that a disabled button fades as a whole.
        stroke_rect(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                    ImGui::GetColorU32(to_imvec4(border)), rounding, line_px(look.border_width));
    }
    if (look.pointing_hand && hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    record(DrawnItem::Button, text, enabled, look.text, BUTTON_SIZE);
    ImGui::EndDisabled();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(4);
    return last_item_response(clicked && enabled);
}

bool needs_stand_ins(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0xF0) return true;
    return false;
}

void raw_text(std::string_view text, float size, Color colour, FontFamily family, bool wrap) {
    ScopedFont font(size, family);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(colour));
    // Drawn from the caller's buffer unless a stand-in is needed, so that a
    // shown secret (the recovery key) is not copied into unwiped memory.
    std::string mapped;
    std::string_view shown = text;
    if (needs_stand_ins(text)) shown = mapped = toolkit_text(text);
    ImGui::PushTextWrapPos(wrap ? wrap_local_x() : -1.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    record(DrawnItem::Label, text, true, colour, size);
}

std::size_t utf8_length(const char* text, std::size_t bytes) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts an edited text to its character limit inside the toolkit's own edit
// state, so that typing and pasting both stop at the limit.
int limit_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
    auto max_chars = *static_cast<const std::size_t*>(data->UserData);
    if (max_chars == 0) return 0;
    std::size_t chars = 0;
    for (int i = 0; i < data->BufTextLen; ++i) {
        if ((static_cast<unsigned char>(data->Buf[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) {
            data->DeleteChars(i, data->BufTextLen - i);
            break;
        }
        ++chars;
    }
    return 0;
}

// Check boxes and text fields paint their own frame under the toolkit's
// widget: the toolkit keeps one border colour for every state, and its text
// field keeps one fill. White with the border colour at rest; the surface fill
// with the hover border while hovered or pressed; the accent border over the
// white fill while a text field has the focus.
class StateFrame {
public:
    StateFrame() : draw_list_(ImGui::GetWindowDrawList()) {
        splitter_.Split(draw_list_, 2);
        splitter_.SetCurrentChannel(draw_list_, 1);
        for (ImGuiCol slot : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive})
            ImGui::PushStyleColor(slot, to_imvec4(TRANSPARENT));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    }
    ~StateFrame() {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(3);
        splitter_.SetCurrentChannel(draw_list_, 0);
        if (painted_) {
            Color fill = hovered_ && !focused_ ? SURFACE_COLOR : WHITE;
            Color border = focused_ ? ACCENT_COLOR : hovered_ ? HOVER_BORDER_COLOR : BORDER_COLOR;
            // Through the style's alpha, so that a disabled widget fades as a whole.
            draw_list_->AddRectFilled(min_, max_, ImGui::GetColorU32(to_imvec4(fill)), scaled(WIDGET_ROUNDING));
            stroke_rect(draw_list_, min_, max_, ImGui::GetColorU32(to_imvec4(border)), scaled(WIDGET_ROUNDING),
                        line_px());
        }
        splitter_.Merge(draw_list_);
    }
    StateFrame(const StateFrame&) = delete;
    StateFrame& operator=(const StateFrame&) = delete;

    // The frame's rectangle and the widget's state, once the widget is drawn.
    void set(ImVec2 min, ImVec2 max, bool hovered, bool focused) {
        min_ = min;
        max_ = max;
        hovered_ = hovered;
        focused_ = focused;
        painted_ = true;
    }

private:
    static constexpr float WIDGET_ROUNDING = 6.0f;
    ImDrawList* draw_list_;
    ImDrawListSplitter splitter_;
    ImVec2 min_, max_;
    bool hovered_ = false, focused_ = false, painted_ = false;
};

struct FieldScope {
    FieldScope(const TextFieldOptions& options) : font(text_style_size(options.style), text_style_family(options.style)) {
        row_item();
        align_cursor_to_pixels();
        // The frame's edges on whole pixels; the text's line is floored onto them.
        float height = ImGui::GetFontSize();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(px(10.0f), std::max(px(2.0f), (px(INTERACT_HEIGHT) - height) / 2)));
        ImGui::SetNextItemWidth(options.width > 0 ? px(options.width) : std::floor(available_width()));
        if (options.focus) ImGui::SetKeyboardFocusHere();
    }
    ~FieldScope() { ImGui::PopStyleVar(); }
    // The field's frame after InputText.
    void set_frame() {
        frame.set(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::IsItemHovered() || ImGui::IsItemActive(),
                  ImGui::IsItemActive());
    }
    ScopedFont font;
    StateFrame frame;
};

struct SecretFieldContext {
    SecretString* text;
    std::size_t max_chars;
};

int secret_callback(ImGuiInputTextCallbackData* data) {
    auto* context = static_cast<SecretFieldContext*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // The wiping buffer reallocates: the old bytes are zeroed as it frees them.
        context->text->resize(std::size_t(data->BufSize));
        data->Buf = reinterpret_cast<char*>(context->text->data());
        return 0;
    }
    data->UserData = &context->max_chars;
    int result = limit_callback(data);
    data->UserData = context;
    return result;
}

// The toolkit lets go of a one-line field on Enter. When the dialog ignores
// that Enter (a PIN too short), typing must go on in the same field.
void keep_focus_after_enter() {
    if (ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false))
        ImGui::SetKeyboardFocusHere(-1);
}

// Typed stand-ins become the code points they stand for, in a new wiping
// buffer (the old one is wiped as it is replaced).
void restore_code_points(SecretString& text) {
    SecretString restored;
    if (text_from_toolkit(text.view(), [&](std::string_view piece) { restored.append(piece); }))
        text = std::move(restored);
}

void wipe(void* data, std::size_t bytes) {
    if (data && bytes) OPENSSL_cleanse(data, bytes);
}

}  // namespace

// ---- buttons ----------------------------------------------------------------

Response primary_button(std::string_view text, bool enabled) { return styled_button(text, enabled, PRIMARY); }
Response secondary_button(std::string_view text, bool enabled) { return styled_button(text, enabled, SECONDARY); }
Response danger_button(std::string_view text, bool enabled) { return styled_button(text, enabled, DANGER); }
Response quiet_button(std::string_view text, bool enabled) { return styled_button(text, enabled, QUIET); }

float button_width(std::string_view text) {
    ImFont* font = font_of(BUTTON_SIZE);
    if (!font) font = ImGui::GetFont();
    std::string shown = toolkit_text(text);
    const char* end = ImGui::FindRenderedTextEnd(shown.data(), shown.data() + shown.size());
    ImVec2 size = font->CalcTextSizeA(font_pixel_size(BUTTON_SIZE), FLT_MAX, 0.0f, shown.data(), end);
    return std::floor(size.x + 0.99999f) + 2 * px(BUTTON_PADDING_X);
}

// ---- labels -----------------------------------------------------------------

void label(std::string_view text, float size, Color colour, FontFamily family, bool wrap) {
    row_item();
    raw_text(text, size, colour, family, wrap);
}

void muted_label(std::string_view text) { label(text, MUTED_LABEL_SIZE, MUTED_TEXT_COLOR); }

void pill_label(std::string_view text, Color colour) {
    label(text, SMALL_SIZE, colour, FontFamily::Proportional, false);
}

void box_label(std::string_view text, Color colour) {
    if (!frames().empty()) frames().back()->style.full_width = true;
    label(text, BODY_SIZE, colour);
}

void pill(const Tone& tone, std::string_view text) {
    FrameStyle style;
    style.fill = tone.fill;
    style.border = tone.border;
    style.rounding = 999.0f;
    style.margin_left = style.margin_right = 10;
    style.margin_top = style.margin_bottom = 3;
    begin_frame(style);
    pill_label(text, tone.text);
    end_frame();
}

void tone_box(const Tone& tone, std::string_view text) {
    FrameStyle style;
    style.fill = tone.fill;
    style.border = tone.border;
    style.rounding = 8.0f;
    style.margin_left = style.margin_right = 14;
    style.margin_top = style.margin_bottom = 10;
    style.full_width = true;
    begin_frame(style);
    box_label(text, tone.text);
    end_frame();
}

// ---- frames and layout ------------------------------------------------------

void begin_frame(const FrameStyle& style) {
    row_item();
    auto frame = std::make_unique<FrameState>();
    frame->style = style;
    const float right = ImGui::GetCursorScreenPos().x + available_width();
    align_cursor_to_pixels();
    frame->start = ImGui::GetCursorScreenPos();
    frame->outer_width = right - frame->start.x;
    frame->inner_right = frame->start.x + frame->outer_width - px(style.margin_right);
    frame->draw_list = ImGui::GetWindowDrawList();
    frame->splitter.Split(frame->draw_list, 2);
    frame->splitter.SetCurrentChannel(frame->draw_list, 1);
    ImGui::SetCursorScreenPos(
        ImVec2(frame->start.x + px(style.margin_left), frame->start.y + px(style.margin_top)));
    ImGui::BeginGroup();
    frames().push_back(std::move(frame));
    rows().push_back({false, true});
}

Response end_frame(bool sense_clicks) {
    rows().pop_back();
    std::unique_ptr<FrameState> frame = std::move(frames().back());
    frames().pop_back();
    ImGui::EndGroup();
    const FrameStyle& style = frame->style;
    // The edges on whole pixels: a text's width ends anywhere.
    ImVec2 min = frame->start;
    ImVec2 content_max = ImGui::GetItemRectMax();
    ImVec2 max(std::ceil(content_max.x) + px(style.margin_right), std::ceil(content_max.y) + px(style.margin_bottom));
    if (style.full_width) max.x = std::max(max.x, std::round(min.x + frame->outer_width));

    ImDrawList* dl = frame->draw_list;
    frame->splitter.SetCurrentChannel(dl, 0);
    const float rounding = scaled(style.rounding);
    draw_shadow(dl, min, max, rounding, ImVec2(scaled(style.shadow_offset_x), scaled(style.shadow_offset_y)),
                scaled(style.shadow_blur), style.shadow);
    if (style.fill.a) dl->AddRectFilled(min, max, to_imu32(style.fill), rounding);
    if (style.border_width > 0 && style.border.a)
        stroke_rect(dl, min, max, to_imu32(style.border), rounding, line_px(style.border_width));
    frame->splitter.Merge(dl);

    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    return last_item_response(sense_clicks && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left));
}

void gap(float points) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorPos.y += px(points);
    window->DC.CursorMaxPos.y =
        std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
}

float available_width() {
    float avail = ImGui::GetContentRegionAvail().x;
    if (!frames().empty()) avail = std::min(avail, frames().back()->inner_right - ImGui::GetCursorScreenPos().x);
    return std::max(0.0f, avail);
}

void begin_row() { rows().push_back({true, true}); }

void end_row() {
    if (!rows().empty()) rows().pop_back();
}

RightToLeftRow::RightToLeftRow(float height) {
    row_item();
    ImVec2 cursor = ImGui::GetCursorScreenPos();
    right_ = std::floor(cursor.x + available_width());
    top_ = cursor.y;
    height_ = px(height);
    bottom_ = cursor.y + height_;
    left_ = cursor.x;
    rows().push_back({false, true});
}

RightToLeftRow::~RightToLeftRow() {
    rows().pop_back();
    ImGui::SetCursorScreenPos(ImVec2(left_, top_));
    ImGui::Dummy(ImVec2(std::max(0.0f, right_ - left_), bottom_ - top_));
}

void RightToLeftRow::place(float item_width, float item_height) {
    if (placed_) right_ -= ImGui::GetStyle().ItemSpacing.x;
    placed_ = true;
    right_ -= std::ceil(item_width);
    float h = item_height > 0 ? px(item_height) : height_;
    ImGui::SetCursorScreenPos(ImVec2(right_, top_ + std::floor((height_ - h) / 2)));
}

// ---- links, spinner, separator ----------------------------------------------

bool link_button(std::string_view text, std::string_view tooltip, bool enabled) {
    row_item();
    ImGui::BeginDisabled(!enabled);
    raw_text(text, BODY_SIZE, LINK_COLOR, FontFamily::Proportional, false);
    if (recording()) drawn_items().back().kind = DrawnItem::Link, drawn_items().back().enabled = enabled;
    bool hovered = enabled && ImGui::IsItemHovered();
    bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (hovered) {
        // The underline: the pixel rows just below the text.
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(std::floor(min.x), max.y),
                                                  ImVec2(std::ceil(max.x), max.y + line_px()), to_imu32(LINK_COLOR));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (!tooltip.empty()) {
            std::string shown = toolkit_text(tooltip);
            ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
            ImGui::BeginTooltip();
            ImGui::PopStyleVar();
            {
                ScopedFont font(BODY_SIZE);
                ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
            }
            stroke_window_border(BORDER_COLOR);
            ImGui::EndTooltip();
        }
    }
    ImGui::EndDisabled();
    return clicked;
}

void spinner(float size_points, Color colour) {
    row_item();
    align_cursor_to_pixels();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    const float size = px(size_points);
    ImGui::Dummy(ImVec2(size, size));
    float thickness = std::max(px(2.0f), std::round(size / 10.0f));
    ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
    float radius = size / 2 - thickness;
    float t = float(ImGui::GetTime());
    float start = t * 5.0f;
    float sweep = 3.6f + 0.8f * std::sin(t * 2.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(centre, radius, start, start + sweep, 32);
    dl->PathStroke(to_imu32(colour), 0, thickness);
}

void separator(float spacing) {
    row_item();
    gap(spacing);
    align_cursor_to_pixels();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float width = std::floor(available_width());
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + line_px()), to_imu32(BORDER_COLOR));
    ImGui::Dummy(ImVec2(width, line_px()));
    gap(std::max(0.0f, spacing - ITEM_SPACING));
}

// ---- text fields ------------------------------------------------------------

bool text_field(const char* id, std::string& text, const TextFieldOptions& options) {
    FieldScope scope(options);
    std::string label = std::string("##") + id;
    std::string hint = toolkit_text(options.hint);
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackEdit;
    if (options.masked) flags |= ImGuiInputTextFlags_Password;
    std::size_t max_chars = options.max_chars;
    // The toolkit edits the text as it draws it, with stand-ins.
    std::string edited = toolkit_text(text);
    bool changed = ImGui::InputTextWithHint(label.c_str(), hint.c_str(), &edited, flags, limit_callback, &max_chars);
    if (changed) text = text_from_toolkit(edited);
    scope.set_frame();
    keep_focus_after_enter();
    record(DrawnItem::TextField, id, true);
    // A text set from outside can still be longer than the limit.
    if (max_chars && utf8_length(text.data(), text.size()) > max_chars) {
        std::size_t chars = 0, i = 0;
        for (; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
            if (chars++ == max_chars) break;
        }
        text.resize(i);
    }
    return changed;
}

bool secret_text_field(const char* id, SecretString& text, const TextFieldOptions& options) {
    FieldScope scope(options);
    std::string label = std::string("##") + id;
    std::string hint = toolkit_text(options.hint);
    // The toolkit edits the wiping buffer itself, with a terminating zero.
    std::size_t length = text.size();
    text.resize(length + 1);
    SecretFieldContext context{&text, options.max_chars};
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    if (options.masked) flags |= ImGuiInputTextFlags_Password;
    // Copy and cut never put a secret on the clipboard.
    ImGuiIO& io = ImGui::GetIO();
    auto set_clipboard = io.SetClipboardTextFn;
    io.SetClipboardTextFn = nullptr;
    bool changed = ImGui::InputTextWithHint(label.c_str(), hint.c_str(), reinterpret_cast<char*>(text.data()),
                                            text.size(), flags, secret_callback, &context);
    io.SetClipboardTextFn = set_clipboard;
    scope.set_frame();
    keep_focus_after_enter();
    record(DrawnItem::TextField, id, true);
    text.resize(strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
    if (changed) restore_code_points(text);
    return changed;
}

void wipe_text_field_state() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context) return;
    ImGuiInputTextState& state = context->InputTextState;
    wipe(state.TextW.Data, std::size_t(state.TextW.Capacity) * sizeof(ImWchar));
    wipe(state.TextA.Data, std::size_t(state.TextA.Capacity));
    wipe(state.InitialTextA.Data, std::size_t(state.InitialTextA.Capacity));
    wipe(&state.Stb, sizeof(state.Stb));
    state.TextW.resize(0);
    state.TextA.resize(0);
    state.InitialTextA.resize(0);
    state.CurLenW = state.CurLenA = 0;
    if (state.ID != 0 && context->ActiveId == state.ID) ImGui::ClearActiveID();
    state.ID = 0;
}

bool check_box(std::string_view text, bool& value) {
    row_item();
    align_cursor_to_pixels();
    ScopedFont font(BODY_SIZE);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(3.0f), px(3.0f)));
    std::string shown = toolkit_text(text);
    const float box = ImGui::GetFrameHeight();
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    bool changed = false;
    {
        StateFrame frame;
        bool hovered = false;
        ImVec2 corner;
        if (ImGui::CalcTextSize(shown.c_str()).x + box + spacing <= available_width()) {
            changed = ImGui::Checkbox(shown.c_str(), &value);
            corner = ImGui::GetItemRectMin();
            hovered = ImGui::IsItemHovered() || ImGui::IsItemActive();
        } else {
            // A long label wraps beside the box; a click on it ticks the box too.
            ImGui::BeginGroup();
            changed = ImGui::Checkbox(("##" + shown).c_str(), &value);
            corner = ImGui::GetItemRectMin();
            hovered = ImGui::IsItemHovered() || ImGui::IsItemActive();
            ImGui::SameLine(0.0f, spacing);
            ImGui::PushTextWrapPos(wrap_local_x());
            ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
            ImGui::PopTextWrapPos();
            hovered = hovered || ImGui::IsItemHovered();
            if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
                value = !value;
                changed = true;
            }
            ImGui::EndGroup();
        }
        frame.set(corner, ImVec2(corner.x + box, corner.y + box), hovered, false);
    }
    record(DrawnItem::CheckBox, text, true);
    ImGui::PopStyleVar();
    return changed;
}

// ---- painters ---------------------------------------------------------------

void show_wordmark(float size) {
    row_item();
    raw_text("Kelv", size, TEXT_COLOR, FontFamily::Proportional, false);
    ImGui::SameLine(0.0f, 0.0f);
    raw_text("aret", size, ACCENT_COLOR, FontFamily::Proportional, false);
}

namespace {
// The key in pixels: `u` pixels a unit.
void draw_key(ImDrawList* dl, ImVec2 c, float u, ImU32 colour) {
    float w = 2.6f * u;
    dl->AddCircle(ImVec2(c.x - 7 * u, c.y), 6 * u, colour, 32, w);
    dl->AddLine(ImVec2(c.x - u, c.y), ImVec2(c.x + 12 * u, c.y), colour, w);
    dl->AddLine(ImVec2(c.x + 8 * u, c.y), ImVec2(c.x + 8 * u, c.y + 5 * u), colour, w);
    dl->AddLine(ImVec2(c.x + 12 * u, c.y), ImVec2(c.x + 12 * u, c.y + 6 * u), colour, w);
}
}  // namespace

Response paint_key_icon(float size_points) {
    row_item();
    align_cursor_to_pixels();
    ImVec2 min = ImGui::GetCursorScreenPos();
    const float size = px(size_points);
    ImGui::Dummy(ImVec2(size, size));
    Response response = last_item_response(false);
    response.clicked = response.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, ImVec2(min.x + size, min.y + size), to_imu32(ACCENT_COLOR), 0.26f * size);
    draw_key(dl, ImVec2(min.x + size / 2, min.y + size / 2), size / 34.0f, to_imu32(WHITE));
    return response;
}

void paint_key_glyph(float x, float y, float unit, Color colour) {
    draw_key(ImGui::GetWindowDrawList(), ImVec2(x, y), scaled(unit), to_imu32(colour));
}

std::string_view avatar_text(std::string_view text) {
    while (!text.empty() && text.back() == ':') text.remove_suffix(1);
    return text;
}

Response paint_drive_avatar(std::string_view text, float size_points, const Tone& tone) {
    row_item();
    align_cursor_to_pixels();
    ImVec2 min = ImGui::GetCursorScreenPos();
    const float size = px(size_points);
    ImGui::Dummy(ImVec2(size, size));
    Response response = last_item_response(false);
    response.clicked = response.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 max(min.x + size, min.y + size);
    dl->AddRectFilled(min, max, to_imu32(tone.fill), 0.22f * size);
    stroke_rect(dl, min, max, to_imu32(tone.border), 0.22f * size, line_px());
    std::string shown = toolkit_text(avatar_text(text));
    if (shown.empty()) return response;
    const float text_points = 0.46f * size_points;
    const float text_size = font_pixel_size(text_points);
    ImFont* font = font_of(text_points);
    if (!font) font = ImGui::GetFont();
    ImVec2 extent = font->CalcTextSizeA(text_size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    dl->AddText(font, text_size, ImVec2(min.x + (size - extent.x) / 2, min.y + (size - extent.y) / 2),
                to_imu32(tone.text), shown.data(), shown.data() + shown.size());
    return response;
}

void paint_modal_backdrop() {
    ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                             ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBackground |
                             ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##modal_backdrop", nullptr, flags);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRectFullScreen();
    dl->AddRectFilled(viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
                      to_imu32(SHADOW_COLOR.with_alpha(70)));
    dl->PopClipRect();
    shadow_layer() = dl;
    ImGui::End();
}

void paint_shadow_below(float min_x, float min_y, float max_x, float max_y, float rounding, float offset_y,
                        float blur, Color colour) {
    ImDrawList* dl = shadow_layer();
    if (!dl) return;
    dl->PushClipRectFullScreen();
    draw_shadow(dl, ImVec2(min_x, min_y), ImVec2(max_x, max_y), scaled(rounding), ImVec2(0, scaled(offset_y)),
                scaled(blur), colour);
    dl->PopClipRect();
}

void record_drawn_items(bool on) {
    recording() = on;
    drawn_items().clear();
}

std::vector<DrawnItem>& drawn_items() {
    static auto* items = new std::vector<DrawnItem>();
    return *items;
}

void set_shadow_layer(void* draw_list) { shadow_layer() = static_cast<ImDrawList*>(draw_list); }

}  // namespace kv
