#include "shared/browser/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/browser/inject.h"

namespace browser::keys {
namespace {

using Value = nlohmann::json;

const KeyTable& table() { return layout(); }

// The events of a key text as (type, modifiers, key, code, windowsVirtualKeyCode, text) rows; text is "-" on an up.
std::vector<std::string> rows(std::string_view key_text) {
  auto events = press_events(table(), key_text);
  EXPECT_TRUE(events) << events.error_text();
  std::vector<std::string> out;
  if (!events) return out;
  for (const auto& e : *events) {
    std::string text = e.contains("text") ? e["text"].get<std::string>() : "-";
    out.push_back(e["type"].get<std::string>() + " " + std::to_string(e["modifiers"].get<int>()) + " " +
                  e["key"].get<std::string>() + " " + e["code"].get<std::string>() + " " +
                  std::to_string(e["windowsVirtualKeyCode"].get<int>()) + " [" + text + "] " +
                  std::to_string(e["location"].get<int>()));
  }
  return out;
}

TEST(KeysTest, BuiltInLayoutHasEveryUsKeyAndTheAliases) {
  auto layout_text = Value::parse(inject::builtin_keyboard_layout());
  EXPECT_EQ(layout_text.size(), 111u);
  for (const char* name : {"Escape", "F12", "NumpadEnter", "Shift", "Control", "Alt", "Meta", "\n", "\r", "a", "A",
                           "!", "1", "~", " "})
    EXPECT_TRUE(table().count(name)) << name;
}

TEST(KeysTest, WorkedExampleControlShiftT) {
  EXPECT_EQ(rows("Control+Shift+T"), (std::vector<std::string>{
                                         "rawKeyDown 2 Control ControlLeft 17 [] 1",
                                         "rawKeyDown 10 Shift ShiftLeft 16 [] 1",
                                         "rawKeyDown 10 T KeyT 84 [] 0",
                                         "keyUp 10 T KeyT 84 [-] 0",
                                         "keyUp 2 Shift ShiftLeft 16 [-] 1",
                                         "keyUp 0 Control ControlLeft 17 [-] 1",
                                     }));
}

TEST(KeysTest, KeyTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"a", {"keyDown 0 a KeyA 65 [a] 0", "keyUp 0 a KeyA 65 [-] 0"}},
      {"A", {"keyDown 0 A KeyA 65 [A] 0", "keyUp 0 A KeyA 65 [-] 0"}},
      {"!", {"keyDown 0 ! Digit1 49 [!] 0", "keyUp 0 ! Digit1 49 [-] 0"}},
      {"Shift", {"rawKeyDown 0 Shift ShiftLeft 16 [] 1", "keyUp 0 Shift ShiftLeft 16 [-] 1"}},
      {"Shift+a",
       {"rawKeyDown 8 Shift ShiftLeft 16 [] 1", "keyDown 8 a KeyA 65 [a] 0", "keyUp 8 a KeyA 65 [-] 0",
        "keyUp 0 Shift ShiftLeft 16 [-] 1"}},
      {"Shift+KeyA",
       {"rawKeyDown 8 Shift ShiftLeft 16 [] 1", "keyDown 8 A KeyA 65 [A] 0", "keyUp 8 A KeyA 65 [-] 0",
        "keyUp 0 Shift ShiftLeft 16 [-] 1"}},
      {"Control+a",
       {"rawKeyDown 2 Control ControlLeft 17 [] 1", "rawKeyDown 2 a KeyA 65 [] 0", "keyUp 2 a KeyA 65 [-] 0",
        "keyUp 0 Control ControlLeft 17 [-] 1"}},
      {"ControlOrMeta+a",
       {"rawKeyDown 2 Control ControlLeft 17 [] 1", "rawKeyDown 2 a KeyA 65 [] 0", "keyUp 2 a KeyA 65 [-] 0",
        "keyUp 0 Control ControlLeft 17 [-] 1"}},
      {"Control++",
       {"rawKeyDown 2 Control ControlLeft 17 [] 1", "rawKeyDown 2 + Equal 187 [] 0", "keyUp 2 + Equal 187 [-] 0",
        "keyUp 0 Control ControlLeft 17 [-] 1"}},
      {"+", {"keyDown 0 + Equal 187 [+] 0", "keyUp 0 + Equal 187 [-] 0"}},
      {"\n", {"keyDown 0 Enter Enter 13 [\r] 0", "keyUp 0 Enter Enter 13 [-] 0"}},
      {"\r", {"keyDown 0 Enter Enter 13 [\r] 0", "keyUp 0 Enter Enter 13 [-] 0"}},
      {"Numpad1", {"rawKeyDown 0 End Numpad1 35 [] 3", "keyUp 0 End Numpad1 35 [-] 3"}},
      {"1", {"keyDown 0 1 Digit1 49 [1] 0", "keyUp 0 1 Digit1 49 [-] 0"}},
      {"NumpadEnter", {"keyDown 0 Enter NumpadEnter 13 [\r] 3", "keyUp 0 Enter NumpadEnter 13 [-] 3"}},
      {"ArrowLeft", {"rawKeyDown 0 ArrowLeft ArrowLeft 37 [] 0", "keyUp 0 ArrowLeft ArrowLeft 37 [-] 0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.text), c.want) << c.text;
}

TEST(KeysTest, KeypadAndDecimalDetails) {
  auto events = press_events(table(), "NumpadDecimal");
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)[0]["type"], "keyDown");
  EXPECT_EQ((*events)[0]["text"], std::string(1, '\0'));
  EXPECT_EQ((*events)[0]["isKeypad"], true);
  auto a = press_events(table(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], Value::parse(R"({"type":"keyDown","modifiers":0,"windowsVirtualKeyCode":65,"code":"KeyA",
    "commands":[],"key":"a","text":"a","unmodifiedText":"a","autoRepeat":false,"location":0,"isKeypad":false})"));
  EXPECT_EQ((*a)[1],
            Value::parse(R"({"type":"keyUp","modifiers":0,"key":"a","windowsVirtualKeyCode":65,"code":"KeyA",
    "location":0})"));
}

TEST(KeysTest, InvalidTokensSendNothingAndNameTheToken) {
  const std::string modifier_tail = "\" is not a modifier key. The modifiers are Shift, Control, Alt, Meta.";
  const std::string key_tail =
      "\" is not a key. A key is a single character (`a`), a key name (`Enter`, `ArrowLeft`, `F5`, `PageDown`), or a "
      "code (`KeyA`, `Digit1`), optionally with modifiers (`Control+o`, `Control+Shift+T`).";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"control+a", "\"control" + modifier_tail},
      {"a+", "\"a" + modifier_tail},
      {"Control + a", "\"Control " + modifier_tail},
      {"Control+Foo", "\"Foo" + key_tail},
      {"\xc3\xa9", "\"\xc3\xa9" + key_tail},
      {"Foo", "\"Foo" + key_tail},
      {"", "\"" + key_tail},
  };
  for (const auto& [text, want] : cases) {
    auto r = press_events(table(), text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error_text(), want) << text;
  }
}

TEST(KeysTest, ModifierMask) {
  EXPECT_EQ(modifier_mask({"Shift", "Alt", "Super"}), 9u);
  EXPECT_EQ(modifier_mask({"ControlOrMeta"}), 0u);
  EXPECT_EQ(modifier_mask({}), 0u);
  EXPECT_EQ(modifier_mask({"Alt", "Control", "Meta", "Shift"}), 15u);
}

TEST(KeysTest, TableRules) {
  // Not usable layouts give an empty table.
  for (const char* text : {"not json", "[]", R"({"KeyA": {"keyCode": "65"}})", R"({"KeyA": {"key": "a", "key": "b"}})",
                           R"({"KeyA": 5})"})
    EXPECT_TRUE(build_table(text).empty()) << text;
  // keyCodeWithoutLocation wins over keyCode; a keypad key is not put under its characters; the shifted part is
  // put under shiftKey of any length; null members read as absent.
  KeyTable t = build_table(R"({
    "ShiftLeft": {"keyCode": 160, "keyCodeWithoutLocation": 16, "key": "Shift", "location": 1},
    "KeyQ": {"keyCode": 81, "key": "q", "shiftKey": "Qq", "text": null, "shiftKeyCode": null, "other": [1]},
    "Numpad7": {"keyCode": 36, "key": "7", "shiftKey": "Home", "location": 3}
  })");
  EXPECT_EQ(t.at("Shift").keyCodeWithoutLocation, 16);
  EXPECT_EQ(t.at("Qq").code, "KeyQ");
  EXPECT_EQ(t.at("Qq").text, "Qq");
  EXPECT_EQ(t.count("7"), 0u);
  EXPECT_EQ(t.count("Home"), 0u);
  auto shifted = describe(t, "KeyQ", {"Shift"});
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->key, "Qq");
  EXPECT_EQ(shifted->shifted, nullptr);
  auto with_alt = describe(t, "KeyQ", {"Shift", "Alt"});
  ASSERT_TRUE(with_alt);
  EXPECT_EQ(with_alt->key, "Qq");
  EXPECT_EQ(with_alt->text, "");
}

}  // namespace
}  // namespace browser::keys
