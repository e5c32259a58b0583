#pragma once
// Posting a remote technician's mouse and keyboard events, and whether the
// process is trusted to do so. On macOS these are event-tap posts and the
// Accessibility trust; here XTest on an X11 display when one is available,
// otherwise nothing is posted and the process counts as not trusted. Main
// thread only.

#include <QPointF>
#include <QString>

#include <cstdint>
#include <memory>

namespace tavrin::app::platform {

struct InputAction {
  enum class Kind { kMouseMoved, kMouseDown, kMouseUp, kMouseDragged, kScroll, kKeyDown, kKeyUp };
  Kind kind = Kind::kMouseMoved;
  QPointF position;        // global display coordinates (mouse kinds)
  bool rightButton = false;
  int clickState = 1;
  int32_t lines = 0;       // kScroll: wheel lines, positive away from the user
  int keyCode = 0;         // the platform's virtual key code
  QString keyName;         // the key's "code" name ("KeyZ"), for platforms that map by name
  uint64_t flags = 0;      // modifier flags (shift 0x20000, ctrl 0x40000, alt 0x80000, meta 0x100000)

  bool operator==(const InputAction&) const = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Whether events may be posted; prompt asks the person where the platform
  // can.
  virtual bool trusted(bool prompt) = 0;
  virtual void post(const InputAction& action) = 0;
};

// XTest when the X server offers it, otherwise a stand-in that posts nothing.
std::shared_ptr<InputInjector> SystemInputInjector();

}  // namespace tavrin::app::platform
