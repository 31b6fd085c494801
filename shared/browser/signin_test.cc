#include "shared/browser/signin.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/devtools/peer.h"
#include "base/kit/files.h"
#include "base/kit/protect.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "tests/temp_dir.h"

namespace browser::signin {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;
using devtools_peer::Peer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SiteKeyTest, FolderSafeKeyOfTheAuthority) {
  const struct {
    const char* address;
    std::optional<std::string> key;
  } cases[] = {
      {"https://example.org/path", "example.org"},
      {"https://Example.ORG/", "example.org"},
      {"https://user:Secret@Host.Example:8080/x", "host.example_8080"},
      {"http://a@b@c.test?q", "c.test"},
      {"http://site.test#frag", "site.test"},
      {"HTTP://Site.Test:8443", "site.test_8443"},
      {"http://b\xc3\xbc" "cher.de/", "b_cher.de"},
      {"http://[::1]:80/", "___1__80"},
      {"file:///etc/passwd", std::nullopt},
      {"https:///x", std::nullopt},
      {"example.org", std::nullopt},
      {"", std::nullopt},
      {"http://./", std::nullopt},
      {"http://../", std::nullopt},
      {"http://.../x", std::nullopt},
      {"http://user@../", std::nullopt},
      {"http://../..", std::nullopt},
      {"http://..:80/", ".._80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(site_key(c.address), c.key);
  }
}

TEST(SiteKeyTest, OriginKeepsSchemeAndPortWithoutUser) {
  EXPECT_EQ(origin_of("HTTPS://u:p@Host.Example:8443/a?b"), "https://host.example:8443");
  EXPECT_EQ(origin_of("http://127.0.0.1:9/x"), "http://127.0.0.1:9");
}

TEST(SiteKeyTest, OnlyFolderSafeNamesNameASite) {
  const struct {
    const char* site;
    bool names;
  } cases[] = {
      {"example.org", true}, {"host_8080", true}, {"a-b.c", true}, {"", false},     {".", false},
      {"..", false},         {"...", false},      {"../x", false}, {"a/b", false},  {"A.org", false},
      {"a b", false},        {"/abs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(names_a_site(c.site), c.names);
  }
}

TEST(CookieFilterTest, HostAndParentDomainsPass) {
  Value cookies = Value::parse(R"j([
    {"name":"a","domain":"app.example.com"},
    {"name":"b","domain":".example.com"},
    {"name":"c","domain":"..EXAMPLE.com"},
    {"name":"d","domain":"sub.app.example.com"},
    {"name":"e","domain":"pp.example.com"},
    {"name":"f","domain":"otherexample.com"},
    {"name":"g","domain":"com"},
    {"name":"h"},
    {"name":"i","domain":5},
    {},
    "text",
    {"name":"j","domain":"app.example.com.evil"}
  ])j");
  auto names = [](const Value& passed) {
    std::string out;
    for (const Value& c : passed) out += c["name"].get<std::string>();
    return out;
  };
  EXPECT_EQ(names(cookies_for_site(cookies, "app.example.com")), "abcg");
  // A port in the key: the host is the part before "_".
  EXPECT_EQ(names(cookies_for_site(cookies, "app.example.com_8443")), "abcg");
  EXPECT_EQ(cookies_for_site(Value::object(), "app.example.com"), Value::array());
  // Passed cookies are copied whole.
  Value full = Value::parse(R"j([{"domain":"x.test","name":"n","value":"v","httpOnly":true,"expires":-1}])j");
  EXPECT_EQ(cookies_for_site(full, "x.test"), full);
}

TEST(StoragePairsTest, ArraysStartingWithTwoTextsOnly) {
  Value entries = Value::parse(R"j([["k","v"],["a","b","extra"],["n",1],"x",["only"],[null,"v"],["",""]])j");
  EXPECT_EQ(storage_pairs(entries), (Pairs{{"k", "v"}, {"a", "b"}, {"", ""}}));
  EXPECT_TRUE(storage_pairs(Value::object()).empty());
}

TEST(SavedAtTest, SixFractionalDigitsInUtc) {
  using namespace std::chrono;
  system_clock::time_point whole{seconds(1700000000)};
  EXPECT_EQ(saved_at_text(whole), "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ(saved_at_text(whole + microseconds(42)), "2023-11-14T22:13:20.000042Z");
  EXPECT_EQ(saved_at_text(whole + microseconds(999999)), "2023-11-14T22:13:20.999999Z");
}

TEST(JarTextTest, PrettyWithFieldsInOrderAndCookieKeysSorted) {
  Jar jar{"example.org", "2026-01-02T03:04:05.000006Z",
          Value::parse(R"j([{"value":"1","name":"sid","domain":".example.org"}])j"),
          {{"token", "t\"1"}},
          "https://example.org"};
  EXPECT_EQ(jar_text(jar), R"j({
  "site": "example.org",
  "saved_at": "2026-01-02T03:04:05.000006Z",
  "cookies": [
    {
      "domain": ".example.org",
      "name": "sid",
      "value": "1"
    }
  ],
  "local_storage": [
    [
      "token",
      "t\"1"
    ]
  ],
  "origin": "https://example.org"
})j");
  Jar empty{"a.test", "t", Value::array(), {}, ""};
  EXPECT_EQ(jar_text(empty),
            "{\n  \"site\": \"a.test\",\n  \"saved_at\": \"t\",\n  \"cookies\": [],\n  \"local_storage\": [],\n"
            "  \"origin\": \"\"\n}");
  auto back = parse_jar(jar_text(jar));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->site, jar.site);
  EXPECT_EQ(back->saved_at, jar.saved_at);
  EXPECT_EQ(back->cookies, jar.cookies);
  EXPECT_EQ(back->local_storage, jar.local_storage);
  EXPECT_EQ(back->origin, jar.origin);
}

TEST(ParseJarTest, RequiredFieldsAndOlderJars) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"j({"site":"a","saved_at":"t","cookies":[]})j", true},
      {R"j({"site":"a","saved_at":"t","cookies":[],"extra":1,"origin":"o","local_storage":[["k","v"]]})j", true},
      {R"j({"saved_at":"t","cookies":[]})j", false},
      {R"j({"site":"a","cookies":[]})j", false},
      {R"j({"site":"a","saved_at":"t"})j", false},
      {R"j({"site":"a","saved_at":"t","cookies":{}})j", false},
      {R"j({"site":"a","saved_at":"t","cookies":[1]})j", false},
      {R"j({"site":1,"saved_at":"t","cookies":[]})j", false},
      {R"j({"site":"a","saved_at":"t","cookies":[],"origin":null})j", false},
      {R"j({"site":"a","saved_at":"t","cookies":[],"local_storage":[["k"]]})j", false},
      {R"j({"site":"a","saved_at":"t","cookies":[],"local_storage":[["k",1]]})j", false},
      {R"j({"site":"a","saved_at":"t","cookies":[]} x)j", false},
      {R"j({"site":"a","site":"b","saved_at":"t","cookies":[]})j", false},
      {R"j([])j", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_jar(c.text).has_value(), c.reads);
  }
  auto older = parse_jar(R"j({"site":"a","saved_at":"t","cookies":[{"name":"n"}]})j");
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->local_storage.empty());
  EXPECT_EQ(older->origin, "");
}

class JarFiles : public ::testing::Test {
 protected:
  fs::path folder(const std::string& site) { return dir_ / "browser-auth" / site; }
  void put(const std::string& site, std::string_view bytes) {
    fs::create_directories(folder(site));
    ASSERT_TRUE(kit::write_file(folder(site) / "session.json", bytes));
  }
  std::string jar_json(const std::string& site, const std::string& saved_at) {
    return jar_text(Jar{site, saved_at, Value::parse(R"j([{"name":"n","domain":"x"}])j"), {}, ""});
  }

  tests::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(JarFiles, ReadsProtectedAndOlderPlainJars) {
  put("plain.test", jar_json("plain.test", "t1"));
  auto sealed = kit::protect(dir_, jar_json("sealed.test", "t2"));
  ASSERT_TRUE(sealed);
  put("sealed.test", *sealed);
  put("broken.test", "{");
  std::string damaged = *sealed;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  put("damaged.test", damaged);

  auto plain = read_jar(dir_, "plain.test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->saved_at, "t1");
  auto opened = read_jar(dir_, "sealed.test");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->saved_at, "t2");
  EXPECT_FALSE(read_jar(dir_, "broken.test"));
  EXPECT_FALSE(read_jar(dir_, "damaged.test"));
  EXPECT_FALSE(read_jar(dir_, "missing.test"));
}

TEST_F(JarFiles, ListsFoldersOnly) {
  put("a.test", jar_json("a.test", "t1"));
  put("b.test", "not json");
  ASSERT_TRUE(kit::write_file(dir_ / "browser-auth" / "file.test", "x"));
  fs::create_directory_symlink(folder("a.test"), folder("link.test"));
  auto jars = list_jars(dir_);
  std::sort(jars.begin(), jars.end(), [](const JarEntry& x, const JarEntry& y) { return x.site < y.site; });
  ASSERT_EQ(jars.size(), 2u);
  EXPECT_EQ(jars[0].site, "a.test");
  EXPECT_EQ(jars[0].saved_at, "t1");
  EXPECT_EQ(jars[1].site, "b.test");
  EXPECT_EQ(jars[1].saved_at, "");
  EXPECT_TRUE(list_jars(dir_ / "nowhere").empty());
}

TEST_F(JarFiles, ForgetRemovesTheSiteFolderOnly) {
  put("a.test", jar_json("a.test", "t1"));
  put("b.test", jar_json("b.test", "t2"));
  fs::create_directory_symlink(folder("b.test"), folder("link.test"));
  EXPECT_TRUE(forget_jar(dir_, "a.test"));
  EXPECT_FALSE(fs::exists(folder("a.test")));
  EXPECT_FALSE(forget_jar(dir_, "a.test"));
  EXPECT_FALSE(forget_jar(dir_, "link.test"));
  EXPECT_TRUE(fs::exists(folder("b.test") / "session.json"));
}

TEST_F(JarFiles, NamesOutsideTheSignInFolderDeleteNothing) {
  put("a.test", jar_json("a.test", "t1"));
  ASSERT_TRUE(kit::write_file(dir_ / "keep", "x"));
  for (const char* site : {"", ".", "..", "../..", "a.test/..", "/tmp"}) {
    SCOPED_TRACE(site);
    EXPECT_FALSE(forget_jar(dir_, site));
    EXPECT_FALSE(read_jar(dir_, site));
  }
  EXPECT_TRUE(fs::exists(folder("a.test") / "session.json"));
  EXPECT_TRUE(fs::exists(dir_ / "keep"));
  // The addresses that give such names give no site at all.
  EXPECT_FALSE(site_key("http://../"));
  EXPECT_FALSE(site_key("http://./"));
}

// save() against the stand-in DevTools endpoint, which answers the cookie and storage commands as set.
class SaveTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    peer_.on("Storage.getCookies", [this](const Value& c) { return Peer::result(c, {{"cookies", cookies_}}); });
    peer_.on("DOMStorage.getDOMStorageItems", [this](const Value& c) {
      if (storage_fails_) return Peer::error(c, "Frame not found for the given storage id");
      return Peer::result(c, {{"entries", entries_}});
    });
  }
  // The connection's socket task ends once its last handle is gone: wait for it, so none outlives the test.
  void TearDown() override { EXPECT_TRUE(runtime::testing::eventually([&] { return peer_.open_connections() == 0; })); }

  kit::Result<std::string> save_now(std::optional<fs::path> state, std::string address) {
    auto c = run(cdp::Connection::connect(peer_.url()));
    EXPECT_TRUE(c) << c.error_text();
    if (!c) return kit::error("no connection");
    return run(save(std::move(state), cdp::Session{"T", "S", *c}, std::move(address)));
  }

  fs::path jar_file(const std::string& site) { return dir_ / "browser-auth" / site / "session.json"; }

  Peer peer_;
  Value cookies_ = Value::parse(R"j([{"name":"sid","value":"1","domain":"127.0.0.1"},
                                     {"name":"other","value":"2","domain":"elsewhere.test"}])j");
  Value entries_ = Value::parse(R"j([["token","abc"],["theme","dark"]])j");
  bool storage_fails_ = false;
  tests::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(SaveTest, KeepsTheSitesCookiesAndStorageProtected) {
  auto saved = save_now(dir_, "http://127.0.0.1:8123/login?x=1");
  ASSERT_TRUE(saved) << saved.error_text();
  EXPECT_EQ(*saved, "127.0.0.1_8123");

  auto bytes = kit::read_file(jar_file(*saved));
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(kit::is_protected(*bytes));
  EXPECT_EQ(bytes->find("sid"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(jar_file(*saved).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(jar_file(*saved).string() + ".writing"));

  auto jar = read_jar(dir_, *saved);
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->site, "127.0.0.1_8123");
  EXPECT_EQ(jar->cookies, Value::parse(R"j([{"name":"sid","value":"1","domain":"127.0.0.1"}])j"));
  EXPECT_EQ(jar->local_storage, (Pairs{{"token", "abc"}, {"theme", "dark"}}));
  EXPECT_EQ(jar->origin, "http://127.0.0.1:8123");
  EXPECT_EQ(jar->saved_at.size(), std::string("2026-01-02T03:04:05.000006Z").size());

  // What was asked: the cookies on the browser, the storage of the address's origin on the page.
  std::vector<Value> sent;
  for (const auto& f : peer_.received()) sent.push_back(Value::parse(f));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"], "Storage.getCookies");
  EXPECT_EQ(sent[0]["params"], Value::object());
  EXPECT_FALSE(sent[0].contains("sessionId"));
  EXPECT_EQ(sent[1]["method"], "DOMStorage.getDOMStorageItems");
  EXPECT_EQ(sent[1]["sessionId"], "S");
  EXPECT_EQ(sent[1]["params"],
            Value::parse(R"j({"storageId":{"isLocalStorage":true,"securityOrigin":"http://127.0.0.1:8123"}})j"));
}

TEST_F(SaveTest, FailedStorageReadKeepsTheEarlierValues) {
  ASSERT_TRUE(save_now(dir_, "http://127.0.0.1:8123/"));
  storage_fails_ = true;
  cookies_ = Value::parse(R"j([{"name":"sid","value":"2","domain":"127.0.0.1"}])j");
  ASSERT_TRUE(save_now(dir_, "http://127.0.0.1:8123/"));
  auto jar = read_jar(dir_, "127.0.0.1_8123");
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->cookies[0]["value"], "2");
  EXPECT_EQ(jar->local_storage, (Pairs{{"token", "abc"}, {"theme", "dark"}}));
  EXPECT_EQ(jar->origin, "http://127.0.0.1:8123");

  // A read that works but finds nothing does replace them.
  storage_fails_ = false;
  entries_ = Value::array();
  ASSERT_TRUE(save_now(dir_, "http://127.0.0.1:8123/"));
  EXPECT_TRUE(read_jar(dir_, "127.0.0.1_8123")->local_storage.empty());
}

TEST_F(SaveTest, FailedStorageReadWithoutEarlierJarSavesCookiesOnly) {
  storage_fails_ = true;
  ASSERT_TRUE(save_now(dir_, "http://127.0.0.1:8123/"));
  auto jar = read_jar(dir_, "127.0.0.1_8123");
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->cookies.size(), 1u);
  EXPECT_TRUE(jar->local_storage.empty());
}

TEST_F(SaveTest, Refusals) {
  EXPECT_EQ(save_now(std::nullopt, "http://127.0.0.1/").error_text(),
            "this installation does not know where it keeps its files");
  EXPECT_EQ(save_now(dir_, "about:blank").error_text(), "that is not an address with a site in it");
  EXPECT_EQ(save_now(dir_, "http://../").error_text(), "that is not an address with a site in it");
  cookies_ = Value::array();
  entries_ = Value::array();
  EXPECT_EQ(save_now(dir_, "http://127.0.0.1/").error_text(),
            "this site has nothing to keep: no cookies and no stored data, which means nothing signed in. Sign in "
            "first, then save.");
  EXPECT_FALSE(fs::exists(dir_ / "browser-auth"));
}

TEST_F(SaveTest, CookieCommandFailureIsPassedOn) {
  peer_.on("Storage.getCookies", [](const Value& c) { return Peer::error(c, "cookies are off"); });
  EXPECT_EQ(save_now(dir_, "http://127.0.0.1/").error_text(), "cookies are off");
}

TEST_F(SaveTest, FolderThatCannotBeMade) {
  ASSERT_TRUE(kit::write_file(dir_ / "browser-auth", "a file where the folder goes"));
  auto saved = save_now(dir_, "http://127.0.0.1/");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error_text().starts_with("the session folder could not be made: ")) << saved.error_text();
}

TEST_F(SaveTest, WriteThatFailsIsReported) {
  // The temporary file's name is taken by a folder, so it cannot be written.
  fs::create_directories(dir_ / "browser-auth" / "127.0.0.1" / "session.json.writing" / "x");
  auto saved = save_now(dir_, "http://127.0.0.1/");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error_text().starts_with("the session could not be saved: ")) << saved.error_text();
}

TEST_F(SaveTest, AtMostFiftySitesTheOldestGoFirst) {
  auto jar_json = [](const std::string& site, const std::string& saved_at) {
    return jar_text(Jar{site, saved_at, Value::parse(R"j([{"name":"n","domain":"x"}])j"), {}, ""});
  };
  fs::create_directories(dir_ / "browser-auth");
  for (int i = 0; i < 49; ++i) {
    std::string site = "s" + std::to_string(i) + ".test";
    fs::create_directories(dir_ / "browser-auth" / site);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02d.000000Z", 10 + i);
    ASSERT_TRUE(kit::write_file(jar_file(site), jar_json(site, stamp)));
  }
  // An unreadable jar counts as the oldest.
  fs::create_directories(dir_ / "browser-auth" / "broken.test");
  ASSERT_EQ(list_jars(dir_).size(), 50u);

  // Re-saving one of the 50 deletes nothing.
  cookies_ = Value::parse(R"j([{"name":"n","domain":"s7.test"}])j");
  ASSERT_TRUE(save_now(dir_, "http://s7.test/"));
  EXPECT_EQ(list_jars(dir_).size(), 50u);

  // A new site takes the place of the unreadable one, then of the oldest.
  cookies_ = Value::parse(R"j([{"name":"n","domain":"new1.test"},{"name":"n","domain":"new2.test"}])j");
  ASSERT_TRUE(save_now(dir_, "http://new1.test/"));
  EXPECT_EQ(list_jars(dir_).size(), 50u);
  EXPECT_FALSE(fs::exists(dir_ / "browser-auth" / "broken.test"));
  EXPECT_TRUE(fs::exists(dir_ / "browser-auth" / "s0.test"));
  ASSERT_TRUE(save_now(dir_, "http://new2.test/"));
  EXPECT_EQ(list_jars(dir_).size(), 50u);
  EXPECT_FALSE(fs::exists(dir_ / "browser-auth" / "s0.test"));
  EXPECT_TRUE(fs::exists(dir_ / "browser-auth" / "s1.test"));
  EXPECT_TRUE(fs::exists(dir_ / "browser-auth" / "s7.test"));
}

}  // namespace
}  // namespace browser::signin
