// The stand-in gateway's routes that phones reach through the desktop: every other `/v1/…` HTTP route (a JSON
// echo of the request), the streamed answers of `/v1/chat/stream` and `/v1/chat/attach` (server-sent events,
// scripted), uploads (`/v1/chat/uploads`, `/v1/chat/transcribe`, multipart, summarised), downloads
// (`/v1/chat/uploads/{id}`) and the live socket `/v1/ws` (authenticate, subscriptions recorded, pushes on
// demand). HTTP routes want "Authorization: Bearer {token}" and answer 401 otherwise. What is recorded (the
// requests, the live socket's frames) is bounded: the newest entries within a count and a size in bytes. The server
// hands a request here only from the user it runs as. Serving runs on the stand-in's io thread; the scripting
// verbs are for test threads and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "peers/gateway/bounds.h"

namespace standin {

namespace asio = boost::asio;

// One HTTP request as the stand-in received it.
struct PhoneRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;  // empty when there was none
  bool has_content_type = false;
  std::string body;

  // What it holds, in bytes: its texts.
  std::size_t bytes() const {
    return method.size() + target.size() + authorization.size() + content_type.size() + body.size();
  }
};

// What a recorded request holds, in bytes.
inline std::uint64_t record_size(const PhoneRequest& request) { return request.bytes(); }

// How the next streamed answer goes: its status, an x-qel-run header, the pieces of the body (each sent as one
// chunk), then the end.
struct StreamScript {
  enum class End {
    finish,     // the last chunk: the answer is complete
    hold,       // nothing more until the desktop closes the connection
    break_off,  // the connection closes without the last chunk
    release,    // nothing more until release_streams(), then the last chunk
  };
  int status = 200;
  std::optional<std::string> run;
  std::vector<std::string> pieces;
  End end = End::finish;
};

// An answer for the next JSON or upload routes, used `times` times.
struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool break_off = false;  // announce the body's length, send half of it and close
  int times = 1;           // how many requests in a row it answers
  bool held = false;       // announce the body's length, send half of it, the rest once release_streams() is called
};

class PhoneHub {
 public:
  // A live socket's messages before its authentication stay within `first_message_bytes`.
  PhoneHub(asio::io_context& io, std::string token, RecordLimits limits, std::size_t first_message_bytes);
  PhoneHub(const PhoneHub&) = delete;
  PhoneHub& operator=(const PhoneHub&) = delete;

  // Whether `path` (no query) is one of these routes.
  static bool handles(const std::string& path);
  // Whether an HTTP request with the header section `head` carries the credential, judged before its body is read.
  // One that does not is recorded as it came, with no body (it is answered 401 without one being read).
  bool admits(const boost::beast::http::request_header<>& head);
  // Serves one request read on `stream` (an upgrade for /v1/ws, else one HTTP answer).
  asio::awaitable<void> serve(boost::beast::tcp_stream stream,
                             boost::beast::http::request<boost::beast::http::string_body> request);

  // Scripting, from any thread.
  void set_token(std::string token);
  void script_stream(StreamScript script);  // used by the next streamed answers until changed
  void set_download(std::string bytes, std::optional<std::string> content_type);
  void answer_next(CannedAnswer answer);     // queued; each used its `times`
  // Ends every streamed answer held for release, now and from now on, with its last chunk (and sends the rest of
  // every held canned answer).
  void release_streams();
  std::vector<PhoneRequest> requests() const;  // the newest, oldest first, within the record limits
  // Streamed answers whose connection the desktop closed before their end (while a piece was being written, or
  // while the stand-in held the answer open).
  int streams_closed_by_desktop() const;
  // Pieces of streamed answers written so far, over every answer.
  int stream_pieces_sent() const;
  // Texts received on /v1/ws, in order, over every socket: the newest, within the record limits.
  std::vector<std::string> live_frames() const;
  int live_sockets_accepted() const;
  int live_sockets_open() const;
  int live_close_frames() const;  // /v1/ws sockets that the desktop ended with a Close frame
  void push(std::string text);  // one text frame on every open /v1/ws socket
  void close_live();            // a Close frame on every open /v1/ws socket

 private:
  struct Live;
  asio::awaitable<void> serve_live(boost::beast::tcp_stream stream,
                                  boost::beast::http::request<boost::beast::http::string_body> request);
  asio::awaitable<void> serve_stream(boost::beast::tcp_stream& stream, unsigned version);
  // Waits until release_streams() has been called (the io thread only).
  asio::awaitable<void> held_until_released();
  // Whether `authorization` (an Authorization header's value) carries the credential; mu_ held.
  bool bears_token(std::string_view authorization) const;

  asio::io_context& io_;
  const std::size_t first_message_bytes_;
  mutable std::mutex mu_;  // guards what follows
  std::string token_;
  // Shared with the answers being served, so that a large script or file is not copied for every request.
  std::shared_ptr<const StreamScript> script_ = std::make_shared<const StreamScript>();
  std::shared_ptr<const std::string> download_ = std::make_shared<const std::string>("file contents");
  std::optional<std::string> download_type_ = "application/octet-stream";
  std::deque<CannedAnswer> canned_;
  Records<PhoneRequest> requests_;
  int closed_by_desktop_ = 0;
  int pieces_sent_ = 0;
  Records<std::string> live_frames_;
  int live_accepted_ = 0;
  int live_close_frames_ = 0;
  std::vector<std::shared_ptr<Live>> live_;  // touched on the io thread only
  // Streamed answers held for release, and whether they have been released (the io thread only).
  std::vector<std::weak_ptr<asio::steady_timer>> held_;
  bool released_ = false;
};

}  // namespace standin
