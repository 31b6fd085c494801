// Test support for the DevTools client against the real browser: Debian's headless shell, started once for the
// test binary with a DevTools port of its own choosing and a fresh profile, and a loopback page server with a few
// small fixture pages. Used only by tests. Thread safety: one test thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/process/process.h"

namespace browser::testing {

inline constexpr const char* kHeadlessShell = "/usr/lib/chromium/chromium-headless-shell";

class RealBrowser {
 public:
  // The one browser of this test binary, started on first use; none when it could not be started (`why` says).
  static RealBrowser& instance();
  ~RealBrowser() { kill(); }
  RealBrowser(const RealBrowser&) = delete;
  RealBrowser& operator=(const RealBrowser&) = delete;

  bool running() const { return job_.is_open() && !url_.empty(); }
  const std::string& why() const { return why_; }
  // The browser's websocket debugger address.
  const std::string& url() const { return url_; }
  // Ends the browser process by force, as a crash would.
  void kill();
  // Starts a new browser (at a new address).
  void restart();

 private:
  RealBrowser();
  void start();
  std::filesystem::path profile_;
  proc::Job job_;
  std::string url_;
  std::string why_;
};

// A loopback HTTP server on 127.0.0.1: /one.html (title "One", with a link to its fragment #part), /two.html
// (title "Two"), /form.html (a form and boxes logging mouse and key events in window.__log), /noisy.html
// (console lines of every level, an exception, a 404 and a request that fails);
// every other path answers 404 with the title "Not found".
class PageServer {
 public:
  // `extra`: more pages by path (such as "/tool/alert.html" → its HTML), served before the ones above, whatever
  // query follows the path; those ending in .png, .json and .js are served as such, the others as HTML.
  explicit PageServer(std::map<std::string, std::string> extra = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  std::map<std::string, std::string> extra_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (the moment it is asked).
std::uint16_t closed_port();

}  // namespace browser::testing
