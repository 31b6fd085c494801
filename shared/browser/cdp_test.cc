#include "shared/browser/cdp.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/kit/text.h"
#include "base/runtime/time.h"

namespace browser::cdp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Value = nlohmann::json;
using devtools_peer::Peer;

class CdpTest : public runtime::testing::RuntimeTest {
 protected:
  Connection open() {
    kit::Result<Connection> c = run(Connection::connect(peer_.url()));
    if (!c) ADD_FAILURE() << c.error_text();
    return std::move(c).value();
  }
  // A frame from the peer, and a command whose reply proves that every frame before it has been taken.
  void sync(const Connection& c) {
    auto r = run(c.send("Sync", json::object()));
    ASSERT_TRUE(r) << r.error_text();
  }
  // Every connection of the test has been dropped by now; its socket task lets go of the socket before the
  // runtime stops.
  void TearDown() override { EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; })); }
  Peer peer_;
};

std::string error_of(const kit::Result<Value>& r) { return r ? "(no error)" : r.error_text(); }

TEST_F(CdpTest, CommandFramesAreNumberedFromOneWithKeysInByteOrder) {
  Connection c = open();
  json params = {{"url", "about:blank"}, {"background", false}};
  ASSERT_TRUE(run(c.send("Target.createTarget", params)));
  Session tab{"T1", "S1", c};
  ASSERT_TRUE(run(tab.send("Page.enable", json::object())));
  ASSERT_TRUE(run(c.send("Browser.getVersion", json::object())));
  std::vector<std::string> frames = peer_.received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"id":1,"method":"Target.createTarget","params":{"background":false,"url":"about:blank"}})");
  EXPECT_EQ(frames[1], R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S1"})");
  EXPECT_EQ(frames[2], R"({"id":3,"method":"Browser.getVersion","params":{}})");
}

TEST_F(CdpTest, RepliesReachTheCommandThatWaitsForThem) {
  // The second command's reply comes first, then the first one's.
  peer_.set_silent(true);
  peer_.on("Second", [](const json& cmd) {
    json first = {{"id", cmd["id"].get<int>() - 1}, {"result", {{"who", "first"}}}};
    return std::vector<std::string>{Peer::result(cmd, {{"who", "second"}})[0], first.dump()};
  });
  Connection c = open();
  auto first = runtime::spawn(ex(), c.send("First", json::object()));
  ASSERT_TRUE(peer_.wait_for(1));
  kit::Result<Value> second = run(c.send("Second", json::object()));
  kit::Result<kit::Result<Value>> first_done = run(first.join());
  ASSERT_TRUE(second && first_done && *first_done);
  EXPECT_EQ((*second)["who"], "second");
  EXPECT_EQ((**first_done)["who"], "first");
}

TEST_F(CdpTest, RepliesAreReadByTheirKeys) {
  struct Case {
    const char* reply;  // with ID for the command's id
    const char* result;  // the result as JSON, or nullptr for an error
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":ID,"result":{"a":1}})", R"({"a":1})", nullptr},
      {R"({"id":ID})", "null", nullptr},
      {R"({"id":ID,"error":{"code":-32000,"message":"No target with given id"}})", nullptr, "No target with given id"},
      {R"({"id":ID,"error":{"message":""}})", nullptr, ""},
      {R"({"id":ID,"error":null})", nullptr, "the browser refused the request"},
      {R"({"id":ID,"error":{"message":7}})", nullptr, "the browser refused the request"},
      {R"({"id":ID,"error":{"message":"both"},"result":{}})", nullptr, "both"},
      {R"({"id":ID,"method":"Also.anEvent","result":3})", "3", nullptr},
  };
  Connection c = open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    peer_.on("Ask", [&](const json& cmd) {
      std::string frame = k.reply;
      frame.replace(frame.find("ID"), 2, std::to_string(cmd["id"].get<int>()));
      return std::vector<std::string>{frame};
    });
    Subscription events = c.subscribe();
    kit::Result<Value> r = run(c.send("Ask", json::object()));
    if (k.result) {
      ASSERT_TRUE(r) << r.error_text();
      EXPECT_EQ(*r, json::parse(k.result));
    } else {
      EXPECT_EQ(error_of(r), k.error);
    }
    EXPECT_FALSE(events.try_receive());  // a reply is never an event too
  }
}

TEST_F(CdpTest, FramesThatAreNeitherReplyNorEventChangeNothing) {
  Connection c = open();
  Subscription events = c.subscribe();
  peer_.send("[1,2]");
  peer_.send("42");
  peer_.send("{not json");
  peer_.send("{}");
  peer_.send(R"({"id":999,"result":{}})");  // nobody waits for it
  peer_.send(R"({"params":{}})");
  peer_.send_binary(R"({"method":"Binary.event"})");
  peer_.send(R"({"id":-1,"method":"Negative.id"})");
  peer_.send(R"({"id":1.5,"method":"Fraction.id","sessionId":7})");
  peer_.send(R"({"id":"2","method":"Text.id","sessionId":"S","params":{"x":1}})");
  sync(c);
  std::vector<std::string> seen;
  while (auto r = events.try_receive()) {
    ASSERT_TRUE(r->item);
    const CdpEvent& e = **r->item;
    seen.push_back(e.method + "|" + (e.sessionId ? *e.sessionId : "-") + "|" + e.params.dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Negative.id|-|null", "Fraction.id|-|null", "Text.id|S|{\"x\":1}"}));
  EXPECT_TRUE(c.is_open());
}

// A reply frame for `cmd`: `frame` with ID replaced by the command's id.
std::vector<std::string> reply_with_id(const json& cmd, std::string frame) {
  frame.replace(frame.find("ID"), 2, std::to_string(cmd["id"].get<int>()));
  return {frame};
}

TEST_F(CdpTest, RepliesAndEventsAreReadAsTheBrowserWritesThem) {
  // Text cut inside a character carries a lone surrogate; values nest as deep as the browser's own 300 levels.
  const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
  peer_.on("Cut", [](const json& cmd) {
    return reply_with_id(cmd, R"({"id":ID,"result":{"type":"string","value":"Today only \ud83d"}})");
  });
  peer_.on("Deep", [&](const json& cmd) {
    return reply_with_id(cmd, R"({"id":ID,"result":{"value":)" + deep + "}}");
  });
  Connection c = open();
  Subscription events = c.subscribe();
  kit::Result<Value> cut = run(c.send("Cut", json::object()));
  ASSERT_TRUE(cut) << cut.error_text();
  EXPECT_EQ((*cut)["value"], "Today only \xef\xbf\xbd");
  kit::Result<Value> nested = run(c.send("Deep", json::object()));
  ASSERT_TRUE(nested) << nested.error_text();
  EXPECT_EQ((*nested)["value"].dump(), deep);

  peer_.send(R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"args":[{"value":"a\ud800"}]}})");
  sync(c);
  std::optional<runtime::Received<EventPtr>> line = events.try_receive();
  ASSERT_TRUE(line && line->item);
  EXPECT_EQ((*line->item)->params["args"][0]["value"], "a\xef\xbf\xbd");
}

// A network event's texts longer than kNetworkTextBytes arrive cut, with their places and full sizes, wherever the
// frame names its method; other events and replies keep theirs whole.
TEST_F(CdpTest, NetworkEventsArriveWithTheirLongTextsCut) {
  const std::size_t most = kNetworkTextBytes;
  const std::string long_text(most + 1, 'u');
  peer_.on("Long", [&](const json& cmd) {
    return reply_with_id(cmd, R"({"id":ID,"result":{"value":")" + long_text + R"("}})");
  });
  Connection c = open();
  Subscription events = c.subscribe();
  kit::Result<Value> reply = run(c.send("Long", json::object()));
  ASSERT_TRUE(reply) << reply.error_text();
  EXPECT_EQ((*reply)["value"], long_text);

  struct Case {
    std::string frame;
    std::string kept;              // the text at "/request/url" of its params
    std::vector<::json::Cut> cut;
  };
  auto sent = [](const std::string& method, const std::string& url, const std::string& before = "") {
    return R"({)" + before + R"("method":")" + method + R"(","sessionId":"S1","params":{"requestId":"1","request":{"url":")" +
           url + R"("}}})";
  };
  const std::string cut_text = kit::cut_with_ellipsis(long_text, most);
  const Case cases[] = {
      {sent("Network.requestWillBeSent", std::string(most - 1, 'u')), std::string(most - 1, 'u'), {}},  // one under
      {sent("Network.requestWillBeSent", std::string(most, 'u')), std::string(most, 'u'), {}},  // at the limit
      {sent("Network.requestWillBeSent", long_text), cut_text, {{"/request/url", most + 1}}},  // one over
      // The method named after the params, after other members.
      {R"({"params":{"request":{"url":")" + long_text + R"("}},"sessionId":"S1","method":"Network.responseReceived"})",
       cut_text, {{"/request/url", most + 1}}},
      {sent("Network.dataReceived", long_text, R"("other":[1,{"method":"Runtime.x"}],)"), cut_text,
       {{"/request/url", most + 1}}},
      // Events of other domains keep their texts whole.
      {sent("Runtime.consoleAPICalled", long_text), long_text, {}},
      {sent("Networking.x", long_text), long_text, {}},
  };
  for (const Case& ca : cases) {
    SCOPED_TRACE(ca.frame.substr(0, 80));
    peer_.send(ca.frame);
    sync(c);
    std::optional<runtime::Received<EventPtr>> got = events.try_receive();
    ASSERT_TRUE(got && got->item);
    const CdpEvent& e = **got->item;
    EXPECT_EQ(e.params["request"]["url"], ca.kept);
    ASSERT_EQ(e.cut.size(), ca.cut.size());
    for (std::size_t i = 0; i < ca.cut.size(); ++i) {
      EXPECT_EQ(e.cut[i].pointer, ca.cut[i].pointer);
      EXPECT_EQ(e.cut[i].bytes, ca.cut[i].bytes);
    }
  }
}

TEST_F(CdpTest, AReplyThatCannotBeReadFailsItsCommandAtOnce) {
  const std::string unread = "the browser's answer could not be read: ";
  struct Case {
    std::string reply;  // with ID for the command's id
    std::string error;
  } cases[] = {
      {R"({"id":ID,"result":{"v":1e400}})", unread + "number out of range at line 1 column 27"},
      {R"({"result":{"v":"}",  "n":-1e400},"id":ID})", unread + "number out of range at line 1 column 31"},
      {R"({ "id" : ID , "result":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
       unread + "recursion limit exceeded at line 1 column 1021"},
      {R"({"id":ID,"result":{"k":1,"k":2}})", unread + "duplicate field `k` at line 1 column 27"},
  };
  Connection c = open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply);
    peer_.on("Ask", [&](const json& cmd) { return reply_with_id(cmd, k.reply); });
    EXPECT_EQ(error_of(run(c.send("Ask", json::object()))), k.error);
  }
  // An id inside an unreadable frame's values names no command: the command waits for its own reply.
  peer_.on("Ask", [](const json& cmd) {
    std::vector<std::string> frames = reply_with_id(cmd, R"({"method":"E","params":{"id":ID,"v":1e400}})");
    frames.push_back(reply_with_id(cmd, R"({"id":ID,"result":{"fine":true}})")[0]);
    return frames;
  });
  kit::Result<Value> fine = run(c.send("Ask", json::object()));
  ASSERT_TRUE(fine) << fine.error_text();
  EXPECT_EQ((*fine)["fine"], true);
  EXPECT_TRUE(c.is_open());
}

TEST_F(CdpTest, MessagesUpToTheLimitArriveAndALongerOneEndsTheConnection) {
  // Beyond the websocket client's own 16 MiB default: a value that large comes whole.
  const std::string big(17u << 20, 'x');
  peer_.on("Big", [&](const json& cmd) { return Peer::result(cmd, {{"value", big}}); });
  Connection c = open();
  kit::Result<Value> got = run(c.send("Big", json::object()));
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ((*got)["value"].get_ref<const std::string&>().size(), big.size());
  EXPECT_TRUE(c.is_open());

  // A connection with a limit of 100 bytes takes a reply of 100 and ends at one of 101.
  auto sized = [](const json& cmd, std::size_t bytes) {
    std::string head = R"({"id":)" + std::to_string(cmd["id"].get<int>()) + R"(,"result":{"v":")";
    return std::vector<std::string>{head + std::string(bytes - head.size() - 3, 'y') + R"("}})"};
  };
  peer_.on("Fits", [&](const json& cmd) { return sized(cmd, 100); });
  peer_.on("Over", [&](const json& cmd) { return sized(cmd, 101); });
  kit::Result<Connection> small = run(Connection::connect(peer_.url(), 100));
  ASSERT_TRUE(small) << small.error_text();
  ASSERT_TRUE(run(small->send("Fits", json::object())));
  EXPECT_EQ(error_of(run(small->send("Over", json::object()))), "the connection to the browser was lost");
  EXPECT_FALSE(small->is_open());
  EXPECT_TRUE(c.is_open());
}

TEST_F(CdpTest, TimeLimitsGiveTheMarkOrTheMethodsText) {
  peer_.set_silent(true);
  Connection c = open();
  Answer a = run(c.request("Quiet.one", json::object(), std::nullopt, 30ms));
  EXPECT_TRUE(std::holds_alternative<TimedOut>(a));
  {
    runtime::ScopedTimings fast([](runtime::Timings& t) { t.cdp.command = 30ms; });
    EXPECT_EQ(error_of(run(c.send("Quiet.two", json::object()))), "Quiet.two was not answered in 0s");
    Session tab{"T", "S", c};
    EXPECT_EQ(error_of(run(tab.send("Quiet.three", json::object()))), "Quiet.three was not answered in 0s");
  }
  EXPECT_EQ(unanswered_text("Page.navigate", 60s), "Page.navigate was not answered in 60s");
  // A reply that comes after its command gave up is dropped, not taken for an event.
  Subscription events = c.subscribe();
  peer_.send(R"({"id":1,"result":{}})");
  peer_.set_silent(false);
  sync(c);
  EXPECT_FALSE(events.try_receive());
  EXPECT_FALSE(c.forget_pending(1));
}

TEST_F(CdpTest, EventsFanOutAsOneSharedRecordAndASlowSubscriberIsToldWhatItMissed) {
  Connection c = open();
  Subscription fast = c.subscribe();
  Subscription slow = c.subscribe();
  for (int i = 0; i < 300; ++i) peer_.send(R"({"method":"Tick","params":{"n":)" + std::to_string(i) + "}}");
  sync(c);  // every tick has been broadcast
  // The slow one lost the oldest 44 of 300 (256 kept), then gets the rest in order.
  runtime::Received<EventPtr> lag = run(slow.receive());
  EXPECT_EQ(lag.missed, 44u);
  runtime::Received<EventPtr> next = run(slow.receive());
  ASSERT_TRUE(next.item);
  EXPECT_EQ((*next.item)->params["n"], 44);
  // The other subscriber got the very same event record, not a copy of it.
  runtime::Received<EventPtr> lag_fast = run(fast.receive());
  EXPECT_EQ(lag_fast.missed, 44u);
  runtime::Received<EventPtr> same = run(fast.receive());
  ASSERT_TRUE(same.item);
  EXPECT_EQ(same.item->get(), next.item->get());
}

TEST_F(CdpTest, ADroppedSocketFailsEveryWaitingCommandAtOnce) {
  peer_.set_silent(true);
  Connection c = open();
  auto one = runtime::spawn(ex(), c.send("Wait.one", json::object()));
  auto two = runtime::spawn(ex(), c.send("Wait.two", json::object()));
  ASSERT_TRUE(peer_.wait_for(2));
  auto started = std::chrono::steady_clock::now();
  peer_.drop();
  for (auto* t : {&one, &two}) {
    kit::Result<kit::Result<Value>> r = run(t->join());
    ASSERT_TRUE(r);
    EXPECT_EQ(error_of(*r), "the connection to the browser was lost");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the 60 s limit
  EXPECT_FALSE(c.is_open());
  EXPECT_EQ(error_of(run(c.send("After", json::object()))), "the browser is not connected");
  EXPECT_EQ(peer_.received().size(), 2u);
}

TEST_F(CdpTest, StoppingEndsTheConnectionForEveryHandleBeforeItReturns) {
  peer_.set_silent(true);
  Connection c = open();
  auto waiting = runtime::spawn(ex(), c.send("Wait", json::object()));
  ASSERT_TRUE(peer_.wait_for(1));
  EXPECT_TRUE(Connection(c).stop(5s));
  EXPECT_FALSE(c.is_open());  // at once: the socket task has ended
  kit::Result<kit::Result<Value>> r = run(waiting.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(error_of(*r), "the connection to the browser was lost");
  EXPECT_EQ(error_of(run(c.send("After", json::object()))), "the browser is not connected");
  EXPECT_TRUE(c.stop(5s));  // already ended
}

TEST_F(CdpTest, CloseTargetTellsWhetherToTryAgain) {
  peer_.on("Target.closeTarget", [](const json& cmd) {
    std::string id = cmd["params"]["targetId"];
    if (id == "closes") return Peer::result(cmd, {{"success", true}});
    if (id == "unknown") return Peer::error(cmd, "No target with given id found");
    return std::vector<std::string>{};  // "silent": no answer
  });
  Connection c = open();
  EXPECT_TRUE(run(c.close_target("closes")));
  EXPECT_TRUE(run(c.close_target("unknown")));  // refused while connected: dealt with
  // Only the unanswered close gets a short limit: the answered ones must never race it on a busy machine.
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.cdp.close_target = 30ms; });
  EXPECT_FALSE(run(c.close_target("silent")));  // no answer in time: later
  // The command was sent; the peer may read it only after the short limit has run out.
  ASSERT_TRUE(peer_.wait_for(3, 60s));
  EXPECT_EQ(peer_.received().back(), R"({"id":3,"method":"Target.closeTarget","params":{"targetId":"silent"}})");
  peer_.drop();
  ASSERT_TRUE(runtime::testing::eventually([&] { return !c.is_open(); }));
  EXPECT_FALSE(run(c.close_target("closes")));  // no connection: later
}

TEST_F(CdpTest, WaitingForAnEventOfOneTab) {
  Connection c = open();
  Session tab{"T1", "S1", c};
  {
    Subscription events = c.subscribe();
    peer_.send(R"({"method":"Page.loadEventFired","params":{"t":1}})");                   // no session
    peer_.send(R"({"method":"Page.loadEventFired","sessionId":"S2","params":{"t":2}})");  // another tab
    peer_.send(R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"t":3}})");  // another event
    peer_.send(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"t":4}})");
    sync(c);  // all four arrived before the wait begins
    kit::Result<Value> got = run(tab.wait_for_event(events, "Page.loadEventFired", 5s));
    ASSERT_TRUE(got) << got.error_text();
    EXPECT_EQ((*got)["t"], 4);
  }
  {
    Subscription events = c.subscribe();
    peer_.send(R"({"method":"Page.loadEventFired","sessionId":"S2"})");
    kit::Result<Value> got = run(tab.wait_for_event(events, "Page.loadEventFired", 50ms));
    EXPECT_EQ(error_of(got), "Page.loadEventFired did not happen within 0s");
  }
  {
    Subscription events = c.subscribe();
    for (int i = 0; i < 257; ++i) peer_.send(R"({"method":"Page.loadEventFired","sessionId":"S1"})");
    sync(c);
    EXPECT_EQ(error_of(run(tab.wait_for_event(events, "Page.loadEventFired", 5s))), "fell 1 events behind the browser");
  }
  {
    Subscription events = c.subscribe();
    auto waiting = runtime::spawn(ex(), tab.wait_for_event(events, "Page.loadEventFired", 60s));
    peer_.drop();
    kit::Result<kit::Result<Value>> r = run(waiting.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(error_of(*r), "the connection to the browser was lost");
  }
}

TEST_F(CdpTest, TheBroadcastEndsWhenTheLastHandleGoes) {
  std::optional<Subscription> events;
  {
    Connection c = open();
    events.emplace(c.subscribe());
  }
  runtime::Received<EventPtr> r = run(events->receive());
  EXPECT_TRUE(r.closed());
}

TEST_F(CdpTest, ConnectingFailsWithTheClientsReasonOrTheTimeLimit) {
  // A port that refuses.
  boost::asio::io_context io;
  std::uint16_t free_port;
  {
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    free_port = probe.local_endpoint().port();
  }
  kit::Result<Connection> refused = run(Connection::connect("ws://127.0.0.1:" + std::to_string(free_port) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text().rfind("the browser would not accept a connection: ", 0), 0u) << refused.error_text();
  // A listener that accepts the TCP connection and never answers the upgrade.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.cdp.connect = 100ms; });
  kit::Result<Connection> slow =
      run(Connection::connect("ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/x"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error_text(), "the browser did not finish accepting a connection in 0s");
}

// The DevTools websocket opens within its own socket limits: the link's, shrunk to nothing, do not cut its upgrade
// short, so a browser slow to answer meets the connection's time limit and not a socket timeout.
TEST_F(CdpTest, TheLinksSocketLimitsDoNotApplyToTheBrowsersSocket) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  runtime::ScopedTimings fast([](runtime::Timings& t) {
    t.link.socket = {.resolve = 1ms, .connect = 1ms, .handshake = 1ms, .close = 1ms};
    t.cdp.connect = 1s;
  });
  kit::Result<Connection> slow =
      run(Connection::connect("ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/x"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error_text(), "the browser did not finish accepting a connection in 1s");
}

}  // namespace
}  // namespace browser::cdp
