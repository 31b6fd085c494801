// Every timing constant of the program in one record, grouped by module, with the values the program
// runs with as defaults. Modules read their waits from runtime::timings() where they happen, so tests can
// shrink them with a ScopedTimings and no test sleeps for real minutes. runtime::timings() hands out a copy
// of the record in force: what a caller keeps across a wait is its own, never a reference into a test's
// record that may be gone by then. Thread safety: timings() from any thread; install a ScopedTimings
// before starting the code under test.
//
//   co_await runtime::sleep(runtime::timings().link.first_retry);
//   runtime::ScopedTimings fast([](runtime::Timings& t) { t.update.first_check = 10ms; });  // a test
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace runtime {

using Duration = std::chrono::steady_clock::duration;

// The limits of one websocket's opening steps and of its closing handshake (base/net). Each module that opens
// websockets has its own, so that shrinking one module's limits leaves the others' as they are.
struct SocketTimings {
  Duration resolve = std::chrono::seconds(10);    // the host name lookup
  Duration connect = std::chrono::seconds(10);    // the TCP connection
  Duration handshake = std::chrono::seconds(10);  // TLS (for wss://) and the websocket upgrade, each
  Duration close = std::chrono::seconds(5);       // our Close frame and the peer's answer
};

struct Timings {
  // Shell start-up and the waiting window (shell/main, shell/setup, screens).
  struct Shell {
    Duration min_display_initial = std::chrono::milliseconds(700);  // minimum display time until setup sets it
    Duration min_display = std::chrono::milliseconds(1500);  // set by setup; the waiting page's HELD too
    Duration paint_check = std::chrono::milliseconds(16);    // first-paint watcher's timer in each page
    Duration frame_watchdog = std::chrono::seconds(3);       // a loaded page that never reports is moved in
    Duration finish_wait = std::chrono::milliseconds(400);   // longest wait for the waiting page to finish
    Duration finish_check = std::chrono::milliseconds(8);    // how often that wait tests the flag
  } shell;

  // Self-update task.
  struct Update {
    Duration first_check = std::chrono::seconds(90);  // after the task starts
    Duration retry = std::chrono::hours(6);           // after every attempt that did not download
    Duration connect = std::chrono::seconds(30);      // the update server's connection, for checks and downloads
    Duration check_limit = std::chrono::seconds(60);  // one check, answer included
    Duration download_limit = std::chrono::minutes(30);  // one package download, all of it
    Duration stop = std::chrono::seconds(2);          // at exit: the update tasks must have ended within
  } update;

  // Gateway bring-up, health checks and stop (shell/gateway).
  struct Gateway {
    Duration other_start_wait = std::chrono::seconds(180);  // wait for another instance's start
    Duration answer_wait = std::chrono::seconds(180);       // wait for the started gateway to answer
    Duration stale_lock = std::chrono::seconds(180);        // age after which a start lock is stale
    Duration pass_pause = std::chrono::milliseconds(300);   // pause between passes of either wait
    Duration port_probe_connect = std::chrono::milliseconds(200);  // is a port taken
    Duration health_connect = std::chrono::milliseconds(500);      // GET /healthz connect limit
    Duration health_receive = std::chrono::seconds(2);             // per receive call
    Duration stop_wait = std::chrono::seconds(30);                 // after the stop file, before the kill
    Duration stop_check = std::chrono::milliseconds(300);          // liveness test during that wait
    Duration shutdown_grace = std::chrono::seconds(15);            // QEL_SHUTDOWN_GRACE given to the gateway
    Duration bring_up_end = std::chrono::seconds(5);  // at exit: the bring-up must have given up within
  } gateway;

  // Gateway link, stream sockets and the call registry (link).
  struct Link {
    Duration first_retry = std::chrono::seconds(1);  // pause after the first failure; doubles
    Duration max_retry = std::chrono::seconds(30);   // ceiling of that pause
    Duration relay_connect = std::chrono::seconds(10);  // TCP connect for a relayed `open`
    Duration call_entry_age = std::chrono::seconds(3600);  // a finished call entry is removed after this
    SocketTimings socket;  // the link's websockets (/v1/link, stream sockets)
    Duration shutdown = std::chrono::seconds(2);    // at exit: the link's tasks must have ended within
  } link;

  // Machine facts (tools/info): each wait on a probed program.
  struct Info {
    Duration probe_limit = std::chrono::seconds(10);
  } info;

  // Terminal tool (tools/terminal).
  struct Terminal {
    Duration default_wait = std::chrono::seconds(30);  // `wait` 0
    Duration max_wait = std::chrono::seconds(600);     // ceiling of `wait`
    Duration look_interval = std::chrono::milliseconds(200);  // between looks when an exit cannot be waited for
    Duration reader_join = std::chrono::seconds(2);    // per output reader of an ended command
    Duration input_limit = std::chrono::seconds(10);   // typed input waits this long for the command to read
    Duration stop_limit = std::chrono::seconds(10);    // a stopped command must have gone within
  } terminal;

  // Skills (tools/skill): runtime probe and script runs.
  struct Skill {
    Duration probe_limit = std::chrono::seconds(10);  // per interpreter candidate
    Duration run_limit = std::chrono::seconds(300);   // wall clock of one script run
    Duration cpu_limit = std::chrono::seconds(600);   // processor time of each process of the run
  } skill;

  // Browser download (browser/binary).
  struct BrowserDownload {
    Duration connect = std::chrono::seconds(30);  // establishing the connection
    Duration answer = std::chrono::seconds(30);   // status line and headers
    Duration chunk = std::chrono::seconds(60);    // between two chunks of the body
    Duration stop = std::chrono::seconds(2);      // at exit: a running install task must have ended within
  } browser_download;

  // Browser supervisor: endpoint probe, launch, back-off, stop at exit, earlier run (browser/supervise).
  struct Supervise {
    Duration probe_connect = std::chrono::seconds(2);  // /json/version connect
    Duration probe_answer = std::chrono::seconds(2);   // /json/version answer, all reads
    Duration backoff = std::chrono::seconds(300);      // refusals after the third failed launch
    Duration ready_wait = std::chrono::seconds(10);    // a new browser must answer within
    Duration ready_poll = std::chrono::milliseconds(25);
    Duration collect_wait = std::chrono::seconds(1);   // an ended process must exit within
    Duration collect_poll = std::chrono::milliseconds(20);
    Duration stop_grace = std::chrono::seconds(5);     // at exit, after asking the browser to close
    Duration stop_poll = std::chrono::milliseconds(50);
    Duration gone_wait = std::chrono::seconds(5);      // an earlier run's browser must stop answering
    Duration gone_poll = std::chrono::milliseconds(50);
    Duration close_request = std::chrono::seconds(2);  // the close request to an earlier run's browser, whole
  } supervise;

  // DevTools client and live pages (browser/cdp, browser/live, browser/page).
  struct Cdp {
    Duration connect = std::chrono::seconds(5);        // opening handshake
    Duration command = std::chrono::seconds(60);       // one command's reply
    Duration close_target = std::chrono::seconds(5);   // Target.closeTarget
    Duration load_event = std::chrono::seconds(30);    // Page.loadEventFired after a navigation
    Duration watchdog_pause = std::chrono::seconds(30);  // between live-page watchdog passes
    Duration idle_limit = std::chrono::seconds(300);     // an idle tab is closed after this
    SocketTimings socket;  // the DevTools websocket, within `connect` as a whole
  } cdp;

  // Browser tool actions (tools/browser).
  struct BrowserTool {
    Duration dialog_watch = std::chrono::milliseconds(5);  // the dialog watcher's checks
    Duration wait_ceiling = std::chrono::seconds(30);      // wait_for: time, text and text gone
    Duration text_poll = std::chrono::milliseconds(100);   // between looks of a text or visibility wait
    Duration frame_wait = std::chrono::seconds(2);         // resize: the page's frames
    Duration exec_js = std::chrono::seconds(30);           // exec_js: the page's answer
  } browser_tool;

  // Relay registration, pairing, forwarding and the live bridge (remote).
  struct Remote {
    Duration relay_first_retry = std::chrono::seconds(1);  // doubles, jittered by half either way
    Duration relay_max_retry = std::chrono::seconds(30);
    Duration relay_answer = std::chrono::seconds(30);      // the relay's challenge, and its reply to register
    Duration shutdown = std::chrono::seconds(2);           // at exit: the relay's tasks must have ended within
    Duration pairing_offer = std::chrono::seconds(150);    // a pairing code is good for
    Duration pin_wait = std::chrono::seconds(120);         // the person types the code within
    Duration token_wait = std::chrono::seconds(20);        // after a 401, for a fresh credential
    Duration live_first_retry = std::chrono::seconds(1);   // live bridge; doubles
    Duration live_max_retry = std::chrono::seconds(30);
    Duration writer_drain = std::chrono::seconds(10);      // at a session's end, to send what is still queued
    Duration handshake_step = std::chrono::seconds(30);    // a phone's handshake: message 2 sent
    // The phone's first handshake message, once the connection is open. A phone sends it as soon as its own
    // connection is open, so it is due one relay hop later; 5 s leaves a slow mobile network several round
    // trips, while a stranger's silent connection holds its place a sixth of a step.
    Duration handshake_first = std::chrono::seconds(5);
    // The phone's message 3, once message 2 has been sent. A phone answers message 2 at once (one relay round
    // trip and its own key work), so 5 s likewise leaves a slow mobile network several round trips, while a
    // stranger who spoke and went silent holds its place no longer than one who never spoke.
    Duration handshake_answer = std::chrono::seconds(5);
    SocketTimings socket;  // the relay registration, phone sessions and the live bridge's websockets
  } remote;
};

// A copy of the record in force: the defaults, or the innermost ScopedTimings.
Timings timings();

// Test only: puts a changed record in force for its lifetime, then restores the one before.
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& t);
  // The record in force now, changed by `change`.
  explicit ScopedTimings(const std::function<void(Timings&)>& change);
  ~ScopedTimings();
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  std::shared_ptr<const Timings> before_;
};

}  // namespace runtime
