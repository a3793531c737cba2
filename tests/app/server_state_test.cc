// The managed state's poisoning and the gateway restart behind
// restart_mcp_server and set_lan_access.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/commands.h"
#include "app/fakes.h"
#include "app/gateway_control.h"
#include "app/managed_state.h"
#include "app/server_commands.h"
#include "app/tray_and_window.h"
#include "gateway/test_support.h"
#include "platform/net.h"

namespace quillfen {
namespace {

using testing::connect_without_reading;
using testing::free_port;

// Leaves a slot poisoned by throwing from inside with_lock while the lock is held. The exception
// comes back out of with_lock and ends here, so the test goes on with the slot marked. It works
// for a slot of any value type, whether or not a value is in it.
template <class T>
void poison(ManagedSlot<T>& slot) {
  try {
    slot.with_lock([](std::optional<T>&) { throw std::runtime_error("failed inside"); });
  } catch (const std::runtime_error&) {
  }
}

TEST(ManagedSlot, APoisonedLockReadsAsHoldingNoValue) {
  ManagedSlot<std::string> slot(std::string("held"));
  EXPECT_EQ(slot.get(), "held");
  poison(slot);
  EXPECT_TRUE(slot.poisoned());
  // The value stored above is still refused: a poisoned slot answers like an empty one, and set
  // reports false. A caller of get cannot tell the two apart; poisoned() can.
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_FALSE(slot.set(std::string("new")));
  EXPECT_EQ(slot.take(), std::nullopt);
}

class RestartTest : public testing::AppFixture {};

TEST_F(RestartTest, PoisonedLocksReadAsNothing) {
  app().state.port_conflict.set(43117);
  app().state.startup_error.set(std::string("busy"));
  poison(app().state.port_conflict);
  poison(app().state.startup_error);
  poison(app().state.quit);
  auto reply = std::make_shared<testing::RecordingReply>();
  // The reply carries JSON text, so "no value" arrives as the four letters null. A poisoned slot
  // therefore reaches the page as an ordinary empty answer, even though 43117 and "busy" were
  // stored before.
  dispatch_command(app(), "get_port_conflict", {}, reply);
  EXPECT_EQ(reply->value, "null");
  reply = std::make_shared<testing::RecordingReply>();
  dispatch_command(app(), "get_startup_error", {}, reply);
  EXPECT_EQ(reply->value, "null");

  // A poisoned quit flag reads as false: with always-run on, a close hides.
  store([](AppSettings& s) { s.always_run_mcp_server = true; });
  // True means the close was turned into a hide. Had the poisoned flag been read as quitting, the
  // close would have gone through.
  EXPECT_TRUE(handle_run_event(app(), RunEvent::close_requested));
  // Quit still exits although it cannot set the flag.
  handle_tray_menu_event(app(), "quit");
  EXPECT_EQ(shell.exit_code, 0);

  // A restart under a poisoned state still succeeds and skips those locks.
  EXPECT_TRUE(restart_mcp_server(app(), 43200).ok());
}

TEST_F(RestartTest, APoisonedServerLockFailsTheRestart) {
  poison(app().state.mcp);
  // The server slot is the one lock a restart cannot skip, since it holds the running gateway's
  // handle. The restart gives up before it touches the gateway, which is why no start is recorded.
  EXPECT_EQ(restart_mcp_server(app(), 43200).error(),
            "Failed to acquire process lock: poisoned lock: another task failed inside");
  EXPECT_TRUE(gateway.starts.empty());
  // ... and at exit nothing is stopped.
  EXPECT_FALSE(handle_run_event(app(), RunEvent::exit));
  EXPECT_TRUE(gateway.stops.empty());
}

TEST_F(RestartTest, SuccessStoresTheValuesAndClearsTheLaunchOutcome) {
  // A handle with only a port is enough for the fake gateway, which records the port of what it is
  // told to stop. The first entry in stops below comes from this handle.
  app().state.mcp.set(GatewayHandle{43117, nullptr});
  app().state.port_conflict.set(43117);
  app().state.startup_error.set(std::string("old"));
  ASSERT_TRUE(restart_mcp_server(app(), 43200).ok());
  EXPECT_EQ(gateway.stops, std::vector<std::uint16_t>{43117});
  ASSERT_EQ(gateway.starts.size(), 1u);
  EXPECT_EQ(gateway.starts[0].root, root_ / "config" / "dev.brantock.quillfen");
  EXPECT_FALSE(gateway.starts[0].lan);
  // The new port is stored along with the start, and both launch outcomes set above are emptied,
  // so the page no longer shows a problem that the restart has solved.
  EXPECT_EQ(get_mcp_port(), 43200);
  EXPECT_EQ(get_port_conflict(app()), std::nullopt);
  EXPECT_EQ(get_startup_error(app()), std::nullopt);

  // Stopped at exit.
  handle_run_event(app(), RunEvent::exit);
  // The second stop shows that the restart put the new handle into the state: exit stops 43200,
  // and the old 43117 is not stopped a second time.
  EXPECT_EQ(gateway.stops, (std::vector<std::uint16_t>{43117, 43200}));
}

TEST_F(RestartTest, AFailedStartLeavesNoServerAndKeepsTheSettings) {
  app().state.port_conflict.set(43117);
  gateway.fail_with = "Address already in use (os error 98)";
  EXPECT_EQ(restart_mcp_server(app(), 43200).error(), "Address already in use (os error 98)");
  // The failure is kept in the state as well as returned, so a later get_startup_error still
  // reports it.
  EXPECT_EQ(get_startup_error(app()), "Address already in use (os error 98)");
  EXPECT_EQ(get_port_conflict(app()), 43117) << "a failed restart leaves the conflict";
  // The requested 43200 is not saved when the start fails, so the settings go on naming the
  // earlier port.
  EXPECT_EQ(get_mcp_port(), 43117);
  // The slot is empty after the failed start, not left with a handle to a gateway that does not
  // run.
  EXPECT_FALSE(app().state.mcp.take().has_value());

  // fail_with is still set, so the restart behind the LAN switch fails too, and the switch must
  // stay off in the settings.
  EXPECT_FALSE(set_lan_access(app(), true).ok());
  EXPECT_FALSE(get_lan_access());

  // The gateway would still fail as well, yet the folder's error is the one returned: the data
  // folder is resolved before a start is tried.
  data_dir_error = "Failed to get app data dir: no home";
  EXPECT_EQ(restart_mcp_server(app(), 1).error(), "Failed to get app data dir: no home");
}

// The restart runs on the UI thread under the server-state lock, so a
// client of the old gateway that never reads, or trickles its request,
// must not hold it up; nor the stop at exit.
TEST_F(RestartTest, TheRealGatewayRestartsAndStopsWhateverItsClientsDo) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Uses the real gateway with the fixture's fake shell. It is declared before real_app, which is
  // built on it, and so is destroyed after it.
  std::unique_ptr<GatewayControl> real = make_gateway_control(std::make_shared<DataHomeLogStore>());
  AppServices services;
  services.app_data_dir = [this]() -> Result<std::filesystem::path> {
    return root_ / "config" / "dev.brantock.quillfen";
  };
  AppContext real_app(shell, *real, std::move(services), {"/usr/bin/quillfen"});
  real_app.restart_settle = 0ms;
  std::uint16_t port = free_port();
  ASSERT_TRUE(restart_mcp_server(real_app, port).ok());
  // Two rows of 6 MiB make a listing of at least 12 MiB, far more than a loopback connection
  // normally buffers, so a client that does not read leaves the gateway stuck in its send.
  for (char fill : {'a', 'b'}) {
    nlohmann::json row = {{"agent_name", "Codex"},
                          {"action_type", "note"},
                          {"output", std::string(6 * 1024 * 1024, fill)}};
    ASSERT_EQ(testing::http(port, "POST", "/log", row.dump()).status, 201);
  }
  // Opens two troublesome clients: one asks for the whole listing and reads nothing, the other
  // stops in the middle of a header name, so its request never ends. Both sockets stay open in
  // fds, because closing them would free the gateway from waiting.
  auto hold_up = [&](std::vector<int>& fds) {
    int stalled = connect_without_reading(port);
    testing::send_text(stalled, "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    int trickle = testing::connect_to(port);
    testing::send_text(trickle, "POST /log HTTP/1.1\r\nContent-Le");
    fds.push_back(stalled);
    fds.push_back(trickle);
    std::this_thread::sleep_for(300ms);  // the listing is built and stuck
  };
  std::vector<int> clients;
  hold_up(clients);
  auto started = Clock::now();
  // The same port is asked for again, so success also needs the old gateway to have let go of its
  // listener while both clients are still connected.
  EXPECT_TRUE(restart_mcp_server(real_app, port).ok());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(testing::http(port, "GET", "/health").status, 200);

  // The first pair was connected to the old gateway, so the restarted one needs stuck clients of
  // its own before the exit is timed.
  hold_up(clients);
  started = Clock::now();
  handle_run_event(real_app, RunEvent::exit);
  EXPECT_LT(Clock::now() - started, 5s);
  // Returning quickly is not enough: the port must be free again too, while the four client
  // sockets are still open.
  EXPECT_TRUE(check_port_available(port));
  for (int fd : clients) close(fd);
}

TEST_F(RestartTest, CheckPortAvailableBindsLoopback) {
  // Port 0 lets the system choose a port, so the bind does not depend on what else is running.
  EXPECT_TRUE(check_port_available(0));
  // A port held by a listener is not available.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves sin_port at 0, so the system picks the port and getsockname reads it
  // back. It comes in network byte order, hence the ntohs below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_FALSE(check_port_available(ntohs(addr.sin_port)));
  close(fd);
}

TEST_F(RestartTest, LanUrlCarriesTheGivenPort) {
  // The outcome depends on the machine's network, so both are accepted and only their form is
  // checked. The last six characters of the URL are compared because ":43117" is six long.
  Result<std::string> url = get_local_lan_url(43117);
  if (url.ok()) {
    EXPECT_EQ(url.value().rfind("http://", 0), 0u);
    EXPECT_EQ(url.value().substr(url.value().size() - 6), ":43117");
  } else {
    EXPECT_EQ(url.error().rfind("Failed to detect local network address: ", 0), 0u);
  }
}

}  // namespace
}  // namespace quillfen
