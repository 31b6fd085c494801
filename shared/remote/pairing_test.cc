#include "shared/remote/pairing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/process/process.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/machine/machine.h"
#include "tests/temp_dir.h"

namespace remote {
namespace {
namespace fs = std::filesystem;

handshake::Key token_of(std::uint8_t b) {
  handshake::Key k;
  k.fill(b);
  return k;
}

TEST(PairingCode, CarriesTheEndpointAsConfiguredAndTheTokenUnpadded) {
  std::string code = pairing_code("wss://relay.example/", "ID", token_of(0xfb));
  EXPECT_EQ(code, "qel://pair?v=1&r=" + kit::base64url_encode(std::string_view("wss://relay.example/")) +
                      "&id=ID&t=" + kit::base64url_encode(token_of(0xfb)));
  EXPECT_EQ(code.find('='), code.find("v=") + 1);  // only the separators: no padding anywhere
  EXPECT_EQ(code.find_first_of("+/", code.find('?')), std::string::npos);
}

// The numbers of the drawing: size, units per module and the squares of the path.
struct Drawing {
  int size = 0;
  int squares = 0;
  int unit = 0;
};

Drawing measure(const std::string& svg) {
  Drawing d;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  d.size = std::stoi(m[1]);
  EXPECT_EQ(m[2], m[1]);
  EXPECT_EQ(m[3], m[1]);
  EXPECT_EQ(m[4], m[1]);
  std::regex square(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    const std::smatch& s = *it;
    d.unit = std::stoi(s[3]);
    EXPECT_EQ(s[4], s[3]);
    EXPECT_EQ(s[5], s[1]);
    EXPECT_EQ(s[6], s[2]);
    ++d.squares;
  }
  return d;
}

TEST(QrSvg, ASquareOfWholeUnitsAtLeast240WideWithoutABorder) {
  std::string code = pairing_code("wss://relay.qel-orvane.invalid", std::string(43, 'I'), token_of(7));
  auto svg = qr_svg(code);
  ASSERT_TRUE(svg) << svg.error_text();
  EXPECT_TRUE(svg->starts_with(R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
                               R"(version="1.1" )"));
  EXPECT_NE(svg->find(R"(shape-rendering="crispEdges")"), std::string::npos);
  Drawing d = measure(*svg);
  ASSERT_GT(d.unit, 0);
  int modules = d.size / d.unit;
  EXPECT_EQ(modules * d.unit, d.size);
  EXPECT_GE(d.size, 240);
  EXPECT_LT((modules) * (d.unit - 1), 240);  // the smallest whole unit that reaches 240
  EXPECT_EQ((modules - 17) % 4, 0);          // a QR code has 4 × version + 17 modules a side
  // No quiet zone: the finder pattern's corner module is dark at 0,0.
  EXPECT_NE(svg->find("M0 0h"), std::string::npos);
}

TEST(QrSvg, TextBeyondTheLargestCodeIsTheEncodersError) {
  auto svg = qr_svg(std::string(4000, 'x'));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error_text(), "the text is too long for a QR code");
}

// Runs `program` with `args`, its output into `out`; true when it ended with code 0.
bool run(const fs::path& program, std::vector<std::string> args, const fs::path& out) {
  auto fd = proc::open_for_append(out);
  if (!fd) return false;
  proc::Command c{.program = program, .args = std::move(args), .out = proc::Stdio::file(*fd)};
  auto child = proc::start(c);
  if (!child) return false;
  auto exit = child->wait(std::chrono::milliseconds(20000));
  return exit && *exit && (*exit)->code == 0;
}

// The image read back by a QR reader: drawn by rsvg-convert (inside a white margin, which readers need and
// the page adds around the image) and decoded by zbarimg.
TEST(QrSvg, ReadsBackAsThePairingCode) {
  auto rsvg = machine::find_program("rsvg-convert");
  auto zbar = machine::find_program("zbarimg");
  ASSERT_TRUE(rsvg && zbar) << "scripts/setup installs librsvg2-bin and zbar-tools";
  tests::TempDir dir;
  for (std::string relay : {"wss://relay.qel-orvane.invalid", "ws://127.0.0.1:4567/"}) {
    std::string code = pairing_code(relay, std::string(43, 'R'), token_of(0x5a));
    auto svg = qr_svg(code);
    ASSERT_TRUE(svg) << svg.error_text();
    std::string inner = svg->substr(svg->find("<svg"));
    inner.insert(4, R"( x="40" y="40")");
    int size = measure(*svg).size + 80;
    std::string framed = R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + std::to_string(size) +
                         R"(" height=")" + std::to_string(size) + R"("><rect width="100%" height="100%" fill="#fff"/>)" +
                         inner + "</svg>";
    std::ofstream(dir.path() / "code.svg") << framed;
    fs::remove(dir.path() / "code.png");
    fs::remove(dir.path() / "read.txt");
    ASSERT_TRUE(run(*rsvg, {"-o", (dir.path() / "code.png").string(), (dir.path() / "code.svg").string()},
                    dir.path() / "rsvg.txt"));
    ASSERT_TRUE(run(*zbar, {"--raw", "-q", (dir.path() / "code.png").string()}, dir.path() / "read.txt"));
    auto read = kit::read_file(dir.path() / "read.txt");
    ASSERT_TRUE(read);
    EXPECT_EQ(kit::trim(*read), code);
  }
}

}  // namespace
}  // namespace remote
