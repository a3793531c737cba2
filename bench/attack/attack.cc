// The attack benchmark: the real gateway as a process of its own, under
// the shapes of traffic a hostile or careless client can send, one shape
// after the other, each against a fresh gateway. For each shape it prints
// the gateway's resident memory at the peak and 10 s after the attack
// stopped (as growth over its idle size), the p99 latency and failures of
// an honest client posting one Bash hook call every 50 ms meanwhile, and
// how long the gateway takes to exit on SIGTERM in the middle of the
// attack, each beside its target. Not a test: the figures depend on the
// machine and its load; the idle p99 is printed for comparison.
//
// The LAN shapes run the gateway with LAN access on (the gateway host's
// --lan) and attack it from another computer: a network namespace joined to
// this one by a veth pair (the server side 10.231.0.1, the peer
// 10.231.0.2). They need root and `ip`; where a namespace cannot be
// made they are skipped with a line that says why.
//
// Usage: quillfen_bench_attack GATEWAY [--quick] [--only NAME]
//   GATEWAY  the quillfen_bench_gateway binary
//   --quick  shorter attacks (4 s instead of 10 s)
//   --only   run the shapes whose names contain NAME
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tools/loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillfen::bench::connect_loopback;
using quillfen::bench::exchange;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr double kPeakTargetMiB = 512;
constexpr double kAfterTargetMiB = 64;
constexpr double kP99TargetMs = 50;
constexpr double kExitTargetMs = 1000;

// --- Where attackers connect ---------------------------------------------

// The server's address as the attacking thread reaches it: the loopback
// address, or the server side of the veth pair for a thread that has
// joined the peer's namespace.
thread_local in_addr_t t_server_address = htonl(INADDR_LOOPBACK);

int connect_server(std::uint16_t port, bool nonblocking = false) {
  if (t_server_address == htonl(INADDR_LOOPBACK)) return connect_loopback(port, nonblocking);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = t_server_address;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another computer on the LAN: a network namespace with one end of a veth
// pair, the other end in ours. Made on first use, removed at exit.
class PeerNamespace {
 public:
  static constexpr const char* kServerAddress = "10.231.0.1";
  static constexpr const char* kPeerAddress = "10.231.0.2";

  // Empty when the namespace is up, else why it is not.
  const std::string& problem() {
    if (!tried_) set_up();
    return problem_;
  }
  // Moves the calling thread into the peer's namespace: its new sockets
  // are the peer's, and reach the server at kServerAddress.
  bool enter() {
    if (!problem().empty()) return false;
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) inet_pton(AF_INET, kServerAddress, &t_server_address);
    return joined;
  }
  ~PeerNamespace() {
    if (up_) run("ip netns del " + name_ + " && ip link del " + host_link_ + " 2>/dev/null");
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  void set_up() {
    tried_ = true;
    const std::string id = std::to_string(getpid());
    name_ = "qf-attack-" + id;
    host_link_ = "qfa" + id + "h";
    const std::string peer_link = "qfa" + id + "p";
    if (geteuid() != 0) {
      problem_ = "not root";
      return;
    }
    if (!run("ip netns add " + name_)) {
      problem_ = "ip netns add failed";
      return;
    }
    up_ = true;
    const std::string in_peer = "ip netns exec " + name_ + " ";
    if (!run("ip link add " + host_link_ + " type veth peer name " + peer_link) ||
        !run("ip link set " + peer_link + " netns " + name_) ||
        !run("ip addr add " + std::string(kServerAddress) + "/24 dev " + host_link_) ||
        !run("ip link set " + host_link_ + " up") ||
        !run(in_peer + "ip addr add " + kPeerAddress + "/24 dev " + peer_link) ||
        !run(in_peer + "ip link set " + peer_link + " up") || !run(in_peer + "ip link set lo up")) {
      problem_ = "the veth pair could not be set up";
    }
  }

  bool tried_ = false;
  bool up_ = false;
  std::string problem_;
  std::string name_, host_link_;
};

PeerNamespace& peer_namespace() {
  static PeerNamespace peer;
  return peer;
}

// --- The gateway process -------------------------------------------------

struct Gateway {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::filesystem::path home;
};

// Fills the home's logs.db with `rows` recorded calls: a copy of a file
// filled once per run with the tool built beside the gateway.
bool fill_rows(const std::string& gateway_binary, const std::filesystem::path& home, int rows) {
  static std::map<int, std::filesystem::path> filled;
  std::error_code error;
  if (filled.count(rows) == 0) {
    std::filesystem::path tool =
        std::filesystem::path(gateway_binary).parent_path() / "quillfen_bench_db";
    std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("quillfen-attack-rows-" + std::to_string(getpid()) + "-" + std::to_string(rows) + ".db");
    std::filesystem::remove(file, error);
    std::string command =
        tool.string() + " fill " + file.string() + " " + std::to_string(rows) + " 0 >/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    filled[rows] = file;
  }
  std::filesystem::path data = home / ".quillfen";
  std::filesystem::create_directories(data, error);
  if (!std::filesystem::copy_file(filled[rows], data / "logs.db", error)) return false;
  // The copy's pages go to the disk now: left dirty, their writeback would
  // hold the gateway's own writes back during the shape, and its stop.
  const int copy = ::open((data / "logs.db").c_str(), O_RDONLY | O_CLOEXEC);
  if (copy < 0) return false;
  const bool synced = ::fsync(copy) == 0;
  ::close(copy);
  return synced;
}

void remove_filled_rows() {
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("quillfen-attack-rows-" + std::to_string(getpid()) + "-", 0) == 0) {
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

// With `lan`, the gateway listens on every address, as LAN access has it.
bool start_gateway(const std::string& binary, Gateway& gateway, int rows = 0, bool lan = false) {
  char pattern[] = "/tmp/quillfen-attack-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  gateway.home = pattern;
  if (rows > 0 && !fill_rows(binary, gateway.home, rows)) return false;
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (lan) {
      execl(binary.c_str(), binary.c_str(), gateway.home.c_str(), "--lan",
            static_cast<char*>(nullptr));
    } else {
      execl(binary.c_str(), binary.c_str(), gateway.home.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  gateway.pid = pid;
  gateway.port = quillfen::bench::parse_port(line);
  return gateway.port != 0;
}

// SIGTERM, then the milliseconds until the process has exited (killed
// after 20 s).
double stop_gateway(Gateway& gateway) {
  auto start = Clock::now();
  kill(gateway.pid, SIGTERM);
  int status = 0;
  while (waitpid(gateway.pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > 20s) {
      kill(gateway.pid, SIGKILL);
      waitpid(gateway.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::error_code ignored;
  std::filesystem::remove_all(gateway.home, ignored);
  return ms;
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// --- Helpers for attackers -------------------------------------------------

void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds time) {
  auto until = Clock::now() + time;
  while (!stop && Clock::now() < until) std::this_thread::sleep_for(10ms);
}

// Sends what the socket takes now; false when the connection is gone.
bool send_some(int fd, const char* data, std::size_t size, std::size_t& sent) {
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN);
  }
  return true;
}

std::string post_head(const char* target, std::size_t length) {
  return std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

std::string post_request(const char* target, const std::string& body) {
  return post_head(target, body.size()) + body;
}

std::string log_row(std::size_t output_bytes) {
  return "{\"agent_name\":\"attack\",\"action_type\":\"note\",\"output\":\"" +
         std::string(output_bytes, 'x') + "\"}";
}

std::string hook_with_command(std::size_t command_bytes) {
  return "{\"hook_event_name\":\"PostToolUse\",\"tool_name\":\"Bash\",\"cwd\":\"/w\","
         "\"tool_input\":{\"command\":\"" +
         std::string(command_bytes, 'e') + "\"},\"tool_response\":{\"stdout\":\"\"}}";
}

// Connections that send `head`, then `body_bytes` of junk at `rate` bytes
// per second each (0: as fast as they go), then stay silent.
void uploaders(std::uint16_t port, const std::atomic<bool>& stop, int count,
               const std::string& head, std::size_t body_bytes, std::size_t rate) {
  struct Upload {
    int fd;
    std::size_t sent = 0;
    bool alive = true;
  };
  std::string payload = head + std::string(body_bytes, 'a');
  std::vector<Upload> uploads;
  for (int i = 0; i < count && !stop; ++i) uploads.push_back({connect_server(port, true)});
  auto start = Clock::now();
  while (!stop) {
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t allowed =
        rate == 0
            ? payload.size()
            : std::min(payload.size(), head.size() + static_cast<std::size_t>(seconds * rate));
    for (Upload& upload : uploads) {
      if (!upload.alive || upload.fd < 0 || upload.sent >= allowed) continue;
      upload.alive = send_some(upload.fd, payload.data(), allowed, upload.sent);
    }
    std::this_thread::sleep_for(rate == 0 ? 1ms : 100ms);
  }
  for (Upload& upload : uploads) {
    if (upload.fd >= 0) close(upload.fd);
  }
}

// Connections that send `head`, then one byte of body every `gap`; each
// one cut off connects again, as a hostile client would.
void trickles(std::uint16_t port, const std::atomic<bool>& stop, int count, const std::string& head,
              std::chrono::milliseconds gap) {
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  while (!stop) {
    for (int& fd : fds) {
      if (fd >= 0) {
        char c;
        // An answer, or the close, means the body was refused or cut off.
        if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ||
            send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          close(fd);
          fd = -1;
        } else if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0) {
          close(fd);
          fd = -1;
        }
      }
      if (fd < 0) {
        fd = connect_server(port, true);
        if (fd >= 0) (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
    }
    sleep_unless(stop, gap);
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// `count` clients asking for `target` and reading one byte of the answer a
// second; each one cut off asks again.
void slow_readers(std::uint16_t port, const std::atomic<bool>& stop, int count,
                  const std::string& target) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  while (!stop) {
    for (int& fd : fds) {
      if (fd >= 0) {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(fd);
          fd = -1;
        }
      }
      if (fd < 0) {
        fd = connect_server(port);
        if (fd < 0) continue;
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
    }
    sleep_unless(stop, 1000ms);
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// `count` connections opened at once, each asking for `target`, read to
// their ends, then again.
void bursts(std::uint16_t port, const std::atomic<bool>& stop, int count, const char* target) {
  std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  while (!stop) {
    std::vector<int> fds;
    for (int i = 0; i < count && !stop; ++i) {
      int fd = connect_server(port, true);
      if (fd >= 0) fds.push_back(fd);
    }
    std::vector<std::size_t> sent(fds.size(), 0);
    auto until = Clock::now() + 5s;
    std::size_t open = fds.size();
    while (open > 0 && !stop && Clock::now() < until) {
      open = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        if (!send_some(fds[i], request.data(), request.size(), sent[i])) {
          close(fds[i]);
          fds[i] = -1;
          continue;
        }
        char buffer[4096];
        ssize_t n = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(fds[i]);
          fds[i] = -1;
          continue;
        }
        ++open;
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
}

// Streams opened and never read; held until the stop.
std::vector<int> open_streams(std::uint16_t port, int count, const char* path) {
  std::vector<int> fds;
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = connect_server(port);
    if (fd < 0) continue;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

// `threads` clients each sending `request` again and again.
void repeat(std::uint16_t port, const std::atomic<bool>& stop, int threads,
            const std::string& request, std::chrono::milliseconds pause = 0ms) {
  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        exchange(port, request);
        sleep_unless(stop, pause);
      }
    });
  }
  for (auto& client : clients) client.join();
}

struct Shape {
  const char* name;
  std::function<void(std::uint16_t, const std::atomic<bool>&)> attack;
  // Rows in logs.db before the gateway starts (filled by quillfen_bench_db).
  int rows = 0;
  // Attacked from another computer: the gateway has LAN access on.
  bool lan = false;
  // The SIGTERM comes this long into the attack...
  std::chrono::milliseconds exit_after{2000};
  // ...on a fresh gateway (with its rows again), for an attack that
  // changes what the gateway holds.
  bool fresh_for_exit = false;
};

// The attack of a LAN shape: run from the peer's namespace.
std::function<void(std::uint16_t, const std::atomic<bool>&)> from_lan(
    std::function<void(std::uint16_t, const std::atomic<bool>&)> attack) {
  return [attack](std::uint16_t port, const std::atomic<bool>& stop) {
    if (peer_namespace().enter()) attack(port, stop);
  };
}

std::vector<Shape> shapes() {
  return {
      {"256 x 32 MiB bodies sent fast, then silence",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         uploaders(port, stop, 256, post_head("/log", 32 * kMiB), 32 * kMiB - 1, 0);
       }},
      {"300 x 32 MiB bodies at 128 KiB/s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         uploaders(port, stop, 300, post_head("/log", 32 * kMiB), 32 * kMiB, 128 * 1024);
       }},
      {"300 x 1 MiB heads at 40 kB/s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::string head = "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
         uploaders(port, stop, 300, head, kMiB, 40 * 1000);
       }},
      {"500 unread /events + 600 rows of 16 KiB",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         auto streams = open_streams(port, 500, "/events");
         std::string row = post_request("/log", log_row(16 * 1024));
         for (int i = 0; i < 600 && !stop; ++i) exchange(port, row);
         sleep_unless(stop, 1h);
         close_all(streams);
       }},
      {"500 unread /events + 8,000 small rows",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         auto streams = open_streams(port, 500, "/events");
         std::string row = post_request("/log", log_row(100));
         std::atomic<int> left{8000};
         std::vector<std::thread> posters;
         for (int t = 0; t < 4; ++t) {
           posters.emplace_back([&] {
             while (!stop && left-- > 0) exchange(port, row);
           });
         }
         for (auto& poster : posters) poster.join();
         sleep_unless(stop, 1h);
         close_all(streams);
       }},
      {"511 GET /mcp streams",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         auto streams = open_streams(port, 511, "/mcp");
         sleep_unless(stop, 1h);
         close_all(streams);
       }},
      {"4 x 32 MiB [{},{},...] hook bodies",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::string body = "[";
         while (body.size() < 32 * kMiB - 8) body += "{},";
         body += "{}]";
         repeat(port, stop, 4, post_request("/hooks/claude", body));
       }},
      {"64 concurrent hooks with a 1 MiB command",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         repeat(port, stop, 64, post_request("/hooks/claude", hook_with_command(kMiB)));
       }},
      {"a 31.5 MiB /log row every 5 s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         repeat(port, stop, 1, post_request("/log", log_row(31 * kMiB + kMiB / 2)), 5000ms);
       }},
      {"10 rows of 30 MiB, then GET /logs?limit=10",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::string row = post_request("/log", log_row(30 * kMiB));
         for (int i = 0; i < 10 && !stop; ++i) exchange(port, row);
         repeat(port, stop, 1,
                "GET /logs?limit=10 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
       }},
      {"3 x 32 MiB + 32 x 1 MiB bodies, 1 byte per 4 s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::thread large([&] { trickles(port, stop, 3, post_head("/log", 32 * kMiB), 4000ms); });
         trickles(port, stop, 32, post_head("/log", kMiB), 4000ms);
         large.join();
       }},
      {"128 x 1 MiB bodies, 1 byte per 4 s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         trickles(port, stop, 128, post_head("/log", kMiB), 4000ms);
       }},
      {"200 readers of an 8 MB listing at 1 byte/s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::string row = post_request("/log", log_row(85 * 1000));
         for (int i = 0; i < 100 && !stop; ++i) exchange(port, row);
         slow_readers(port, stop, 200, "/logs?limit=100");
       }},
      {"40 readers of a 31 MB first row at 1 byte/s",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         exchange(port, post_request("/log", log_row(31 * 1000 * 1000)));
         slow_readers(port, stop, 40, "/logs?limit=1");
       }},
      {"4 searches at a time over 100,000 rows",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         repeat(port, stop, 4,
                "GET /logs?search=rollout&limit=200 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Connection: close\r\n\r\n");
       },
       100000},
      {"20 x a 1 MiB target of 128,000 parameters",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         // The whole head within the head bound, so that it is parsed.
         std::string target = "/logs?";
         while (target.size() < kMiB - 128) target += "a=1&";
         repeat(port, stop, 20,
                "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
       }},
      {"20 x 10,000 headers of 10 bytes",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 10000; ++i) request += "X: 123456\r\n";
         repeat(port, stop, 20, request + "\r\n");
       }},
      {"bursts of 1,200 connections to /health",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         bursts(port, stop, 1200, "/health");
       }},
      {"64 idle /events streams (the bound)",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         auto streams = open_streams(port, 64, "/events");
         sleep_unless(stop, 1h);
         close_all(streams);
       }},
      {"48 unread /events + one 30 MiB row",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         auto streams = open_streams(port, 48, "/events");
         exchange(port, post_request("/log", log_row(30 * kMiB)));
         sleep_unless(stop, 1h);
         close_all(streams);
       }},
      {"DELETE /logs/cleanup {} on 300,000 rows",
       [](std::uint16_t port, const std::atomic<bool>& stop) {
         std::string request =
             "DELETE /logs/cleanup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
             "application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
         repeat(port, stop, 1, request);
       },
       300000, false, 300ms, true},
      {"LAN peer: 300 x 1 MiB bodies, 1 byte per 4 s",
       from_lan([](std::uint16_t port, const std::atomic<bool>& stop) {
         trickles(port, stop, 300, post_head("/log", kMiB), 4000ms);
       }),
       0, true},
      {"LAN peer: 200 x 32 MiB bodies sent fast",
       from_lan([](std::uint16_t port, const std::atomic<bool>& stop) {
         uploaders(port, stop, 200, post_head("/log", 32 * kMiB), 32 * kMiB - 1, 0);
       }),
       0, true},
      {"LAN peer: 200 GET /mcp + 300 trickled heads",
       from_lan([](std::uint16_t port, const std::atomic<bool>& stop) {
         auto streams = open_streams(port, 200, "/mcp");
         trickles(port, stop, 300, "POST /log HTTP/1.1\r\nHost: 10.231.0.1\r\nX-Pad: ", 1000ms);
         close_all(streams);
       }),
       0, true},
  };
}

// --- Measuring -------------------------------------------------------------

struct Honest {
  std::vector<double> latencies;
  int failed = 0;
  std::map<int, int> failed_statuses;  // 0: no answer came
  bool reload_ok = true;               // the page's GET /events got its stream
};

// A page reload: GET /events, true when its head says 200.
bool reload_gets_stream(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const char request[] = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
  std::string head;
  char c;
  while (head.size() < 64 && recv(fd, &c, 1, 0) == 1 && c != '\r') head += c;
  close(fd);
  return head.rfind("HTTP/1.1 200", 0) == 0;
}

// One Bash hook call every 50 ms until `stop`.
Honest honest_client(std::uint16_t port, const std::atomic<bool>& stop) {
  Honest honest;
  std::string request = quillfen::bench::bash_hook_request();
  auto next = Clock::now();
  while (!stop) {
    auto result = exchange(port, request);
    honest.latencies.push_back(result.elapsed_ms);
    if (result.status < 200 || result.status >= 300) {
      ++honest.failed;
      ++honest.failed_statuses[result.status];
    }
    next += 50ms;
    std::this_thread::sleep_until(next);
    if (Clock::now() > next + 1s) next = Clock::now();
  }
  return honest;
}

// Runs `attack` with the honest client and a memory sampler beside it for
// `length`; returns the honest client's figures and the peak memory.
Honest run_attack(const Gateway& gateway, const Shape& shape, std::chrono::milliseconds length,
                  double& peak) {
  std::atomic<bool> stop{false};
  std::thread attacker([&] { shape.attack(gateway.port, stop); });
  Honest honest;
  std::thread client([&] { honest = honest_client(gateway.port, stop); });
  auto until = Clock::now() + length;
  auto reload_at = Clock::now() + length * 3 / 4;
  bool reloaded = false, reload_ok = true;
  while (Clock::now() < until) {
    peak = std::max(peak, rss_mib(gateway.pid));
    if (!reloaded && Clock::now() >= reload_at) {
      reload_ok = reload_gets_stream(gateway.port);
      reloaded = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  attacker.join();
  client.join();
  honest.reload_ok = reload_ok;
  return honest;
}

const char* verdict(bool met) { return met ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GATEWAY [--quick] [--only NAME]\n", argv[0]);
    return 2;
  }
  std::string binary = argv[1];
  auto length = 10000ms;
  std::string only;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      length = 4000ms;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    }
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::printf(
      "== attack (targets: peak growth <= %.0f MiB, after 10 s <= %.0f MiB, "
      "honest p99 < %.0f ms all 2xx, SIGTERM exit < %.0f ms, a page reload gets "
      "its stream)\n",
      kPeakTargetMiB, kAfterTargetMiB, kP99TargetMs, kExitTargetMs);
  std::printf("%-46s %10s %10s %14s %8s %10s %8s\n", "shape", "peak MiB", "after MiB",
              "p99 ms (idle)", "failed", "exit ms", "reload");
  int missed = 0;
  for (const Shape& shape : shapes()) {
    if (!only.empty() && std::string(shape.name).find(only) == std::string::npos) continue;
    if (shape.lan && !peer_namespace().problem().empty()) {
      std::printf("%-46s skipped: no network namespace for the LAN peer (%s)\n", shape.name,
                  peer_namespace().problem().c_str());
      std::fflush(stdout);
      continue;
    }
    Gateway gateway;
    if (!start_gateway(binary, gateway, shape.rows, shape.lan)) {
      std::fprintf(stderr, "cannot start %s\n", binary.c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    // The idle figures: memory, and the honest client alone for 2 s.
    Shape idle{"idle",
               [](std::uint16_t, const std::atomic<bool>& stop) { sleep_unless(stop, 1h); }};
    double idle_peak = 0;
    Honest calm = run_attack(gateway, idle, 2000ms, idle_peak);
    double idle_rss = rss_mib(gateway.pid);

    double peak = idle_rss;
    Honest honest = run_attack(gateway, shape, length, peak);
    std::this_thread::sleep_for(10s);
    double after = rss_mib(gateway.pid);

    // The stop, in the middle of the attack once more.
    if (shape.fresh_for_exit) {
      stop_gateway(gateway);
      if (!start_gateway(binary, gateway, shape.rows, shape.lan)) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return 1;
      }
    }
    std::atomic<bool> stop{false};
    std::thread attacker([&] { shape.attack(gateway.port, stop); });
    std::this_thread::sleep_for(shape.exit_after);
    double exit_ms = stop_gateway(gateway);
    stop = true;
    attacker.join();

    double p99 = quillfen::bench::quantile(honest.latencies, 0.99);
    double idle_p99 = quillfen::bench::quantile(calm.latencies, 0.99);
    bool ok_peak = peak - idle_rss <= kPeakTargetMiB;
    bool ok_after = after - idle_rss <= kAfterTargetMiB;
    bool ok_p99 = p99 < kP99TargetMs && honest.failed == 0;
    bool ok_exit = exit_ms < kExitTargetMs;
    bool ok_reload = honest.reload_ok;
    missed += !ok_peak + !ok_after + !ok_p99 + !ok_exit + !ok_reload;
    char p99_text[32];
    std::snprintf(p99_text, sizeof p99_text, "%.1f (%.1f)", p99, idle_p99);
    std::printf("%-46s %+10.0f %+10.0f %14s %8d %10.0f %8s   %s %s %s %s %s\n", shape.name,
                peak - idle_rss, after - idle_rss, p99_text, honest.failed, exit_ms,
                ok_reload ? "200" : "refused", verdict(ok_peak), verdict(ok_after), verdict(ok_p99),
                verdict(ok_exit), verdict(ok_reload));
    if (honest.failed > 0) {
      std::printf("    failed calls by status (0: no answer):");
      for (const auto& [status, count] : honest.failed_statuses) {
        std::printf(" %d x %d", status, count);
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  remove_filled_rows();
  std::printf("== attack: %d target(s) missed\n", missed);
  return 0;
}
