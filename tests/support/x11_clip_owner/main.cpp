// A small X11 clipboard owner for tests: owns a selection and serves the
// targets named on the command line from files, the way a desktop program
// with many formats does.
//
//   x11_clip_owner [--primary] [--once] TARGET=FILE...
//
// Prints "owned" once it holds the selection, serves TARGETS and every
// target given, and exits when another program takes the selection (or,
// with --once, after its first served request other than TARGETS).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool primary = false, once = false;
  std::vector<std::pair<std::string, std::string>> targets;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--primary") {
      primary = true;
    } else if (a == "--once") {
      once = true;
    } else if (auto eq = a.find('='); eq != std::string::npos) {
      std::ifstream f(a.substr(eq + 1), std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", a.substr(eq + 1).c_str());
        return 2;
      }
      targets.emplace_back(a.substr(0, eq), std::string(std::istreambuf_iterator<char>(f), {}));
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom sel = primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
  Atom targets_atom = XInternAtom(d, "TARGETS", False);
  std::map<Atom, std::string> data;
  std::vector<Atom> list{targets_atom};
  for (auto& [name, content] : targets) {
    Atom a = XInternAtom(d, name.c_str(), False);
    data[a] = content;
    list.push_back(a);
  }
  XSetSelectionOwner(d, sel, w, CurrentTime);
  if (XGetSelectionOwner(d, sel) != w) return 4;
  std::printf("owned\n");
  std::fflush(stdout);
  while (true) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear) break;
    if (ev.type != SelectionRequest) continue;
    XSelectionRequestEvent& r = ev.xselectionrequest;
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    Atom prop = r.property == None ? r.target : r.property;
    bool served = false;
    if (r.target == targets_atom) {
      XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      n.property = prop;
    } else if (auto it = data.find(r.target); it != data.end()) {
      XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
      n.property = prop;
      served = true;
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(d);
    if (once && served) break;
  }
  XCloseDisplay(d);
  return 0;
}
