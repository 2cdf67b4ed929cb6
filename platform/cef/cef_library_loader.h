// Our declaration of the engine's scoped library loader: it loads the
// framework for the main process and unloads it when destroyed.
#pragma once

class CefScopedLibraryLoader {
 public:
  CefScopedLibraryLoader() = default;
  ~CefScopedLibraryLoader();
  CefScopedLibraryLoader(const CefScopedLibraryLoader&) = delete;
  CefScopedLibraryLoader& operator=(const CefScopedLibraryLoader&) = delete;
  // Loads "Chromium Embedded Framework.framework/Chromium Embedded
  // Framework" from "../Frameworks" beside the main executable.
  bool LoadInMain();

 private:
  bool loaded_ = false;
};
