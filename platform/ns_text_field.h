// NSTextField (plain or secure) and NSGridView, as far as an alert's
// accessory view needs them: a field has a frame, an identifier, a
// placeholder, its text and whether it is editable; a label is a
// non-editable field; a grid holds rows of views with its spacing and
// horizontal placement. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/counted_object.h"
#include "platform/ns_view.h"

enum NSGridCellPlacement { NSGridCellPlacementInherited = 0, NSGridCellPlacementNone = 1, NSGridCellPlacementLeading = 2,
                           NSGridCellPlacementTrailing = 3, NSGridCellPlacementCenter = 4, NSGridCellPlacementFill = 5 };

struct NSTextField : NSView {
  // An editable single-line field; with `secure`, an NSSecureTextField.
  // One reference for the caller.
  static NSTextField* create(NSRect frame, bool secure);
  // labelWithString:, one reference for the caller.
  static NSTextField* label(std::string text);

  bool is_secure() const { return secure_; }
  bool is_editable() const { return editable_; }
  const std::string& identifier() const { return identifier_; }
  void set_identifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::string& placeholder() const { return placeholder_; }
  void set_placeholder(std::string placeholder) { placeholder_ = std::move(placeholder); }
  // stringValue: the text as typed (the user's input goes here).
  const std::string& string_value() const { return value_; }
  void set_string_value(std::string value) { value_ = std::move(value); }

 private:
  NSTextField(bool secure, bool editable) : secure_(secure), editable_(editable) {}
  ~NSTextField() override = default;
  bool secure_;
  bool editable_;
  std::string identifier_;
  std::string placeholder_;
  std::string value_;
};

struct NSGridView : NSView {
  // gridViewWithViews:, rows of views; one reference for the caller.
  static NSGridView* create(const std::vector<std::vector<qm::platform::Ref<NSView>>>& rows);

  const std::vector<std::vector<qm::platform::Ref<NSView>>>& rows() const { return rows_; }
  double row_spacing() const { return row_spacing_; }
  void set_row_spacing(double spacing) { row_spacing_ = spacing; }
  double column_spacing() const { return column_spacing_; }
  void set_column_spacing(double spacing) { column_spacing_ = spacing; }
  NSGridCellPlacement x_placement() const { return x_placement_; }
  void set_x_placement(NSGridCellPlacement placement) { x_placement_ = placement; }

 private:
  NSGridView() = default;
  ~NSGridView() override = default;
  std::vector<std::vector<qm::platform::Ref<NSView>>> rows_;
  double row_spacing_ = 6;
  double column_spacing_ = 6;
  NSGridCellPlacement x_placement_ = NSGridCellPlacementInherited;
};
