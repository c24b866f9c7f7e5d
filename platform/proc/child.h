// A child process that lives and dies with its parent's run: it leads a process group of its own
// (so that everything it starts can be ended with it), it is killed by the kernel when the thread
// that started it goes away (so that it never outlives a parent that was killed), and it is
// watched through a pidfd (so that a reused process id is never mistaken for it).
//
//   auto c = Child::Start({.argv = {"/bin/prog", "exec-plugin"}, .env = env, .dir = dir});
//   (*c)->ReadStderr(buf);          // the child's error output, until end of file
//   int code = *(*c)->WaitExit(ctx);
//   (*c)->KillGroup();              // whatever it left behind
//   (*c)->Reap();
//
// The kernel's parent-death signal follows the thread that forked, not the process: start the
// child from a task that outlives it (the task that waits for it), never from a short-lived one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::proc {

struct ChildOptions {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  // "name=value" entries: the child's whole environment.
  std::vector<std::string> env;
  // The working folder; empty: this process's.
  std::string dir;
};

class Child {
 public:
  // Starts the program: standard input and output on the null device, standard error on a pipe
  // whose read end ReadStderr reads, every other descriptor closed. A program that cannot be run
  // fails here with a path error of the operation "start".
  static base::errors::Result<std::unique_ptr<Child>> Start(const ChildOptions& opts);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the process group and reaps the child when nobody did.
  ~Child();

  uint32_t pid() const { return pid_; }
  // Reads the child's error output; 0 at end of file (every holder of the pipe has ended).
  base::errors::Result<size_t> ReadStderr(std::span<uint8_t> buf);
  // Waits until the child exits (it stays a zombie, so that its process group keeps its id until
  // Reap) and returns its exit code, 128 + the signal number when a signal ended it; the
  // context's error when ctx ends first.
  base::errors::Result<int> WaitExit(const base::context::Context& ctx);
  // SIGKILL to the child alone.
  base::errors::Error Kill();
  // SIGKILL to every process of the child's group, the child among them. Before Reap only.
  base::errors::Error KillGroup();
  // Collects the exited child. Call it after WaitExit returned a code.
  void Reap();

 private:
  Child(uint32_t pid, int pidfd, int stderr_fd) : pid_(pid), pidfd_(pidfd), stderr_fd_(stderr_fd) {}
  const uint32_t pid_;
  const int pidfd_;
  const int stderr_fd_;
  bool reaped_ = false;
};

// Whether a process of that id is alive (not a zombie).
bool Alive(uint32_t pid);

}  // namespace platform::proc
