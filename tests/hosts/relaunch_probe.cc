// A program that restarts itself the way the desktop program does after an
// update: it reads its path at start, waits until the folder given as its
// only argument holds a file "go" (the test has renamed another program
// over it by then), notes what the system now names its running file, and
// starts again by the path read at start.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  int error = 0;
  const std::string program = quillfen::platform::current_executable_path(&error);
  std::ofstream(dir / "started") << program;
  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "go"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  char late[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", late, PATH_MAX);
  std::ofstream(dir / "late-exe") << std::string(late, n > 0 ? static_cast<std::size_t>(n) : 0);
  error = quillfen::platform::relaunch(quillfen::platform::current_executable_path(&error),
                                       std::vector<std::string>(argv, argv + argc));
  std::ofstream(dir / "relaunch-failed") << error;
  return 1;
}
