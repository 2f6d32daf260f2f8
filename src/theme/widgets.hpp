// Widget styles and painters over Dear ImGui. Each builds one widget or a few
// shapes from the palette and the tones, adds it to the current layout and
// returns the response. None keeps state between frames.
//
// Sizes given to the helpers are points at 96 DPI; the helpers
// place what they draw on whole pixels (theme/scale.hpp). What they measure
// and return (rectangles, widths) is in pixels, as the toolkit lays out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "theme/fonts.hpp"
#include "theme/palette.hpp"
#include "util/secret.hpp"

namespace kv {

struct Response {
    bool clicked = false;
    bool hovered = false;
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // screen rectangle, pixels
};

// Buttons: the text at the button size with 16 × 8 spacing around it. A
// disabled button is drawn dimmed and never reports a click.
Response primary_button(std::string_view text, bool enabled);
Response secondary_button(std::string_view text, bool enabled);
Response danger_button(std::string_view text, bool enabled);
Response quiet_button(std::string_view text, bool enabled);
// The width a button of any of the four styles takes for this text, in
// whole pixels.
float button_width(std::string_view text);

// A label in the current layout. Wrapped at the available width unless
// `wrap` is false.
void label(std::string_view text, float size = BODY_SIZE, Color colour = TEXT_COLOR,
           FontFamily family = FontFamily::Proportional, bool wrap = true);
void muted_label(std::string_view text);
void pill_label(std::string_view text, Color colour);
void box_label(std::string_view text, Color colour);

// A pill: tone fill and border, fully round ends, one pill_label.
void pill(const Tone& tone, std::string_view text);
// A tone box: tone fill and border, rounding 8, margins 14 × 10, the text as
// a box_label over the whole available width.
void tone_box(const Tone& tone, std::string_view text);

// A framed box around what is drawn between begin_frame and end_frame. Sizes
// in points.
struct FrameStyle {
    Color fill = WHITE;
    Color border = BORDER_COLOR;
    float border_width = 1.0f;
    float rounding = 0.0f;
    float margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
    // A drop shadow; alpha 0 means none.
    float shadow_offset_x = 0, shadow_offset_y = 0, shadow_blur = 0;
    Color shadow = TRANSPARENT;
    bool full_width = false;  // stretch to the whole available width
};
void begin_frame(const FrameStyle& style);
// The frame's rectangle, as a response that senses clicks when asked.
Response end_frame(bool sense_clicks = false);

// Vertical space of so many points (on top of the item spacing).
void gap(float points);
// The width left for items at the cursor, inside the innermost frame's
// margins, in pixels.
float available_width();
// A horizontal row: items after it are laid out left to right.
void begin_row();
void end_row();
// A right-to-left row at the current line: call place(width) before each
// item, rightmost first; items are centred vertically in `height` points.
class RightToLeftRow {
public:
    explicit RightToLeftRow(float height = 40.0f);
    ~RightToLeftRow();
    // `item_width` in pixels, as button_width measures it; `item_height` in
    // points, the row's height by default.
    void place(float item_width, float item_height = 0.0f);
    RightToLeftRow(const RightToLeftRow&) = delete;
    RightToLeftRow& operator=(const RightToLeftRow&) = delete;

private:
    float right_ = 0, top_ = 0, height_ = 0, bottom_ = 0, left_ = 0;
    bool placed_ = false;
};

// A hyperlink-style button in LINK_COLOR with a tooltip while hovered.
bool link_button(std::string_view text, std::string_view tooltip = {}, bool enabled = true);
// The toolkit's spinner.
void spinner(float size, Color colour);
// A separator line in the border colour with `spacing` points around it.
void separator(float spacing = 6.0f);

// Text fields. `id` is unique within the window; `max_chars` counts
// characters (0: no limit). A field asks for the keyboard focus when `focus`
// is set. Return true when the text changed this frame.
struct TextFieldOptions {
    std::string_view hint;
    std::size_t max_chars = 0;
    bool masked = false;
    TextStyle style = TextStyle::Body;
    float width = 0.0f;  // points; 0: the whole available width
    bool focus = false;
};
bool text_field(const char* id, std::string& text, const TextFieldOptions& options);
bool secret_text_field(const char* id, SecretString& text, const TextFieldOptions& options);
// Overwrites the toolkit's own copies of an edited field's text with zeros
// (called when a dialog with a secret field closes).
void wipe_text_field_state();

bool check_box(std::string_view text, bool& value);

// The product word: "Kelv" in TEXT_COLOR and "aret" in ACCENT_COLOR, touching.
void show_wordmark(float size);
// The product icon in a size × size square of the layout.
Response paint_key_icon(float size);
// The icon's key alone (bow, shaft and two teeth, a stroke of 2.6 units),
// centred at a screen position in pixels, `unit` points a unit.
void paint_key_glyph(float x, float y, float unit, Color colour);
// A drive's avatar: a rounded square in the tone with the text (trailing
// colons dropped) centred on it.
Response paint_drive_avatar(std::string_view text, float size, const Tone& tone);
// Dims the whole window under a modal dialog.
void paint_modal_backdrop();

// A soft drop shadow under the rectangle (screen pixels; rounding, offset and
// blur in points) on the layer just below the window being drawn: the modal
// backdrop's or the busy overlay's.
void paint_shadow_below(float min_x, float min_y, float max_x, float max_y, float rounding, float offset_y,
                        float blur, Color colour);

// Makes a window's draw list (an ImDrawList*) the layer paint_shadow_below
// paints on; paint_modal_backdrop sets its own.
void set_shadow_layer(void* draw_list);

// The avatar's text: `text` without its trailing colons.
std::string_view avatar_text(std::string_view text);

// Test support: while recording is on, every labelled item the helpers draw
// (buttons, labels, links, check boxes, text fields by id) is listed with its
// rectangle, so that a test can find and click it. Off by default.
struct DrawnItem {
    enum Kind { Button, Label, Link, CheckBox, TextField } kind = Label;
    std::string text;
    Response rect;
    bool enabled = true;
    Color colour = TEXT_COLOR;
    float size = 0;
};
void record_drawn_items(bool on);
std::vector<DrawnItem>& drawn_items();

}  // namespace kv
