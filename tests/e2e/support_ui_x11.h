#pragma once
// A private X server for desktop end-to-end tests, and what a person in
// front of it would do: look at the screen, find a window by its title,
// click, and watch a window of their own for the clicks and keys that reach
// it. The X headers stay inside support_ui_x11.cpp: their macros (Status,
// None, Bool) would clash with our own names.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::e2e::x11 {

// An Xvfb of its own on a display number that the server picks itself
// (-displayfd), so no other display is ever touched. Stopped on destruction.
class Xvfb {
 public:
  // Whether an Xvfb program is on the PATH.
  static bool Installed();
  // Empty with a reason in why when Xvfb is not installed or does not start.
  static std::unique_ptr<Xvfb> Start(int width, int height, const std::string& logFile, std::string* why);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// One press that reached the backdrop window.
struct Press {
  bool key = false;
  unsigned button = 0;  // mouse: 1 left, 3 right
  int x = 0, y = 0;     // mouse: root coordinates
  std::string keysym;   // key: "z", "Shift_L", ...
  unsigned state = 0;   // modifier mask at the time of the press
};

inline constexpr unsigned kShiftMask = 1;  // X's ShiftMask

// A connection of the test's own to the X server.
class Screen {
 public:
  static std::unique_ptr<Screen> Open(const std::string& display, std::string* why);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  int width() const;
  int height() const;

  // A window over the whole screen, the left half painted in `left`, the
  // right half in `right` (0xRRGGBB), listening for presses.
  void ShowBackdrop(uint32_t left, uint32_t right);
  // Gives the backdrop the keyboard focus, as a window manager would after
  // a click.
  void FocusBackdrop();
  // The presses that reached the backdrop since the last call.
  std::vector<Press> TakePresses();

  // A mapped top-level window whose title (_NET_WM_NAME) is exactly title.
  std::optional<Rect> FindWindow(const std::string& title);
  // The screen's pixels in r as 0xRRGGBB, row by row.
  std::vector<uint32_t> Grab(const Rect& r);
  // A left click at root coordinates through XTest.
  void Click(int x, int y);

 private:
  Screen() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::e2e::x11
