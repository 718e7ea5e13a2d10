// Files that must not outlive an interrupted process.
//
// While a `RemoveOnInterrupt` guard is alive, an interrupt (Ctrl-C, SIGINT)
// or a termination request (SIGTERM) removes its file and ends the process
// at once with the usual status, 128 plus the signal's number: 130 for an
// interrupt, 143 for a termination request. Nothing else runs then (no
// destructors, no buffered output), which is what the signal would have
// done anyway; only the guarded files are taken away first. A signal the
// process was started ignoring (a background job's interrupt) stays
// ignored. While no guard is alive the signals are handled as before.
//
// The removal runs inside the signal handler, so it only uses what is safe
// there (a fixed table of paths, the system's unlink). At most 16 files are
// guarded at once and paths are at most 4095 bytes; a guard beyond that
// stays inert and its file may be left behind.
#pragma once

#include <string>

namespace zindle::platform {

class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(const std::string& path);
  // Forgets the path; the file itself is not touched.
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  int slot_ = -1;
};

// While an `InterruptRequest` guard is alive, the first interrupt or
// termination request does not end the process: it is only noted, and the
// program asks `Requested()` at its own pace (to stop sending, wait for what
// is in flight and report). A second one ends the process as the signal
// would, after the handler that was there before the guard (a
// `RemoveOnInterrupt`'s) when there was one. One guard at a time; a signal
// the process was started ignoring stays ignored. On Windows only Ctrl-C
// and Ctrl-Break are noted: the system ends a process soon after closing
// its console (or logging off, shutting down) whatever it does, so those
// end it at once, as without the guard.
class InterruptRequest {
 public:
  InterruptRequest();
  // Restores the handlers that were there before.
  ~InterruptRequest();
  InterruptRequest(const InterruptRequest&) = delete;
  InterruptRequest& operator=(const InterruptRequest&) = delete;

  // Whether an interrupt or termination request arrived; safe from any
  // thread.
  bool Requested() const;
  // The status to end with for it: 130 or 143 (0 when none arrived).
  int Status() const;
};

// The exit status of a process ended by the interrupt or termination
// signal above: 130 or 143.
inline constexpr int kInterruptedStatus = 130;
inline constexpr int kTerminatedStatus = 143;

}  // namespace zindle::platform
