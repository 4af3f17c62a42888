// What the Windows side of child processes shares between starting a child
// (child_windows.cpp) and reading its output (process_windows.cpp). Included
// only by those two files.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/base/error.h"
#include "support/process/process.h"

namespace support::process::win {

// The exit code of a child (and each process it started) that was ended.
inline constexpr UINT kKilledExitCode = 1;

Error SystemError(std::string_view context, DWORD error);
// The stop check's event, or null when no stop can be asked for.
HANDLE StopHandle();
bool Signalled(HANDLE h);
DWORD WaitMs(int ms);
std::string ExitText(DWORD code);

// Owns one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// Child is one started process and the job that holds it and all it starts;
// it is ended and waited for if nobody waited for it.
class Child {
 public:
  Child(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      Kill();
      (void)Wait();
    }
    // A child that ended by itself may have left a server behind (adb's):
    // it lives on, as it would on a POSIX system. An ended child's job took
    // everything with it already.
    if (job_ && !killed_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      (void)::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits);
    }
  }

  HANDLE process() const { return process_.get(); }

  // Ends the child and every process it started.
  void Kill() {
    if (reaped_ && killed_) return;
    killed_ = true;
    if (job_) (void)::TerminateJobObject(job_.get(), kKilledExitCode);
    if (!reaped_) (void)::TerminateProcess(process_.get(), kKilledExitCode);
  }

  bool TryReap() {
    if (reaped_) return true;
    if (!Signalled(process_.get())) return false;
    (void)Wait();
    return true;
  }

  // Waits for the child to end and turns its end into a Status.
  Status Wait() {
    if (reaped_) return reaped_status_;
    reaped_ = true;
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      reaped_status_ = std::unexpected(SystemError("wait", ::GetLastError()));
      return reaped_status_;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      reaped_status_ = std::unexpected(SystemError("wait", ::GetLastError()));
    } else if (code != 0) {
      reaped_status_ = std::unexpected(Error(ExitText(code)));
    }
    return reaped_status_;
  }

 private:
  Handle process_;
  Handle job_;
  bool reaped_ = false;
  bool killed_ = false;
  Status reaped_status_;
};

struct Started {
  std::unique_ptr<Child> child;
  Handle stdout_read;  // empty when standard output is discarded
  Handle stderr_read;  // set with Stderr::kCapture
};

enum class StdoutMode { kPipe, kDiscard };

// Starts `command` suspended in a job of its own, with only its three
// standard handles inherited, then lets it run. Fails with the start error
// ("fork/exec <program>: <reason>", with its kind) or, after a stop was
// asked for, with the stop's error.
Result<Started> Start(const Command& command, StdoutMode stdout_mode, Stderr stderr_mode);

}  // namespace support::process::win
