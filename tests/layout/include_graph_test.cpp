// The modules' include graph, read from the sources (no build needed): every
// module has a place in the layers below, depends only downwards, and no
// path through other modules leads where a direct include may not.
//
// A module is a library of libs/, a folder of src/ (the files placed directly
// in src/ are the core's command-line entry, above everything), a layer of the
// host server (a folder of src/server), a layer of the UI (a folder of app/,
// and each folder inside one, which is a module of that layer of its own), the
// runner's host layer (runner/host), the runner and the build's tools (res/);
// the tests (tests/, bench/) are no module. Includes are read in both forms
// ("x.h" and <x.h>) and resolved as the compiler finds them: beside the
// including file (quotes only), from src/, app/ or runner/, or by a library's
// name ("vexo_common/stream.h" is libs/vexo_common/src/stream.h); what
// resolves to no file (system and generated headers) is left out.
//
// A declaration made by hand in another module's namespace (`namespace
// client { void f(); }`), or of a function another module defines (`extern
// "C" void f();`, `namespace server { void start_server(bool, bool); }` in a
// lower layer of the server), stands for an include and is held to the same
// rules. Modules of one layer (the folders inside a layer of the UI too)
// reach each other only along the edges listed for it; no two files (a header with its source counts as one) include each
// other, even through others; every include names a path; no product file
// includes a file of the tests; and every top folder holding sources has a
// place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "source_text.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- the rules -------------------------------------------------------------------

// Top folders whose sources are no part of the product: they may include the
// product, and the product never includes them.
const std::set<std::string>& outside_tops() {
  static const std::set<std::string> tops = {"tests", "bench"};
  return tops;
}

// The module of a file (a path from the tree's root), or "" for a file of the
// tests. A file of a folder no rule knows gets the folder's own name (a new
// top folder too), which then fails the check until a layer below names it.
std::string module_of(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  const auto n = parts.size();
  const std::string& top = parts[0];
  if (outside_tops().count(top)) return "";
  if (top == "libs") return n > 2 ? "libs/" + parts[1] : "libs";
  if (top == "src") {
    if (n == 2) return "src";
    if (parts[1] == "server" || parts[1] == "client") return n > 3 ? "src/" + parts[1] + "/" + parts[2] : "src/" + parts[1];
    return "src/" + parts[1];
  }
  if (top == "runner") return n > 2 ? "runner/" + parts[1] : "runner";
  // The UI's folders are its layers (models, widgets, pages, windows), and
  // each folder inside one is a module of that layer of its own, beside the
  // layer's own files; a file directly in app/ has none.
  if (top == "app") return n > 3 ? "app/" + parts[1] + "/" + parts[2] : n > 2 ? "app/" + parts[1] : "app";
  return top;
}

// Bottom to top: a module reaches only modules of its own layer or below.
struct Layer {
  const char* what;
  std::vector<std::string> modules;
};
const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = {
      {"the libraries",
       {"libs/base", "libs/bridge_abi", "libs/vexo_common", "libs/http_client", "libs/kcp", "libs/hwcodec", "libs/enigo",
        "libs/scrap"}},
      {"the core's shared parts",
       {"src/platform", "src/ipc", "src/common", "src/lang", "src/event_hub", "src/media", "src/port_forward_mux",
        "src/kcp_stream", "src/keyboard", "src/clipboard", "src/clipboard_file", "src/lan", "src/auth_2fa",
        "src/trusted_devices", "src/server_api", "src/whiteboard"}},
      // The host server, top-down: start-up, the account server's strategies,
      // the connection (session core, login, admission, policy), one object
      // per feature, the services, and the capture and input backends.
      {"the host server's backends", {"src/server/backends"}},
      {"the host server's services", {"src/server/services"}},
      {"the host connection's features", {"src/server/features"}},
      {"the host connection", {"src/server/connection"}},
      {"the account server's strategies", {"src/server/account"}},
      {"the host server's start-up", {"src/server/startup"}},
      {"the host side's rendezvous", {"src/rendezvous_mediator"}},
      // The client side, bottom-up: the session core (the session, the
      // login context and the login, the UI handler, the registry, the
      // client context), the legs to the peer, the features of a connected
      // session, and the io loop over them; the UI session drives the client.
      {"the client's session core", {"src/client/core"}},
      {"the client's legs", {"src/client/legs"}},
      {"the client's features", {"src/client/features"}},
      {"the client's io loop", {"src/client/io_loop"}},
      {"the client's UI session", {"src/ui_session_interface"}},
      {"the bridge and the UI interfaces", {"src/ui_cm_interface", "src/ui_interface", "src/tray", "src/bridge"}},
      {"the core's command-line entry", {"src"}},
      {"the runner's host layer", {"runner/host"}},
      {"the UI's models", {"app/models/common", "app/models/generated_bridge", "app/models"}},
      {"the UI's widgets", {"app/widgets/vq", "app/widgets", "app/widgets/toolbar"}},
      {"the UI's pages", {"app/pages", "app/pages/settings"}},
      {"the UI's windows", {"app/windows"}},
      {"the runner", {"runner"}},
      // The build's own tools (the software centre's screenshot), which use
      // nothing of the product.
      {"the build's tools", {"res"}},
  };
  return table;
}

// Pairs of sides that never meet, not even through a third module.
struct Apart {
  const char* what;
  std::regex from, to;
};
const std::vector<Apart>& apart() {
  static const std::vector<Apart> table = {
      {"the host side does not reach the client side", std::regex("src/(server/.*|rendezvous_mediator)"),
       std::regex("src/(client/.*|ui_session_interface)")},
      {"the client side does not reach the host side", std::regex("src/(client/.*|ui_session_interface)"),
       std::regex("src/(server/.*|rendezvous_mediator)")},
      {"the UI and the runner reach the core only through its exports", std::regex("app/.*|runner(/.*)?"),
       std::regex("src(/.*)?")},
  };
  return table;
}

// Includes (and namespaces opened by hand) that still run against the
// layers, set aside until they are undone: each is "file -> included file"
// or "file opens namespace name", and one that no longer exists fails, so the
// list only shrinks.
const std::set<std::string>& not_yet_undone() {
  static const std::set<std::string> list = {};
  return list;
}

// The edges between two modules of one layer, each with why it runs that
// way; any other edge inside a layer fails, even one that closes no circle
// today, and a listed edge the tree no longer has fails too, so that it is
// not there for the taking.
using WithinLayer = std::map<std::pair<std::string, std::string>, const char*>;
const WithinLayer& within_layer() {
  static const WithinLayer list = {
      {{"app/models", "app/models/common"}, "the models run on the task kit and draw with the design tokens"},
      {{"app/models", "app/models/generated_bridge"}, "CoreApi and its implementation are made of the binding"},
      {{"app/models/generated_bridge", "app/models/common"}, "the binding logs a failed callback as the UI logs"},
      {{"app/pages", "app/pages/settings"}, "the settings page and the desktop tab hold the settings tabs and their pages"},
      {{"app/widgets", "app/widgets/vq"}, "the widgets are built of the design blocks in the window's theme"},
      {{"app/widgets/toolbar", "app/widgets"}, "the toolbar and its menus open the widgets' popups and dialogs"},
      {{"app/widgets/toolbar", "app/widgets/vq"}, "the toolbar draws with the design blocks"},
      {{"libs/base", "libs/vexo_common"}, "the file listing reads its limit from the built-in options and logs"},
      {{"libs/enigo", "libs/vexo_common"}, "the simulation logs through the project's log"},
      {{"libs/hwcodec", "libs/vexo_common"}, "the codec layer writes FFmpeg's messages to the log"},
      {{"libs/kcp", "libs/vexo_common"}, "the KCP endpoint runs on the project's tasks, time and log"},
      {{"libs/scrap", "libs/vexo_common"}, "capture and codecs report through Result and the log"},
      {{"libs/scrap", "libs/hwcodec"}, "the codec front offers the hardware codecs"},
      {{"libs/scrap", "libs/enigo"}, "Wayland capture places its outputs as the input side sees them"},
      {{"src/auth_2fa", "src/common"}, "the bot's notice goes out through the core's HTTP request"},
      {{"src/bridge", "src/ui_cm_interface"}, "the bridge exports the connection manager's calls"},
      {{"src/bridge", "src/ui_interface"}, "the bridge exports the UI interface's calls"},
      {{"src/clipboard", "src/platform"}, "the clipboard asks the platform for the desktop session"},
      {{"src/common", "src/ipc"}, "the NAT test reports to the UI over IPC"},
      {{"src/common", "src/platform"}, "the process helpers read processes through the platform"},
      {{"src/ipc", "src/platform"}, "the IPC channel checks its peer's process through the platform"},
      {{"src/kcp_stream", "src/common"}, "the KCP stream uses the core's address helpers"},
      {{"src/lan", "src/platform"}, "the LAN discovery asks the platform for the desktop session"},
      {{"src/lang", "src/common"}, "the language option is matched with the core's UTF-8 case helpers"},
      {{"src/media", "src/ipc"}, "audio capture reads PulseAudio through the IPC client"},
      {{"src/media", "src/platform"}, "audio capture waits for a desktop user who can log in"},
      {{"src/server_api", "src/common"}, "the account calls go out through the core's HTTP request"},
      {{"src/tray", "src/ui_interface"}, "the tray hands a new connection to the main window"},
      {{"src/trusted_devices", "src/auth_2fa"}, "a trusted device's pass carries the second factor's checker"},
      {{"src/ui_interface", "src/ui_cm_interface"}, "the status ends the connection manager when asked"},
      {{"src/whiteboard", "src/platform"}, "the whiteboard asks the platform for the display server and runs its commands"},
      {{"src/whiteboard", "src/ipc"}, "the whiteboard's server listens on an IPC channel"},
  };
  return list;
}

// Circles of files (a header with its source counts as one) that are still
// there, each with why it is left: being undone elsewhere. A circle that
// grows, shrinks or goes fails, so the list is kept to what the tree has.
struct KnownCircle {
  std::set<std::string> files;  // the units, path without extension
  const char* why;
};
const std::vector<KnownCircle>& known_file_circles() {
  static const std::vector<KnownCircle> list = {};
  return list;
}

// Functions a module declares for a higher one to define: "file declares
// name" with why the lower side never calls it by its name. Any other
// declaration of a function defined above is a call upwards made by hand.
using ImplementedAbove = std::map<std::string, const char*>;
const ImplementedAbove& implemented_above() {
  static const ImplementedAbove list = {
      {"runner/host/app_entry.h declares norvalis_app_main",
       "the UI's entry, which the host layer looks up by name in the loaded library and calls through a pointer"},
  };
  return list;
}

// What the check is held to besides the layers: the real tree's lists, or
// none for a planted tree.
struct Lists {
  std::set<std::string> set_aside;
  WithinLayer within;
  std::vector<KnownCircle> circles;
  ImplementedAbove above;
};

// Namespaces a lower module shares with the module named like them.
const std::map<std::string, std::string>& shared_namespaces() {
  static const std::map<std::string, std::string> table = {
      // The tagged value tree of the wire, which the core's bridge and the
      // UI's binding both build on.
      {"bridge", "libs/bridge_abi"},
  };
  return table;
}

// ---- the graph --------------------------------------------------------------------

struct Include {
  fs::path from, to;
};

// What a file says at namespace scope, read from its code.
struct Facts {
  // Namespaces it opens outside any class or function: "client",
  // "server::connection" (a nested block counts with its enclosing names).
  std::set<std::string> namespaces;
  // Functions it declares without a body and functions it defines, by their
  // qualified names ("server::start_server", "norvalis_core_main"); file-local
  // ones (static, in an unnamed namespace) are left out.
  std::set<std::string> declared, defined;
};

struct Tree {
  std::set<fs::path> files;
  std::vector<Include> includes;  // resolved, between files of the tree
  std::map<fs::path, Facts> facts;
  // "file: line" for each include that names no path (`#include MACRO`).
  std::vector<std::string> unreadable;
};

// A source by its name: a header or source of any usual extension, and a
// template the build fills in ("builtin_icon.cpp.in"), which compiles as the
// source it becomes.
bool is_source(const fs::path& p) {
  static const std::set<std::string> exts = {".h",  ".hpp", ".hh", ".hxx", ".cpp", ".cc",  ".cxx",
                                             ".c",  ".ipp", ".tcc", ".def", ".inc", ".inl"};
  if (p.extension() == ".in") return exts.count(p.stem().extension().string()) > 0;
  return exts.count(p.extension().string()) > 0;
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `text` without `__attribute__((...))`, `alignas(...)` and `[[...]]`, which
// carry parentheses that are no parameter list.
std::string without_attributes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip_from = std::string::npos;
    for (const char* word : {"__attribute__", "alignas", "__declspec"}) {
      const std::size_t len = std::string(word).size();
      if (text.compare(i, len, word) == 0 && (i == 0 || !is_identifier_char(text[i - 1])) &&
          (i + len >= text.size() || !is_identifier_char(text[i + len])))
        skip_from = i + len;
    }
    if (skip_from == std::string::npos && text.compare(i, 2, "[[") == 0) {
      const auto end = text.find("]]", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      out += ' ';
      continue;
    }
    if (skip_from == std::string::npos) {
      out += text[i++];
      continue;
    }
    std::size_t j = text.find_first_not_of(" \t\n", skip_from);
    if (j == std::string::npos || text[j] != '(') {
      out += text.substr(i, skip_from - i);
      i = skip_from;
      continue;
    }
    for (int depth = 0; j < text.size(); ++j) {
      if (text[j] == '(') ++depth;
      if (text[j] == ')' && --depth == 0) break;
    }
    i = j + 1;
    out += ' ';
  }
  return out;
}

// The qualified name of the function that `head` (a statement at namespace
// scope, before its `;` or body) declares, or none: the name before the
// first parameter list, with a return type before it, neither a variable's
// initialiser nor a type's declaration.
std::optional<std::string> function_name(const std::string& raw_head) {
  const std::string head = without_attributes(raw_head);
  static const std::set<std::string> not_functions = {
      "using", "typedef", "static_assert", "friend", "return", "class", "struct", "union", "enum", "concept"};
  static const std::set<std::string> keywords = {"operator", "if", "while", "for", "switch", "sizeof", "decltype",
                                                 "void", "int", "char", "bool", "long", "short", "unsigned",
                                                 "signed", "double", "float", "auto", "noexcept", "requires"};
  int angle = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '=' && angle == 0) return std::nullopt;  // a variable with its value
    else if (c == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return std::nullopt;
  // A parameter list holds types: not a number, nor a literal (blanked to
  // spaces, so a list of spaces only), as a variable's initialiser does.
  const auto close = head.find(')', open);
  const std::string inside = head.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  if (!inside.empty() && inside.find_first_not_of(" \t\n") == std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const bool starts_item = i == 0 || inside[i - 1] == ',' || inside[i - 1] == '(';
    if (starts_item) {
      const auto first = inside.find_first_not_of(" \t\n", i);
      if (first != std::string::npos && (std::isdigit(static_cast<unsigned char>(inside[first])) || inside[first] == '{'))
        return std::nullopt;
    }
  }
  std::size_t end = open;
  while (end > 0 && std::isspace(static_cast<unsigned char>(head[end - 1]))) --end;
  std::size_t start = end;
  while (start > 0 && (is_identifier_char(head[start - 1]) || head[start - 1] == ':' || head[start - 1] == '~')) --start;
  std::string name = head.substr(start, end - start);
  while (name.rfind("::", 0) == 0) name = name.substr(2);
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return std::nullopt;
  const std::string last = name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
  if (keywords.count(last)) return std::nullopt;
  // The words before the name: a return type must be among them, and none
  // that makes this something else or local to its file.
  std::istringstream words(std::regex_replace(head.substr(0, start), std::regex("[^A-Za-z0-9_]+"), " "));
  bool has_type = false;
  for (std::string w; words >> w;) {
    if (not_functions.count(w) || w == "static") return std::nullopt;
    if (w != "extern" && w != "inline" && w != "constexpr" && w != "consteval" && w != "template" &&
        w != "typename" && w != "virtual" && w != "explicit")
      has_type = true;
  }
  if (!has_type) return std::nullopt;
  return name;
}

// The qualified-less name of the variable that `raw_head` (a statement at
// namespace scope, before its `;`, `=` value or `{` initialiser) declares,
// and whether it only declares it (`extern`): none for a function, a type, an
// alias or a file-local variable.
struct Variable {
  std::string name;
  bool declared_only = false;
};
std::optional<Variable> variable_name(const std::string& raw_head) {
  std::string head = without_attributes(raw_head);
  head = head.substr(0, head.find('='));
  if (head.find('(') != std::string::npos || head.find(')') != std::string::npos) return std::nullopt;
  static const std::set<std::string> not_variables = {
      "using",  "typedef",  "static_assert", "friend", "return",   "class",    "struct",   "union",
      "enum",   "concept",  "namespace",     "static", "template", "operator", "typename", "public",
      "private", "protected", "goto",        "case",   "default"};
  std::istringstream words(std::regex_replace(head, std::regex("[^A-Za-z0-9_]+"), " "));
  std::vector<std::string> all;
  for (std::string w; words >> w;) {
    if (not_variables.count(w)) return std::nullopt;
    all.push_back(w);
  }
  // A type and a name at least; a number is no name.
  if (all.size() < 2 || std::isdigit(static_cast<unsigned char>(all.back()[0]))) return std::nullopt;
  const bool declared_only = std::find(all.begin(), all.end(), "extern") != all.end();
  if (declared_only && all.size() < 3) return std::nullopt;  // `extern "C"` alone opens a block
  return Variable{all.back(), declared_only};
}

// What a file says at namespace scope (see Facts), read from its code.
Facts read_facts(const std::string& text) {
  const std::string code = sourcetext::declarations_only(text);
  Facts out;
  // One entry per open brace: the namespace it opens ("" for `extern "C" {`,
  // "<unnamed>" for an unnamed namespace), or none for any other block
  // (class, function, initialiser), inside which nothing counts.
  std::vector<std::optional<std::string>> blocks;
  const auto at_namespace_scope = [&] {
    return std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.has_value(); });
  };
  const auto local = [&] {
    return std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b && *b == "<unnamed>"; });
  };
  const auto qualified = [&](const std::string& name) {
    std::string full;
    for (const auto& b : blocks) {
      if (!b->empty()) full += (full.empty() ? "" : "::") + *b;
    }
    return full.empty() ? name : full + "::" + name;
  };
  static const std::regex namespace_head(R"(^\s*(?:inline\s+)?namespace\s+([A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*$)");
  static const std::regex unnamed_head(R"(^\s*(?:inline\s+)?namespace\s*$)");
  static const std::regex extern_head(R"(^\s*extern\s*$)");
  std::size_t head_start = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c != '{' && c != '}' && c != ';') continue;
    const std::string head = code.substr(head_start, i - head_start);
    head_start = i + 1;
    if (c == '}') {
      if (!blocks.empty()) blocks.pop_back();
      continue;
    }
    const bool outside = at_namespace_scope();
    if (c == ';') {
      if (outside && !local()) {
        if (auto name = function_name(head)) {
          out.declared.insert(qualified(*name));
        } else if (auto v = variable_name(head)) {
          // A variable declared by hand stands for the include of the
          // module that defines it, as a function's declaration does.
          (v->declared_only ? out.declared : out.defined).insert(qualified(v->name));
        }
      }
      continue;
    }
    std::smatch m;
    if (!outside) {
      blocks.emplace_back(std::nullopt);
    } else if (std::regex_match(head, m, namespace_head)) {
      const std::string name = std::regex_replace(m[1].str(), std::regex("\\s+"), "");
      if (!local()) out.namespaces.insert(qualified(name));
      blocks.emplace_back(name);
    } else if (std::regex_match(head, unnamed_head)) {
      blocks.emplace_back("<unnamed>");
    } else if (std::regex_match(head, extern_head)) {
      blocks.emplace_back("");
    } else {
      if (!local()) {
        if (auto name = function_name(head)) {
          out.defined.insert(qualified(*name));
        } else if (auto v = variable_name(head); v && !v->declared_only) {
          out.defined.insert(qualified(v->name));  // a variable with its initialiser in braces
        }
      }
      blocks.emplace_back(std::nullopt);
    }
  }
  // A name inside an unnamed namespace keeps that marker out of the
  // namespaces seen.
  for (auto it = out.namespaces.begin(); it != out.namespaces.end();) {
    it = it->find("<unnamed>") != std::string::npos ? out.namespaces.erase(it) : std::next(it);
  }
  return out;
}

// Whether a top folder is a build tree (its own CMakeCache.txt) or hidden:
// neither is read.
bool skipped_top(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.empty() || name[0] == '.' || fs::exists(dir / "CMakeCache.txt");
}

Tree read_tree(const fs::path& root) {
  Tree t;
  for (const auto& top : fs::directory_iterator(root)) {
    // A source placed loose at the top is a module no rule names.
    if (top.is_regular_file() && is_source(top.path())) t.files.insert(fs::relative(top.path(), root));
    if (!top.is_directory() || skipped_top(top.path())) continue;
    for (const auto& e : fs::recursive_directory_iterator(top.path())) {
      if (e.is_regular_file() && is_source(e.path())) t.files.insert(fs::relative(e.path(), root));
    }
  }
  std::map<std::string, fs::path> libraries;  // "vexo_common" -> libs/vexo_common/src
  if (fs::exists(root / "libs")) {
    for (const auto& e : fs::directory_iterator(root / "libs")) {
      if (fs::is_directory(e.path() / "src"))
        libraries[e.path().filename().string()] = fs::path("libs") / e.path().filename() / "src";
    }
  }
  auto resolve = [&](const fs::path& from, const std::string& inc, bool quoted) -> std::optional<fs::path> {
    std::vector<fs::path> candidates;
    if (quoted) candidates.push_back((from.parent_path() / inc).lexically_normal());
    for (const char* base : {"src", "app", "runner"}) candidates.push_back((fs::path(base) / inc).lexically_normal());
    if (const auto slash = inc.find('/'); slash != std::string::npos) {
      if (auto lib = libraries.find(inc.substr(0, slash)); lib != libraries.end())
        candidates.push_back((lib->second / inc.substr(slash + 1)).lexically_normal());
    }
    for (const auto& c : candidates) {
      if (t.files.count(c)) return c;
    }
    return std::nullopt;
  };
  static const std::regex include_line(R"(^\s*#\s*include(?:_next)?\b\s*(.*))");
  static const std::regex include_path(R"(^(["<])([^">]+)[">])");
  for (const auto& f : t.files) {
    std::ifstream in(root / f);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      // A line continued with a backslash reads as one.
      while (!line.empty() && line.back() == '\\') {
        std::string next;
        if (!std::getline(lines, next)) break;
        ++number;
        line.pop_back();
        line += next;
      }
      std::smatch m, p;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string operand = m[1].str();
      if (!std::regex_search(operand, p, include_path)) {
        t.unreadable.push_back(f.string() + ":" + std::to_string(number) + ": " + line);
        continue;
      }
      if (auto target = resolve(f, p[2].str(), p[1].str() == "\"")) t.includes.push_back({f, *target});
    }
    t.facts[f] = read_facts(text);
  }
  // The exports whose bodies the operation table makes: "wire_" + each row's
  // name, defined where the table is expanded into bodies (by macros the
  // reader does not expand), so that a declaration of one by hand is seen.
  const fs::path table = "libs/bridge_abi/src/operations.def", bodies = "src/bridge/ui_api_exports.cpp";
  if (t.files.count(table) && t.files.count(bodies)) {
    std::ifstream in(root / table);
    static const std::regex row(R"(^\s*(?:BY_HAND\(\s*)?(?:ASYNC_OP|SYNC_OP|STREAM_OP)\(\s*([A-Za-z_]\w*))");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, row)) t.facts[bodies].defined.insert("wire_" + m[1].str());
  }
  return t;
}

std::string edge_text(const Include& i) { return i.from.string() + " -> " + i.to.string(); }

// The strongly connected components of more than one node.
std::vector<std::vector<std::string>> circles(const std::map<std::string, std::set<std::string>>& edges) {
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> out;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto it = edges.find(v); it != edges.end()) {
      for (const auto& w : it->second) {
        if (!index.count(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.count(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] == index[v]) {
      std::vector<std::string> scc;
      std::string w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack.erase(w);
        scc.push_back(w);
      } while (w != v);
      if (scc.size() > 1) out.push_back(scc);
    }
  };
  for (const auto& [v, _] : edges) {
    if (!index.count(v)) visit(v);
  }
  return out;
}

// ---- the check --------------------------------------------------------------------

// Everything the tree does against the rules, one text each.
std::vector<std::string> check_tree(const Tree& t, const Lists& lists) {
  std::vector<std::string> problems;
  std::map<std::string, int> rank;
  for (std::size_t i = 0; i < layers().size(); ++i) {
    for (const auto& m : layers()[i].modules) rank[m] = int(i);
  }

  // Every module is named by a layer.
  std::map<std::string, fs::path> unnamed;
  for (const auto& f : t.files) {
    const auto m = module_of(f);
    if (!m.empty() && !rank.count(m)) unnamed.emplace(m, f);
  }
  for (const auto& [m, f] : unnamed)
    problems.push_back("no layer names the module " + m + " (of " + f.string() + ")");

  // Every include names a path the check can follow.
  for (const auto& u : t.unreadable) problems.push_back("an include that names no path: " + u);

  // The module graph, each edge with one include that makes it. A namespace
  // of another module opened by hand counts as an include of that module.
  std::set<std::string> set_aside_seen;
  std::map<std::string, std::map<std::string, std::string>> edges;
  std::vector<std::tuple<std::string, std::string, std::string>> every_edge;  // each include or namespace
  std::map<std::string, std::set<std::string>> unit_edges;  // between files of the product
  auto unit_of = [](const fs::path& p) { return (p.parent_path() / p.stem()).string(); };
  for (const auto& inc : t.includes) {
    const auto a = module_of(inc.from), b = module_of(inc.to);
    if (a.empty()) continue;  // the tests include what they test
    if (b.empty()) {
      problems.push_back("the product includes a file of the tests: " + edge_text(inc));
      continue;
    }
    if (lists.set_aside.count(edge_text(inc))) {
      set_aside_seen.insert(edge_text(inc));
      continue;
    }
    if (a != b) {
      edges[a].emplace(b, edge_text(inc));
      every_edge.emplace_back(a, b, edge_text(inc));
    }
    if (unit_of(inc.from) != unit_of(inc.to)) unit_edges[unit_of(inc.from)].insert(unit_of(inc.to));
  }

  // Which modules own a namespace: those whose path (without libs/ or src/)
  // starts with its first name, narrowed by its second name to the modules
  // holding a file or folder of that name ("server::connection" is the host
  // connection's; "server" is every layer of the host server's).
  std::map<std::string, std::set<std::string>> module_files;  // module -> path parts below its top
  for (const auto& f : t.files) {
    for (const auto& part : f) module_files[module_of(f)].insert(part.stem().string());
  }
  auto owners = [&](const std::string& ns) {
    std::set<std::string> out;
    const auto sep = ns.find("::");
    const std::string first = ns.substr(0, sep);
    for (const auto& [m, _] : rank) {
      std::string bare = m;
      for (const char* prefix : {"libs/", "src/"}) {
        if (bare.rfind(prefix, 0) == 0) bare = bare.substr(std::string(prefix).size());
      }
      if (bare == first || bare.rfind(first + "/", 0) == 0) out.insert(m);
    }
    if (auto it = shared_namespaces().find(first); it != shared_namespaces().end()) out.insert(it->second);
    if (sep == std::string::npos || out.size() < 2) return out;
    const std::string rest = ns.substr(sep + 2);
    const std::string second = rest.substr(0, rest.find("::"));
    std::set<std::string> narrowed;
    for (const auto& m : out) {
      if (module_files[m].count(second)) narrowed.insert(m);
    }
    return narrowed.empty() ? out : narrowed;
  };
  const auto lowest = [&](const std::set<std::string>& modules) {
    return *std::min_element(modules.begin(), modules.end(),
                             [&](const auto& x, const auto& y) { return rank.at(x) < rank.at(y); });
  };
  const auto add_made_edge = [&](const std::string& a, const std::string& b, const std::string& why) {
    if (lists.set_aside.count(why)) {
      set_aside_seen.insert(why);
      return;
    }
    edges[a].emplace(b, why);
    every_edge.emplace_back(a, b, why);
  };
  std::set<std::string> above_seen;
  // Where each function is defined, by file.
  std::map<std::string, std::set<fs::path>> defined_in;
  for (const auto& [f, facts] : t.facts) {
    if (!rank.count(module_of(f))) continue;
    for (const auto& name : facts.defined) defined_in[name].insert(f);
  }
  for (const auto& [f, facts] : t.facts) {
    const auto a = module_of(f);
    if (!rank.count(a)) continue;
    for (const auto& ns : facts.namespaces) {
      auto own = owners(ns);
      for (auto it = own.begin(); it != own.end();) it = rank.count(*it) ? std::next(it) : own.erase(it);
      if (own.empty() || own.count(a)) continue;
      // The lowest owner stands for the namespace.
      add_made_edge(a, lowest(own), f.string() + " opens namespace " + ns);
    }
    // A function declared here and defined only in other modules is a
    // hand-made include of the lowest of them, unless it is listed as this
    // module's interface that a higher one implements.
    for (const auto& name : facts.declared) {
      const auto it = defined_in.find(name);
      if (it == defined_in.end()) continue;
      std::set<std::string> modules;
      for (const auto& g : it->second) modules.insert(module_of(g));
      if (modules.count(a)) continue;
      const std::string why = f.string() + " declares " + name;
      if (lists.above.count(why)) {
        above_seen.insert(why);
        continue;
      }
      add_made_edge(a, lowest(modules), why);
    }
  }

  for (const auto& name : lists.set_aside) {
    if (!set_aside_seen.count(name)) problems.push_back("set aside but gone, take it off the list: " + name);
  }
  for (const auto& [name, _] : lists.above) {
    if (!above_seen.count(name)) problems.push_back("listed as implemented above but gone, take it off the list: " + name);
  }

  // No module reaches a higher layer (a direct edge is where it starts), nor
  // another of its own layer but along a listed edge.
  std::set<std::pair<std::string, std::string>> within_seen, within_told;
  for (const auto& [a, b, why] : every_edge) {
    if (!rank.count(a) || !rank.count(b)) continue;
    if (rank.at(b) > rank.at(a))
      problems.push_back(a + " (" + layers()[rank.at(a)].what + ") may not depend on " + b + " (" +
                         layers()[rank.at(b)].what + "): " + why);
    if (rank.at(b) == rank.at(a)) {
      if (lists.within.count({a, b})) {
        within_seen.insert({a, b});
      } else if (within_told.insert({a, b}).second) {
        problems.push_back(a + " may not depend on " + b + " of its own layer (" + layers()[rank.at(a)].what +
                           ") unless that edge is listed: " + why);
      }
    }
  }
  for (const auto& [edge, why] : lists.within) {
    if (!within_seen.count(edge))
      problems.push_back("listed inside a layer but gone, take it off the list: " + edge.first + " -> " + edge.second);
  }

  // Sides kept apart, over every path.
  for (const auto& rule : apart()) {
    for (const auto& [start, _] : edges) {
      if (!std::regex_match(start, rule.from)) continue;
      std::map<std::string, std::string> came_from = {{start, ""}};
      std::vector<std::string> todo = {start};
      while (!todo.empty()) {
        const auto v = todo.back();
        todo.pop_back();
        if (v != start && std::regex_match(v, rule.to)) {
          std::string path;
          for (std::string w = v; w != start; w = came_from[w]) path = " -> " + w + " (" + edges[came_from[w]][w] + ")" + path;
          problems.push_back(std::string(rule.what) + ": " + start + path);
          continue;
        }
        if (auto it = edges.find(v); it != edges.end()) {
          for (const auto& [w, why] : it->second) {
            if (came_from.emplace(w, v).second) todo.push_back(w);
          }
        }
      }
    }
  }

  // No module reaches back to itself.
  std::map<std::string, std::set<std::string>> module_edges;
  for (const auto& [a, targets] : edges) {
    for (const auto& [b, _] : targets) module_edges[a].insert(b);
  }
  for (const auto& scc : circles(module_edges)) {
    std::ostringstream why;
    const std::set<std::string> members(scc.begin(), scc.end());
    for (const auto& a : members) {
      for (const auto& [b, inc] : edges[a]) {
        if (members.count(b)) why << "\n  " << a << " -> " << b << " (" << inc << ")";
      }
    }
    problems.push_back("modules in a circle:" + why.str());
  }

  // No two files of the product reach each other, but in a known circle
  // kept exactly as it is.
  std::vector<bool> known_seen(lists.circles.size(), false);
  for (const auto& scc : circles(unit_edges)) {
    const std::set<std::string> members(scc.begin(), scc.end());
    bool known = false;
    for (std::size_t i = 0; i < lists.circles.size(); ++i) {
      if (lists.circles[i].files == members) known = known_seen[i] = true;
    }
    if (known) continue;
    std::ostringstream why;
    for (const auto& a : members) {
      for (const auto& b : unit_edges[a]) {
        if (members.count(b)) why << "\n  " << a << " -> " << b;
      }
    }
    why << "\n  its files:";
    for (const auto& a : members) why << " \"" << a << "\",";
    problems.push_back("files in a circle:" + why.str());
  }
  for (std::size_t i = 0; i < lists.circles.size(); ++i) {
    if (known_seen[i]) continue;
    std::string first = lists.circles[i].files.empty() ? "" : *lists.circles[i].files.begin();
    problems.push_back("a known circle of files changed or is gone, update the list: the one of " + first + " (" +
                       lists.circles[i].why + ")");
  }
  return problems;
}

// ---- the real tree -----------------------------------------------------------------

TEST(IncludeGraph, TheTreeKeepsItsLayers) {
  const Tree t = read_tree(NORVALIS_SOURCE_DIR);
  // A reader that found nothing would pass every check.
  ASSERT_GT(t.files.size(), 500u);
  const auto reads = [&](const std::string& from, const std::string& to) {
    return std::any_of(t.includes.begin(), t.includes.end(), [&](const Include& i) {
      return module_of(i.from) == from && module_of(i.to) == to;
    });
  };
  EXPECT_TRUE(reads("src/server/services", "libs/vexo_common"));
  EXPECT_TRUE(reads("src/bridge", "src/event_hub"));
  EXPECT_TRUE(reads("app/pages", "app/models"));
  for (const auto& p : check_tree(t, {not_yet_undone(), within_layer(), known_file_circles(), implemented_above()})) ADD_FAILURE() << p;
}

// Every folder of the host server and of the client side is a layer with a
// target of its own.
TEST(IncludeGraph, EachHostServerAndClientLayerIsATarget) {
  for (const char* side : {"src/server", "src/client"}) {
    for (const auto& e : fs::directory_iterator(fs::path(NORVALIS_SOURCE_DIR) / side)) {
      if (!e.is_directory()) continue;
      EXPECT_TRUE(fs::exists(e.path() / "CMakeLists.txt")) << e.path() << " builds no target of its own";
    }
  }
}

// ---- what the check catches: small trees made for it ----------------------------------

struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path -> text
  const char* expected;                      // part of one problem; "" for a clean tree
};

const Case kCases[] = {
    {"clean: each side includes what lies below it",
     {{"libs/vexo_common/src/result.h", "#pragma once\n"},
      {"src/common/common.h", "#include \"vexo_common/result.h\"\n"},
      {"src/client/io_loop/io_loop.h", "#include <common/common.h>\nnamespace client { namespace vexo_common {} }\n"},
      {"src/server/services/video_service.h", "#include \"common/common.h\"\nnamespace server::video_service {}\n"},
      {"src/server/connection/connection.h",
       "#include \"server/services/video_service.h\"\nnamespace server::services_seen { struct A { void f() { "
       "namespace_use(); } }; }\n// namespace client {\nconst char* s = \"namespace client {\";\n"}},
     ""},
    {"an angle-bracket include of the other side",
     {{"src/client/io_loop/io_loop.cpp", "#include <server/connection/connection.h>\n"},
      {"src/server/connection/connection.h", "#pragma once\n"}},
     "the client side does not reach the host side: src/client/io_loop -> src/server/connection"},
    {"a hand-made declaration in the other side's namespace",
     {{"src/client/io_loop/io_loop.cpp", "namespace server {\nnamespace connection {\nvoid enqueue(int);\n}\n}\n"},
      {"src/server/connection/connection.h", "namespace server::connection { void enqueue(int); }\n"}},
     "src/client/io_loop/io_loop.cpp opens namespace server::connection"},
    {"a path through a third module",
     {{"src/server/connection/login.cpp", "#include \"server_api/sync.h\"\n"},
      {"src/server_api/sync.h", "#include \"client/io_loop/io_loop.h\"\n"},
      {"src/client/io_loop/io_loop.h", "#pragma once\n"}},
     "the host side does not reach the client side: src/server/connection -> src/server_api"},
    {"a module no rule names",
     {{"src/whiteboard2/overlay.cpp", "#include \"client/io_loop/io_loop.h\"\n"}, {"src/client/io_loop/io_loop.h", "#pragma once\n"}},
     "no layer names the module src/whiteboard2"},
    {"a shared part reaching up to a side",
     {{"src/whiteboard/overlay.cpp", "#include \"client/io_loop/io_loop.h\"\n"}, {"src/client/io_loop/io_loop.h", "#pragma once\n"}},
     "src/whiteboard (the core's shared parts) may not depend on src/client/io_loop"},
    {"a backend calling up into a service",
     {{"src/server/backends/input/x11_injector.cpp", "#include \"server/services/input_service.h\"\n"},
      {"src/server/services/input_service.h", "#pragma once\n"}},
     "src/server/backends (the host server's backends) may not depend on src/server/services"},
    {"a service naming the connection's namespace",
     {{"src/server/services/cursor_service.cpp", "namespace server::connection { int live(); }\n"},
      {"src/server/connection/connection.h", "#pragma once\n"}},
     "src/server/services/cursor_service.cpp opens namespace server::connection"},
    {"a file placed loose in src/server",
     {{"src/server/video_qos.cpp", "#pragma once\n"}},
     "no layer names the module src/server (of src/server/video_qos.cpp)"},
    {"two host server files of one layer including each other",
     {{"src/server/backends/uinput/apply.h", "#include \"server/backends/drm_capturer/process.h\"\n"},
      {"src/server/backends/drm_capturer/process.cpp", "#include \"server/backends/uinput/apply.h\"\n"},
      {"src/server/backends/drm_capturer/process.h", "#pragma once\n"}},
     "files in a circle:"},
    {"the client's session core starting the io loop by its name",
     {{"src/client/core/session.cpp", "#include \"client/io_loop/io_loop.h\"\n"},
      {"src/client/io_loop/io_loop.h", "#pragma once\n"}},
     "src/client/core (the client's session core) may not depend on src/client/io_loop (the client's io loop)"},
    {"a client leg including a feature",
     {{"src/client/legs/connect.cpp", "#include \"client/features/video.h\"\n"},
      {"src/client/features/video.h", "#pragma once\n"}},
     "src/client/legs (the client's legs) may not depend on src/client/features"},
    {"a client feature declaring the io loop's function by hand",
     {{"src/client/features/file_jobs.cpp",
       "namespace client::io_loop {\nvoid run_session_io_loop(int session, unsigned round);\n}\n"},
      {"src/client/io_loop/io_loop.cpp",
       "namespace client::io_loop {\nvoid run_session_io_loop(int session, unsigned round) {\n  (void)session;\n}\n}\n"}},
     "src/client/features (the client's features) may not depend on src/client/io_loop (the client's io loop): "
     "src/client/features/file_jobs.cpp declares client::io_loop::run_session_io_loop"},
    {"a file placed loose in src/client",
     {{"src/client/video.cpp", "#pragma once\n"}},
     "no layer names the module src/client (of src/client/video.cpp)"},
    {"two client files of one layer including each other",
     {{"src/client/legs/connect.cpp", "#include \"client/legs/rendezvous.h\"\n"},
      {"src/client/legs/rendezvous.h", "#include \"client/legs/connect.h\"\n"},
      {"src/client/legs/connect.h", "#pragma once\n"}},
     "files in a circle:\n  src/client/legs/connect -> src/client/legs/rendezvous"},
    {"a UI model including a widget",
     {{"app/models/peer_model.cpp", "#include \"widgets/toast.h\"\n"},
      {"app/widgets/toast.h", "#pragma once\n"}},
     "app/models (the UI's models) may not depend on app/widgets"},
    {"a UI widget including a page",
     {{"app/widgets/keyboard_shortcuts.cpp", "#include \"pages/remote_page.h\"\n"},
      {"app/pages/remote_page.h", "#pragma once\n"}},
     "app/widgets (the UI's widgets) may not depend on app/pages"},
    {"a page including a window",
     {{"app/pages/server_page.cpp", "#include \"windows/app_root.h\"\n"},
      {"app/windows/app_root.h", "#pragma once\n"}},
     "app/pages (the UI's pages) may not depend on app/windows"},
    {"the UI including the core",
     {{"app/models/peer_model.cpp", "#include \"../../src/ipc/ipc.h\"\n"}, {"src/ipc/ipc.h", "#pragma once\n"}},
     "the UI and the runner reach the core only through its exports: app/models -> src/ipc"},
    {"a new UI folder",
     {{"app/mobile/page.cpp", "#pragma once\n"}},
     "no layer names the module app/mobile"},
    {"a file placed loose in app/",
     {{"app/session_helpers.cpp", "#pragma once\n"}},
     "no layer names the module app (of app/session_helpers.cpp)"},
    {"a header named .hpp",
     {{"src/client/io_loop/io_loop.cpp", "#include \"server/connection/connection.hpp\"\n"},
      {"src/server/connection/connection.hpp", "#pragma once\n"}},
     "the client side does not reach the host side: src/client/io_loop -> src/server/connection"},
    {"a backend declaring the start-up's function by hand",
     {{"src/server/backends/input/x11.cpp", "namespace server {\nvoid start_server(bool, bool);\n}\n"},
      {"src/server/startup/start_server.cpp",
       "namespace server {\nvoid start_server(bool is_server, bool no_server) {\n  (void)is_server;\n}\n}\n"}},
     "src/server/backends (the host server's backends) may not depend on src/server/startup (the host server's "
     "start-up): src/server/backends/input/x11.cpp declares server::start_server"},
    {"a library declaring the core's export by hand",
     {{"libs/scrap/src/x11/capture.cpp", "extern \"C\" int norvalis_core_main(int, char**);\n"},
      {"src/core_main.cpp",
       "extern \"C\" __attribute__((visibility(\"default\"))) int norvalis_core_main(int argc, char** argv) {\n"
       "  return argc;\n}\n"}},
     "libs/scrap (the libraries) may not depend on src (the core's command-line entry): "
     "libs/scrap/src/x11/capture.cpp declares norvalis_core_main"},
    {"a lower side declaring a function the upper side implements",
     {{"runner/host/app_entry.h", "#pragma once\nextern \"C\" int norvalis_app_main(void* engine);\n"},
      {"app/windows/main.cpp", "#include \"host/app_entry.h\"\nextern \"C\" int norvalis_app_main(void* engine) { return 0; }\n"}},
     "runner/host (the runner's host layer) may not depend on app/windows (the UI's windows): "
     "runner/host/app_entry.h declares norvalis_app_main"},
    {"clean: what only looks like a declaration of another module's function",
     {{"libs/enigo/src/xdo.cpp",
       "namespace {\nint helper(int);\n}\nstatic int start(int);\nstd::string name(\"x\");\n"
       "TEST(A, B) {\n}\nint value = compute(1);\n"},
      {"src/server/startup/start.cpp",
       "namespace {\nint helper(int a) { return a; }\n}\nint start(int a) { return a; }\nint name(int a) { "
       "return a; }\nint compute(int a) { return a; }\n"}},
     ""},
    {"a folder of a UI layer including the layer's own files above it",
     {{"app/widgets/vq/settings_blocks.cpp", "#include \"widgets/dialog.h\"\n"}, {"app/widgets/dialog.h", "#pragma once\n"}},
     "app/widgets/vq may not depend on app/widgets of its own layer (the UI's widgets) unless that edge is listed"},
    {"two folders of a UI layer including each other",
     {{"app/models/common/core_api.h", "#include \"models/generated_bridge/bridge_types.h\"\n"},
      {"app/models/generated_bridge/bridge_types.h", "#pragma once\n"},
      {"app/models/generated_bridge/norvalis_platform.cpp", "#include \"models/common/debug_print.h\"\n"},
      {"app/models/common/debug_print.h", "#pragma once\n"}},
     "modules in a circle:\n  app/models/common -> app/models/generated_bridge"},
    {"two libraries of one layer with no listed edge",
     {{"libs/base/src/fs/listing.cpp", "#include \"scrap/codec.h\"\n"}, {"libs/scrap/src/codec.h", "#pragma once\n"}},
     "libs/base may not depend on libs/scrap of its own layer (the libraries) unless that edge is listed"},
    {"two shared parts with no listed edge",
     {{"src/lan/lan.cpp", "#include \"whiteboard/client.h\"\n"}, {"src/whiteboard/client.h", "#pragma once\n"}},
     "src/lan may not depend on src/whiteboard of its own layer"},
    {"a shared part reaching the account calls",
     {{"src/media/audio_capture.cpp", "#include \"server_api/account.h\"\n"}, {"src/server_api/account.h", "#pragma once\n"}},
     "src/media may not depend on src/server_api of its own layer"},
    {"two UI model files including each other",
     {{"app/models/ab_model.h", "#include \"models/group_model.h\"\n"},
      {"app/models/group_model.cpp", "#include \"models/ab_model.h\"\n"},
      {"app/models/group_model.h", "#pragma once\n"}},
     "files in a circle:\n  app/models/ab_model -> app/models/group_model"},
    {"a library's files reaching each other through a third",
     {{"libs/kcp/src/endpoint.h", "#include \"endpoint_detail.h\"\n"},
      {"libs/kcp/src/endpoint_detail.h", "#include \"kcp/segment.h\"\n"},
      {"libs/kcp/src/segment.cpp", "#include \"endpoint.h\"\n"}, {"libs/kcp/src/segment.h", "#pragma once\n"}},
     "files in a circle:\n  libs/kcp/src/endpoint -> libs/kcp/src/endpoint_detail"},
    {"an include through a macro",
     {{"src/whiteboard/draw.cpp",
       "#define SERVER_HEADER \"server/connection/connection.h\"\n#include SERVER_HEADER\n"},
      {"src/server/connection/connection.h", "#pragma once\n"}},
     "an include that names no path: src/whiteboard/draw.cpp:2"},
    {"an include continued on the next line",
     {{"src/client/io_loop/io_loop.cpp", "#include \\\n  \"server/connection/connection.h\"\n"},
      {"src/server/connection/connection.h", "#pragma once\n"}},
     "the client side does not reach the host side: src/client/io_loop -> src/server/connection"},
    {"a new top folder",
     {{"plugins/overlay.cpp", "#include \"client/io_loop/io_loop.h\"\n"}, {"src/client/io_loop/io_loop.h", "#pragma once\n"}},
     "no layer names the module plugins (of plugins/overlay.cpp)"},
    {"a source loose at the top", {{"overlay.cpp", "int main() { return 0; }\n"}}, "no layer names the module overlay.cpp"},
    {"a header kept in a .inl",
     {{"src/client/io_loop/io_loop.cpp", "#include \"server/connection/queue.inl\"\n"},
      {"src/server/connection/queue.inl", "#pragma once\n"}},
     "the client side does not reach the host side: src/client/io_loop -> src/server/connection"},
    {"a template the build fills in",
     {{"libs/vexo_common/version.cpp.in", "#include \"server/connection/connection.h\"\nconst char* v = \"@V@\";\n"},
      {"src/server/connection/connection.h", "#pragma once\n"}},
     "libs/vexo_common (the libraries) may not depend on src/server/connection"},
    {"a variable declared by hand instead of included",
     {{"libs/scrap/src/x11/capture.cpp", "extern std::atomic<bool> g_privacy_on;\nbool on() { return g_privacy_on; }\n"},
      {"src/server/services/privacy_mode.cpp", "std::atomic<bool> g_privacy_on{false};\n"}},
     "libs/scrap (the libraries) may not depend on src/server/services (the host server's services): "
     "libs/scrap/src/x11/capture.cpp declares g_privacy_on"},
    {"a hand-declared export whose body the operation table makes",
     {{"runner/host/engine.cpp", "extern \"C\" void wire_main_init(long port, void* app_dir);\n"},
      {"libs/bridge_abi/src/operations.def", "ASYNC_OP(main_init, mainInit, Unit, (Text, appDir))\n"
                                             "BY_HAND(SYNC_OP(main_set_env, mainSetEnv, Unit, (Text, key)))\n"},
      {"src/bridge/ui_api_exports.cpp", "#define ASYNC_OP(name, ...) void wire_##name() {}\n"
                                        "#include \"bridge_abi/operations.def\"\n"}},
     "the UI and the runner reach the core only through its exports: runner/host -> src/bridge"},
    {"clean: variables of a file's own and declarations of none",
     {{"src/lan/lan.cpp", "namespace {\nint count_ = 0;\n}\nstatic int seen = 0;\nextern \"C\" {\nint lan_port = 1;\n}\n"
                          "extern char** environ;\nusing Port = int;\nint (*hook)(int) = nullptr;\n"},
      {"src/platform/linux.cpp", "int lan_port_default = 21116;\nstruct Facts { int port; };\n"}},
     ""},
    {"a path through a header of the tests",
     {{"src/server/connection/login.cpp", "#include \"../../../tests/support/bridge.h\"\n"},
      {"tests/support/bridge.h", "#include \"client/io_loop/io_loop.h\"\n"},
      {"src/client/io_loop/io_loop.h", "#pragma once\n"}},
     "the product includes a file of the tests: src/server/connection/login.cpp -> tests/support/bridge.h"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CaughtCase : public ::testing::TestWithParam<Case> {};

TEST_P(CaughtCase, TheCheckSaysSo) {
  const Case& c = GetParam();
  testsupport::TempDir dir("include-graph");
  for (const auto& [path, text] : c.files) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << text;
  }
  const auto problems = check_tree(read_tree(dir.path()), Lists{});
  std::ostringstream all;
  for (const auto& p : problems) all << "\n  " << p;
  if (std::string(c.expected).empty()) {
    EXPECT_TRUE(problems.empty()) << c.name << all.str();
  } else {
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(),
                            [&](const std::string& p) { return p.find(c.expected) != std::string::npos; }))
        << c.name << ": expected \"" << c.expected << "\" among:" << all.str();
  }
}

// The real tree's lists are held to what the tree has: a known circle that
// changes, or a listed edge inside a layer or interface that is gone, asks
// for the list.
TEST(IncludeGraph, ListsMatchTheTreeExactly) {
  testsupport::TempDir dir("include-graph-lists");
  const auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << text;
  };
  write("src/ipc/channel.h", "#include \"ipc/server.h\"\n");
  write("src/ipc/server.h", "#include \"ipc/channel.h\"\n");
  const auto problems = [&](const Lists& lists) {
    std::string all;
    for (const auto& p : check_tree(read_tree(dir.path()), lists)) all += p + "\n";
    return all;
  };
  const KnownCircle circle{{"src/ipc/channel", "src/ipc/server"}, "planted"};
  EXPECT_EQ(problems(Lists{{}, {}, {circle}, {}}), "");
  // The circle grown by a third file is no longer the known one.
  write("src/ipc/server.cpp", "#include \"ipc/pa.h\"\n");
  write("src/ipc/pa.h", "#include \"ipc/server.h\"\n");
  EXPECT_NE(problems(Lists{{}, {}, {circle}, {}}).find("a known circle of files changed or is gone"), std::string::npos);
  EXPECT_NE(problems(Lists{{}, {{{"src/lan", "src/platform"}, "planted"}}, {}, {}}).find(
                "listed inside a layer but gone, take it off the list: src/lan -> src/platform"),
            std::string::npos);
  EXPECT_NE(problems(Lists{{}, {}, {}, {{"src/ipc/channel.h declares ipc::start", "planted"}}})
                .find("listed as implemented above but gone, take it off the list: src/ipc/channel.h declares ipc::start"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Trees, CaughtCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
