#include "agents/claude_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/utf8.h"

extern char** environ;

namespace quillfen {
namespace {

constexpr const char* kProgram = "claude";

// Closes what it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read_end;
  Fd write_end;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
  }
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Reads once from each pipe that has something, waiting at most `wait_ms`
// for one to. A pipe at its end is closed. Answers 0 or an errno; `idle`
// tells that no pipe had anything.
int drain(Fd& out, std::string& out_bytes, Fd& err, std::string& err_bytes, int wait_ms,
          bool& idle) {
  pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
  int ready = ::poll(fds, 2, wait_ms);
  idle = ready <= 0;
  if (ready < 0) return errno == EINTR ? 0 : errno;
  Fd* ends[2] = {&out, &err};
  std::string* sinks[2] = {&out_bytes, &err_bytes};
  for (int i = 0; i < 2; ++i) {
    if (ends[i]->fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[16384];
    ssize_t n = ::read(ends[i]->fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ends[i]->reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      return errno;
    }
  }
  return 0;
}

std::string command_line(const std::vector<std::string>& args) {
  std::string text = kProgram;
  for (const std::string& arg : args) text += " " + arg;
  return text;
}

}  // namespace

Result<ClaudeCliOutput> run_claude_cli(const std::vector<std::string>& args,
                                       std::chrono::milliseconds time_limit,
                                       const std::filesystem::path& working_dir) {
  Pipe out, err;
  if (!out.open() || !err.open()) {
    return fail(std::string("Claude Code CLI was not found. ") + kProgram + ": " +
                os_error_text(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing is typed into the tool: a question it asked would only wait
  // for the time limit.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end.fd, STDERR_FILENO);
  if (!working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  }
  // Its own process group, so that a time-out also ends what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProgram));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int started = ::posix_spawnp(&pid, kProgram, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.write_end.reset();
  err.write_end.reset();
  if (started != 0) {
    return fail(std::string("Claude Code CLI was not found. ") + kProgram + ": " +
                os_error_text(started));
  }

  // The pipes are read while the tool runs, so that a long output cannot
  // fill them and stall it until the time limit.
  const auto start = std::chrono::steady_clock::now();
  ClaudeCliOutput output;
  int read_error = 0;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) {
      int error = errno;
      ::kill(-pid, SIGKILL);
      return fail("Failed to wait for Claude Code CLI: " + os_error_text(error));
    }
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start >= time_limit) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail("Claude Code CLI timed out: " + command_line(args));
    }
    if (read_error == 0 && (out.read_end.fd >= 0 || err.read_end.fd >= 0)) {
      bool idle = false;
      read_error =
          drain(out.read_end, output.stdout_bytes, err.read_end, output.stderr_bytes, 50, idle);
    } else {
      ::usleep(50 * 1000);
    }
  }
  // What the tool wrote before it ended is in the pipes now. Something it
  // left running may hold them open, so only what is there is read.
  for (bool idle = false;
       read_error == 0 && !idle && (out.read_end.fd >= 0 || err.read_end.fd >= 0);) {
    read_error =
        drain(out.read_end, output.stdout_bytes, err.read_end, output.stderr_bytes, 0, idle);
  }
  if (read_error != 0)
    return fail("Failed to read Claude Code output: " + os_error_text(read_error));
  output.exit_code = exit_code_of(status);
  return output;
}

std::string claude_cli_output_text(const ClaudeCliOutput& output) {
  std::string text = utf8::sanitize(output.stdout_bytes) + utf8::sanitize(output.stderr_bytes);
  return std::string(utf8::trim(text));
}

}  // namespace quillfen
