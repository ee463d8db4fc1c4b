// The modules' include graph, read from the sources (no build needed): every
// module depends one way, and the layers of the design hold. A module is a
// library of libs/, a folder of src/ (the files placed directly in src/ are
// the core's command-line entry, above everything), the UI (app/) and the
// runner. A quoted include is resolved as the compiler finds it: beside the
// including file, from src/, app/ or runner/, or by a library's name
// ("vexo_common/stream.h" is libs/vexo_common/vexo_common/net/stream.h); what resolves to
// no file (generated headers) is left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = NORVALIS_SOURCE_DIR;

std::string module_of(const fs::path& rel) {
  auto it = rel.begin();
  const std::string top = it->string();
  if (top == "libs") return "libs/" + std::next(it)->string();
  if (top == "src") return std::distance(rel.begin(), rel.end()) > 2 ? "src/" + std::next(it)->string() : "src";
  return top;  // app, runner
}

struct Graph {
  // module -> module -> one include that makes the edge ("file -> header")
  std::map<std::string, std::map<std::string, std::string>> edges;
  // Every resolved include inside the UI ("app/x.cpp -> app/y.h"): the UI is
  // one module, but its models must stay free of its views.
  std::vector<std::pair<fs::path, fs::path>> ui_includes;
};

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".h" || ext == ".cpp" || ext == ".def" || ext == ".inc";
}

Graph read_graph() {
  std::set<fs::path> files;
  for (const char* top : {"src", "libs", "app", "runner"}) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot / top)) {
      if (e.is_regular_file() && is_source(e.path())) files.insert(fs::relative(e.path(), kRoot));
    }
  }
  std::vector<fs::path> bases = {"src", "app", "runner"};
  std::map<std::string, fs::path> libraries;  // "vexo_common" -> libs/vexo_common/src
  for (const auto& e : fs::directory_iterator(kRoot / "libs")) {
    if (fs::is_directory(e.path() / "src")) libraries[e.path().filename().string()] = fs::path("libs") / e.path().filename() / "src";
  }
  auto resolve = [&](const fs::path& from, const std::string& inc) -> std::optional<fs::path> {
    std::vector<fs::path> candidates = {(from.parent_path() / inc).lexically_normal()};
    for (const auto& b : bases) candidates.push_back((b / inc).lexically_normal());
    const auto slash = inc.find('/');
    if (slash != std::string::npos) {
      if (auto lib = libraries.find(inc.substr(0, slash)); lib != libraries.end())
        candidates.push_back((lib->second / inc.substr(slash + 1)).lexically_normal());
    }
    for (const auto& c : candidates) {
      if (files.count(c)) return c;
    }
    return std::nullopt;
  };
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  Graph g;
  for (const auto& f : files) {
    std::ifstream in(kRoot / f);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      auto target = resolve(f, m[1].str());
      if (!target) continue;
      const std::string a = module_of(f), b = module_of(*target);
      if (a != b) g.edges[a].emplace(b, f.string() + " -> " + target->string());
      if (a == "app" && b == "app") g.ui_includes.emplace_back(f, *target);
    }
  }
  return g;
}

// The modules of each cycle (strongly connected components of more than one).
std::vector<std::vector<std::string>> cycles(const Graph& g) {
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> out;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto it = g.edges.find(v); it != g.edges.end()) {
      for (const auto& [w, why] : it->second) {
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
  for (const auto& [v, _] : g.edges) {
    if (!index.count(v)) visit(v);
  }
  return out;
}

class IncludeGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { graph_ = new Graph(read_graph()); }
  static void TearDownTestSuite() { delete graph_; }
  static Graph* graph_;

  // The includes from modules matching `from` into modules matching `to`.
  static std::vector<std::string> includes(const std::regex& from, const std::regex& to) {
    std::vector<std::string> out;
    for (const auto& [a, targets] : graph_->edges) {
      if (!std::regex_match(a, from)) continue;
      for (const auto& [b, why] : targets) {
        if (std::regex_match(b, to)) out.push_back(why);
      }
    }
    return out;
  }
};
Graph* IncludeGraph::graph_ = nullptr;

TEST_F(IncludeGraph, ReadsTheModulesOfTheTree) {
  // A reader that found nothing would pass every other check.
  ASSERT_TRUE(graph_->edges.count("src/server"));
  EXPECT_TRUE(graph_->edges.at("src/server").count("libs/vexo_common"));
  EXPECT_TRUE(graph_->edges.at("src/bridge").count("src/event_hub"));
}

TEST_F(IncludeGraph, NoModuleReachesBackToItself) {
  for (const auto& scc : cycles(*graph_)) {
    std::ostringstream why;
    const std::set<std::string> members(scc.begin(), scc.end());
    for (const auto& a : scc) {
      for (const auto& [b, inc] : graph_->edges.at(a)) {
        if (members.count(b)) why << "\n  " << a << " -> " << b << " (" << inc << ")";
      }
    }
    ADD_FAILURE() << "modules in a cycle:" << why.str();
  }
}

TEST_F(IncludeGraph, TheLayersOfTheDesignHold) {
  struct Rule {
    const char* what;
    std::regex from, to;
  } rules[] = {
      {"the libraries stay below the core and the UI", std::regex("libs/.*"), std::regex("src.*|app|runner")},
      {"the core does not know the UI", std::regex("src.*"), std::regex("app|runner")},
      {"the host side does not include the client side", std::regex("src/server"),
       std::regex("src/(client|ui_session_interface)")},
      {"the client side does not include the host side", std::regex("src/(client|ui_session_interface)"),
       std::regex("src/server")},
      {"the host side and the client side stay below the bridge and the UI interfaces",
       std::regex("src/(server|client)"), std::regex("src/(bridge|ui_interface|ui_cm_interface|ui_session_interface)")},
      {"the shared parts stay below both sides",
       std::regex("src/(event_hub|media|port_forward_mux|kcp_stream|common|lang|ipc|platform)"),
       std::regex("src/(server|client|bridge|ui_.*)")},
  };
  for (const auto& r : rules) {
    for (const auto& inc : includes(r.from, r.to)) ADD_FAILURE() << r.what << ": " << inc;
  }
}

// The UI's models (app/models and the helpers of app/common)
// build into a library without gtkmm, so that they are tested without a
// display: none of them may include a view (app/desktop, app/common/widgets).
TEST_F(IncludeGraph, TheUiModelsIncludeNoView) {
  const std::regex model("app/(models/.*|common/[^/]+|common\\.(h|cpp))");
  const std::regex view("app/(desktop|common/widgets)/.*");
  bool saw_model = false;
  for (const auto& [from, to] : graph_->ui_includes) {
    if (!std::regex_match(from.string(), model)) continue;
    saw_model = true;
    if (std::regex_match(to.string(), view)) ADD_FAILURE() << "a model includes a view: " << from << " -> " << to;
  }
  EXPECT_TRUE(saw_model);
}

}  // namespace
