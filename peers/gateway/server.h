// The stand-in gateway's HTTP server: `GET /healthz`, the chat page under `/chat/`, the link side (`/v1/link`,
// `/v1/link/stream`), the routes phones reach (the other `/v1/…` routes and `/v1/ws`), the scripting routes under
// `/v1/standin/`, and the stop-file watch.
// Who is answered:
// 1. Every request must name this server by a loopback name (Host `127.0.0.1`, `localhost` or `[::1]`, with this
//    server's port or none); any other Host gets 421, so a page that rebinds a name of its own to 127.0.0.1 is
//    refused. The chat folder serves its own regular files only.
// 2. The chat page's own routes (the credential, taking page orders and answering them, the form's tool calls at
//    `/v1/standin/call`) answer the page key in the X-Qel-Standin-Key header (a header that a page of another site
//    cannot send without a preflight, which is never granted) from a connection whose other end belongs to the
//    user this server runs as. The chat page is served with the page key to that user only.
// 3. The phones' routes and their live socket (`/v1/ws`) answer only a connection whose other end belongs to that
//    user too, else 403; a live socket keeps the request time limit until it authenticates with the credential,
//    and a phones' HTTP request without the credential gets 401.
// 4. A request on any route (a websocket upgrade too) that carries an Origin other than this server's own (http://
//    and a loopback name with this server's port) gets 403: a page of another site in the person's browser is
//    answered nothing and cannot open a socket. The chat page sends its own Origin; the program's own clients send
//    none.
// 5. Every scripting route answers the control key, which tests switch the routes on with (a file only this user
//    can read); without it they are for the chat page alone. Every other request to them gets 403.
// Each connection is bounded: its request must arrive whole within a time limit and within size limits, and at
// most a set number of connections are served at once (more wait to be accepted). The Host, the Origin and the user,
// key or credential a route wants are judged from the header section, before any body is read: a refused request's
// body is read and thrown away within the same time limit, never kept. Only a phones' request of this user with the
// credential takes their larger bodies.
// Used by the stand-in's main and by in-process tests. Runs on one io_context thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peers/gateway/link_side.h"
#include "peers/gateway/phone_side.h"

namespace standin {

// What tests can make the stand-in do (command-line flags, or the same words in QEL_STANDIN_FLAGS).
struct Options {
  int migrations = 12;          // --migrations=N: "OK   " lines written while starting
  int migration_ms = 120;       // --migration-ms=N: pause before each of them
  std::string hold;             // --hold=PATH: after the first of them, wait until PATH exists (no spaces in it)
  bool silent = false;          // --silent: write nothing to the log
  bool crash = false;           // --crash: end with code 3 before listening
  bool never_healthy = false;   // --never-healthy: /healthz answers 503
  bool ignore_stop = false;     // --ignore-stop: never act on the stop file
  bool child = false;           // --child: start a child process that lives as long as the gateway's group
  std::string token;            // --token=T or QEL_STANDIN_TOKEN: the credential the link accepts (else random)
};

// What one connection may take, and how many are served at once.
struct Limits {
  std::chrono::milliseconds request_time{10000};  // --request-ms=N: for a request's header and body to arrive
  std::size_t connections = 256;                  // --connections=N: served at once; more wait to be accepted
  std::chrono::milliseconds accept_pause{100};    // after an accept that failed (out of descriptors), before the next
  std::uint32_t header_bytes = 8 * 1024;          // a request's header section
  std::uint64_t body_bytes = 1 << 20;             // a request's body, on every route but the phones'
  std::uint64_t phone_body_bytes = 80 << 20;      // a body on the phones' routes (their uploads reach 64 MiB)
  // A link socket's or a live socket's messages before it authenticates (an authentication is a few hundred bytes).
  std::size_t first_message_bytes = 64 << 10;
  RecordLimits phone_records;                     // what the phones' routes keep of their requests and frames
  RecordLimits link_records;                      // what the link side keeps of its first messages, targets, refusals
};

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path state_dir;  // QEL_ORVANE_STATE
  std::filesystem::path chat_dir;   // QEL_CHAT_DIR
  // The control key of the scripting routes, read from the file QEL_STANDIN_KEY_FILE names; empty: they answer
  // the chat page's key alone.
  std::string control_key;
  Options options;
  Limits limits;
};

// The request header that carries the control key (or the chat page's key).
inline constexpr const char* kControlKeyHeader = "X-Qel-Standin-Key";
// The shortest control key taken.
inline constexpr std::size_t kMinControlKey = 16;
// The most calls one request to /v1/standin/call runs at once (its `count`).
inline constexpr int kMostCallsAtOnce = 100;
// The longest wait a scripting request may ask for (its `limit_ms`).
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);

// The control key in `file`: its text without surrounding blanks. Empty, with `error` set, when the file cannot
// be read, is not a regular file of this user that no one else may read or write (a pipe is refused at once, not
// waited on), or holds a key shorter than kMinControlKey.
std::string read_control_key(const std::filesystem::path& file, std::string& error);

struct PageOrders;   // page commands for the chat page to run (server.cc)
struct Connections;  // the connections served at once (server.cc)

// Writes one log line to standard output (the gateway log), as JSON or as text.
void log_line(const std::string& msg, bool json);

// The server: listens at construction, then serves on run() (or on a thread of its own for in-process tests).
class Server {
 public:
  Server(Config config, bool json_log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Empty when listening, else why not.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  LinkHub& hub() { return *hub_; }
  PhoneHub& phones() { return *phones_; }
  // Serves until a stop is asked for (take_stop_request) or forever with --ignore-stop; the exit code.
  int run();
  // run() on a thread of its own, until the Server is destroyed.
  void start_thread();

 private:
  Config config_;
  bool json_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<LinkHub> hub_;
  std::unique_ptr<PhoneHub> phones_;
  std::unique_ptr<PageOrders> page_;
  std::shared_ptr<Connections> connections_;
  std::string page_key_;  // handed to the chat page of the user this server runs as
  std::string error_;
  std::uint16_t port_ = 0;
  int exit_code_ = 0;
  std::thread thread_;
};

// Whether a stop has been asked for: the `stop` file in the data folder, which is then removed. Never with
// --ignore-stop or without a data folder. A stop file left by an earlier run is not this one's to judge: whoever
// launches the gateway removes it first, so that a stop asked for while this one starts is never thrown away.
bool take_stop_request(const Config& config);

// Serves until a stop is asked for (take_stop_request) or forever with --ignore-stop. Returns the exit code.
int serve(const Config& config, bool json_log);

}  // namespace standin
