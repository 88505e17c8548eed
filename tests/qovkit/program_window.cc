// Looks at a program's window through Xlib on $DISPLAY.

#include "program_window.h"

#include "sample_picture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qov::testing {

namespace {

// Xlib's own error handler ends the process. A request about the program's window may fail for
// reasons that pass (the window being mapped, resized or destroyed between two requests), so an
// error only fails the request that caused it, and the caller's poll tries again.
thread_local bool x_request_failed = false;

// Xlib calls this when it reads an error from the server. A request that waits for a reply has
// therefore set the flag by the time it returns. Xlib ignores the returned value.
int NoteXError(Display*, XErrorEvent*) {
  x_request_failed = true;
  return 0;
}

// One connection for the length of one helper call. get() is null when the display cannot be
// opened, so each helper checks it before its first request.
class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {
    // The handler applies to the whole process and stays installed after this connection closes.
    // The flag belongs to the thread, so it is cleared here to keep an earlier call's error from
    // failing this one.
    XSetErrorHandler(NoteXError);
    x_request_failed = false;
  }
  ~Connection() {
    if (display_)
      XCloseDisplay(display_);
  }
  // A copy would close the same display a second time in its destructor.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

}  // namespace

unsigned long FindProgramWindow(pid_t pid) {
  Connection connection;
  Display* display = connection.get();
  if (!display)
    return 0;
  // True asks for the atom only if it already exists. When no client has ever named it, no window
  // can carry the property, and the search ends here.
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None)
    return 0;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr) {
        // Xlib hands back format 32 data as an array of long, whatever the size of long, so the
        // value is read as unsigned long and not as uint32_t.
        if (items == 1 && format == 32 &&
            *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) {
          found = children[i];
        }
        XFree(data);
      }
    }
    if (children)
      XFree(children);
  }
  return found;
}

// The outputs are written only once the image is in hand; on false they keep what the caller had
// in them.
bool ReadProgramWindow(unsigned long window, std::vector<uint32_t>& pixels, uint32_t& width,
                       uint32_t& height) {
  Connection connection;
  Display* display = connection.get();
  if (!display)
    return false;
  XWindowAttributes attributes;
  // An image of a window that is not viewable is refused (BadMatch).
  if (!XGetWindowAttributes(display, window, &attributes) || x_request_failed ||
      attributes.map_state != IsViewable)
    return false;
  // The window can be unmapped or shrunk after its attributes were read. The request then fails
  // through NoteXError instead of returning an image.
  XImage* image = XGetImage(display, window, 0, 0, unsigned(attributes.width),
                            unsigned(attributes.height), AllPlanes, ZPixmap);
  if (!image || x_request_failed) {
    if (image)
      XDestroyImage(image);
    return false;
  }
  width = uint32_t(attributes.width);
  height = uint32_t(attributes.height);
  pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      pixels[size_t(y) * width + x] = uint32_t(XGetPixel(image, int(x), int(y))) & 0xFFFFFF;
    }
  }
  XDestroyImage(image);
  return true;
}

std::optional<uint32_t> SamplePictureMismatches(unsigned long window) {
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadProgramWindow(window, pixels, width, height) || width != sample::kPictureWidth ||
      height != sample::kPictureHeight) {
    return std::nullopt;
  }
  uint32_t mismatches = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t texel = sample::PictureTexel(x, y);
      // A texel has red in its lowest byte, a window pixel has blue there, so the two swap places:
      // texel 0x332211 is expected as 0x112233.
      const uint32_t expected = ((texel & 0xFF) << 16) | (texel & 0xFF00) | ((texel >> 16) & 0xFF);
      mismatches += pixels[size_t(y) * width + x] != expected;
    }
  }
  return mismatches;
}

// This only asks: the program receives WM_DELETE_WINDOW and closes the window itself. True means
// that the event was sent, not that the window has gone.
bool RequestProgramWindowClose(unsigned long window) {
  Connection connection;
  Display* display = connection.get();
  if (!display)
    return false;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  // XSendEvent only buffers the request. XSync pushes it out and waits until the server has
  // processed it.
  XSync(display, False);
  return sent;
}

unsigned long ClipboardOwner() {
  Connection connection;
  Display* display = connection.get();
  if (!display)
    return 0;
  return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
}

}  // namespace qov::testing
