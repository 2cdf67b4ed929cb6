// The application object the engine receives at initialisation.
#pragma once

#include "platform/cef/cef_app.h"

namespace qm::chromium_bridge {

class QuillmoretBrowserProcessApp final : public CefApp {
  IMPLEMENT_REFCOUNTING(QuillmoretBrowserProcessApp);
};

}  // namespace qm::chromium_bridge
