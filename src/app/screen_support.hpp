// Drawing helpers shared by the screens and the dialog bodies of src/app.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/drive_page_model.hpp"
#include "theme/scale.hpp"
#include "theme/widgets.hpp"

namespace kv {

// The colour as the toolkit's packed value.
unsigned int packed_colour(Color colour);
// The width in pixels of a one-line text at a size in points.
float text_width(std::string_view text, float size, FontFamily family = FontFamily::Proportional);

// One button of a model; a click of an enabled button stores its action.
Response draw_page_button(const PageButton& button, std::optional<UiAction>& action);
// A row of model buttons, left to right.
void draw_button_row(const std::vector<PageButton>& buttons, std::optional<UiAction>& action);

// Places the next item of a row so that an item of `height` is centred on a
// line of `line_height` (both points) that starts at `line_top` (window
// coordinates, pixels), on a whole pixel.
void centre_next_item(float line_top, float line_height, float height);

}  // namespace kv
