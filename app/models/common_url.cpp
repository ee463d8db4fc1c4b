#include "models/common_url.h"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <utility>

#include "models/common/debug_print.h"

namespace app {

namespace {

// A query name or value, decoded once: "%XX" is a byte and a "+" stays a
// "+" (the base64 keys of other servers hold them; the program's own links
// write a space as "%20"). parseUriLink lets no broken escape through; one
// in a link made otherwise is kept as it is.
std::string decodeQueryComponent(std::string_view s) {
  const auto encoded = boost::urls::make_pct_string_view(s);
  if (!encoded) return std::string(s);
  return encoded->decode();
}

std::string commonUrlLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const std::vector<std::string>& linkCommands() {
  static const std::vector<std::string> commands = {"connect",     "play",         "file-transfer", "view-camera",
                                                    "port-forward", "rdp",         "terminal",      "terminal-admin"};
  return commands;
}

}  // namespace

std::optional<UriLink> parseUriLink(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  // Every "%" starts an escape of two hex digits.
  if (!boost::urls::make_pct_string_view(text)) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UriLink link;
  link.scheme = commonUrlLower(std::string(text.substr(0, colon)));
  std::string_view rest = text.substr(colon + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    link.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    link.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  link.path = std::string(rest);
  return link;
}

std::optional<std::vector<std::string>> urlLinkToCmdArgs(const UriLink& link) {
  const std::string& authority = link.authority;
  const std::string& path = link.path;
  if (authority.empty() && std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; }))
    return std::vector<std::string>{};

  std::optional<std::string> command;
  std::optional<std::string> id;
  const bool isCommand = std::find(linkCommands().begin(), linkCommands().end(), authority) != linkCommands().end();
  if (authority == "connection" && path.rfind("/new/", 0) == 0) {
    command = "--connect";
    id = path.substr(5);
  } else if (authority == "config") {
    return std::nullopt;  // configuration links are not handled on this platform
  } else if (authority == "password") {
    // no switch
  } else if (isCommand) {
    command = "--" + authority;
    if (path.size() > 1) id = path.substr(1);
  } else if (authority.size() >= 3 && (path.size() <= 1 || path == "/r" || path.rfind("/r@", 0) == 0)) {
    command = "--connect";
    id = path.size() > 1 ? authority + path : authority;
  }

  std::map<std::string, std::string> query;
  if (!link.query.empty()) {
    std::size_t start = 0;
    while (start <= link.query.size()) {
      std::size_t amp = link.query.find('&', start);
      if (amp == std::string::npos) amp = link.query.size();
      const std::string_view part(link.query.data() + start, amp - start);
      if (!part.empty()) {
        const std::size_t eq = part.find('=');
        const std::string name = commonUrlLower(decodeQueryComponent(part.substr(0, eq)));
        const std::string value = eq == std::string_view::npos ? "" : decodeQueryComponent(part.substr(eq + 1));
        query.emplace(name, value);  // the first of a repeated name counts
      }
      start = amp + 1;
    }
  }
  const bool requestApproval = query.count("request-approval") && query["request-approval"] == "true";
  if (requestApproval) query.erase("password");
  if (auto key = query.find("key"); key != query.end() && id) *id += "?key=" + key->second;
  if (!command || !id) return std::nullopt;

  std::vector<std::string> args{*command, *id};
  if (auto it = query.find("password"); it != query.end()) {
    args.push_back("--password");
    args.push_back(it->second);
  }
  if (requestApproval) args.push_back("--request-approval");
  if (auto it = query.find("switch_uuid"); it != query.end()) {
    args.push_back("--switch_uuid");
    args.push_back(it->second);
  }
  if (query.count("relay")) args.push_back("--relay");
  return args;
}

UriRequest parseLaunchSwitches(const std::vector<std::string>& args) {
  static const std::map<std::string, UriLinkType> kinds = {
      {"--connect", UriLinkType::remoteDesktop},    {"--play", UriLinkType::remoteDesktop},
      {"--file-transfer", UriLinkType::fileTransfer}, {"--view-camera", UriLinkType::viewCamera},
      {"--port-forward", UriLinkType::portForward},  {"--rdp", UriLinkType::rdp},
      {"--terminal", UriLinkType::terminal},         {"--terminal-admin", UriLinkType::terminal}};
  UriRequest r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& item = args[i];
    const bool hasValue = i + 1 < args.size();
    if (auto kind = kinds.find(item); kind != kinds.end()) {
      if (item == "--terminal-admin") r.terminalAdmin = true;
      if (!hasValue) break;  // a trailing switch without its value is ignored
      r.type = kind->second;
      r.id = args[++i];
    } else if (item == "--password") {
      if (!hasValue) break;
      r.password = args[++i];
    } else if (item == "--switch_uuid") {
      if (!hasValue) break;
      r.switchUuid = args[++i];
    } else if (item == "--relay") {
      r.forceRelay = true;
    } else if (item == "--request-approval") {
      r.loginMethod = "request-approval";
    }
  }
  if (r.loginMethod == "request-approval") r.password.reset();
  return r;
}

namespace {

// The switch list a launch stands for: its own arguments, or those of the
// program's link it starts with (or is given); none when neither holds one.
std::optional<std::vector<std::string>> launchSwitches(CoreApi& core,
                                                       const std::optional<std::vector<std::string>>& cmdArgs,
                                                       const std::optional<std::string>& uriString) {
  std::optional<std::vector<std::string>> args;
  const std::string prefix = coreAnswer("main_uri_prefix_sync", core.mainUriPrefixSync());
  if (cmdArgs && !cmdArgs->empty()) {
    const std::string& first = cmdArgs->front();
    std::optional<UriLink> link;
    if (!prefix.empty() && first.rfind(prefix, 0) == 0) link = parseUriLink(first);
    args = link ? urlLinkToCmdArgs(*link) : cmdArgs;
  } else if (uriString) {
    if (auto link = parseUriLink(*uriString)) args = urlLinkToCmdArgs(*link);
  }
  return args;
}

}  // namespace

bool launchOpensSession(CoreApi& core, const std::vector<std::string>& bootArgs) {
  const auto args = launchSwitches(core, bootArgs, std::nullopt);
  if (!args || args->empty()) return false;
  const UriRequest r = parseLaunchSwitches(*args);
  return r.type && !r.id.empty();
}

bool handleUriLink(utils::NorValisMultiWindowManager& manager, CoreApi& core, Scheduler& sched,
                   const std::optional<std::vector<std::string>>& cmdArgs,
                   const std::optional<std::string>& uriString) {
  const std::optional<std::vector<std::string>> args = launchSwitches(core, cmdArgs, uriString);
  if (!args) return false;
  if (args->empty()) {
    manager.windowOnTop(std::nullopt).detachLogged();
    return true;
  }
  const UriRequest r = parseLaunchSwitches(*args);
  if (!r.type || r.id.empty()) return false;

  std::weak_ptr<bool> guard = manager.aliveToken();
  utils::NorValisMultiWindowManager* m = &manager;
  sched.schedule(Millis(0), [m, guard, r] {
    if (!stillAlive(guard)) return;
    switch (*r.type) {
      case UriLinkType::remoteDesktop:
        m->newRemoteDesktop(r.id, r.forceRelay, r.loginMethod, r.password, std::nullopt, r.switchUuid).detachLogged();
        break;
      case UriLinkType::fileTransfer:
        m->newFileTransfer(r.id, r.forceRelay, r.loginMethod, r.password).detachLogged();
        break;
      case UriLinkType::viewCamera:
        m->newViewCamera(r.id, r.forceRelay, r.loginMethod, r.password).detachLogged();
        break;
      case UriLinkType::portForward:
        m->newPortForward(r.id, false, r.forceRelay, r.loginMethod, r.password).detachLogged();
        break;
      case UriLinkType::rdp:
        m->newPortForward(r.id, true, r.forceRelay, r.loginMethod, r.password).detachLogged();
        break;
      case UriLinkType::terminal:
        m->newTerminal(r.id, r.forceRelay, r.loginMethod, r.password, std::nullopt, std::nullopt, r.terminalAdmin)
            .detachLogged();
        break;
    }
  });
  return true;
}

bool mainWindowStartsHidden(utils::NorValisMultiWindowManager& manager, CoreApi& core, Scheduler& sched,
                            const std::vector<std::string>& bootArgs) {
  if (!handleUriLink(manager, core, sched, bootArgs)) return false;
  // Brought to the front (and counted as shown) by the link itself: hiding
  // it now would leave the process running with no window at all.
  const auto& shown = manager.activeWindowIds();
  return std::find(shown.begin(), shown.end(), 0) == shown.end();
}

void onUrlSchemeReceived(utils::NorValisMultiWindowManager& manager, CoreApi& core, Scheduler& sched,
                         utils::WindowPlatform& platform, const nlohmann::json& event) {
  std::string url;
  if (auto it = event.find("url"); it != event.end() && it->is_string()) url = it->get<std::string>();
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  url.erase(url.begin(), std::find_if(url.begin(), url.end(), notSpace));
  url.erase(std::find_if(url.rbegin(), url.rend(), notSpace).base(), url.end());
  const std::string prefix = coreAnswer("main_uri_prefix_sync", core.mainUriPrefixSync());
  if (!prefix.empty() && url.rfind(prefix, 0) == 0 && handleUriLink(manager, core, sched, std::nullopt, url)) return;
  if (url == "close") {
    debugPrint("closing all instances");
    std::weak_ptr<bool> guard = manager.aliveToken();
    manager.closeAllSubWindows().then([guard, &platform](const Status&) {
      if (!stillAlive(guard)) return;
      platform.setPreventClose(0, false);
      platform.close(0);
    });
    return;
  }
  manager.windowOnTop(std::nullopt).detachLogged();
}

}  // namespace app
