// The web view with pages on our own scheme: what the pages need of it (the
// local server over HTTP and event streams, a preflighted DELETE, local
// storage that survives a restart, the clipboard), the bridge's answers, and
// what it refuses (other origins, inline scripts).
#include "platform/web_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "platform/tiny_http.h"
#include "platform/ui_loop.h"
#include "support/wait_until.h"

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kPatienceMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience).count();

// Whether `pid` is a child of this process that has not exited. A child that
// exited but is not yet reaped (a zombie) counts as ended.
bool child_running(pid_t pid) {
  // Read with stdio: a process may end while it is read, which fails the
  // read (ESRCH) rather than the open.
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return false;
  char text[512];
  const size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[size] = '\0';
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const char* name_end = std::strrchr(text, ')');
  if (name_end == nullptr) return false;
  char state = 0;
  int parent = 0;
  if (std::sscanf(name_end + 1, " %c %d", &state, &parent) != 2) return false;
  return parent == getpid() && state != 'Z';
}

// The running children of this process: the web views' web and network
// processes (the test server runs on threads).
std::set<pid_t> running_children() {
  std::set<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (child_running(pid)) found.insert(pid);
  }
  return found;
}

class WebWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!init_ui()) GTEST_SKIP() << "no display (DISPLAY is unset): web view tests skipped";
    dir_ = fs::temp_directory_path() /
           ("quillfen-webview-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_TRUE(close_window()) << "the web view's processes did not end";
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Closes the window and waits until its web and network processes have
  // ended, as they have before the program starts again: until then the
  // network process still writes to the data folder (local storage it
  // commits on leaving, the folders of the origins it served).
  bool close_window() {
    if (!window_) return true;
    const std::set<pid_t> helpers = running_children();
    window_.reset();
    return pump_ui_until(
        [&] {
          for (pid_t pid : helpers) {
            if (child_running(pid)) return false;
          }
          return true;
        },
        kPatienceMs);
  }

  // Opens a window whose "/index.html" loads "/test.js" with `script`.
  void open(const std::string& script, const std::string& html_extra = "") {
    WebWindowOptions o;
    o.title = "Quillfen";
    o.width = 640;
    o.height = 480;
    o.scheme = "quillfen";
    o.host = "localhost";
    o.start_path = "/index.html";
    o.content_security_policy =
        "default-src 'self'; script-src 'self'; connect-src 'self' http://127.0.0.1:*";
    o.data_dir = dir_;
    std::string page = "<!doctype html><html><head><title>t</title>" + html_extra +
                       "<script src=\"/test.js\"></script></head><body></body></html>";
    o.assets = [page, script](std::string_view path) -> std::optional<AssetResponse> {
      if (path == "/index.html") return AssetResponse{page, "text/html"};
      if (path == "/test.js") return AssetResponse{script, "text/javascript"};
      return std::nullopt;
    };
    o.bridge = [this](std::string cmd, std::string args, std::shared_ptr<BridgeCall> call) {
      if (cmd == "report") {
        reports_.push_back(args);
        call->resolve("null");
      } else if (cmd == "echo") {
        call->resolve(args);
      } else {
        call->reject("command " + cmd + " not found");
      }
    };
    window_ = WebWindow::create(std::move(o));
  }

  // Waits for `count` reports; each report is the JSON text of its args.
  bool wait_reports(size_t count, int timeout_ms = kPatienceMs) {
    return pump_ui_until([&] { return reports_.size() >= count; }, timeout_ms);
  }

  bool reported(const std::string& text) {
    for (const auto& r : reports_) {
      if (r == text) return true;
    }
    return false;
  }

  fs::path dir_;
  std::unique_ptr<WebWindow> window_;
  std::vector<std::string> reports_;
};

const char* kReport =
    "function report(name, value) {"
    "  return window.__QUILLFEN_INVOKE__('report', {name: name, value: value});"
    "}\n";

TEST_F(WebWindowTest, PagesReachTheLocalServerAndKeepStorage) {
  testing::TinyHttp server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string script =
      std::string(kReport) + "const base = '" + base +
      "';\n"
      "fetch(base + '/logs').then(r => r.json())"
      "  .then(j => report('fetch', j.path), e => report('fetch', String(e)));\n"
      "fetch(base + '/logs', {method: 'DELETE', headers: {'Content-Type': 'application/json'},"
      "  body: JSON.stringify({id: 1})}).then(r => r.json())"
      "  .then(j => report('delete', j.method), e => report('delete', String(e)));\n"
      "const source = new EventSource(base + '/events');"
      "source.onmessage = e => { report('events', e.data); source.close(); };\n"
      "localStorage.setItem('probe', 'kept');"
      "report('storage', localStorage.getItem('probe'));\n"
      "navigator.clipboard.writeText('copied text').then(() => report('clipboard', 'ok'),"
      "  e => report('clipboard', String(e)));\n";
  open(script);
  ASSERT_TRUE(wait_reports(5)) << reports_.size() << " reports";
  EXPECT_TRUE(reported(R"({"name":"fetch","value":"/logs"})"));
  EXPECT_TRUE(reported(R"({"name":"delete","value":"DELETE"})"));
  EXPECT_TRUE(reported(R"({"name":"events","value":"hello"})"));
  EXPECT_TRUE(reported(R"({"name":"storage","value":"kept"})"));
  EXPECT_TRUE(reported(R"({"name":"clipboard","value":"ok"})"));
  EXPECT_TRUE(server.saw("OPTIONS /logs")) << "the DELETE was preflighted";

  gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(clip, "copied text");
  g_free(clip);

  // A new web view on the same data folder, as at the next start, which
  // comes after the processes of the last run have ended. The network
  // process commits local storage to disk about half a second after a change
  // and, once its view is gone, before it exits; a view started on the
  // folder while it still runs may read the file before that commit.
  ASSERT_TRUE(close_window()) << "the first web view's processes did not end";
  reports_.clear();
  open(std::string(kReport) + "report('storage', localStorage.getItem('probe'));");
  ASSERT_TRUE(wait_reports(1));
  EXPECT_EQ(reports_[0], R"({"name":"storage","value":"kept"})");
}

TEST_F(WebWindowTest, BridgeResolvesValuesAndRejectsWithPlainText) {
  open(std::string(kReport) +
       "window.__QUILLFEN_INVOKE__('echo', {a: [1, 'x']}).then(v => report('echo', v));\n"
       "window.__QUILLFEN_INVOKE__('nope', {}).then(v => report('nope', 'resolved'),"
       "  e => report('nope', typeof e + ':' + e));\n");
  ASSERT_TRUE(wait_reports(2));
  EXPECT_TRUE(reported(R"({"name":"echo","value":{"a":[1,"x"]}})"));
  EXPECT_TRUE(reported(R"({"name":"nope","value":"string:command nope not found"})"));
}

TEST_F(WebWindowTest, RefusesOtherOriginsAndInlineScripts) {
  testing::TinyHttp server;
  std::string elsewhere = "http://127.0.0.1:" + std::to_string(server.port()) + "/elsewhere";
  open(std::string(kReport) +
           "report('inline', document.title);\n"
           "setTimeout(() => { location.href = '" +
           elsewhere +
           "'; }, 50);\n"
           "setTimeout(() => report('still', location.href), 1500);\n",
       "<script>document.title = 'inline ran';</script>");
  ASSERT_TRUE(wait_reports(2));
  EXPECT_TRUE(reported(R"({"name":"inline","value":"t"})")) << "inline script blocked";
  EXPECT_TRUE(reported(R"({"name":"still","value":"quillfen://localhost/index.html"})"));
  EXPECT_FALSE(server.saw("GET /elsewhere"));
  EXPECT_EQ(window_->uri(), "quillfen://localhost/index.html");
}

}  // namespace
}  // namespace quillfen::platform
