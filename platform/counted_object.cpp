/*
 * Keeps the strong count in a control block that weak references share and can still read after
 * the object is gone.
 */
#include "platform/counted_object.h"

namespace qm::platform {

CountedObject::CountedObject() : control_(std::make_shared<Control>()) { control_->object = this; }

CountedObject::~CountedObject() = default;

void CountedObject::retain() const noexcept { control_->strong.fetch_add(1, std::memory_order_relaxed); }

void CountedObject::release() const noexcept {
  // acq_rel lets the deleting thread see what others wrote before their own release.
  if (control_->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

long CountedObject::retain_count() const noexcept { return control_->strong.load(std::memory_order_acquire); }

}  // namespace qm::platform
