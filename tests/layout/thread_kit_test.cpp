// Threads and hand-offs outside the project's threading kit, read from the
// sources (no build needed). A detached thread has no owner: nothing joins
// it, so it may outlive the objects it uses and a test cannot tell when it
// ended. A hand-made mutex and condition variable is a second hand-off
// beside Channel, with its own ways to lose a wake-up. Every thread is a
// kit Thread joined by its owner (or bounded work for run_in_background),
// every hand-off a Channel. Time is read in one place too: the Clock, or
// machine_now() beside it for Asio deadlines and real measurements, so that
// a test's manual clock steers every decision that reads time.
//
// The UI (app/) and the runner are held to the same rules: a UI task that
// nobody waits for is let go with `detachLogged()`, which logs its failure,
// never with a bare `.detach()` that drops it unheard.
//
// A GLib worker pool or thread is a thread past the kit as well: the UI's
// two static pools are the only ones, each set aside below with its reason;
// a third fails.
//
// The kit's own files may use both. What else is left is listed below with
// its reason and its count; a new one fails, and so does a listed one that
// is gone or fewer, so the list only shrinks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "source_text.h"

namespace threadkit {
namespace {

namespace fs = std::filesystem;

// The kit: the only files that may detach a thread (none does) or wait on a
// condition variable.
const std::set<std::string>& kit_files() {
  static const std::set<std::string> files = {
      "libs/vexo_common/src/thread.h",  "libs/vexo_common/src/thread.cpp", "libs/vexo_common/src/channel.h",
      "libs/vexo_common/src/clock.h",   "libs/vexo_common/src/clock.cpp",  "libs/vexo_common/src/one_shot.h",
  };
  return files;
}

// "file: what" -> how many times, for what is left, by group.
const std::map<std::string, int>& set_aside() {
  // Every thread has an owner that joins it, and every UI task let go logs
  // its failure. The two GLib pools below are the process's for its life:
  // the UI reaches the core's threading kit only through the core's
  // exports, so a direct HTTP request (bounded by its time-out) and the
  // zeroed spare image of a texture are made on GLib's shared workers.
  static const std::map<std::string, int> list = {
      {"app/models/http_service.cpp: glib_thread", 1},
      {"runner/host/pixel_texture.cpp: glib_thread", 1},
  };
  return list;
}

// ---- the reader ---------------------------------------------------------------------

// What a text holds outside comments and literals: "detach" for each thread
// let go (`.detach()`, `->detach()`, `pthread_detach`), "condition_variable"
// for each use of one (`std::condition_variable`, `_any`, a POSIX
// `pthread_cond_t`), "steady_clock" for each read of the monotonic time
// past the Clock (`steady_clock::now()`), "glib_thread" for each thread or
// worker pool GLib starts (`g_thread_new`, `g_thread_pool_new`, a task run in
// a thread, glibmm's `Glib::Thread`/`ThreadPool`).
std::map<std::string, int> uses(const std::string& text) {
  const std::string code = sourcetext::code_only(text);
  static const std::regex detach(R"((\.|->)\s*detach\s*\(\s*\)|\bpthread_detach\b)");
  static const std::regex cv(R"(\b(condition_variable(_any)?|pthread_cond_t)\b)");
  static const std::regex steady(R"(\bsteady_clock\s*::\s*now\b)");
  static const std::regex glib(
      R"(\b(g_thread_(try_)?new|g_thread_pool_new(_full)?|g_task_run_in_thread(_sync)?)\b|\bGlib\s*::\s*Thread(Pool)?\s*::)");
  std::map<std::string, int> out;
  const auto count = [&](const std::regex& re) {
    return static_cast<int>(std::distance(std::sregex_iterator(code.begin(), code.end(), re), std::sregex_iterator()));
  };
  if (const int n = count(detach)) out["detach"] = n;
  if (const int n = count(cv)) out["condition_variable"] = n;
  if (const int n = count(steady)) out["steady_clock"] = n;
  if (const int n = count(glib)) out["glib_thread"] = n;
  return out;
}

bool is_source(const fs::path& p) {
  const auto e = p.extension();
  return e == ".h" || e == ".cpp" || e == ".hpp" || e == ".cc" || e == ".inc";
}

// "file: what" -> count, for every source under `root`'s src/, libs/, app/
// and runner/ outside the kit.
std::map<std::string, int> read_tree(const fs::path& root) {
  std::map<std::string, int> out;
  for (const char* dir : {"src", "libs", "app", "runner"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !is_source(e.path())) continue;
      const std::string rel = fs::relative(e.path(), root).string();
      if (kit_files().count(rel)) continue;
      std::ifstream in(e.path());
      std::stringstream whole;
      whole << in.rdbuf();
      for (const auto& [what, n] : uses(whole.str())) out[rel + ": " + what] = n;
    }
  }
  return out;
}

// What `found` breaks of the list: a new use, or more than listed; a listed
// one gone or fewer.
std::vector<std::string> faults(const std::map<std::string, int>& found, const std::map<std::string, int>& listed) {
  std::vector<std::string> out;
  for (const auto& [where, n] : found) {
    const auto it = listed.find(where);
    if (it == listed.end() && where.ends_with(": steady_clock"))
      out.push_back(where + " x" + std::to_string(n) +
                    ": the monotonic time read past the Clock; read a Clock for what a test steers, "
                    "machine_now() for a deadline or a real measurement");
    else if (it == listed.end() && where.ends_with(": glib_thread"))
      out.push_back(where + " x" + std::to_string(n) +
                    ": a GLib thread or pool past the kit; the UI's two set-aside pools are the only ones: "
                    "give the work a kit Thread, run_in_background, or one of those pools");
    else if (it == listed.end())
      out.push_back(where + " x" + std::to_string(n) +
                    ": outside the threading kit; give the thread an owner that joins it (a kit Thread, or "
                    "run_in_background for bounded work) and hand data over through a Channel; let a UI task "
                    "go with detachLogged(), which logs its failure");
    else if (n > it->second)
      out.push_back(where + " x" + std::to_string(n) + ": more than the " + std::to_string(it->second) + " set aside");
  }
  for (const auto& [where, n] : listed) {
    const auto it = found.find(where);
    if (it == found.end()) out.push_back("set aside but gone, take it off the list: " + where);
    else if (it->second < n)
      out.push_back("set aside " + std::to_string(n) + " times, now " + std::to_string(it->second) +
                    ", lower the count: " + where);
  }
  return out;
}

// ---- the real tree -------------------------------------------------------------------

TEST(ThreadKit, NoDetachConditionVariableNorMonotonicReadOutsideTheKit) {
  for (const auto& f : faults(read_tree(NORVALIS_SOURCE_DIR), set_aside())) ADD_FAILURE() << f;
}

TEST(ThreadKit, TheKitFilesAreThere) {
  // A kit file renamed would let every use under the old name through unseen.
  for (const auto& f : kit_files()) EXPECT_TRUE(fs::exists(fs::path(NORVALIS_SOURCE_DIR) / f)) << f;
}

// A planted detach in a copy of a small tree, and the list's own rules.
TEST(ThreadKit, ATreeWithAPlantedDetachFailsAndAShrunkListAsks) {
  const fs::path root = fs::temp_directory_path() / ("thread_kit_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* dir : {"src/lan", "libs/vexo_common/src", "app/pages", "runner/host"})
    fs::create_directories(root / dir);
  const auto write = [&](const std::string& rel, const std::string& text) { std::ofstream(root / rel) << text; };
  write("src/lan/lan.cpp", "void start() { std::thread t(run); t.detach(); }\n");
  write("libs/vexo_common/src/channel.h", "std::condition_variable cv_;\n");  // the kit's own
  // A UI task let go unheard, and one let go with its failure logged.
  write("app/pages/server_page.cpp",
        "void f() { core.cmCloseConnection(id).detach(); core.cmSwitchBack(id).detachLogged(); }\n");
  write("runner/host/pixel_texture.cpp", "void g() { std::thread([] { zero(); }).detach(); }\n");
  const auto found = read_tree(root);
  fs::remove_all(root);
  EXPECT_EQ(found, (std::map<std::string, int>{{"src/lan/lan.cpp: detach", 1},
                                               {"app/pages/server_page.cpp: detach", 1},
                                               {"runner/host/pixel_texture.cpp: detach", 1}}));
  EXPECT_EQ(faults(found, {}).size(), 3u);
  EXPECT_TRUE(faults(found, {{"src/lan/lan.cpp: detach", 1},
                             {"app/pages/server_page.cpp: detach", 1},
                             {"runner/host/pixel_texture.cpp: detach", 1}})
                  .empty());
  // Fixed but still listed, or listed with more than there are: both ask for the list to shrink.
  EXPECT_EQ(faults({}, {{"src/lan/lan.cpp: detach", 1}}).size(), 1u);
  EXPECT_EQ(faults({{"src/lan/lan.cpp: detach", 1}}, {{"src/lan/lan.cpp: detach", 2}}).size(), 1u);
  EXPECT_EQ(faults({{"src/lan/lan.cpp: detach", 3}}, {{"src/lan/lan.cpp: detach", 2}}).size(), 1u);
}

// The UI's two pools pass as set aside; a third GLib thread anywhere fails.
TEST(ThreadKit, AGlibThreadBesideTheTwoPoolsFails) {
  const fs::path root = fs::temp_directory_path() / ("thread_kit_glib_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* dir : {"src/lan", "app/models", "runner/host"}) fs::create_directories(root / dir);
  const auto write = [&](const std::string& rel, const std::string& text) { std::ofstream(root / rel) << text; };
  write("app/models/http_service.cpp", "static GThreadPool* const w = g_thread_pool_new(f, nullptr, 4, FALSE, nullptr);\n");
  write("runner/host/pixel_texture.cpp", "static GThreadPool* const w = g_thread_pool_new(f, nullptr, 2, FALSE, nullptr);\n");
  const auto found_alone = read_tree(root);
  write("src/lan/lan.cpp", "void start() { g_thread_unref(g_thread_new(\"lan\", run, nullptr)); }\n");
  const auto found = read_tree(root);
  fs::remove_all(root);
  EXPECT_TRUE(faults(found_alone, set_aside()).empty());
  const auto third = faults(found, set_aside());
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(third[0].starts_with("src/lan/lan.cpp: glib_thread x1: a GLib thread or pool past the kit")) << third[0];
}

struct Case {
  const char* name;
  const char* text;
  std::map<std::string, int> found;
};

const Case kCases[] = {
    {"a temporary thread let go", "std::thread([] { work(); }).detach();", {{"detach", 1}}},
    {"a held thread let go, through a pointer and with spaces", "t.detach(); p->detach(); q . detach ( );",
     {{"detach", 3}}},
    {"a POSIX detach", "pthread_detach(pthread_self());", {{"detach", 1}}},
    {"condition variables of each kind",
     "std::condition_variable a; std::condition_variable_any b; using cv = condition_variable; pthread_cond_t c;",
     {{"condition_variable", 4}}},
    {"the monotonic time read past the Clock",
     "auto t = std::chrono::steady_clock::now(); using std::chrono::steady_clock; f(steady_clock :: now());",
     {{"steady_clock", 2}}},
    {"GLib's threads and pools",
     "g_thread_new(\"w\", run, p); g_thread_try_new(n, r, p, &e); g_thread_pool_new(f, d, 2, FALSE, nullptr);\n"
     "g_thread_pool_new_full(f, d, free, 2, FALSE, nullptr); g_task_run_in_thread(task, run);\n"
     "g_task_run_in_thread_sync(task, run); Glib::Thread::create(slot); Glib::ThreadPool::create(2);",
     {{"glib_thread", 8}}},
    {"what only looks like one",
     "// t.detach(); std::condition_variable in a comment\n"
     "const char* s = \"t.detach()\"; /* p->detach() */\n"
     "xcb_shm_detach(conn, seg); asio::co_spawn(ex, task(), asio::detached); window.detach_from(x);\n"
     "my_condition_variable_count = 0; g_thread_pool_push(workers, job, nullptr); g_thread_self();\n"
     "std::chrono::steady_clock::time_point t = machine_now(); // steady_clock::now()\n",
     {}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KitReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(KitReaderCase, CountsThreadsLetGoAndConditionVariables) {
  EXPECT_EQ(uses(GetParam().text), GetParam().found) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(KitTexts, KitReaderCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
}  // namespace threadkit
