/*
 * Turns one technician input event, a JSON object from the relay, into an ordered list of platform
 * InputActions for a display. PlanEvent reads the event's type and dispatches on it: mouse types
 * map fractional x/y onto pixels through EventPosition, scroll clamps its delta into a 32-bit line
 * count, and key events look the code name up in Keys and attach ModifierFlags. The helpers
 * fraction and text default to 0 and an empty string, so missing or mistyped fields never fail;
 * only a non-object event, an unknown type or an unknown key name gives an empty plan.
 */
#include "app/support/inputevents.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tavrin::app::support {

using platform::InputAction;
using Kind = platform::InputAction::Kind;

// Built once on the first call and shared by every later lookup; the header and the test both
// count 73 entries, so adding or removing a key changes that count.
const std::map<std::string, int>& Keys() {
  static const std::map<std::string, int> keys = {
      {"KeyA", 0},       {"KeyS", 1},         {"KeyD", 2},          {"KeyF", 3},
      {"KeyH", 4},       {"KeyG", 5},         {"KeyZ", 6},          {"KeyX", 7},
      {"KeyC", 8},       {"KeyV", 9},         {"KeyB", 11},         {"KeyQ", 12},
      {"KeyW", 13},      {"KeyE", 14},        {"KeyR", 15},         {"KeyY", 16},
      {"KeyT", 17},      {"Digit1", 18},      {"Digit2", 19},       {"Digit3", 20},
      {"Digit4", 21},    {"Digit6", 22},      {"Digit5", 23},       {"Equal", 24},
      {"Digit9", 25},    {"Digit7", 26},      {"Minus", 27},        {"Digit8", 28},
      {"Digit0", 29},    {"BracketRight", 30}, {"KeyO", 31},        {"KeyU", 32},
      {"BracketLeft", 33}, {"KeyI", 34},      {"KeyP", 35},         {"Enter", 36},
      {"KeyL", 37},      {"KeyJ", 38},        {"Quote", 39},        {"KeyK", 40},
      {"Semicolon", 41}, {"Backslash", 42},   {"Comma", 43},        {"Slash", 44},
      {"KeyN", 45},      {"KeyM", 46},        {"Period", 47},       {"Tab", 48},
      {"Space", 49},     {"Backquote", 50},   {"Backspace", 51},    {"Escape", 53},
      {"F1", 122},       {"F2", 120},         {"F3", 99},           {"F4", 118},
      {"F5", 96},        {"F6", 97},          {"F7", 98},           {"F8", 100},
      {"F9", 101},       {"F10", 109},        {"F11", 103},         {"F12", 111},
      {"Home", 115},     {"PageUp", 116},     {"Delete", 117},      {"End", 119},
      {"PageDown", 121}, {"ArrowLeft", 123},  {"ArrowRight", 124},  {"ArrowDown", 125},
      {"ArrowUp", 126},
  };
  return keys;
}

// Each recognised name ORs in its own bit, so repeats and order do not matter; for example,
// ["meta","shift"] gives 0x100000 | 0x20000 = 0x120000.
uint64_t ModifierFlags(const nlohmann::json& modifiers) {
  uint64_t flags = 0;
  if (!modifiers.is_array()) return 0;
  for (const auto& m : modifiers) {
    if (!m.is_string()) continue;
    const std::string& s = m.get_ref<const std::string&>();
    if (s == "shift") flags |= 0x20000;
    if (s == "ctrl") flags |= 0x40000;
    if (s == "alt") flags |= 0x80000;
    if (s == "meta") flags |= 0x100000;
  }
  return flags;
}

namespace {

double fraction(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // This comparison is false for NaN as well, so both NaN and negatives fall back to 0, and values
  // above 1 are capped at 1.
  if (!(v >= 0)) return 0;  // negative, or not a number at all
  return std::min(v, 1.0);
}

std::string text(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

InputAction mouse(Kind kind, QPointF at, bool right, int clickState = 1) {
  InputAction a;
  a.kind = kind;
  a.position = at;
  a.rightButton = right;
  a.clickState = clickState;
  return a;
}

}  // namespace

QPointF EventPosition(const nlohmann::json& event, const char* kx, const char* ky, QRect display) {
  const double nx = fraction(event, kx);
  const double ny = fraction(event, ky);
  // Scaling by width - 1 puts 1.0 on the last pixel: for a display at left 100 that is 2560 wide,
  // x = 1 gives 100 + 2559 rather than one pixel past the edge.
  return {display.left() + (display.width() - 1) * nx, display.top() + (display.height() - 1) * ny};
}

std::vector<InputAction> PlanEvent(const nlohmann::json& event, QRect display) {
  if (!event.is_object()) return {};
  const std::string type = text(event, "type");
  // Any button value other than "right", or none at all, means the left button.
  const bool right = text(event, "button") == "right";
  const QPointF at = EventPosition(event, "x", "y", display);
  if (type == "move") return {mouse(Kind::kMouseMoved, at, right)};
  if (type == "click") return {mouse(Kind::kMouseDown, at, right), mouse(Kind::kMouseUp, at, right)};
  if (type == "double_click") {
    return {mouse(Kind::kMouseDown, at, right, 1), mouse(Kind::kMouseUp, at, right, 1),
            mouse(Kind::kMouseDown, at, right, 2), mouse(Kind::kMouseUp, at, right, 2)};
  }
  if (type == "drag") {
    // A drag always uses the left button whatever "button" says, pressing at (x, y) and moving and
    // releasing at (to_x, to_y).
    const QPointF to = EventPosition(event, "to_x", "to_y", display);
    return {mouse(Kind::kMouseDown, at, false), mouse(Kind::kMouseDragged, to, false),
            mouse(Kind::kMouseUp, to, false)};
  }
  if (type == "scroll") {
    // A delta that does not fit a signed 32-bit wheel value is clamped.
    int64_t delta = 0;
    if (auto it = event.find("delta"); it != event.end() && it->is_number_integer()) {
      // Unsigned values above INT64_MAX are capped first so the cast cannot wrap; a missing or
      // non-integer delta leaves 0 lines.
      delta = it->is_number_unsigned() ? int64_t(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                       : it->get<int64_t>();
    }
    InputAction wheel;
    wheel.kind = Kind::kScroll;
    wheel.position = at;
    wheel.lines = int32_t(std::clamp<int64_t>(delta, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()));
    return {mouse(Kind::kMouseMoved, at, right), wheel};
  }
  if (type == "key") {
    const std::string name = text(event, "key");
    auto it = Keys().find(name);
    if (it == Keys().end()) return {};
    InputAction down;
    down.kind = Kind::kKeyDown;
    down.keyCode = it->second;
    down.keyName = QString::fromStdString(name);
    auto mods = event.find("modifiers");
    down.flags = mods != event.end() ? ModifierFlags(*mods) : 0;
    // The key-up is copied from the key-down, so it carries the same code, name and modifier
    // flags.
    InputAction up = down;
    up.kind = Kind::kKeyUp;
    return {down, up};
  }
  return {};
}

}  // namespace tavrin::app::support
