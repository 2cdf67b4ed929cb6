// The daemon's device bridge: one Node process per daemon that serves the
// device methods on a loopback port behind a bearer token. Started on first
// use, replaced when it has exited; it stops on its own once the daemon is
// gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace qm::device {

// What callers get of the running bridge.
struct DeviceBridgeValues {
  std::string token;      // 64 lower-case hexadecimal characters
  std::string agent_cli;  // path of the automation command-line entry
  std::string node;       // path of the Node runtime the bridge runs on
  uint16_t port = 0;      // 1 to 65535, on 127.0.0.1
};

// The record of a started bridge: its values and its child process, which
// only this object waits for. Dropping a handle whose child has not been
// reaped terminates the child; a reaped one is never signalled.
class DeviceBridgeHandle {
 public:
  DeviceBridgeHandle(DeviceBridgeValues values, pid_t pid) : values_(std::move(values)), pid_(pid) {}
  ~DeviceBridgeHandle();
  DeviceBridgeHandle(DeviceBridgeHandle&& other) noexcept;
  DeviceBridgeHandle& operator=(DeviceBridgeHandle&&) = delete;
  DeviceBridgeHandle(const DeviceBridgeHandle&) = delete;
  DeviceBridgeHandle& operator=(const DeviceBridgeHandle&) = delete;

  const DeviceBridgeValues& values() const { return values_; }
  pid_t pid() const { return pid_; }
  // Asks without blocking whether the child has ended, reaping it when it
  // has. Fails with the system's text when the query fails.
  Result<bool> exited();
  // Hands the child over (to a new handle) without signalling it.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  DeviceBridgeValues values_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The slot the server state holds: at most one bridge, behind its own lock,
// which a start holds throughout (a concurrent request waits for it).
struct DeviceBridgeSlot {
  std::mutex lock;
  std::optional<DeviceBridgeHandle> handle;
};

// The running bridge's values, starting one when the slot is empty or its
// bridge has exited. A failed start leaves no bridge running and the slot
// as it was.
Result<DeviceBridgeValues> start_device_bridge(DeviceBridgeSlot& slot);

// One bridge start: `node script serve --state <state_dir> --parent-pid
// <our pid>`, with standard output a pipe for the readiness line and
// standard error appended to device-bridge.log in the state folder.
struct BridgeLaunch {
  std::string node;
  std::string script;
  std::string state_dir;
  std::chrono::milliseconds ready_wait = std::chrono::seconds(600);
};
Result<DeviceBridgeHandle> launch_device_bridge(const BridgeLaunch& launch);

// Reader thread body: reads the first line of `fd` (through its newline, or
// to the end of output) and hands it, or the read error's text, to `line`;
// then closes `fd`.
void read_bridge_ready_line(int fd, std::promise<Result<std::string>> line);

// Whether device-leases.json in the device state folder lists sessions or
// booted devices that an earlier bridge left to release.
bool device_releases_pending();

// Start-up thread body: starts a bridge so that its reaper releases what an
// earlier one left behind; a failure is logged.
void resume_device_releases(const std::shared_ptr<DeviceBridgeSlot>& slot);

}  // namespace qm::device
