/*
 * Builds the fields, labels and grids that fill an accessory view.
 */
#include "platform/ns_text_field.h"

NSTextField* NSTextField::create(NSRect frame, bool secure) {
  auto* field = new NSTextField(secure, true);
  field->set_frame(frame);
  return field;
}

NSTextField* NSTextField::label(std::string text) {
  auto* field = new NSTextField(false, false);
  field->set_string_value(std::move(text));
  return field;
}

NSGridView* NSGridView::create(const std::vector<std::vector<qm::platform::Ref<NSView>>>& rows) {
  auto* grid = new NSGridView;
  grid->rows_ = rows;
  for (const auto& row : rows) {
    // A null cell stays in `rows_` but adds no subview; the others are added row by row, which is
    // also the order a tree walk meets them.
    for (const auto& view : row) grid->add_subview(view.get());
  }
  return grid;
}
