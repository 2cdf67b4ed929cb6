// Our declarations of the engine's tasks and threads. The UI thread is the
// main thread; the IO thread is a thread of the engine's own.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_types.h"

class CefTask : public virtual CefBaseRefCounted {
 public:
  virtual void Execute() = 0;
};

// Queues the task on the thread; false when that thread is not running.
bool CefPostTask(CefThreadId thread_id, CefRefPtr<CefTask> task);
bool CefCurrentlyOn(CefThreadId thread_id);
