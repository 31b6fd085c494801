#include "shared/remote/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handshake/sealed.h"
#include "shared/remote/dispatch.h"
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

// What the writer queue holds of `message`: its compact JSON text.
std::string text(const ToPhone& message) { return remote::to_phone_json(message); }
std::vector<std::string> one(const ToPhone& message) { return {text(message)}; }
std::vector<std::string> texts(std::initializer_list<ToPhone> messages) {
  std::vector<std::string> out;
  for (const ToPhone& m : messages) out.push_back(text(m));
  return out;
}
// The members of a message's text, for a test that looks at one of them.
json::Value members(const std::string& message) {
  auto value = json::parse(message);
  EXPECT_TRUE(value) << message;
  return value ? std::move(*value) : json::Value::object();
}
std::string reason_of(const std::string& message) {
  json::Value m = members(message);
  return m.value("t", "") == "failed" ? m.value("reason", "") : "(not failed: " + message + ")";
}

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

// What a request sends is made before it is sent: a JSON body's text, or an upload's multipart form; a request
// with neither sends nothing. What cannot be sent fails here, before anything reaches the gateway.
TEST(MakePayload, JsonTextAFormOrNothingAndWhatCannotBeSent) {
  GatewayAccess access(nullptr, [] { return json::Value{{"machine", "m"}}; });
  access.set_credential("http://127.0.0.1:1", "tok", json::Value{{"model", "x"}});
  struct Case {
    const char* name;
    ResolvedRoute route;
    std::optional<json::Value> body;
    std::optional<Upload> upload;
    std::optional<std::string> json;  // the JSON text sent; none: no payload (or the failure below)
    std::string failure = {};         // the start of the failure's text
  };
  const Case cases[] = {
      {"no body", route("GET", "/v1/meta"), std::nullopt, std::nullopt, std::nullopt},
      {"a body", route("POST", "/v1/chat/history"), json::Value{{"b", 1}, {"a", "é"}}, std::nullopt,
       R"({"a":"é","b":1})"},
      {"a turn", route("POST", "/v1/chat/stream"), json::Value{{"text", "hi"}}, std::nullopt,
       R"({"machine":"m","model":"x","text":"hi"})"},
      {"a turn that is not an object", route("POST", "/v1/chat/stream"), json::Value::array({1}), std::nullopt,
       std::nullopt, "a turn that is not an object"},
      {"an upload with no file", route("POST", "/v1/chat/uploads"), std::nullopt, std::nullopt, std::nullopt,
       "an upload with no file"},
      {"a file type with no subtype", route("POST", "/v1/chat/uploads"), std::nullopt, Upload{"a.png", "image", "x"},
       std::nullopt, "a file type that is not one: "},
      {"a file type with a header in it", route("POST", "/v1/chat/uploads"), std::nullopt,
       Upload{"a.png", "image/png\r\nX-Evil: 1", "x"}, std::nullopt, "a file type that is not one: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_payload(c.route, c.body, c.upload, access);
    if (!c.failure.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error_text().rfind(c.failure, 0), 0u) << made.error_text();
      continue;
    }
    ASSERT_TRUE(made) << made.error_text();
    ASSERT_EQ(made->has_value(), c.json.has_value());
    if (!c.json) continue;
    EXPECT_EQ((*made)->content_type, "application/json");
    EXPECT_EQ(*(*made)->bytes, *c.json);
  }

  // An upload goes as a multipart form whose boundary its content type names; a body beside it is not sent.
  const Upload file{"a.png", "image/png", std::string("\0\r\n--qel-", 9)};
  auto made = make_payload(route("POST", "/v1/chat/uploads"), json::Value{{"ignored", 1}}, file, access);
  ASSERT_TRUE(made && *made) << (made ? "no payload" : made.error_text());
  const std::string prefix = "multipart/form-data; boundary=";
  const std::string& type = (*made)->content_type;
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  EXPECT_EQ(*(*made)->bytes, multipart_body(file, type.substr(prefix.size())));
}

class GatewayTest : public testing::StandinTest {
 protected:
  // The payload of a request, as dispatch makes it (the test expects it to be made).
  std::optional<Payload> payload_of(const ResolvedRoute& r, std::optional<json::Value> body,
                                    std::optional<Upload> upload = std::nullopt) {
    auto made = make_payload(r, std::move(body), std::move(upload), *access_);
    EXPECT_TRUE(made) << made.error_text();
    return made ? std::move(*made) : std::nullopt;
  }
  // The payload's share of the payload budget, as dispatch takes it.
  runtime::ByteBudget::Share share_of(const std::optional<Payload>& payload) {
    if (!payload) return {};
    auto share = payloads_->try_take(payload->bytes->size());
    EXPECT_TRUE(share);
    return share ? std::move(*share) : runtime::ByteBudget::Share{};
  }

  // Runs a forwarder for one request to its end and gives the texts it told the phone. By then the payload's share
  // and the answer's room have both been given back.
  std::vector<std::string> forward_now(std::uint64_t id, ResolvedRoute r,
                                       std::optional<json::Value> body = std::nullopt,
                                       std::optional<Upload> upload = std::nullopt) {
    auto [tx, rx] = remote::writer_queue();
    auto [stop, stopped] = runtime::watch(false);
    auto payload = payload_of(r, std::move(body), std::move(upload));
    auto share = share_of(payload);
    run(forward(id, std::move(r), std::move(payload), access_, tx, stopped, std::move(share), answers_));
    EXPECT_EQ(payloads_->taken(), 0u);
    EXPECT_EQ(answers_->taken(), 0u);
    tx.release();
    std::vector<std::string> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  // Whether `task` ends within the usual wait (a test that got this wrong ends instead of hanging).
  template <class T>
  static bool ends(const runtime::TaskHandle<T>& task) {
    return runtime::testing::eventually([&] { return task.is_finished(); });
  }

  // A session's two budgets, at the program's sizes.
  std::shared_ptr<runtime::ByteBudget> payloads_ = std::make_shared<runtime::ByteBudget>(remote::kPayloadBytes);
  std::shared_ptr<runtime::ByteBudget> answers_ = std::make_shared<runtime::ByteBudget>(remote::kAnswerBytes);
};

TEST_F(GatewayTest, JsonRequestAndItsReply) {
  auto [tx, rx] = remote::writer_queue();
  auto [done_tx, done_rx] = runtime::unbounded_queue<remote::RequestEnd>();
  auto [stop, stopped] = runtime::watch(false);
  json::Value body = {{"b", 1}, {"a", {{"y", 2}, {"x", "é"}}}};
  auto payload = payload_of(route("POST", "/v1/chat/history"), body);
  auto share = share_of(payload);
  run(remote::forward_request(9, route("POST", "/v1/chat/history"), std::move(payload), access_, tx, done_tx, 4,
                              stopped, std::move(share), answers_));
  json::Value echo = {{"method", "POST"}, {"target", "/v1/chat/history"}, {"body", body}};
  EXPECT_EQ(rx.try_receive(), text(to_phone::Reply{9, 200, echo}));
  auto done = done_rx.try_receive();  // the forwarder reported its end
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 9u);
  EXPECT_EQ(done->generation, 4u);
  EXPECT_EQ(payloads_->taken(), 0u);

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
  const std::string gateway_text = R"({"a":1,"b":[{"c":true,"c":{"d":1,"d":"x"}}],"a":2})";
  const json::Value kept = {{"a", 2}, {"b", json::Value::array({{{"c", {{"d", "x"}}}}})}};
  hub().answer_next({200, gateway_text});
  EXPECT_EQ(forward_now(1, route("GET", "/v1/meta")), one(to_phone::Reply{1, 200, kept}));
  hub().script_stream({200, std::nullopt, {"data: " + gateway_text + "\n\n"}});
  EXPECT_EQ(forward_now(2, route("POST", "/v1/chat/attach")),
            texts({to_phone::Opened{2, 200, std::nullopt}, to_phone::Event{2, kept},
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

// A plain answer's body is read only within room in the session's answer budget, taken before the body is read
// and kept until the reply is queued. An answer of announced length takes room for its reply by that length: other
// answers leaving one byte too little make it wait unread until they give theirs back; room enough, and it is read
// at once. An answer sent chunked takes a first step of room and grows as its pieces come: one that fits beside the
// others is read at once, a longer one waits for their room once it has grown to what is left. An answer larger
// than the whole budget, of either kind, waits until nothing else is held, then is read alone. A reply that comes
// out longer than the gateway's body (numbers written back longer than they were read) waits, its body read within
// the room there was, until there is room for its text as well.
TEST_F(GatewayTest, APlainAnswerIsReadWithinTheRoomTheAnswerBudgetGivesIt) {
  constexpr std::size_t kBound = 256 << 10;
  constexpr std::size_t kStep = 64 << 10;  // what a chunked answer asks for at a time
  const std::size_t own = text(to_phone::Reply{1, 200, json::Value("")}).size();
  const std::size_t announced = own + 3002;  // a reply's own fields and a body of 3002 bytes
  constexpr std::size_t kNumbers = 1000;      // in a body of 4 bytes each ("1e9,"), the reply of 13 each
  const std::size_t numbers_body = own + 4 * kNumbers + 1;
  struct Case {
    const char* name;
    bool chunked;
    std::size_t value;  // the length of the string the answer carries, or the count of its numbers
    std::size_t other;  // what other answers hold of the budget meanwhile
    bool waits;
    bool numbers = false;  // an array of `value` numbers 1e9, each written back as 1000000000.0
  } cases[] = {
      {"announced, a byte too little", false, 3000, kBound - announced + 1, true},
      {"announced, room for the reply", false, 3000, kBound - announced, false},
      {"announced, larger than the budget, beside another", false, kBound, 1, true},
      {"announced, larger than the budget, alone", false, kBound, 0, false},
      {"announced, room for the body, not for the reply written longer", false, kNumbers, kBound - numbers_body, true,
       true},
      {"chunked, fits beside", true, 1000, kBound - 2 * kStep, false},
      {"chunked, longer than the room left", true, 2 * kStep + (32 << 10), kBound - 2 * kStep, true},
      {"chunked, larger than the budget, beside another", true, kBound + kStep, 1, true},
      {"chunked, larger than the budget, alone", true, kBound + kStep, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string gateway_text = "\"" + std::string(c.value, 'x') + "\"";
    if (c.numbers) {
      gateway_text = "[1e9";
      for (std::size_t i = 1; i < c.value; ++i) gateway_text += ",1e9";
      gateway_text += "]";
    }
    const json::Value value = json::parse(gateway_text).value();
    ResolvedRoute r = route("GET", "/v1/meta");
    std::uint16_t status = 200;
    if (c.chunked) {
      standin::StreamScript script;  // a stream route's failure comes as a plain reply, chunked
      script.status = status = 500;
      for (std::size_t at = 0; at < gateway_text.size(); at += 16 << 10)
        script.pieces.push_back(gateway_text.substr(at, 16 << 10));
      // One that waits has its end held at the gateway: it waits for room, not for the end, having read no more
      // than its room.
      if (c.waits) script.end = standin::StreamScript::End::release;
      hub().script_stream(std::move(script));
      r = route("POST", "/v1/chat/attach");
    } else {
      hub().answer_next({200, gateway_text});
    }
    auto answers = std::make_shared<runtime::ByteBudget>(kBound);
    std::optional<runtime::ByteBudget::Share> other;
    if (c.other > 0) other = answers->try_take(c.other);
    auto [tx, rx] = remote::writer_queue();
    auto [stop, stopped] = runtime::watch(false);
    auto forwarding = runtime::spawn(ex(), forward(3, r, std::nullopt, access_, tx, stopped, {}, answers));
    if (c.waits) {
      ASSERT_TRUE(runtime::testing::eventually([&] { return answers->waiting() == 1; }));
      if (c.chunked) {  // room for what has come, waiting for more
        EXPECT_GT(answers->taken(), c.other);
        EXPECT_LE(answers->taken(), kBound);
      } else if (c.numbers) {  // room for the body, read, and none yet for the reply
        EXPECT_EQ(answers->taken(), kBound);
      } else {  // no room taken: nothing read
        EXPECT_EQ(answers->taken(), c.other);
      }
      EXPECT_FALSE(rx.try_receive());
      EXPECT_FALSE(forwarding.is_finished());
      other.reset();  // the other answers are queued: their room comes back
      if (c.chunked) hub().release_streams();  // from now on, every stream ends at once
    }
    ASSERT_TRUE(ends(forwarding));
    EXPECT_EQ(rx.try_receive(), text(to_phone::Reply{3, status, value}));
    EXPECT_FALSE(rx.try_receive());
    EXPECT_EQ(answers->taken(), c.waits ? 0 : c.other);  // the reply's room went once it was queued
  }
}

// The answer budget and the writer queue bound apart what waits on the gateway and what waits on the phone. A plain
// answer is read into its room while the writer queue is full, and keeps room for its reply until it is queued (the
// room of its reply's text, once the gateway's longer body is gone); and while the answer budget is full, answers
// wait unread at the gateway but the events and file pieces of other requests still reach the writer queue.
TEST_F(GatewayTest, TheAnswerBudgetAndTheWriterQueueWaitApart) {
  const std::string value(3000, 'x');
  const std::string reply = text(to_phone::Reply{3, 200, json::Value(value)});
  {
    SCOPED_TRACE("the writer queue full");
    constexpr std::size_t kBound = 4096;
    auto [tx, rx] = remote::writer_queue(kBound);
    const std::string bare = text(to_phone::Failed{1, ""});
    const std::string filler = text(to_phone::Failed{1, std::string(kBound - bare.size(), 'f')});
    ASSERT_TRUE(tx.try_send(filler));
    hub().answer_next({200, "\"" + value + "\"" + std::string(1000, ' ')});  // blanks the reply leaves out
    auto [stop, stopped] = runtime::watch(false);
    auto forwarding = runtime::spawn(ex(), forward(3, route("GET", "/v1/meta"), std::nullopt, access_, tx, stopped,
                                                   {}, answers_));
    ASSERT_TRUE(runtime::testing::eventually([&, &tx = tx] { return tx.waiting() == 1; }));  // read, and waiting
    EXPECT_EQ(answers_->taken(), reply.size());
    EXPECT_EQ(rx.try_receive(), filler);  // the phone reads
    ASSERT_TRUE(ends(forwarding));
    EXPECT_EQ(rx.try_receive(), reply);
    EXPECT_EQ(answers_->taken(), 0u);
  }
  {
    SCOPED_TRACE("the answer budget full");
    auto [tx, rx] = remote::writer_queue();
    auto taken = answers_->try_take(remote::kAnswerBytes);
    ASSERT_TRUE(taken);
    hub().answer_next({200, "\"" + value + "\""});
    auto [stop, stopped] = runtime::watch(false);
    auto waiting = runtime::spawn(ex(), forward(3, route("GET", "/v1/meta"), std::nullopt, access_, tx, stopped, {},
                                                answers_));
    ASSERT_TRUE(runtime::testing::eventually([&] { return answers_->waiting() == 1; }));
    const std::string file(kDownloadChunk + 10, 'f');
    hub().set_download(file, "image/png");
    const std::string download = "/v1/chat/uploads/at_" + std::string(22, 'z');
    auto downloading = runtime::spawn(ex(), forward(4, route("GET", download.c_str()), std::nullopt, access_, tx,
                                                    stopped, {}, answers_));
    hub().script_stream({200, std::nullopt, {"data: 1\n\n"}});
    auto streaming = runtime::spawn(ex(), forward(5, route("POST", "/v1/chat/attach"), std::nullopt, access_, tx,
                                                  stopped, {}, answers_));
    ASSERT_TRUE(ends(downloading));
    ASSERT_TRUE(ends(streaming));
    std::vector<std::string> said;
    while (auto m = rx.try_receive()) said.push_back(std::move(*m));
    std::vector<std::string> file_pieces, events;  // the two requests' messages, each in its order
    for (const std::string& m : said) (members(m).value("id", 0) == 4 ? file_pieces : events).push_back(m);
    const std::string_view whole = file;
    EXPECT_EQ(file_pieces, texts({to_phone::Bytes{4, kit::base64_encode(whole.substr(0, kDownloadChunk))},
                                  to_phone::Bytes{4, kit::base64_encode(whole.substr(kDownloadChunk))},
                                  to_phone::Done{4, 200, "image/png"}}));
    EXPECT_EQ(events, texts({to_phone::Opened{5, 200, std::nullopt}, to_phone::Event{5, 1},
                             to_phone::Done{5, 200, std::nullopt}}));
    EXPECT_FALSE(waiting.is_finished());
    taken.reset();
    ASSERT_TRUE(ends(waiting));
    EXPECT_EQ(rx.try_receive(), reply);
    EXPECT_EQ(answers_->taken(), 0u);
  }
}

// A request's payload keeps its share of the payload budget while the gateway holds the request, then lets it go
// as soon as the status has come, before the answer is read: a voice note the gateway takes long over holds its
// share no longer than that, whatever its answer then waits for.
TEST_F(GatewayTest, APayloadKeepsItsShareUntilTheGatewaysStatusHasCome) {
  remote::testing::SlowGateway gateway(10);
  access_->set_credential(gateway.base(), "tok", json::Value::object());
  const ResolvedRoute r = route("POST", "/v1/chat/transcribe");
  auto payload = payload_of(r, std::nullopt, Upload{"note.m4a", "audio/mp4", std::string(40 << 10, 'v')});
  ASSERT_TRUE(payload);
  const std::size_t bytes = payload->bytes->size();
  auto share = share_of(payload);
  auto [tx, rx] = remote::writer_queue();
  auto [stop, stopped] = runtime::watch(false);
  auto forwarding = runtime::spawn(ex(), forward(5, r, std::move(payload), access_, tx, stopped, std::move(share),
                                                 answers_));
  ASSERT_TRUE(runtime::testing::eventually([&] { return gateway.transcriptions_held() == 1; }));
  EXPECT_EQ(payloads_->taken(), bytes);
  auto every_answer = answers_->try_take(remote::kAnswerBytes);  // the answer will wait for room
  gateway.release();
  ASSERT_TRUE(runtime::testing::eventually([&] { return answers_->waiting() == 1; }));  // the status has come
  EXPECT_EQ(payloads_->taken(), 0u);
  every_answer.reset();
  ASSERT_TRUE(ends(forwarding));
  json::Value reply = members(rx.try_receive().value_or(""));
  EXPECT_EQ(reply.value("id", 0), 5);
  EXPECT_EQ(reply.value("status", 0), 200);
  EXPECT_EQ(reply["body"].value("text", ""), "a voice note of " + std::to_string(bytes) + " bytes");
}

// Every way a request fails before the gateway answers: it is told as "failed", and its payload's share goes.
TEST_F(GatewayTest, FailuresBeforeSending) {
  struct Case {
    std::string base;
    std::string token;
    ResolvedRoute route;
    std::string reason;  // or its start
  };
  ResolvedRoute bad_method = route("GET", "/v1/meta");
  bad_method.method = "GE T";
  const Case cases[] = {
      {base(), "", route("GET", "/v1/meta"), "this computer is not signed in to Qel"},
      {"", "tok", route("GET", "/v1/meta"), "this computer is not signed in to Qel"},
      {"gateway", "tok", route("GET", "/v1/meta"), "the gateway's address is not an address: "},
      {base(), "tok", bad_method, "invalid HTTP method"},
      {base(), "tok\r\nX-Evil: 1", route("GET", "/v1/meta"), "the gateway could not be reached: "},
      {"file:///tmp", "tok", route("GET", "/v1/meta"), "the gateway could not be reached: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.token + " " + c.route.method);
    access_->set_credential(c.base, c.token, std::nullopt);
    auto said = forward_now(7, c.route, json::Value{{"a", 1}});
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
  EXPECT_EQ(said, texts({to_phone::Opened{11, 200, "r_1"}, to_phone::Event{11, json::Value{{"a", 1}}},
                         to_phone::Event{11, 2}, to_phone::Done{11, 200, std::nullopt}}));
  forward_now(12, route("POST", "/v1/chat/stream"));  // no body: the environment and the extras alone
  forward_now(13, route("POST", "/v1/chat/history"), json::Value{{"text", "hi"}});  // not a turn
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"device_id":"d1","machine":{"os":"linux"},"model":"m","text":"extras","x":1})");
  EXPECT_EQ(seen[1].body, R"({"device_id":"d1","machine":{"os":"linux"},"model":"m","text":"extras"})");
  EXPECT_EQ(seen[2].body, R"({"text":"hi"})");
}

TEST_F(GatewayTest, StreamedAnswerForms) {
  // 204 is no stream; a run header with a byte above 0x7E is left out; a body that breaks off fails.
  hub().answer_next({204, "", ""});
  EXPECT_EQ(forward_now(1, route("POST", "/v1/chat/attach")), one(to_phone::Reply{1, 204, std::nullopt}));
  hub().script_stream({201, "r\xc3\xa9", {"data: 1\n\n"}, standin::StreamScript::End::break_off});
  auto said = forward_now(2, route("POST", "/v1/chat/attach"));
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], text(to_phone::Opened{2, 201, std::nullopt}));
  EXPECT_EQ(said[1], text(to_phone::Event{2, 1}));
  EXPECT_EQ(reason_of(said[2]).rfind("the answer broke off: ", 0), 0u) << reason_of(said[2]);
}

TEST_F(GatewayTest, StreamedAnswerDroppedMidway) {
  hub().script_stream({200, std::nullopt, {"data: 1\n\n"}, standin::StreamScript::End::hold});
  auto [tx, rx] = runtime::bounded_queue<std::string>(8);
  auto [stop, stopped] = runtime::watch(false);
  auto task = runtime::spawn(ex(), forward(3, route("POST", "/v1/chat/attach"), std::nullopt, access_, tx, stopped, {},
                                           answers_));
  EXPECT_EQ(run(rx.receive()), text(to_phone::Opened{3, 200, std::nullopt}));
  EXPECT_EQ(run(rx.receive()), text(to_phone::Event{3, 1}));
  stop.send(true);
  EXPECT_TRUE(run(task.join()));
  EXPECT_FALSE(rx.try_receive());  // no "done", no "failed"
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
}

TEST_F(GatewayTest, AClosedWriterQueueEndsTheForwarder) {
  hub().script_stream({200, std::nullopt, {"data: 1\n\n"}, standin::StreamScript::End::hold});
  auto [tx, rx] = runtime::bounded_queue<std::string>(8);
  auto [stop, stopped] = runtime::watch(false);
  rx.close();
  run(forward(4, route("POST", "/v1/chat/attach"), std::nullopt, access_, tx, stopped, {}, answers_));
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
}

// A gateway that never ends its event: once the unfinished event is longer than one sealed message, which no
// message to the phone could carry, the stream fails with the reason, its gateway connection is closed and the
// room it held is given back; the session's other requests go on.
TEST_F(GatewayTest, AStreamedEventThatNeverEndsFailsPastOneSealedMessage) {
  standin::StreamScript script{200, std::nullopt, {"data: "}, standin::StreamScript::End::hold};
  const std::string piece(4u << 20, 'x');
  for (std::size_t sent = 0; sent < handshake::kMaxSealedMessage; sent += piece.size()) script.pieces.push_back(piece);
  hub().script_stream(std::move(script));
  auto [tx, rx] = remote::writer_queue();
  auto [stop, stopped] = runtime::watch(false);
  auto streaming = runtime::spawn(ex(), forward(5, route("POST", "/v1/chat/attach"), std::nullopt, access_, tx,
                                                stopped, {}, answers_));
  // 32 MiB read and searched under the sanitizers: a wait longer than the usual one.
  ASSERT_TRUE(runtime::testing::eventually([&] { return streaming.is_finished(); }, std::chrono::seconds(60)));
  EXPECT_EQ(rx.try_receive(), text(to_phone::Opened{5, 200, std::nullopt}));
  EXPECT_EQ(rx.try_receive(), text(to_phone::Failed{5, std::string(kEventTooLarge)}));
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(runtime::testing::eventually([&] { return hub().streams_closed_by_desktop() == 1; }));
  EXPECT_EQ(answers_->taken(), 0u);
  run(forward(6, route("GET", "/v1/meta"), std::nullopt, access_, tx, stopped, {}, answers_));
  EXPECT_EQ(rx.try_receive(),
            text(to_phone::Reply{6, 200, json::Value{{"method", "GET"}, {"target", "/v1/meta"}, {"body", nullptr}}}));
}

// A streamed event larger than what a stream holds uncounted takes room in the answer budget before it is taken in.
// With the budget full of an older share, the small event before it passes, and it waits, unread past that, until
// room is given back; then it comes whole and the rest of the stream follows.
TEST_F(GatewayTest, ALargeStreamedEventWaitsForRoomInTheAnswerBudget) {
  const std::string large(kUncountedBytes, 'x');  // with its quotation marks, past what goes uncounted
  hub().script_stream({200, std::nullopt, {"data: 1\n\n", "data: \"" + large + "\"\n\n", "data: 2\n\n"}});
  auto every_answer = answers_->try_take(remote::kAnswerBytes);
  ASSERT_TRUE(every_answer);
  auto [tx, rx] = remote::writer_queue();
  auto [stop, stopped] = runtime::watch(false);
  auto streaming = runtime::spawn(ex(), forward(5, route("POST", "/v1/chat/attach"), std::nullopt, access_, tx,
                                                stopped, {}, answers_));
  ASSERT_TRUE(runtime::testing::eventually([&] { return answers_->waiting() == 1; }));
  EXPECT_EQ(rx.try_receive(), text(to_phone::Opened{5, 200, std::nullopt}));
  EXPECT_EQ(rx.try_receive(), text(to_phone::Event{5, 1}));
  EXPECT_FALSE(rx.try_receive());
  EXPECT_EQ(answers_->taken(), remote::kAnswerBytes);
  every_answer.reset();
  ASSERT_TRUE(ends(streaming));
  std::vector<std::string> said;
  while (auto m = rx.try_receive()) said.push_back(std::move(*m));
  EXPECT_EQ(said, texts({to_phone::Event{5, json::Value(large)}, to_phone::Event{5, 2},
                         to_phone::Done{5, 200, std::nullopt}}));
  EXPECT_EQ(answers_->taken(), 0u);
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
      json::Value bytes = members(said[i]);
      EXPECT_EQ(bytes.value("t", ""), "bytes");
      EXPECT_EQ(bytes.value("id", 0), 20);
      auto raw = kit::base64_decode(bytes.value("data", ""));
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->size(), c.pieces[i]);
      joined += *raw;
    }
    EXPECT_EQ(joined, file);
    EXPECT_EQ(said.back(), text(to_phone::Done{20, 200, "image/png"}));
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
                                          std::nullopt);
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

// A 401 asks for a fresh credential and sends the request once more with it, the same payload again: the payload
// keeps its share until then.
TEST_F(GatewayTest, A401FetchesAFreshCredentialOnce) {
  hub().set_token("fresh");
  std::size_t held_at_401 = 0;
  needs_token_hook = [this, &held_at_401] {
    held_at_401 = payloads_->taken();
    access_->set_credential(base(), "fresh", std::nullopt);
  };
  EXPECT_EQ(forward_now(30, route("POST", "/v1/chat/history"), json::Value{{"a", 1}}),
            one(to_phone::Reply{30, 200, json::Value{{"method", "POST"}, {"target", "/v1/chat/history"},
                                                     {"body", {{"a", 1}}}}}));
  EXPECT_EQ(needs_token_calls, 1);
  EXPECT_EQ(held_at_401, std::string(R"({"a":1})").size());
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[1].authorization, "Bearer fresh");
  EXPECT_EQ(seen[1].body, R"({"a":1})");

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
  EXPECT_EQ(members(said[0]).value("status", 0), 200);
}

// A 401 that comes after the page has handed over a fresh token is the old token's: the request is sent again at
// once with the token held now, the same payload again, without asking the page for one more or waiting for it
// (the token wait is an hour here). The gateway the request first reaches holds it until the token has changed.
TEST_F(GatewayTest, A401ForAnOlderTokenIsTriedAgainAtOnceWithTheOneHeld) {
  runtime::ScopedTimings slow([](runtime::Timings& t) { t.remote.token_wait = std::chrono::hours(1); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor late(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  late.non_blocking(true);
  access_->set_credential("http://127.0.0.1:" + std::to_string(late.local_endpoint().port()), "tok", std::nullopt);
  const ResolvedRoute r = route("POST", "/v1/chat/history");
  auto payload = payload_of(r, json::Value{{"a", 1}});
  auto share = share_of(payload);
  auto [tx, rx] = remote::writer_queue();
  auto [stop, stopped] = runtime::watch(false);
  auto forwarding = runtime::spawn(ex(), forward(35, r, std::move(payload), access_, tx, stopped, std::move(share),
                                                 answers_));
  boost::asio::ip::tcp::socket held(io);
  ASSERT_TRUE(runtime::testing::eventually([&] {
    boost::system::error_code ec;
    late.accept(held, ec);
    return !ec;
  }));
  std::string request;
  const std::size_t head = boost::asio::read_until(held, boost::asio::dynamic_buffer(request), "\r\n\r\n");
  const std::string body = R"({"a":1})";
  if (request.size() < head + body.size()) {
    boost::asio::read(held, boost::asio::dynamic_buffer(request),
                      boost::asio::transfer_exactly(head + body.size() - request.size()));
  }
  EXPECT_NE(request.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.substr(head), body);

  hub().set_token("fresh");
  access_->set_credential(base(), "fresh", std::nullopt);  // the page hands over a fresh token meanwhile
  boost::asio::write(held, boost::asio::buffer(std::string(
                               "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
                               "Connection: close\r\n\r\n{\"error\":\"unauthorized\"}")));
  ASSERT_TRUE(ends(forwarding));
  EXPECT_EQ(rx.try_receive(), text(to_phone::Reply{35, 200, json::Value{{"method", "POST"},
                                                                        {"target", "/v1/chat/history"},
                                                                        {"body", {{"a", 1}}}}}));
  EXPECT_EQ(needs_token_calls, 0);
  EXPECT_EQ(payloads_->taken(), 0u);
  auto seen = hub().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer fresh");
  EXPECT_EQ(seen[0].body, body);
}

TEST_F(GatewayTest, A401WithoutANewTokenOrAfterASignOut) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.remote.token_wait = std::chrono::milliseconds(30); });
  hub().set_token("other");
  EXPECT_EQ(forward_now(33, route("GET", "/v1/meta")),
            one(to_phone::Reply{33, 401, json::Value{{"error", "unauthorized"}}}));
  EXPECT_EQ(needs_token_calls, 1);
  needs_token_hook = [this] { access_->clear_token(); };
  EXPECT_EQ(forward_now(34, route("POST", "/v1/chat/history"), json::Value{{"a", 1}}),
            one(to_phone::Failed{34, "this computer is not signed in to Qel"}));
  EXPECT_EQ(hub().requests().size(), 2u);
}

}  // namespace
}  // namespace remote::gateway
