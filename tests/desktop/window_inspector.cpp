// window_inspector: what a person sees of the desktop program under a test X server, read
// without touching the program: its accessibility tree, a screenshot, the colour of a pixel, and
// the close request a window manager would send. Used by the window tests; never shipped.
//
//   window_inspector tree                    accessibility tree of every application, one node a line
//   window_inspector screenshot FILE.png     the whole screen
//   window_inspector pixel X Y               "rrggbb" of one screen pixel
//   window_inspector close TITLE             WM_DELETE_WINDOW to the top-level window titled TITLE
//   window_inspector focus TITLE             raises the top-level window titled TITLE and gives it
//                                            the keyboard, as clicking into it would
//   window_inspector windows                 mapped top-level windows: "title<TAB>x,y,w,h"
//   window_inspector count X Y W H RRGGBB    how many pixels in the rectangle have exactly that colour
//   window_inspector icon TITLE [X Y]...      the icon the window hands the window manager
//                                            (_NET_WM_ICON, its largest image): "W H", then
//                                            "rrggbbaa" of each listed pixel of that image
//   window_inspector ink X Y W H             bounds "left top right bottom" of the pixels in the
//                                            rectangle that differ from its top-left pixel, or "none"
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Keeps one node per line: tabs and line breaks inside texts are escaped.
std::string Escape(const char* text) {
  std::string out;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    if (*c == '\\') {
      out += "\\\\";
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\t') {
      out += "\\t";
    } else {
      out += *c;
    }
  }
  return out;
}

struct GFreeString {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeString>;

template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

void ClearError(GError** error) {
  if (*error != nullptr) {
    g_error_free(*error);
    *error = nullptr;
  }
}

// depth, role, name, screen extents, flags (s = sensitive, v = showing, f = focused, c = checked),
// value (progress bars), text (text views and labels)
void PrintNode(AtspiAccessible* node, int depth) {
  GError* error = nullptr;
  const OwnedText role(atspi_accessible_get_role_name(node, &error));
  ClearError(&error);
  const OwnedText name(atspi_accessible_get_name(node, &error));
  ClearError(&error);

  std::string extents = "-";
  if (const Ref<AtspiComponent> component{atspi_accessible_get_component_iface(node)}) {
    if (AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error)) {
      extents = std::to_string(rect->x) + "," + std::to_string(rect->y) + "," + std::to_string(rect->width) + "," +
                std::to_string(rect->height);
      g_free(rect);
    }
    ClearError(&error);
  }

  std::string flags;
  if (const Ref<AtspiStateSet> states{atspi_accessible_get_state_set(node)}) {
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE)) flags += 's';
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) flags += 'v';
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) flags += 'f';
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_CHECKED)) flags += 'c';
  }

  std::string value = "-";
  if (const Ref<AtspiValue> numeric{atspi_accessible_get_value_iface(node)}) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4f", atspi_value_get_current_value(numeric.get(), &error));
    value = buffer;
    ClearError(&error);
  }

  std::string text;
  if (const Ref<AtspiText> content{atspi_accessible_get_text_iface(node)}) {
    const OwnedText all(atspi_text_get_text(content.get(), 0, -1, &error));
    ClearError(&error);
    text = Escape(all.get());
  }

  std::printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\n", depth, Escape(role.get()).c_str(), Escape(name.get()).c_str(),
              extents.c_str(), flags.c_str(), value.c_str(), text.c_str());

  const gint children = atspi_accessible_get_child_count(node, &error);
  ClearError(&error);
  for (gint i = 0; i < children; ++i) {
    const Ref<AtspiAccessible> child{atspi_accessible_get_child_at_index(node, i, &error)};
    ClearError(&error);
    if (child) PrintNode(child.get(), depth + 1);
  }
}

int DumpTree() {
  if (atspi_init() < 0) return 3;
  const Ref<AtspiAccessible> desktop{atspi_get_desktop(0)};
  if (!desktop) return 3;
  PrintNode(desktop.get(), 0);
  std::fflush(stdout);
  return 0;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using OwnedDisplay = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using OwnedImage = std::unique_ptr<XImage, ImageDestroyer>;

OwnedImage Capture(Display* display, int x, int y, unsigned width, unsigned height) {
  return OwnedImage(XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap));
}

// The 8-bit channels of one pixel of a TrueColor image.
void Channels(XImage* image, int x, int y, unsigned char rgb[3]) {
  const unsigned long pixel = XGetPixel(image, x, y);
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  for (int i = 0; i < 3; ++i) {
    unsigned long mask = masks[i];
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    rgb[i] = static_cast<unsigned char>(((pixel & masks[i]) >> shift) * 255 / (mask == 0 ? 1 : mask));
  }
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

int Screenshot(const char* path) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  const int width = DisplayWidth(display.get(), DefaultScreen(display.get()));
  const int height = DisplayHeight(display.get(), DefaultScreen(display.get()));
  const OwnedImage image = Capture(display.get(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image) return 3;

  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
  if (!file) return 4;
  // Declared before setjmp, so a longjmp from libpng never leaves its scope.
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 4;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) Channels(image.get(), x, y, &row[static_cast<std::size_t>(x) * 3]);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

int Pixel(int x, int y) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  const OwnedImage image = Capture(display.get(), x, y, 1, 1);
  if (!image) return 3;
  unsigned char rgb[3];
  Channels(image.get(), 0, 0, rgb);
  std::printf("%02x%02x%02x\n", rgb[0], rgb[1], rgb[2]);
  return 0;
}

std::string WindowTitle(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 4096, False, utf8, &type, &format, &items, &remaining, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), items);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// Mapped children of the root: without a window manager these are the toolkit's top-levels.
std::vector<Window> TopLevels(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> windows;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
        windows.push_back(children[i]);
      }
    }
  }
  if (children != nullptr) XFree(children);
  return windows;
}

int ListWindows() {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  for (Window window : TopLevels(display.get())) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display.get(), window, &attributes);
    std::printf("%s\t%d,%d,%d,%d\n", Escape(WindowTitle(display.get(), window).c_str()).c_str(), attributes.x,
                attributes.y, attributes.width, attributes.height);
  }
  return 0;
}

// The mapped top-level window titled `title`, or None after saying so on standard error.
Window TopLevelTitled(Display* display, const char* title) {
  for (Window window : TopLevels(display)) {
    if (WindowTitle(display, window) == title) return window;
  }
  std::fprintf(stderr, "no window titled %s\n", title);
  return None;
}

// What a window manager sends when a person clicks the close button of a window.
int Close(const char* title) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  const Window window = TopLevelTitled(display.get(), title);
  if (window == None) return 5;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display.get(), window, False, NoEventMask, &event);
  XSync(display.get(), False);
  return 0;
}

// Where something is drawn on a plain background: text inside a label, say.
int Ink(int x, int y, int width, int height) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display || width <= 0 || height <= 0) return 3;
  const OwnedImage image = Capture(display.get(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image) return 3;
  unsigned char background[3];
  Channels(image.get(), 0, 0, background);
  int left = width, top = height, right = -1, bottom = -1;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      unsigned char rgb[3];
      Channels(image.get(), column, row, rgb);
      int difference = 0;
      for (int i = 0; i < 3; ++i) difference += std::abs(static_cast<int>(rgb[i]) - static_cast<int>(background[i]));
      // Anti-aliasing fringes, gradients and faint decorations count as background.
      if (difference < 150) continue;
      left = std::min(left, column);
      right = std::max(right, column);
      top = std::min(top, row);
      bottom = std::max(bottom, row);
    }
  }
  if (right < 0) {
    std::printf("none\n");
  } else {
    std::printf("%d %d %d %d\n", x + left, y + top, x + right, y + bottom);
  }
  return 0;
}

int Count(int x, int y, int width, int height, const char* colour) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display || width <= 0 || height <= 0) return 3;
  const OwnedImage image = Capture(display.get(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image) return 3;
  long count = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      unsigned char rgb[3];
      Channels(image.get(), column, row, rgb);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
      if (std::strcmp(hex, colour) == 0) ++count;
    }
  }
  std::printf("%ld\n", count);
  return 0;
}

// Without a window manager nobody moves the keyboard focus between top-levels; this does what a
// click into the window would have done under one.
int Focus(const char* title) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  const Window window = TopLevelTitled(display.get(), title);
  if (window == None) return 5;
  XRaiseWindow(display.get(), window);
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);
  return 0;
}

// The window class the top-level window titled `title` gives the window manager, as
// "instance<TAB>class": what docks match against desktop files.
int WindowClass(const char* title) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  const Window window = TopLevelTitled(display.get(), title);
  if (window == None) return 5;
  XClassHint hint{};
  if (XGetClassHint(display.get(), window, &hint) == 0) {
    std::printf("none\n");
    return 0;
  }
  std::printf("%s\t%s\n", hint.res_name != nullptr ? hint.res_name : "", hint.res_class != nullptr ? hint.res_class : "");
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return 0;
}

// A file manager's side of a drag and drop (the XDND protocol, version 5): the drag enters the
// top-level window titled `title` and rests at the screen position (x, y); the colour of the
// pixel (probe_x, probe_y) is read before the drag and while it rests there; then the URI list is
// dropped and handed over when the window asks for it. Prints "before RRGGBB", "status 0|1",
// "hover RRGGBB" and "finished 0|1" (the window's last answer on whether it accepts).
int Drop(const char* title, int x, int y, int probe_x, int probe_y, const std::vector<std::string>& uris) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  Display* d = display.get();
  const Window target = TopLevelTitled(d, title);
  if (target == None) return 5;
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list"), copy = atom("XdndActionCopy");
  // The server hands each new connection the same range of window ids, and the toolkit keeps
  // the source window of a finished drag by its id: each drag gets an id of its own, as the
  // long-lived window of a file manager would be.
  for (long skip = ::getpid() % 256; skip > 0; --skip) XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, source, CurrentTime);
  std::string list;
  for (const std::string& uri : uris) list += uri + "\r\n";

  auto probe = [&]() {
    const OwnedImage image = Capture(d, probe_x, probe_y, 1, 1);
    unsigned char rgb[3] = {0, 0, 0};
    if (image) Channels(image.get(), 0, 0, rgb);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return std::string(hex);
  };
  auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &event);
    XFlush(d);
  };
  // Serves the window's request for the list and returns the next XDND message (its type and
  // first flags), or None after `timeout_ms`.
  long flags = 0;
  auto next_message = [&](int timeout_ms) -> Atom {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& request = event.xselectionrequest;
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = request.requestor;
          reply.xselection.selection = request.selection;
          reply.xselection.target = request.target;
          reply.xselection.time = request.time;
          reply.xselection.property = None;
          if (request.target == uri_list) {
            XChangeProperty(d, request.requestor, request.property, uri_list, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.xselection.property = request.property;
          }
          XSendEvent(d, request.requestor, False, NoEventMask, &reply);
          XFlush(d);
        } else if (event.type == ClientMessage) {
          flags = event.xclient.data.l[1];
          return event.xclient.message_type;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return None;
  };

  std::printf("before %s\n", probe().c_str());
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
  send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(copy));
  const bool answered = next_message(5000) == atom("XdndStatus");
  std::printf("status %d\n", answered && (flags & 1) != 0 ? 1 : 0);
  // The highlight is drawn on the window's next frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  XSync(d, False);
  std::printf("hover %s\n", probe().c_str());
  send("XdndDrop", 0, CurrentTime, 0, 0);
  Atom message = None;
  while ((message = next_message(10000)) != None && message != atom("XdndFinished")) {
  }
  std::printf("finished %d\n", message != None && (flags & 1) != 0 ? 1 : 0);
  XDestroyWindow(d, source);
  return message == None ? 6 : 0;
}

// The keyboard goes back to whatever is under the pointer, as when a person clicks into another
// application's window.
int Unfocus() {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  XSetInputFocus(display.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  return 0;
}

// The largest image of a window's _NET_WM_ICON: 32-bit items, each image its width, its height,
// then width x height non-premultiplied ARGB pixels, row by row.
int Icon(const char* title, const std::vector<std::pair<int, int>>& points) {
  const OwnedDisplay display(XOpenDisplay(nullptr));
  if (!display) return 3;
  const Window window = TopLevelTitled(display.get(), title);
  if (window == None) return 5;
  const Atom net_icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(display.get(), window, net_icon, 0, 1L << 24, False, XA_CARDINAL, &type,
                                     &format, &items, &remaining, &data);
  // Xlib hands format-32 items back as longs.
  std::vector<unsigned long> values;
  if (got == Success && data != nullptr && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + items);
  }
  if (data != nullptr) XFree(data);
  std::size_t best = values.size();
  unsigned long best_area = 0;
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const unsigned long width = values[at], height = values[at + 1];
    if (width == 0 || height == 0 || width * height > values.size() - at - 2) break;
    if (width * height > best_area) {
      best_area = width * height;
      best = at;
    }
    at += 2 + width * height;
  }
  if (best == values.size()) {
    std::printf("none\n");
    return 0;
  }
  const unsigned long width = values[best], height = values[best + 1];
  std::printf("%lu %lu\n", width, height);
  for (const auto& [x, y] : points) {
    if (x < 0 || y < 0 || static_cast<unsigned long>(x) >= width || static_cast<unsigned long>(y) >= height) {
      std::printf("outside\n");
      continue;
    }
    const unsigned long argb = values[best + 2 + static_cast<unsigned long>(y) * width + static_cast<unsigned long>(x)];
    std::printf("%02lx%02lx%02lx%02lx\n", (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff, (argb >> 24) & 0xff);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tree" && argc == 2) return DumpTree();
  if (command == "screenshot" && argc == 3) return Screenshot(argv[2]);
  if (command == "pixel" && argc == 4) return Pixel(std::atoi(argv[2]), std::atoi(argv[3]));
  if (command == "close" && argc == 3) return Close(argv[2]);
  if (command == "focus" && argc == 3) return Focus(argv[2]);
  if (command == "windows" && argc == 2) return ListWindows();
  if (command == "class" && argc == 3) return WindowClass(argv[2]);
  if (command == "unfocus" && argc == 2) return Unfocus();
  if (command == "drop" && argc >= 8) {
    return Drop(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                std::vector<std::string>(argv + 7, argv + argc));
  }
  if (command == "count" && argc == 7) {
    return Count(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if (command == "icon" && argc >= 3 && argc % 2 == 1) {
    std::vector<std::pair<int, int>> points;
    for (int i = 3; i + 1 < argc; i += 2) points.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
    return Icon(argv[2], points);
  }
  if (command == "ink" && argc == 6) {
    return Ink(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr, "usage: window_inspector tree | screenshot FILE | pixel X Y | count X Y W H RRGGBB | ink X Y W H | icon TITLE [X Y]... | close TITLE | focus TITLE | windows | unfocus | class TITLE | drop TITLE X Y PROBE_X PROBE_Y URI...\n");
  return 2;
}
