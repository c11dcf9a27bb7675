#include "internal/process/process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/await/await.hpp"
#include "internal/fd/fd.hpp"

extern char** environ;

namespace kit::process {

namespace {

// Moves the descriptor above the standard three, so that the child's dup2 onto 0, 1 and 2 can
// never overwrite it when the service runs with a standard stream closed.
bool liftAboveStdio(fd::Unique& held) {
  if (held.Get() > 2) return true;
  int lifted = ::fcntl(held.Get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  held.Reset(lifted);
  return true;
}

// A pipe whose ends are close-on-exec, so that no other thread's child inherits them.
struct pipePair {
  fd::Unique Read, Write;
};

Err openPipe(pipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemErr("pipe", errno);
  p.Read.Reset(fds[0]);
  p.Write.Reset(fds[1]);
  if (!liftAboveStdio(p.Read) || !liftAboveStdio(p.Write)) return SystemErr("pipe", errno);
  return nullptr;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::pair<std::string, Err> lookPath(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) return {name, nullptr};
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty or relative entry would let the working directory decide what runs.
    if (!dir.starts_with('/')) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (isExecutableFile(candidate)) return {candidate, nullptr};
  }
  return {{}, NewErr("exec: \"" + name + "\": executable file not found in $PATH")};
}

// Starts path with stdin from /dev/null, stdout into the pipe and stderr, which no one reads,
// into /dev/null; returns the pid or an errno value.
std::pair<pid_t, int> spawn(const std::string& path, std::string_view program, std::vector<std::string>& args,
                            int outFd) {
  std::vector<char*> argv;
  std::string argv0(program);
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) return {-1, rc};
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return {-1, rc};
  }
  // Our own descriptors are close-on-exec, but other parts of the service (sockets, files) may
  // not be: closing everything from 3 up keeps them all out of the child.
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The request threads may block or ignore signals (SIGPIPE, the shutdown signals); the child
  // starts with a clean mask and default dispositions instead of inheriting them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  if (!rc) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return {rc ? -1 : pid, rc};
}

// The child's output and its end, waited for in one set, so a wait costs one descriptor of the
// caller's. Waiting goes through await: a request's handler waits without holding its worker.
class childWatch {
 public:
  childWatch(int outFd, int pidFd) : outFd_(outFd), pidFd_(pidFd) {
    failed_ = set_.Add(outFd);
    if (!failed_) failed_ = set_.Add(pidFd);
  }
  // Reads the output until the child has ended, or the deadline passes; the wait's error then
  // (await's time-out, or its cancellation), or the set's when it could not be made. What the
  // child wrote before it ended is all read; a descendant that still holds the pipe is not
  // waited for.
  Err Collect(std::string& out, await::Deadline deadline) {
    if (failed_) return failed_;
    for (;;) {
      // A pipe at its end would wake every wait: only the child's end is waited for then.
      if (!outClosed_ && drain(out)) set_.Remove(outFd_);
      if (exited()) {
        drain(out);
        return nullptr;
      }
      if (Err err = set_.Wait(deadline)) return err;
    }
  }

 private:
  // Reads what the pipe holds; true at its end (every writer gone).
  bool drain(std::string& out) {
    if (outClosed_) return true;
    for (;;) {
      std::size_t had = out.size();
      out.resize(had + 65536);
      ssize_t got = ::read(outFd_, out.data() + had, 65536);
      out.resize(had + (got > 0 ? std::size_t(got) : 0));
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return false;
      outClosed_ = true;  // the end, or a broken pipe: nothing more to read
      return true;
    }
  }
  // Whether the child has ended; it is not reaped here.
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PIDFD, id_t(pidFd_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }

  int outFd_, pidFd_;
  await::Set set_;
  Err failed_;
  bool outClosed_ = false;
};

// Reaps a child that has ended, or is ending of SIGKILL, so this does not wait long.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Err exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? nullptr : NewErr("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return NewErr("signal: " + SignalName(WTERMSIG(status)));
  return NewErr("unknown wait status " + std::to_string(status));
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

std::pair<std::string, Err> Run(std::string_view program, std::vector<std::string> args, Options opts) {
  // Named, not bound: a lambda below takes the path, which clang 14 does not let it do with a binding.
  std::pair<std::string, Err> found = lookPath(program);
  if (found.second) return {{}, found.second};
  const std::string& path = found.first;
  auto deadline = await::Clock::now() + opts.Timeout;

  pipePair out;
  if (Err err = openPipe(out)) return {{}, err};
  pid_t pid = -1;
  int rc = 0;
  // Starting a child holds its thread until the child has left the process's memory.
  await::Offload([&] { std::tie(pid, rc) = spawn(path, program, args, out.Write.Get()); });
  if (rc) return {{}, SystemErr("fork/exec " + path, rc)};
  // Only the child may hold the write end now, so reading sees the end when it exits.
  out.Write.Close();
  ::fcntl(out.Read.Get(), F_SETFL, O_NONBLOCK);
  fd::Unique pidFd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidFd.Get() < 0) {
    // Without a handle on its end the child cannot be waited for here: it is ended at once.
    Err err = SystemErr("pidfd_open", errno);
    ::kill(pid, SIGKILL);
    waitFor(pid);
    return {{}, err};
  }

  std::string output;
  childWatch watch(out.Read.Get(), pidFd.Get());
  Err waitErr = watch.Collect(output, deadline);
  if (IsResourceErr(waitErr)) {
    ::kill(pid, SIGKILL);
    waitFor(pid);
    return {std::move(output), waitErr};
  }
  if (waitErr) {
    // Past the time limit, or the request is being cut. The child is not reaped before the
    // kill, so its pid cannot have been reused.
    ::kill(pid, SIGKILL);
    waitFor(pid);
    return {std::move(output), NewErr("signal: " + SignalName(SIGKILL))};
  }
  return {std::move(output), exitError(waitFor(pid))};
}

}  // namespace kit::process
