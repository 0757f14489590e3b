// Running other programs: no shell, close-on-exec hygiene, each child in its
// own process group so that a deadline can kill it with everything it forked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq {

// Text "executable file not found in $PATH"; the full error reads
// `exec: "name": executable file not found in $PATH`.
extern const Error ErrExecNotFound;

struct RunOptions {
  // Set (or replace) these variables in the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory; empty keeps ours.
  std::string dir;
  // Zero: bounded by the context only.
  std::chrono::nanoseconds timeout{0};
  // Combined stdout+stderr kept; the rest is read and discarded.
  size_t max_output = 1 << 20;
  // After the process exits, how long to keep reading output that a
  // background grandchild may still be writing into the shared pipe.
  std::chrono::nanoseconds wait_delay = std::chrono::seconds(1);
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  std::string output;  // combined stdout and stderr, in write order
  bool truncated = false;

  bool Success() const { return exit_code == 0; }
  // Go's texts: "exit status 2", "signal: killed"; nothing on success.
  std::optional<Error> ExitError() const;
};

// Runs argv[0] (looked up in PATH when it has no slash) with stdin from
// /dev/null and stdout+stderr captured. When `ctx` ends or the timeout
// passes, the process group is killed with SIGKILL and the context's error is
// returned (ErrDeadlineExceeded for the timeout). A non-zero exit is not an
// error here: see ProcessResult::ExitError.
[[nodiscard]] Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                               const RunOptions& opts = {});

// kill(pid, 0): true when the process exists, including when we may not
// signal it (EPERM). A zombie counts as alive until reaped.
bool ProcessAlive(pid_t pid);

struct StartOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;
  enum class Output { kDiscard, kInherit, kFile };
  Output output = Output::kDiscard;
  std::string output_file;  // appended to (created 0644) with kFile
};

// A long-running child in its own process group. Destroying the handle kills
// the group and reaps the child. Wait, Signal and Kill may be called from
// different threads.
class Process {
 public:
  [[nodiscard]] static Result<Process> Start(const std::vector<std::string>& argv, const StartOptions& opts = {});

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child itself (not its group). An error after it was
  // reaped.
  [[nodiscard]] Status Signal(int sig);
  // Waits for the child to exit (output is empty: it is not captured). When
  // `ctx` ends first, returns its error and leaves the child running.
  [[nodiscard]] Result<ProcessResult> Wait(const Context& ctx);
  // SIGKILL to the whole group, then reap.
  void Kill();

 private:
  Process() = default;
  void Reset();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  struct Shared;
  std::shared_ptr<Shared> sh_;
};

}  // namespace tq
