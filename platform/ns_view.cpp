/*
 * Maintains the view tree and its geometry. A parent holds counted references to its subviews,
 * while each subview points back without holding; adding and `detach` keep the two sides in step.
 * A size change passes down the tree, as `set_frame` and `resize_subviews` call each other for
 * each level.
 */
#include "platform/ns_view.h"

#include <algorithm>

#include "platform/ns_window.h"

using qm::platform::Ref;

namespace {

// One axis of the platform's autoresizing: the superview grew by `delta`;
// the flexible parts among the leading margin, the size and the trailing
// margin share it equally.
void resize_axis(double& origin, double& size, bool min_flexible, bool size_flexible, bool max_flexible,
                 double delta) {
  const int parts = int(min_flexible) + int(size_flexible) + int(max_flexible);
  if (parts == 0 || delta == 0) return;
  // With 30 more points and a flexible width and trailing margin, the share is 15: the width grows
  // by 15 and the margin gets the rest by itself.
  const double share = delta / parts;
  if (min_flexible) origin += share;
  if (size_flexible) size = std::max(0.0, size + share);
}

}  // namespace

NSView* NSView::create(NSRect frame) {
  NSView* view = new NSView;
  view->frame_ = frame;
  return view;
}

NSView::~NSView() {
  // A subview held elsewhere outlives this view and must not keep a pointer to it.
  for (const auto& subview : subviews_) subview->superview_ = nullptr;
}

void NSView::set_frame(NSRect frame) {
  const NSSize old_size = frame_.size;
  frame_ = frame;
  // A mere move leaves the subviews alone, as their frames are relative to this view.
  if (old_size != frame.size) resize_subviews(old_size);
}

void NSView::resize_subviews(NSSize old_size) {
  const double dx = frame_.size.width - old_size.width;
  const double dy = frame_.size.height - old_size.height;
  for (const auto& subview : subviews_) {
    const unsigned mask = subview->autoresizing_mask_;
    NSRect rect = subview->frame_;
    resize_axis(rect.origin.x, rect.size.width, mask & NSViewMinXMargin, mask & NSViewWidthSizable,
                mask & NSViewMaxXMargin, dx);
    resize_axis(rect.origin.y, rect.size.height, mask & NSViewMinYMargin, mask & NSViewHeightSizable,
                mask & NSViewMaxYMargin, dy);
    // Goes through `set_frame` so that the subview's own subviews are resized too.
    subview->set_frame(rect);
  }
}

void NSView::add_subview(NSView* view) {
  if (!view || view == this) return;
  // Detaching drops the old superview's reference, which may be the last.
  Ref<NSView> held(view);
  // This also applies when the view is already here: it moves to the end and so to the front.
  if (view->superview_) view->detach(true);
  view->superview_ = this;
  subviews_.push_back(held);
}

void NSView::set_subviews(const std::vector<Ref<NSView>>& views) {
  std::vector<Ref<NSView>> keep = views;  // the list may be our own
  while (!subviews_.empty()) subviews_.back()->detach(false);
  for (const auto& view : keep) add_subview(view.get());
}

void NSView::remove_from_superview() { detach(true); }

void NSView::remove_from_superview_without_needing_display() { detach(false); }

void NSView::detach(bool mark_superview) {
  NSView* parent = superview_;
  if (!parent) return;
  Ref<NSView> self(this);  // the superview's reference may be the last
  superview_ = nullptr;
  std::erase_if(parent->subviews_, [this](const Ref<NSView>& view) { return view.get() == this; });
  if (mark_superview) parent->needs_display_ = true;
}

NSWindow* NSView::window() const {
  const NSView* view = this;
  while (view->superview_) view = view->superview_;
  // Only the root's pointer is read; it is null when the tree is in no window.
  return view->window_;
}
