// The modules' include graph, read from the sources (no build needed): every
// module has a place in the layers below, depends only downwards, and no
// path through other modules leads where a direct include may not.
//
// A module is a library of libs/, a folder of src/ (the files placed directly
// in src/ are the core's command-line entry, above everything), a layer of the
// host server (a folder of src/server), a layer of the UI (app/), the
// runner's host layer (runner/host) and the runner. Includes are read in both
// forms ("x.h" and <x.h>) and resolved as the compiler finds them: beside the
// including file (quotes only), from src/, app/ or runner/, or by a library's
// name ("vexo_common/stream.h" is libs/vexo_common/src/stream.h); what
// resolves to no file (system and generated headers) is left out.
//
// A declaration made by hand in another module's namespace (`namespace
// client { void f(); }`) stands for an include and is held to the same
// rules; and inside the host server, no two files (a header with its source
// counts as one) include each other, even through others.
#include <gtest/gtest.h>

#include <algorithm>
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

// The module of a file (a path from the tree's root), or "" for a file outside
// the four tops. A file of a folder no rule knows gets the folder's own name,
// which then fails the check until a layer below names it.
std::string module_of(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  const auto n = parts.size();
  const std::string& top = parts[0];
  if (top == "libs") return n > 2 ? "libs/" + parts[1] : "libs";
  if (top == "src") {
    if (n == 2) return "src";
    if (parts[1] == "server") return n > 3 ? "src/server/" + parts[2] : "src/server";
    return "src/" + parts[1];
  }
  if (top == "runner") return n > 2 ? "runner/" + parts[1] : "runner";
  if (top == "app") {
    const std::string r = rel.lexically_relative("app").string();
    static const std::vector<std::pair<std::regex, std::string>> ui = {
        // The models and what they stand on build without gtkmm.
        {std::regex("(models|utils|generated_bridge)/.*|common/[^/]+|common(_url)?\\.(h|cpp)"), "app/models"},
        // A window's theme scope and account are what its widgets draw with
        // and sign in through.
        {std::regex("(common/widgets|desktop/widgets)/.*|desktop/(theme_scope|window_account)\\.(h|cpp)"),
         "app/widgets"},
        {std::regex("desktop/pages/.*"), "app/pages"},
        {std::regex("desktop/[^/]+|main\\.cpp"), "app/windows"},
    };
    for (const auto& [pattern, name] : ui) {
      if (std::regex_match(r, pattern)) return name;
    }
    return n > 2 ? "app/" + parts[1] : "app";
  }
  return "";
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
      {"the host side's rendezvous; the client side", {"src/rendezvous_mediator", "src/client", "src/ui_session_interface"}},
      {"the bridge and the UI interfaces", {"src/ui_cm_interface", "src/ui_interface", "src/tray", "src/bridge"}},
      {"the core's command-line entry", {"src"}},
      {"the runner's host layer", {"runner/host"}},
      {"the UI's models", {"app/models"}},
      {"the UI's widgets", {"app/widgets"}},
      {"the UI's pages", {"app/pages"}},
      {"the UI's windows", {"app/windows"}},
      {"the runner", {"runner"}},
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
       std::regex("src/(client|ui_session_interface)")},
      {"the client side does not reach the host side", std::regex("src/(client|ui_session_interface)"),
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

struct Tree {
  std::set<fs::path> files;
  std::vector<Include> includes;  // resolved, between files of the four tops
  // Namespaces a file opens outside any class or function: "client",
  // "server::connection" (a nested block counts with its enclosing names).
  std::map<fs::path, std::set<std::string>> namespaces;
};

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".h" || ext == ".cpp" || ext == ".def" || ext == ".inc";
}

std::set<std::string> opened_namespaces(const std::string& text) {
  const std::string code = sourcetext::declarations_only(text);
  std::set<std::string> out;
  // One entry per open brace: the namespace it opens, or nullopt for any
  // other block (class, function, initialiser), inside which nothing counts.
  std::vector<std::optional<std::string>> blocks;
  static const std::regex token(R"(namespace\s+([A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*\{|namespace\s*\{|extern\s+\{|[{}])");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), token); it != std::sregex_iterator(); ++it) {
    const std::string t = (*it)[0].str();
    if (t == "}") {
      if (!blocks.empty()) blocks.pop_back();
      continue;
    }
    const bool outside = std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.has_value(); });
    if (t == "{") {
      blocks.emplace_back(std::nullopt);
      continue;
    }
    if (t.rfind("extern", 0) == 0 || !(*it)[1].matched) {  // extern "C" { and namespace { keep the names
      blocks.emplace_back(outside ? std::optional<std::string>("") : std::nullopt);
      continue;
    }
    std::string name = std::regex_replace((*it)[1].str(), std::regex("\\s+"), "");
    if (!outside) {
      blocks.emplace_back(std::nullopt);
      continue;
    }
    std::string full;
    for (const auto& b : blocks) {
      if (!b->empty()) full += (full.empty() ? "" : "::") + *b;
    }
    full += (full.empty() ? "" : "::") + name;
    out.insert(full);
    blocks.emplace_back(name);
  }
  return out;
}

Tree read_tree(const fs::path& root) {
  Tree t;
  for (const char* top : {"src", "libs", "app", "runner"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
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
  static const std::regex include_line(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  for (const auto& f : t.files) {
    std::ifstream in(root / f);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      if (auto target = resolve(f, m[2].str(), m[1].str() == "\"")) t.includes.push_back({f, *target});
    }
    t.namespaces[f] = opened_namespaces(text);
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
std::vector<std::string> check_tree(const Tree& t, const std::set<std::string>& set_aside) {
  std::vector<std::string> problems;
  std::map<std::string, int> rank;
  for (std::size_t i = 0; i < layers().size(); ++i) {
    for (const auto& m : layers()[i].modules) rank[m] = int(i);
  }

  // Every module is named by a layer.
  std::map<std::string, fs::path> unnamed;
  for (const auto& f : t.files) {
    const auto m = module_of(f);
    if (!rank.count(m)) unnamed.emplace(m, f);
  }
  for (const auto& [m, f] : unnamed)
    problems.push_back("no layer names the module " + m + " (of " + f.string() + ")");

  // The module graph, each edge with one include that makes it. A namespace
  // of another module opened by hand counts as an include of that module.
  std::set<std::string> set_aside_seen;
  std::map<std::string, std::map<std::string, std::string>> edges;
  std::vector<std::tuple<std::string, std::string, std::string>> every_edge;  // each include or namespace
  std::map<std::string, std::set<std::string>> unit_edges;  // inside src/server
  auto unit_of = [](const fs::path& p) { return (p.parent_path() / p.stem()).string(); };
  for (const auto& inc : t.includes) {
    if (set_aside.count(edge_text(inc))) {
      set_aside_seen.insert(edge_text(inc));
      continue;
    }
    const auto a = module_of(inc.from), b = module_of(inc.to);
    if (a != b) {
      edges[a].emplace(b, edge_text(inc));
      every_edge.emplace_back(a, b, edge_text(inc));
    }
    const auto in_server = [](const fs::path& p) { return p.string().rfind("src/server/", 0) == 0; };
    if (in_server(inc.from) && in_server(inc.to) && unit_of(inc.from) != unit_of(inc.to))
      unit_edges[unit_of(inc.from)].insert(unit_of(inc.to));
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
  for (const auto& [f, names] : t.namespaces) {
    const auto a = module_of(f);
    for (const auto& ns : names) {
      const auto own = owners(ns);
      if (own.empty() || own.count(a)) continue;
      // The lowest owner stands for the namespace.
      const auto lowest = *std::min_element(own.begin(), own.end(), [&](const auto& x, const auto& y) {
        return rank.at(x) < rank.at(y);
      });
      const std::string why = f.string() + " opens namespace " + ns;
      if (set_aside.count(why)) {
        set_aside_seen.insert(why);
        continue;
      }
      edges[a].emplace(lowest, why);
      every_edge.emplace_back(a, lowest, why);
    }
  }

  for (const auto& name : set_aside) {
    if (!set_aside_seen.count(name)) problems.push_back("set aside but gone, take it off the list: " + name);
  }

  // No module reaches a higher layer (a direct edge is where it starts).
  for (const auto& [a, b, why] : every_edge) {
    if (rank.count(a) && rank.count(b) && rank.at(b) > rank.at(a))
      problems.push_back(a + " (" + layers()[rank.at(a)].what + ") may not depend on " + b + " (" +
                         layers()[rank.at(b)].what + "): " + why);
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

  // Inside the host server no two files reach each other.
  for (const auto& scc : circles(unit_edges)) {
    std::ostringstream why;
    const std::set<std::string> members(scc.begin(), scc.end());
    for (const auto& a : members) {
      for (const auto& b : unit_edges[a]) {
        if (members.count(b)) why << "\n  " << a << " -> " << b;
      }
    }
    problems.push_back("host server files in a circle:" + why.str());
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
  for (const auto& p : check_tree(t, not_yet_undone())) ADD_FAILURE() << p;
}

// Every folder of the host server is a layer with a target of its own.
TEST(IncludeGraph, EachHostServerLayerIsATarget) {
  const fs::path server = fs::path(NORVALIS_SOURCE_DIR) / "src/server";
  for (const auto& e : fs::directory_iterator(server)) {
    if (!e.is_directory()) continue;
    EXPECT_TRUE(fs::exists(e.path() / "CMakeLists.txt")) << e.path() << " builds no target of its own";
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
      {"src/client/io_loop.h", "#include <common/common.h>\nnamespace client { namespace vexo_common {} }\n"},
      {"src/server/services/video_service.h", "#include \"common/common.h\"\nnamespace server::video_service {}\n"},
      {"src/server/connection/connection.h",
       "#include \"server/services/video_service.h\"\nnamespace server::services_seen { struct A { void f() { "
       "namespace_use(); } }; }\n// namespace client {\nconst char* s = \"namespace client {\";\n"}},
     ""},
    {"an angle-bracket include of the other side",
     {{"src/client/io_loop.cpp", "#include <server/connection/connection.h>\n"},
      {"src/server/connection/connection.h", "#pragma once\n"}},
     "the client side does not reach the host side: src/client -> src/server/connection"},
    {"a hand-made declaration in the other side's namespace",
     {{"src/client/io_loop.cpp", "namespace server {\nnamespace connection {\nvoid enqueue(int);\n}\n}\n"},
      {"src/server/connection/connection.h", "namespace server::connection { void enqueue(int); }\n"}},
     "src/client/io_loop.cpp opens namespace server::connection"},
    {"a path through a third module",
     {{"src/server/connection/login.cpp", "#include \"server_api/sync.h\"\n"},
      {"src/server_api/sync.h", "#include \"client/io_loop.h\"\n"},
      {"src/client/io_loop.h", "#pragma once\n"}},
     "the host side does not reach the client side: src/server/connection -> src/server_api"},
    {"a module no rule names",
     {{"src/whiteboard2/overlay.cpp", "#include \"client/io_loop.h\"\n"}, {"src/client/io_loop.h", "#pragma once\n"}},
     "no layer names the module src/whiteboard2"},
    {"a shared part reaching up to a side",
     {{"src/whiteboard/overlay.cpp", "#include \"client/io_loop.h\"\n"}, {"src/client/io_loop.h", "#pragma once\n"}},
     "src/whiteboard (the core's shared parts) may not depend on src/client"},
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
     "host server files in a circle:"},
    {"a UI model including a widget",
     {{"app/models/peer_model.cpp", "#include \"desktop/widgets/toast.h\"\n"},
      {"app/desktop/widgets/toast.h", "#pragma once\n"}},
     "app/models (the UI's models) may not depend on app/widgets"},
    {"a UI widget including a page",
     {{"app/common/widgets/keyboard_shortcuts.cpp", "#include \"desktop/pages/remote_page.h\"\n"},
      {"app/desktop/pages/remote_page.h", "#pragma once\n"}},
     "app/widgets (the UI's widgets) may not depend on app/pages"},
    {"a page including a window",
     {{"app/desktop/pages/server_page.cpp", "#include \"desktop/app_root.h\"\n"},
      {"app/desktop/app_root.h", "#pragma once\n"}},
     "app/pages (the UI's pages) may not depend on app/windows"},
    {"the UI including the core",
     {{"app/models/peer_model.cpp", "#include \"../../src/ipc/ipc.h\"\n"}, {"src/ipc/ipc.h", "#pragma once\n"}},
     "the UI and the runner reach the core only through its exports: app/models -> src/ipc"},
    {"a new UI folder",
     {{"app/mobile/page.cpp", "#pragma once\n"}},
     "no layer names the module app/mobile"},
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
  const auto problems = check_tree(read_tree(dir.path()), {});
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

INSTANTIATE_TEST_SUITE_P(Trees, CaughtCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
