/*
 * Starts programs through posix_spawnp, either collecting their output and exit status or leaving
 * them to run, and also finds programs and replaces the running one. Both ways of starting build
 * their argument array with c_argv, give the child /dev/null as input and reap it through
 * wait_for. The path recorded by current_executable_path is the one piece of state kept between
 * calls, and a mutex guards it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace quillfen::platform {
namespace {

// The pointers borrow the text of `argv`, which must outlive the result and stay unchanged. The
// closing null marks the end of the array for the exec family.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Folds both kinds of ending into one number: exit(3) gives 3, and a child killed by SIGKILL (9)
// gives 137. An interrupted wait is simply repeated.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& argv) {
  ProcessOutcome outcome;
  if (argv.empty()) {
    outcome.start_error = EINVAL;
    return outcome;
  }
  int pipe_fds[2];
  // With O_CLOEXEC the child loses both pipe ends at exec and keeps just the copies made by dup2
  // at 1 and 2, which do not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.start_error = errno;
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  auto args = c_argv(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the loop below would not see the end
  // of the output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    outcome.start_error = rc;
    return outcome;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  // The wait comes after the pipe is drained: a child that filled the pipe would otherwise block
  // in its write while we wait for its exit.
  outcome.exit_code = wait_for(pid);
  return outcome;
}

int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = c_argv(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  // Without a wait the ended child would stay as a zombie for as long as this process runs.
  std::thread([pid] { wait_for(pid); }).detach();
  return 0;
}

std::string find_program(const std::string& name, const std::vector<std::string>& fallback_dirs) {
  auto usable = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string text(path);
    size_t start = 0;
    for (;;) {
      size_t end = text.find(':', start);
      // For the last entry `end` is npos, and substr cuts the huge count down to the rest of the
      // text. "/a::/b" gives "/a", "" and "/b"; the empty entry is skipped below instead of
      // meaning the current folder.
      dirs.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  dirs.insert(dirs.end(), fallback_dirs.begin(), fallback_dirs.end());
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (usable(candidate)) return candidate;
  }
  return "";
}

std::string current_executable_path(int* error) {
  static std::mutex mutex;
  static std::string recorded;
  std::lock_guard<std::mutex> lock(mutex);
  // A failed read leaves `recorded` empty, so the next call tries again.
  if (!recorded.empty()) return recorded;
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n < 0) {
    if (error) *error = errno;
    return "";
  }
  // readlink writes no terminating zero, hence the explicit length.
  recorded.assign(buffer, static_cast<size_t>(n));
  return recorded;
}

int relaunch(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || args.empty()) return ENOENT;
  auto argv = c_argv(args);
  execv(program.c_str(), argv.data());
  return errno;
}

}  // namespace quillfen::platform
