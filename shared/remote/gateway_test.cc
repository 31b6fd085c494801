#include "shared/remote/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handshake/sealed.h"
#include "shared/remote/testing/slow_gateway.h"
#include "shared/remote/testing/standin_fixture.h"
#include "shared/remote/writer.h"
#include "base/kit/text.h"

namespace remote::gateway {
namespace {

using remote::ResolvedRoute;
using remote::ToPhone;
namespace to_phone = remote::to_phone;

ResolvedRoute route(const char* method, const char* path) { return remote::resolve_route(method, path).value(); }

std::vector<ToPhone> one(ToPhone message) { return {std::move(message)}; }

TEST(RequestUrl, PathOnTheBaseOriginAndFormEncodedQuery) {
  struct Case {
    std::string base;
    ResolvedRoute route;
    std::string want;  // or the start of the failure
    bool ok = true;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", route("GET", "/v1/chat/chats?q=hello+world&limit=20"),
       "http://127.0.0.1:8080/v1/chat/chats?q=hello+world&limit=20"},
      {"http://127.0.0.1:8080", route("GET", "/v1/chat/chats?q=a%26b%2Fc&limit="),
       "http://127.0.0.1:8080/v1/chat/chats?q=a%26b%2Fc&limit="},
      {"http://127.0.0.1:8080", route("GET", "/v1/chat/chats?q=%E2%82%AC*-._~"),
       "http://127.0.0.1:8080/v1/chat/chats?q=%E2%82%AC*-._%7E"},
      {"http://127.0.0.1:8080/x/?y=1#z", route("GET", "/v1/meta"), "http://127.0.0.1:8080/v1/meta"},
      {"gateway", route("GET", "/v1/meta"), "the gateway's address is not an address: ", false},
      {"http://[::1", route("GET", "/v1/meta"), "the gateway's address is not an address: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = request_url(c.base, c.route);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error_text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text().rfind(c.want, 0), 0u) << got.error_text();
    }
  }
}

TEST(CheckContentType, AcceptsMimeTypesOnly) {
  const char* good[] = {"image/png", "application/octet-stream", "text/plain; charset=utf-8",
                        "text/plain;charset=utf-8; format=flowed", "a/b; q=\"x\\\"y; z\"", "vnd.x+json/y.z-1"};
  const std::string bad[] = {"image", "image/", "/png", "image/ png", "image/png;", "image/png; x",
                             "image/png; x=", "image/png x", "image/png; x=\"y", "image/png\r\nX-Evil: 1",
                             "image/png; x=\"a\r\nb\"", std::string("image/png\0x", 11), ""};
  for (const char* type : good) EXPECT_TRUE(check_content_type(type)) << type;
  for (const std::string& type : bad) EXPECT_FALSE(check_content_type(type)) << type;
}

TEST(MultipartBody, OnePartNamedFileWithAnEscapedFileName) {
  std::string bytes("\0\r\n--b\xff", 7);
  EXPECT_EQ(multipart_body(Upload{"a.png", "image/png", bytes}, "B"),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n"
            "\r\n" + bytes + "\r\n--B--\r\n");
  EXPECT_EQ(multipart_body(Upload{"x\"\r\nContent-Type: evil\r\n\r\n.png", "a/b", ""}, "B"),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x%22%0D%0AContent-Type: evil%0D%0A%0D%0A"
            ".png\"\r\nContent-Type: a/b\r\n\r\n\r\n--B--\r\n");
}

class GatewayTest : public testing::StandinTest {
 protected:
  // Runs a forwarder for one request to its end and gives what it told the phone.
  std::vector<ToPhone> forward_now(std::uint64_t id, ResolvedRoute r, std::optional<json::Value> body = std::nullopt,
                                   std::optional<Upload> upload = std::nullopt) {
    auto [tx, rx] = runtime::bounded_queue<ToPhone>(256);
    auto [stop, stopped] = runtime::watch(false);
    run(forward(id, std::move(r), std::move(body), std::move(upload), access_, tx, stopped));
    tx.release();
    std::vector<ToPhone> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  static std::string reason_of(const ToPhone& m) {
    auto* failed = std::get_if<to_phone::Failed>(&m);
    return failed ? failed->reason : "(not failed)";
  }
};

TEST_F(GatewayTest, JsonRequestAndItsReply) {
  auto [tx, rx] = runtime::bounded_queue<ToPhone>(8);
  auto [done_tx, done_rx] = runtime::unbounded_queue<remote::RequestEnd>();
  auto [stop, stopped] = runtime::watch(false);
  json::Value body = {{"b", 1}, {"a", {{"y", 2}, {"x", "é"}}}};
  run(remote::forward_request(9, route("POST", "/v1/chat/history"), body, std::nullopt, access_, tx, done_tx, 4,
                            stopped));
  auto reply = rx.try_receive();
  ASSERT_TRUE(reply);
  json::Value echo = {{"method", "POST"}, {"target", "/v1/chat/history"}, {"body", body}};
  EXPECT_EQ(*reply, ToPhone(to_phone::Reply{9, 200, echo}));
  auto done = done_rx.try_receive();  // the forwarder reported its end
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 9u);
  EXPECT_EQ(done->generation, 4u);

  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":{"x":"é","y":2},"b":1})");
}

TEST_F(GatewayTest, QueryAndBodiesAsSent) {
  forward_now(1, route("GET", "/v1/chat/chats?q=hello+world&limit=20"));
  forward_now(2, route("GET", "/v1/meta"), json::Value{{"a", 1}});  // a GET with a body sends it
  forward_now(3, route("POST", "/v1/chat/cancel"));                 // no body, no content type
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/chat/chats?q=hello+world&limit=20");
  EXPECT_FALSE(seen[0].has_content_type);
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_FALSE(seen[2].has_content_type);
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(GatewayTest, EveryStatusIsAReplyAndABodyThatIsNotJsonIsLeftOut) {
  hub().answer_next({500, R"({"error":"boom"})"});
  hub().answer_next({200, "OK", "text/plain"});
  hub().answer_next({200, "{\"a\":1}\n", "application/json"});
  hub().answer_next({200, "{\"a\":1} x", "application/json"});
  EXPECT_EQ(forward_now(1, route("GET", "/v1/meta")), one(to_phone::Reply{1, 500, json::Value{{"error", "boom"}}}));
  EXPECT_EQ(forward_now(2, route("GET", "/v1/meta")), one(to_phone::Reply{2, 200, std::nullopt}));
  EXPECT_EQ(forward_now(3, route("GET", "/v1/meta")), one(to_phone::Reply{3, 200, json::Value{{"a", 1}}}));
  EXPECT_EQ(forward_now(4, route("GET", "/v1/meta")), one(to_phone::Reply{4, 200, std::nullopt}));
}

// What the gateway sends is passed on with a name given twice keeping its last value, at any depth; the
// reply or event is not emptied for it.
TEST_F(GatewayTest, ANameGivenTwiceInTheGatewaysJsonKeepsItsLastValue) {
  const std::string text = R"({"a":1,"b":[{"c":true,"c":{"d":1,"d":"x"}}],"a":2})";
  const json::Value kept = {{"a", 2}, {"b", json::Value::array({{{"c", {{"d", "x"}}}}})}};
  hub().answer_next({200, text});
  EXPECT_EQ(forward_now(1, route("GET", "/v1/meta")), one(to_phone::Reply{1, 200, kept}));
  hub().script_stream({200, std::nullopt, {"data: " + text + "\n\n"}});
  EXPECT_EQ(forward_now(2, route("POST", "/v1/chat/attach")),
            (std::vector<ToPhone>{to_phone::Opened{2, 200, std::nullopt}, to_phone::Event{2, kept},
                                  to_phone::Done{2, 200, std::nullopt}}));
}

TEST_F(GatewayTest, APlainReplyThatBreaksOffIsAFailure) {
  hub().answer_next({200, std::string(1000, ' ') + "1", "application/json", /*break_off=*/true});
  auto said = forward_now(5, route("GET", "/v1/meta"));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(reason_of(said[0]).rfind("the answer broke off: ", 0), 0u) << reason_of(said[0]);
}

TEST_F(GatewayTest, AnAnswerTooLargeToSealIsAFailure) {
  hub().answer_next({200, "\"" + std::string(33u << 20, 'x') + "\""});
  EXPECT_EQ(forward_now(6, route("GET", "/v1/meta")),
            one(to_phone::Failed{6, "an answer larger than one sealed message can carry"}));
}

// A plain reply's body is read up to what one sealed message carries and no further: a body of exactly that
// size is still read (its value fits once written compactly); one byte more, or a body far longer that breaks off
// only after the limit, is an answer too large, told without reading on to the body's end.
TEST_F(GatewayTest, APlainReplyIsReadNoFurtherThanOneSealedMessage) {
  constexpr std::size_t kLimit = handshake::kMaxSealedMessage;
  struct Case {
    const char* name;
    std::size_t size;
    bool break_off;
    ToPhone said;
  } cases[] = {
      {"at the limit", kLimit, false, to_phone::Reply{1, 200, json::Value(1)}},
      {"a byte past it", kLimit + 1, false, to_phone::Failed{1, "an answer larger than one sealed message can carry"}},
      {"breaking off past it", 2 * kLimit + (4u << 20), true,
       to_phone::Failed{1, "an answer larger than one sealed message can carry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "1" + std::string(c.size - 1, ' ');
    hub().answer_next({200, std::move(body), "application/json", c.break_off});
    EXPECT_EQ(forward_now(1, route("GET", "/v1/meta")), one(c.said));
  }
}

// A plain answer's body is read only once the writer queue has room for its reply by the length the gateway
// announces: with a message in the queue leaving room one byte under what the reply needs, the forwarder waits for
// room while the gateway still holds half the body, and reads it once the queue's receiver takes that message. With
// room enough it takes the room at once, and the reply goes in without a further wait.
TEST_F(GatewayTest, APlainAnswersBodyIsReadOnlyOnceTheWriterQueueHasRoomForItsReply) {
  constexpr std::size_t kBound = 8192;
  const std::string text = "\"" + std::string(3000, 'x') + "\"";
  const ToPhone reply = to_phone::Reply{3, 200, json::Value(std::string(3000, 'x'))};
  const std::size_t needed = remote::queued_bytes(to_phone::Reply{3, 200, json::Value("")}) + text.size();
  const std::size_t bare = remote::queued_bytes(to_phone::Reply{1, 200, json::Value("")});
  struct Case {
    const char* name;
    std::size_t room;
    bool waits;
  } cases[] = {{"a byte too little", needed - 1, true}, {"room for the reply", needed, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = remote::writer_queue(kBound);
    const ToPhone filler = to_phone::Reply{1, 200, json::Value(std::string(kBound - c.room - bare, 'f'))};
    ASSERT_TRUE(tx.try_send(filler));
    standin::CannedAnswer answer{200, text};
    answer.held = true;
    hub().answer_next(std::move(answer));
    auto [stop, stopped] = runtime::watch(false);
    auto forwarding = runtime::spawn(ex(), forward(3, route("GET", "/v1/meta"), std::nullopt, std::nullopt, access_, tx,
                                                   stopped));
    if (c.waits) {
      ASSERT_TRUE(runtime::testing::eventually([&, &tx = tx] { return tx.waiting() == 1; }));
      EXPECT_EQ(rx.try_receive(), filler);
    }
    hub().release_streams();  // from now on, every answer is sent whole
    ASSERT_TRUE(run(forwarding.join()));
    if (!c.waits) {
      EXPECT_EQ(rx.try_receive(), filler);
    }
    EXPECT_EQ(rx.try_receive(), reply);
    EXPECT_FALSE(rx.try_receive());
  }
}

// An answer sent chunked, with no length announced, is read in pieces within the room the writer queue has: one
// that fits beside what the queue holds is read and queued at once; a longer one takes the room there is, waits for
// more while the gateway still holds its end, and is queued once the receiver has taken what was there.
TEST_F(GatewayTest, AChunkedAnswerIsReadWithinTheRoomTheWriterQueueHas) {
  constexpr std::size_t kBound = 256 << 10;
  constexpr std::size_t kFree = 128 << 10;
  const std::size_t bare = remote::queued_bytes(to_phone::Reply{1, 200, json::Value("")});
  struct Case {
    const char* name;
    std::size_t text;
    bool waits;
  } cases[] = {{"fits beside", 1000, false}, {"longer than the room left", kFree + (32 << 10), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = remote::writer_queue(kBound);
    const ToPhone filler = to_phone::Reply{1, 200, json::Value(std::string(kBound - kFree - bare, 'f'))};
    ASSERT_TRUE(tx.try_send(filler));
    standin::StreamScript script;  // a stream route's failure comes as a plain reply
    script.status = 500;
    const std::string text(c.text, 'x');
    for (std::size_t at = 0; at < text.size(); at += 16 << 10) script.pieces.push_back(text.substr(at, 16 << 10));
    script.pieces.front() = "\"" + script.pieces.front();
    script.pieces.push_back("\"");
    script.end = standin::StreamScript::End::release;
    hub().script_stream(script);
    auto [stop, stopped] = runtime::watch(false);
    auto forwarding = runtime::spawn(ex(), forward(4, route("POST", "/v1/chat/attach"), json::Value{{"chat", "x"}},
                                                   std::nullopt, access_, tx, stopped));
    if (c.waits) {
      ASSERT_TRUE(runtime::testing::eventually([&, &tx = tx] { return tx.waiting() == 1; }));
    }
    hub().release_streams();
    if (!c.waits) {  // the reply is queued beside the filler
      EXPECT_TRUE(runtime::testing::eventually([&, &tx = tx] { return tx.bytes() > remote::queued_bytes(filler); }));
    }
    EXPECT_EQ(rx.try_receive(), filler);
    ASSERT_TRUE(run(forwarding.join()));
    EXPECT_EQ(rx.try_receive(), (ToPhone{to_phone::Reply{4, 500, json::Value(text)}}));
    EXPECT_FALSE(rx.try_receive());
    hub().script_stream({});
  }
}

// A request's body keeps its room in the writer queue until it has been written to the gateway, and no longer when
// the session's kept bodies take it for a second try: a voice note the gateway holds before its status then leaves
// the whole queue to the other answers. A body the kept bodies have no room for keeps its writer room until the
// status, as it does with no account at all; either way the body and its room go once the answer has come.
TEST_F(GatewayTest, ABodyWrittenToTheGatewayLeavesTheWriterQueueWhenTheKeptBodiesTakeIt) {
  constexpr std::size_t kBound = 64 << 10;
  const Upload voice{"note.m4a", "audio/mp4", std::string(40 << 10, 'v')};
  struct Case {
    const char* name;
    std::size_t kept_elsewhere;  // what the session's kept bodies hold for other requests
    bool room_goes;
  } cases[] = {{"kept", kBound - voice.bytes.size(), true}, {"no room to keep it", kBound - 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote::testing::SlowGateway gateway(10);
    access_->set_credential(gateway.base(), "tok", json::Value::object());
    auto [tx, rx] = remote::writer_queue(kBound);
    auto kept = std::make_shared<KeptBodies>(kBound);
    auto elsewhere = kept->try_keep(c.kept_elsewhere);
    std::optional<Room> room = tx.try_reserve(voice.bytes.size());
    ASSERT_TRUE(room);
    auto [stop, stopped] = runtime::watch(false);
    auto forwarding = runtime::spawn(ex(), forward(5, route("POST", "/v1/chat/transcribe"), std::nullopt, voice,
                                                   access_, tx, stopped, std::move(room), kept));
    ASSERT_TRUE(runtime::testing::eventually([&] { return gateway.transcriptions_held() == 1; }));
    // The whole queue is free only once no room is promised: an item larger than the bound then goes alone.
    if (c.room_goes) {
      EXPECT_TRUE(runtime::testing::eventually([&, &tx = tx] { return tx.try_reserve(kBound + 1).has_value(); }));
    } else {
      EXPECT_FALSE(tx.try_reserve(kBound + 1).has_value());  // held until the status, which waits for release()
    }
    EXPECT_EQ(kept->kept(), c.kept_elsewhere + (c.room_goes ? voice.bytes.size() : 0));
    gateway.release();
    ASSERT_TRUE(run(forwarding.join()));
    auto said = rx.try_receive();
    ASSERT_TRUE(said);
    EXPECT_EQ(std::get<to_phone::Reply>(*said).status, 200);
    EXPECT_EQ(kept->kept(), c.kept_elsewhere);
    access_->set_credential(base(), "tok", json::Value::object());
  }
}

TEST_F(GatewayTest, FailuresBeforeSending) {
  struct Case {
    std::string base;
    std::string token;
    ResolvedRoute route;
    std::optional<Upload> upload;
    std::string reason;  // or its start
  };
  ResolvedRoute bad_method = route("GET", "/v1/meta");
  bad_method.method = "GE T";
  const Case cases[] = {
      {base(), "", route("GET", "/v1/meta"), std::nullopt, "this computer is not signed in to Qel"},
      {"", "tok", route("GET", "/v1/meta"), std::nullopt, "this computer is not signed in to Qel"},
      {"gateway", "tok", route("GET", "/v1/meta"), std::nullopt, "the gateway's address is not an address: "},
      {base(), "tok", bad_method, std::nullopt, "invalid HTTP method"},
      {base(), "tok", route("POST", "/v1/chat/uploads"), std::nullopt, "an upload with no file"},
      {base(), "tok", route("POST", "/v1/chat/uploads"), Upload{"a.png", "image", "x"}, "a file type that is not one: "},
      {base(), "tok", route("POST", "/v1/chat/uploads"), Upload{"a.png", "image/png\r\nX-Evil: 1", "x"},
       "a file type that is not one: "},
      {base(), "tok\r\nX-Evil: 1", route("GET", "/v1/meta"), std::nullopt, "the gateway could not be reached: "},
      {"file:///tmp", "tok", route("GET", "/v1/meta"), std::nullopt, "the gateway could not be reached: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.token + " " + c.route.method);
    access_->set_credential(c.base, c.token, std::nullopt);
    auto said = forward_now(7, c.route, std::nullopt, c.upload);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(reason_of(said[0]).rfind(c.reason, 0), 0u) << reason_of(said[0]);
  }
  EXPECT_TRUE(hub().requests().empty());  // nothing reached the gateway
}

TEST_F(GatewayTest, AGatewayThatIsDown) {
  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  access_->set_credential("http://127.0.0.1:" + std::to_string(port), "tok", std::nullopt);
  auto said = forward_now(8, route("GET", "/v1/meta"));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(reason_of(said[0]).rfind("the gateway could not be reached: ", 0), 0u) << reason_of(said[0]);
}

TEST_F(GatewayTest, UploadWithBinaryContent) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7);
  bytes += "\r\n--qel-";
  auto said = forward_now(10, route("POST", "/v1/chat/uploads"), json::Value{{"ignored", 1}},
                          Upload{"a \"b\".png", "image/png", bytes});
  json::Value parts = json::Value::array({json::Value{
      {"headers", {"Content-Disposition: form-data; name=\"file\"; filename=\"a %22b%22.png\"", "Content-Type: image/png"}},
      {"size", bytes.size()}}});
  EXPECT_EQ(said, one(to_phone::Reply{10, 200, json::Value{{"parts", parts}}}));
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(seen[0].body.find("\r\n\r\n" + bytes + "\r\n--"), std::string::npos);
}

TEST_F(GatewayTest, ChatTurnCarriesTheEnvironmentAndTheExtras) {
  access_->set_credential(base(), "tok", json::Value{{"model", "m"}, {"text", "extras"}});
  hub().script_stream({200, "r_1", {"data: {\"a\":1}\n", "\ndata: 2\n\n"}});
  auto said = forward_now(11, route("POST", "/v1/chat/stream"), json::Value{{"text", "hi"}, {"device_id", "phone"}, {"x", 1}});
  EXPECT_EQ(said, (std::vector<ToPhone>{to_phone::Opened{11, 200, "r_1"}, to_phone::Event{11, json::Value{{"a", 1}}},
                                        to_phone::Event{11, 2}, to_phone::Done{11, 200, std::nullopt}}));
  forward_now(12, route("POST", "/v1/chat/stream"));  // no body: the environment and the extras alone
  forward_now(13, route("POST", "/v1/chat/history"), json::Value{{"text", "hi"}});  // not a turn
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"device_id":"d1","machine":{"os":"linux"},"model":"m","text":"extras","x":1})");
  EXPECT_EQ(seen[1].body, R"({"device_id":"d1","machine":{"os":"linux"},"model":"m","text":"extras"})");
  EXPECT_EQ(seen[2].body, R"({"text":"hi"})");

  EXPECT_EQ(forward_now(14, route("POST", "/v1/chat/stream"), json::Value::array({1})),
            one(to_phone::Failed{14, "a turn that is not an object"}));
  EXPECT_EQ(hub().requests().size(), 3u);
}

TEST_F(GatewayTest, StreamedAnswerForms) {
  // 204 is no stream; a run header with a byte above 0x7E is left out; a body that breaks off fails.
  hub().answer_next({204, "", ""});
  EXPECT_EQ(forward_now(1, route("POST", "/v1/chat/attach")), one(to_phone::Reply{1, 204, std::nullopt}));
  hub().script_stream({201, "r\xc3\xa9", {"data: 1\n\n"}, standin::StreamScript::End::break_off});
  auto said = forward_now(2, route("POST", "/v1/chat/attach"));
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], ToPhone(to_phone::Opened{2, 201, std::nullopt}));
  EXPECT_EQ(said[1], ToPhone(to_phone::Event{2, 1}));
  EXPECT_EQ(reason_of(said[2]).rfind("the answer broke off: ", 0), 0u) << reason_of(said[2]);
}

TEST_F(GatewayTest, StreamedAnswerDroppedMidway) {
  hub().script_stream({200, std::nullopt, {"data: 1\n\n"}, standin::StreamScript::End::hold});
  auto [tx, rx] = runtime::bounded_queue<ToPhone>(8);
  auto [stop, stopped] = runtime::watch(false);
  auto task = runtime::spawn(ex(), forward(3, route("POST", "/v1/chat/attach"), std::nullopt, std::nullopt, access_, tx, stopped));
  EXPECT_EQ(run(rx.receive()), std::optional<ToPhone>(to_phone::Opened{3, 200, std::nullopt}));
  EXPECT_EQ(run(rx.receive()), std::optional<ToPhone>(to_phone::Event{3, 1}));
  stop.send(true);
  EXPECT_TRUE(run(task.join()));
  EXPECT_FALSE(rx.try_receive());  // no "done", no "failed"
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
}

TEST_F(GatewayTest, AClosedWriterQueueEndsTheForwarder) {
  hub().script_stream({200, std::nullopt, {"data: 1\n\n"}, standin::StreamScript::End::hold});
  auto [tx, rx] = runtime::bounded_queue<ToPhone>(8);
  auto [stop, stopped] = runtime::watch(false);
  rx.close();
  run(forward(4, route("POST", "/v1/chat/attach"), std::nullopt, std::nullopt, access_, tx, stopped));
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
}

TEST_F(GatewayTest, DownloadInPieces) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {{100000, {46080, 46080, 7840}}, {92160, {46080, 46080}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string file;
    for (std::size_t i = 0; i < c.size; ++i) file += static_cast<char>(i % 251);
    hub().set_download(file, "image/png");
    auto said = forward_now(20, route("GET", ("/v1/chat/uploads/at_" + std::string(22, 'z')).c_str()));
    ASSERT_EQ(said.size(), c.pieces.size() + 1);
    std::string joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      auto* bytes = std::get_if<to_phone::Bytes>(&said[i]);
      ASSERT_NE(bytes, nullptr);
      auto raw = kit::base64_decode(bytes->data);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->size(), c.pieces[i]);
      joined += *raw;
    }
    EXPECT_EQ(joined, file);
    EXPECT_EQ(said.back(), ToPhone(to_phone::Done{20, 200, "image/png"}));
  }
  hub().answer_next({404, R"({"error":"gone"})"});
  EXPECT_EQ(forward_now(21, route("GET", ("/v1/chat/uploads/at_" + std::string(22, 'z')).c_str())),
            one(to_phone::Reply{21, 404, json::Value{{"error", "gone"}}}));
}

// A body that has already arrived is handed on in large pieces: the client reads as much as 64 KiB at a time
// (it used to read 512 bytes at a time, so no piece was larger than the buffer its headers had grown).
TEST_F(GatewayTest, ABodyThatHasArrivedComesInLargePieces) {
  hub().set_download(std::string(1 << 20, 'f'), "application/octet-stream");
  std::size_t largest = 0, total = 0;
  run([&]() -> runtime::Awaitable<void> {
    auto response = co_await send_request(*access_, route("GET", ("/v1/chat/uploads/at_" + std::string(22, 'z')).c_str()),
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(response) << response.error_text();
    if (!response) co_return;
    for (;;) {
      BodyPiece piece = co_await (*response)->async_next_piece();
      if (piece.kind != BodyPiece::Kind::data) break;
      largest = std::max(largest, piece.bytes.size());
      total += piece.bytes.size();
    }
  }());
  EXPECT_EQ(total, std::size_t{1} << 20);
  EXPECT_GE(largest, 16384u);
}

TEST_F(GatewayTest, A401FetchesAFreshCredentialOnce) {
  hub().set_token("fresh");
  needs_token_hook = [this] { access_->set_credential(base(), "fresh", std::nullopt); };
  EXPECT_EQ(forward_now(30, route("GET", "/v1/meta")),
            one(to_phone::Reply{30, 200, json::Value{{"method", "GET"}, {"target", "/v1/meta"}, {"body", nullptr}}}));
  EXPECT_EQ(needs_token_calls, 1);
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[1].authorization, "Bearer fresh");

  // A second 401 goes to the phone: there is one retry only.
  hub().set_token("newer");
  needs_token_hook = [this] { access_->set_credential(base(), "stale", std::nullopt); };
  EXPECT_EQ(forward_now(31, route("GET", "/v1/meta")),
            one(to_phone::Reply{31, 401, json::Value{{"error", "unauthorized"}}}));
  EXPECT_EQ(needs_token_calls, 2);
}

TEST_F(GatewayTest, A401WaitsForTheCredentialToChange) {
  // The default wait (20 s) is in force: the change ends it early.
  hub().set_token("fresh");
  std::thread page([this] {
    ASSERT_TRUE(runtime::testing::eventually([this] { return access_->waiting_for_change() == 1; }, std::chrono::seconds(10)));
    access_->set_credential(base(), "fresh", std::nullopt);
  });
  auto said = forward_now(32, route("GET", "/v1/meta"));
  page.join();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(std::get<to_phone::Reply>(said[0]).status, 200);
}

TEST_F(GatewayTest, A401WithoutANewTokenOrAfterASignOut) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.remote.token_wait = std::chrono::milliseconds(30); });
  hub().set_token("other");
  EXPECT_EQ(forward_now(33, route("GET", "/v1/meta")),
            one(to_phone::Reply{33, 401, json::Value{{"error", "unauthorized"}}}));
  EXPECT_EQ(needs_token_calls, 1);
  needs_token_hook = [this] { access_->clear_token(); };
  EXPECT_EQ(forward_now(34, route("GET", "/v1/meta")),
            one(to_phone::Failed{34, "this computer is not signed in to Qel"}));
  EXPECT_EQ(hub().requests().size(), 2u);
}

}  // namespace
}  // namespace remote::gateway
