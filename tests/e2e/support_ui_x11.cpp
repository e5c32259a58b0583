/*
 * Starts a private Xvfb server as a child process and drives it through an Xlib connection for
 * end-to-end tests. Xvfb::Start forks and execs the server, reads the display number it writes to
 * a pipe, and the destructor ends it; Screen::Open then connects to that display name. A Screen
 * paints a two-colour backdrop that collects presses, finds top-level windows by title, reads
 * pixels back and injects clicks through XTest. FocusBackdrop needs ShowBackdrop to have run
 * first, since it uses the window ShowBackdrop creates.
 */
#include "tests/e2e/support_ui_x11.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tavrin::e2e::x11 {

namespace {

// Tries each PATH entry in order, or /usr/bin:/bin when PATH is unset, and returns empty when
// nothing matches. Example: "/a::/b" tries "/a/Xvfb", skips the empty middle entry because end
// equals start, then tries "/b/Xvfb".
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets the entry after the last colon be checked; afterwards start is size()+1 and the
  // loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A window that goes away between listing and asking is no reason to end
// the test process (Xlib's default handler exits).
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// ---- Xvfb ----

bool Xvfb::Installed() { return !findProgram("Xvfb").empty(); }

std::unique_ptr<Xvfb> Xvfb::Start(int width, int height, const std::string& logFile, std::string* why) {
  const std::string program = findProgram("Xvfb");
  if (program.empty()) {
    *why = "Xvfb is not installed (./dev deps installs it)";
    return nullptr;
  }
  // The write end becomes the child's descriptor 3 for -displayfd, and the parent reads the
  // display number from the read end.
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  // Everything the child needs is prepared before fork: only async-signal-
  // safe calls run in it.
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {program, "-displayfd", "3", "-screen", "0", geometry,
                                   "-nolisten", "tcp", "-noreset"};
  // argv points into the strings held by args, so args must stay alive until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    *why = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // A dup2 of descriptor 3 onto itself would do nothing, so its close-on-exec flag is cleared
    // directly; otherwise dup2 makes a fresh descriptor 3 without that flag.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    // Blocked signals survive exec, so an empty mask lets the server receive the destructor's
    // SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // From here the object owns the child, so every later return stops it through the destructor.
  std::unique_ptr<Xvfb> server(new Xvfb());
  server->pid_ = pid;
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s in 200 ms polls, reading one byte at a time until a newline, end of file or
  // error. Example: "12\n" gives number "12" and display ":12".
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    *why = "Xvfb did not report a display (see " + logFile + ")";
    return nullptr;  // the destructor stops it
  }
  server->display_ = ":" + number;
  return server;
}

// Checks every 50 ms, up to 200 times (about 10 s), after SIGTERM, then sends SIGKILL and waits
// blocking, so the child is always reaped.
Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// ---- Screen ----

struct Screen::Impl {
  Display* display = nullptr;
  Window root = 0;
  Window backdrop = 0;
  Window rightHalf = 0;
  Atom netWmName = 0;
  Atom utf8 = 0;
};

std::unique_ptr<Screen> Screen::Open(const std::string& display, std::string* why) {
  // Set before connecting, so later errors about vanished windows are ignored instead of ending
  // the process.
  XSetErrorHandler(ignoreErrors);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    *why = "cannot open display " + display;
    return nullptr;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  // Click depends on XTest, so a server without it is refused and the connection closed.
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    *why = "the X server has no XTest extension";
    return nullptr;
  }
  std::unique_ptr<Screen> s(new Screen());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->display = d;
  s->impl_->root = DefaultRootWindow(d);
  s->impl_->netWmName = XInternAtom(d, "_NET_WM_NAME", False);
  s->impl_->utf8 = XInternAtom(d, "UTF8_STRING", False);
  return s;
}

Screen::~Screen() {
  if (impl_ && impl_->display != nullptr) XCloseDisplay(impl_->display);
}

int Screen::width() const { return DisplayWidth(impl_->display, DefaultScreen(impl_->display)); }
int Screen::height() const { return DisplayHeight(impl_->display, DefaultScreen(impl_->display)); }

void Screen::ShowBackdrop(uint32_t left, uint32_t right) {
  Display* d = impl_->display;
  const int w = width(), h = height();
  // A 24-bit true-colour screen takes 0xRRGGBB as its pixel value.
  impl_->backdrop = XCreateSimpleWindow(d, impl_->root, 0, 0, unsigned(w), unsigned(h), 0, 0, left);
  // A child of the backdrop covering x from w/2 to w; w - w/2 covers odd widths, e.g. w=1025 gives
  // 513 columns starting at 512.
  impl_->rightHalf =
      XCreateSimpleWindow(d, impl_->backdrop, w / 2, 0, unsigned(w - w / 2), unsigned(h), 0, 0, right);
  // Both windows listen, so presses over either half reach this connection.
  for (Window win : {impl_->backdrop, impl_->rightHalf}) {
    XSelectInput(d, win, ButtonPressMask | KeyPressMask);
  }
  XStoreName(d, impl_->backdrop, "support e2e backdrop");
  XMapWindow(d, impl_->rightHalf);
  XMapWindow(d, impl_->backdrop);
  XSync(d, False);
}

void Screen::FocusBackdrop() {
  // RevertToParent sends focus to the root if the backdrop stops being viewable.
  XSetInputFocus(impl_->display, impl_->backdrop, RevertToParent, CurrentTime);
  XSync(impl_->display, False);
}

// XSync first so that events caused by earlier requests such as Click are queued, then every
// pending event is drained and only button and key presses are kept.
std::vector<Press> Screen::TakePresses() {
  std::vector<Press> out;
  Display* d = impl_->display;
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ButtonPress) {
      Press p;
      p.button = ev.xbutton.button;
      p.x = ev.xbutton.x_root;
      p.y = ev.xbutton.y_root;
      p.state = ev.xbutton.state;
      out.push_back(p);
    } else if (ev.type == KeyPress) {
      Press p;
      p.key = true;
      // Index 0 gives the unshifted keysym, so Shift+z reports "z" with the shift bit in state.
      const KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* name = XKeysymToString(sym);
      p.keysym = name != nullptr ? name : "";
      p.state = ev.xkey.state;
      out.push_back(p);
    }
  }
  return out;
}

// Only direct children of the root are searched; the first viewable one whose _NET_WM_NAME is
// UTF8_STRING and equals title exactly wins.
std::optional<Rect> Screen::FindWindow(const std::string& title) {
  Display* d = impl_->display;
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, impl_->root, &rootReturn, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Rect> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1024 32-bit units, i.e. 4096 bytes; a longer title is cut short and cannot
    // match.
    if (XGetWindowProperty(d, children[i], impl_->netWmName, 0, 1024, False, impl_->utf8, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      if (type == impl_->utf8 && format == 8 && std::string(reinterpret_cast<char*>(data), items) == title) {
        found = Rect{attrs.x, attrs.y, attrs.width, attrs.height};
      }
      XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::vector<uint32_t> Screen::Grab(const Rect& r) {
  std::vector<uint32_t> out;
  // A null image, such as for a rectangle off the screen, yields an empty vector.
  XImage* image = XGetImage(impl_->display, impl_->root, r.x, r.y, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.reserve(size_t(r.w) * size_t(r.h));
  for (int y = 0; y < r.h; ++y) {
    // The mask keeps the low 24 bits, the 0xRRGGBB value on the 24-bit screen Start creates.
    for (int x = 0; x < r.w; ++x) out.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu);
  }
  XDestroyImage(image);
  return out;
}

void Screen::Click(int x, int y) {
  Display* d = impl_->display;
  // Screen -1 means the current screen; button 1 is pressed and released at that point, and XSync
  // has the server handle both before returning.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

}  // namespace tavrin::e2e::x11
