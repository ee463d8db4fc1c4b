#include "models/window_kind.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace app::models {

WindowType windowTypeFromIndex(std::int64_t type) {
  if (type < 0 || type > 5) return WindowType::Unknown;
  return static_cast<WindowType>(type);
}

std::optional<DesktopType> desktopTypeOf(WindowType type) {
  switch (type) {
    case WindowType::RemoteDesktop: return DesktopType::remote;
    case WindowType::FileTransfer: return DesktopType::fileTransfer;
    case WindowType::ViewCamera: return DesktopType::viewCamera;
    case WindowType::PortForward: return DesktopType::portForward;
    case WindowType::Terminal: return DesktopType::terminal;
    case WindowType::Main:
    case WindowType::Unknown: break;
  }
  return std::nullopt;
}

std::string appTypeOf(DesktopType type) {
  switch (type) {
    case DesktopType::main: return "main";
    case DesktopType::remote: return "remote";
    case DesktopType::fileTransfer: return "file transfer";
    case DesktopType::viewCamera: return "view camera";
    case DesktopType::portForward: return "port forward";
    case DesktopType::terminal: return "terminal";
    case DesktopType::cm: return "cm";
  }
  return "main";
}

namespace {

// A decimal integer: an optional sign and digits, nothing else, in range.
std::optional<std::int64_t> parse_decimal(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

StartDescription describe_sub_window(const std::vector<std::string>& args) {
  StartDescription d;
  d.kind = WindowKind::SubWindow;
  if (args.size() < 2) {
    d.error = "no window id";
    return d;
  }
  d.windowId = parse_decimal(args[1]);
  if (!d.windowId) {
    d.error = "the window id is not a decimal integer: " + args[1];
    return d;
  }
  if (args.size() < 3) {
    d.error = "no start argument";
    return d;
  }
  nlohmann::json map = nlohmann::json::object();
  if (!args[2].empty()) {
    map = nlohmann::json::parse(args[2], nullptr, /*allow_exceptions=*/false);
    if (map.is_discarded() || !map.is_object()) {
      d.error = "the start argument is not a JSON object";
      return d;
    }
  }
  // A type that is missing or not an integer counts as -1.
  std::int64_t type = -1;
  if (const auto t = map.find("type"); t != map.end() && t->is_number_integer()) type = t->get<std::int64_t>();
  map["windowId"] = *d.windowId;
  d.startArgument = std::move(map);
  d.windowType = windowTypeFromIndex(type);
  d.desktopType = desktopTypeOf(*d.windowType);
  if (d.desktopType) d.appType = appTypeOf(*d.desktopType);
  return d;
}

}  // namespace

StartDescription describeStart(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "multi_window") return describe_sub_window(args);
  StartDescription d;
  if (!args.empty() && args[0] == "--cm") {
    d.kind = WindowKind::ConnectionManager;
    d.desktopType = DesktopType::cm;
    d.appType = "cm";
    return d;
  }
  for (const auto& a : args) {
    if (a == "--install") {
      d.kind = WindowKind::InstallPage;
      d.appType = "main";
      return d;
    }
  }
  d.kind = WindowKind::Main;
  d.desktopType = DesktopType::main;
  d.appType = "main";
  return d;
}

void applyStart(const std::vector<std::string>& args, const StartDescription& start, WindowGlobals& globals,
                StateGlobal& state) {
  globals.kBootArgs = args;
  globals.currentWindowId = start.windowId;
  globals.currentWindowType = start.windowType;
  globals.currentDesktopType = start.desktopType;
  if (start.windowId) state.setWindowId(*start.windowId);
}

// ---- the log line -------------------------------------------------------------------

namespace {

constexpr const char* kMask = "***";

bool names_password(const std::string& key) {
  std::string l;
  l.reserve(key.size());
  for (const char c : key) l.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return l.find("password") != std::string::npos;
}

void mask_json(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (names_password(it.key())) {
        it.value() = kMask;
      } else {
        mask_json(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) mask_json(e);
  }
}

// The values of query parameters named like a password in a link.
std::string mask_link(const std::string& link) {
  const std::size_t q = link.find('?');
  if (q == std::string::npos) return link;
  const std::size_t hash = link.find('#', q);
  const std::size_t qend = hash == std::string::npos ? link.size() : hash;
  std::string out = link.substr(0, q + 1);
  std::size_t pos = q + 1;
  while (pos <= qend) {
    std::size_t amp = link.find('&', pos);
    if (amp == std::string::npos || amp > qend) amp = qend;
    const std::string param = link.substr(pos, amp - pos);
    const std::size_t eq = param.find('=');
    if (eq != std::string::npos && names_password(param.substr(0, eq))) {
      out += param.substr(0, eq + 1) + kMask;
    } else {
      out += param;
    }
    if (amp < qend) out += '&';
    pos = amp + 1;
  }
  out += link.substr(qend);
  return out;
}

}  // namespace

std::string launchArgsLogLine(const std::vector<std::string>& args) {
  const bool subWindow = !args.empty() && args[0] == "multi_window";
  std::string line = "launch args: [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string shown;
    if (i > 0 && args[i - 1] == "--password") {
      shown = kMask;
    } else if (a.rfind("--password=", 0) == 0) {
      shown = std::string("--password=") + kMask;
    } else if (subWindow && i == 2) {
      auto j = nlohmann::json::parse(a, nullptr, /*allow_exceptions=*/false);
      if (!j.is_discarded()) {
        mask_json(j);
        shown = j.dump();
      } else {
        shown = names_password(a) ? std::string(kMask) : a;
      }
    } else if (a.find("://") != std::string::npos) {
      shown = mask_link(a);
    } else {
      shown = a;
    }
    if (i > 0) line += ", ";
    line += shown;
  }
  line += "]";
  return line;
}

WindowOptions getHiddenTitleBarWindowOptions(std::optional<WindowSize> size, bool center,
                                             std::optional<bool> alwaysOnTop) {
  WindowOptions o;
  o.size = size;
  o.center = center;
  o.alwaysOnTop = alwaysOnTop;
  return o;
}

}  // namespace app::models
