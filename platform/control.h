// Control of the Linux doubles, exported by Linux builds of the libraries
// that carry them, for test programs written in C.
//
// qm_platform_control takes one JSON object with "op" and answers one JSON
// object, valid until the calling thread's next call; a bad request answers
// {"error": "<sentence>"}. Operations:
//   run      {"seconds"}          main thread: runs the main loop that long
//   advance  {"ms"}               main thread: moves the virtual clock on
//   script   {"call", ...}        fixes the outcome of later calls of a CEF
//                                 or platform function ("result",
//                                 "exit_code", ...); {"call", "clear": true}
//                                 drops it. "NSApplication.sharedApplication"
//                                 makes AppKit's own application object now.
//   journal  {"clear"}            {"calls": [{"call", ...arguments}]} in
//                                 order; "clear": true empties it after
//   event    {"handler", ...}     the engine calls that handler:
//                                 {"result", "callback"}
//   log      {}                   {"lines": [...]} of the system log
//   windows  {}                   {"windows": [{"id", "frame" [x, y, w, h],
//                                 "content_size" [w, h], "style", "title",
//                                 "visible", "key"}]}
//   screens  {"frames"}           sets the screens' visible frames
//                                 ([[x, y, w, h], ...]; empty: no screen)
//   alerts   {}                   {"alerts": [{"window", "message",
//                                 "informative", "buttons"}]}: the sheets up
//   respond  {"window", "button"} clicks button 1, 2, ... of that window's
//                                 sheet (1 is the one Return presses)
//   host_window {"browser"}       puts the browser's container view in a
//                                 new key window, as the host app does
//   bundle   {"path", "identifier"} sets the main bundle
//   keychain {"items"}            seeds the in-memory keychain and answers
//                                 the items it holds (platform/keychain.h)
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) const char* qm_platform_control(const char* json);
// The UTF-8 text of an NSString (NULL for NULL), valid while it lives.
__attribute__((visibility("default"))) const char* qm_platform_string_utf8(const void* nsstring);
// Drops one reference of a counted platform object (NSString, NSView, ...).
__attribute__((visibility("default"))) void qm_platform_release(const void* object);

#ifdef __cplusplus
}
#endif
