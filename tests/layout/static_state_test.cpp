// Function-local statics with mutable state in the host server, the client
// core and its keyboard, read from the sources (no build needed). Such a static is
// state nobody passes in: it makes tests depend on their order and hides
// who reads and writes it. What is left of them is listed below, a reason
// per group, and a new one fails until it moves into a context object (or
// is listed with its reason); a listed one that is gone fails too, so the
// list only shrinks.
//
// A static local counts when it is not const or constexpr all the way
// through: a `static auto&` or a pointer that is not const on both sides of
// its `*` counts, and so does a const handle (`shared_ptr`, `unique_ptr`,
// `new`, `make_shared`) to an object that is not const. A
// `std::once_flag` guards a value made once and does not count. Statics in
// lambdas and in member functions defined in a class count like any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source_text.h"

namespace localstatics {
namespace {

namespace fs = std::filesystem;

// ---- what is left -----------------------------------------------------------------

// "file: function::variable" of each static still allowed, by group.
const std::set<std::string>& still_allowed() {
  static const std::set<std::string> list = {
      // The host's process-wide records that the program's description names: one per
      // process under those names, reached through their accessors.
      "src/server/account/heartbeat_strategy.cpp: REJECTED_OPTIONS_LOG::t",
      "src/server/account/heartbeat_strategy.cpp: STRATEGY_REJECTED_LOG::t",
      "src/server/backends/display_list.cpp: CHANGED_RESOLUTIONS::value",
      "src/server/backends/display_list.cpp: SYNC_DISPLAYS::value",
      "src/server/backends/drm_capturer/cursor.cpp: DRM_CURSOR_IMAGES::store",
      "src/server/backends/drm_capturer/cursor.cpp: DRM_SESSION_COUNTER::v",
      "src/server/backends/drm_capturer/cursor.cpp: LAST_ABSOLUTE_MOVE::v",
      "src/server/backends/drm_capturer/stream.cpp: DRM_DISPLAY_MEMO::memo",
      "src/server/backends/host_input.cpp: HOST_TAVREL::t",
      "src/server/backends/host_input.cpp: INJECTED_MOVE_SEQUENCE::v",
      "src/server/backends/host_input.cpp: KEYS_DOWN::v",
      "src/server/backends/host_input.cpp: LAST_INJECTED_MOVE::v",
      "src/server/backends/host_input.cpp: LATEST_PEER_INPUT_CURSOR::v",
      "src/server/backends/host_input.cpp: POINTER_DISPLAY_MAP::v",
      "src/server/backends/host_input.cpp: POINTER_DISPLAY_MAP_ACTIVE::v",
      "src/server/backends/input/input_steps.cpp: RECENT_INPUT_TEXTS::v",
      "src/server/backends/uinput/apply.cpp: CAPTURER_LAYOUT_UNCHECKED::v",
      "src/server/backends/uinput/apply.cpp: DISPLAY_INFO_GENERATION::v",
      "src/server/backends/uinput/apply.cpp: IS_LOGIN_WAYLAND::v",
      "src/server/backends/uinput/apply.cpp: LAYOUT_REFRESH_PENDING::v",
      "src/server/backends/uinput/apply.cpp: LAYOUT_REMAP_ACTIVE::v",
      "src/server/backends/uinput/apply.cpp: PHYSICAL_DISPLAY_TRACKER::v",
      "src/server/backends/uinput/apply.cpp: UINPUT_APPLIED_GENERATION::v",
      "src/server/backends/uinput/apply.cpp: UINPUT_RECT_EPOCH::v",
      "src/server/backends/uinput/apply.cpp: UINPUT_RECT_STATE::v",
      "src/server/backends/uinput/layout_cache.cpp: PENDING_LAYOUT_REFRESH::v",
      "src/server/backends/uinput/layout_cache.cpp: UINPUT_LAYOUT_CACHE::v",
      "src/server/backends/uinput/layout_cache.cpp: UINPUT_LAYOUT_REFRESH_LOCK::v",
      "src/server/backends/uinput/service.cpp: UINPUT_MOUSE_RANGE::v",
      "src/server/connection/admission.cpp: UNAUTHENTICATED_CONNS::v",
      "src/server/backends/wayland/capture_glue.cpp: WAYLAND_CAPTURE_ERROR_COUNT::n",
      "src/server/backends/wayland/capture_glue.cpp: WAYLAND_ERROR_LOG_THROTTLE::s",
      "src/server/connection/connection_registry.cpp: ACTIVE_CONN_IDS::v",
      "src/server/connection/connection_registry.cpp: AUTHORIZED_CONNECTIONS::v",
      "src/server/connection/connection_registry.cpp: CONTROL_PERMISSION_OVERRIDES::v",
      "src/server/connection/connection_registry.cpp: RECENT_SESSIONS::v",
      "src/server/connection/connection_registry.cpp: TEMPORARY_PASSWORD_FAILURES::v",
      "src/server/connection/connection_registry.cpp: WAKE_LOCK_SENDER::v",
      "src/server/connection/input_activity.cpp: LAST_CLICK_TIME_MS::v",
      "src/server/connection/input_activity.cpp: LAST_MOUSE_MOVE_TIME_MS::v",
      "src/server/connection/login_failure_check.cpp: LOGIN_FAILURES::tables",
      "src/server/connection/switch_sides.cpp: SWITCH_SIDES_REQUESTS::v",
      "src/server/connection/switch_sides.cpp: SWITCH_SIDES_UUIDS::v",
      "src/server/connection/switch_sides.cpp: WALLPAPER_REMOVER::v",
      "src/server/services/child_processes.cpp: CHILD_PROCESSES::v",
      "src/server/services/cursor_service.cpp: POINTER_POLL_RUNNING::v",
      "src/server/services/input_service.cpp: CLICK_TIME::v",
      "src/server/services/input_service.cpp: CURSOR_DATA_CACHE::v",
      "src/server/services/input_service.cpp: INPUT_EXITING::v",
      "src/server/services/input_service.cpp: POINTER_POSITION::v",
      "src/server/services/input_service.cpp: RELATIVE_MOUSE_CONNS::v",
      "src/server/services/privacy_mode.cpp: PRIVACY_MODE_CREATOR::creators",
      "src/server/services/privacy_mode.cpp: PRIVACY_MODE_IMPLS::active",
      "src/server/services/terminal_service.cpp: PENDING_CHILDREN::p",
      "src/server/services/terminal_service.cpp: TERMINAL_CLEANUP_THREAD::t",
      "src/server/services/terminal_service.cpp: TERMINAL_SERVICES::r",
      "src/server/services/video_fetch_wait.cpp: FETCH_NOTICE_CHANNELS::value",
      "src/server/services/video_fetch_wait.cpp: WAITING_CONNECTIONS::value",
      "src/server/services/video_qos.cpp: VIDEO_QOS::qos",
      "src/server/services/video_source.cpp: SCREENSHOT_REQUESTS::value",
      "src/server/startup/config_sync.cpp: CONFIG_SYNC_REJECT_THROTTLE::v",
      "src/server/startup/mediator_cycles.cpp: INSTALLING_SERVICE::v",
      "src/server/startup/mediator_cycles.cpp: MEDIATOR_EXIT::v",
      "src/server/startup/mediator_cycles.cpp: MEDIATOR_RESTART::v",
      "src/server/startup/mediator_cycles.cpp: MEDIATOR_RESTART_NOTIFY::v",
      "src/server/startup/mediator_cycles.cpp: PK_MISMATCH_HOST::v",
      "src/server/startup/mediator_cycles.cpp: SERVER_REQUIRES_DEPLOYMENT::v",
      "src/server/startup/portal_session_close.cpp: PORTAL_CLOSE_SPAWN_LOG::t",
      "src/server/startup/portal_session_close.cpp: PORTAL_CLOSE_THREAD::running",
      "src/server/startup/service_supervisor.cpp: SESSION_TERM_CACHE::cache",
      // Test seams and clocks a test swaps, and hooks one part sets for another: to become
      // collaborators passed in at construction, through the host's context.
      "src/server/backends/host_input.cpp: RAW_KEY_SENDER::v",
      "src/server/backends/host_input.cpp: input_clock_slot::v",
      "src/server/backends/input/injector_factory.cpp: INPUT_PATH_OVERRIDE::v",
      "src/server/backends/input/input_steps.cpp: CLIPBOARD_TEXT_WRITER::v",
      "src/server/backends/uinput/client.cpp: CLIENT_CLOCK::v",
      "src/server/backends/uinput/device.cpp: DEVICE_CLOCK::v",
      "src/server/backends/uinput/device.cpp: DEVICE_FACTORY::v",
      "src/server/backends/uinput/layout_cache.cpp: KEYBOARD_LAYOUT_DETECTOR::v",
      "src/server/backends/uinput/service.cpp: ACTIVE_UID_SOURCE::v",
      "src/server/backends/uinput/service.cpp: PORTAL_KEYSYM::v",
      "src/server/connection/connection_registry.cpp: last_remote_hooks::v",
      "src/server/connection/handoff.cpp: starter_slot::s",
      "src/server/connection/switch_sides.cpp: starter::v",
      "src/server/services/terminal_service.cpp: clock_mu::mu",
      "src/server/services/terminal_service.cpp: clock_slot::clock",
      "src/server/startup/mediator_cycles.cpp: MEDIATOR_BODY::v",
      "src/server/startup/service_supervisor.cpp: TERMINAL_SESSION_COUNT::fn",
      "src/server/startup/trusted_device_upkeep.cpp: storage_slot::s",
      // The client core's records that the program's description names.
      "src/client/features/clipboard_loop.cpp: CLIENT_CLIPBOARD_STATE::state",
      "src/client/legs/peer_online.cpp: ONLINE_QUERY_SENDER::sender",
      // Warnings throttled once a minute for the whole process, not per connect.
      "src/client/legs/rendezvous.cpp: ICE_PENDING_FULL_LOG::log",
      "src/client/legs/rendezvous.cpp: ICE_UNEXPECTED_KEY_LOG::log",
      "src/client/legs/udp_nat_test.cpp: udp_nat_test::socket_error_log",
      "src/client/legs/webrtc_leg.cpp: ice_add_failure_log::log",
      "src/client/core/session_registry.cpp: CUR_SESSION_ID::v",
      "src/client/core/session_registry.cpp: SESSIONS::s",
      // The keyboard's records that the program's description names (the controlling
      // side's key pipeline and its grab).
      "src/keyboard/grab.cpp: GRAB_CONTROL_LOCK::m",
      "src/keyboard/grab.cpp: GRAB_OWNER::v",
      "src/keyboard/keyboard.cpp: CLIENT_TAVREL::t",
      "src/keyboard/keyboard.cpp: GRAB_ACTIVE::v",
      "src/keyboard/keyboard.cpp: MODIFIER_STATE::s",
      "src/keyboard/keyboard.cpp: PRESSED_KEYS::s",
      "src/keyboard/keyboard.cpp: RELATIVE_MOUSE_EXIT_PENDING::v",
      "src/keyboard/keyboard.cpp: RELATIVE_MOUSE_MODE_ON::v",
      "src/keyboard/keyboard.cpp: SUPPRESSED_MODIFIERS::s",
      "src/keyboard/shortcuts.cpp: KEYBOARD_GRAB_ENABLED::v",
      "src/keyboard/shortcuts.cpp: KEYBOARD_SHORTCUT_CACHE::c",
      "src/keyboard/shortcuts.cpp: PENDING_RELEASE_ACTIONS::v",
      "src/keyboard/shortcuts.cpp: TRIGGERED_KEYS::v",
  };
  return list;
}

// ---- the reader ---------------------------------------------------------------------

struct LocalStatic {
  std::string function;  // the outermost function (or variable) it lies in
  std::string name;      // the variable
  std::string text;      // the declaration up to its initialiser
};

bool word_at(const std::string& s, std::size_t i, const std::string& w) {
  if (s.compare(i, w.size(), w) != 0) return false;
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (i > 0 && is_word(s[i - 1])) return false;
  return i + w.size() >= s.size() || !is_word(s[i + w.size()]);
}

std::string last_identifier(const std::string& s) {
  static const std::regex ident(R"([A-Za-z_]\w*)");
  std::string out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), ident); it != std::sregex_iterator(); ++it) out = it->str();
  return out;
}

// The name a block's head gives it: the identifier before its first
// parenthesis (a function), else before an `=` (a variable whose
// initialiser holds a lambda).
std::string block_name(const std::string& head) {
  int angle = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++angle;
    else if (c == '>') angle = std::max(0, angle - 1);
    else if (angle == 0 && (c == '(' || c == '=' || c == '[')) return last_identifier(head.substr(0, i));
  }
  return "";
}

// `head` with what lies inside template arguments blanked.
std::string outside_templates(const std::string& head) {
  std::string out = head;
  int angle = 0;
  for (auto& c : out) {
    if (c == '<') ++angle;
    else if (c == '>') angle = std::max(0, angle - 1);
    else if (angle > 0) c = ' ';
  }
  return out;
}

// Whether a static with this declaration (`head`: its type and name;
// `init`: its initialiser) can change after it is made.
bool holds_mutable_state(const std::string& head, const std::string& init) {
  static const std::regex once_flag(R"(^\s*(std::)?once_flag\s+\w+\s*$)");
  if (std::regex_search(head, once_flag)) return false;
  if (head.find("constexpr") != std::string::npos) return false;
  const auto has_const = [](const std::string& s) { return std::regex_search(s, std::regex(R"(\bconst\b)")); };
  // A handle to an object that is not const.
  static const std::regex open_handle(R"(\b(shared_ptr|unique_ptr|weak_ptr|make_shared|make_unique)\s*<\s*(?!const\b))");
  static const std::regex open_new(R"(\bnew\s+(?!const\b))");
  if (std::regex_search(head, open_handle) || std::regex_search(init, open_handle) || std::regex_search(init, open_new))
    return true;
  const std::string top = outside_templates(head);  // a `*` or `&` of the variable itself
  const auto star = top.rfind('*');
  const auto amp = top.rfind('&');
  if (amp != std::string::npos && (star == std::string::npos || amp > star)) return !has_const(top.substr(0, amp));
  if (star != std::string::npos)
    return !has_const(top.substr(0, top.find('*'))) || !has_const(top.substr(star + 1));
  return !has_const(top);
}

// The statics with mutable state declared in code blocks of `text`.
std::vector<LocalStatic> mutable_local_statics(const std::string& text) {
  const std::string code = sourcetext::declarations_only(text);
  struct Block {
    bool code;
    std::string function;
  };
  std::vector<Block> blocks;
  std::map<std::size_t, std::string> last_name;  // per depth: the last named block there
  std::vector<LocalStatic> out;
  std::size_t stmt = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '{') {
      const std::string head = code.substr(stmt, i - stmt);
      Block b{false, ""};
      if (!blocks.empty() && blocks.back().code) {
        b = Block{true, blocks.back().function};
      } else if (!sourcetext::is_scope_head(head)) {
        std::string name = block_name(head);
        if (name.empty()) name = last_name[blocks.size()];  // a body after an initialiser list
        last_name[blocks.size()] = name;
        b = Block{true, name};
      }
      blocks.push_back(b);
      stmt = i + 1;
    } else if (c == '}') {
      if (!blocks.empty()) blocks.pop_back();
      stmt = i + 1;
    } else if (c == ';') {
      stmt = i + 1;
    } else if (c == 's' && !blocks.empty() && blocks.back().code && word_at(code, i, "static")) {
      // The declaration's type and name: up to its initialiser, outside
      // template arguments.
      std::size_t j = i + 6;
      int angle = 0;
      for (; j < code.size(); ++j) {
        const char d = code[j];
        if (d == '<') ++angle;
        else if (d == '>') angle = std::max(0, angle - 1);
        else if (angle == 0 && (d == '=' || d == ';' || d == '{' || d == '(')) break;
      }
      const std::string head = code.substr(i + 6, j - i - 6);
      // The initialiser, to the end of the statement.
      std::size_t k = j;
      int depth = 0;
      for (; k < code.size(); ++k) {
        const char d = code[k];
        if (d == '{' || d == '(') ++depth;
        else if (d == '}' || d == ')') --depth;
        else if (d == ';' && depth <= 0) break;
      }
      const std::string init = code.substr(j, k - j);
      if (holds_mutable_state(head, init)) {
        std::string shown = std::regex_replace(head, std::regex(R"(\s+)"), " ");
        out.push_back({blocks.back().function, last_identifier(head), "static" + shown});
      }
      i += 5;
    }
  }
  return out;
}

bool is_source(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".cpp"; }

// "file: function::variable" -> the declaration, for the host server, the
// client core and its keyboard under `root`.
std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const char* dir : {"src/server", "src/client", "src/keyboard"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !is_source(e.path())) continue;
      std::ifstream in(e.path());
      std::stringstream whole;
      whole << in.rdbuf();
      const std::string rel = fs::relative(e.path(), root).string();
      for (const auto& s : mutable_local_statics(whole.str()))
        out.emplace(rel + ": " + s.function + "::" + s.name, s.text);
    }
  }
  return out;
}

// ---- the real tree -------------------------------------------------------------------

TEST(LocalStatics, NoneHoldsMutableStateOutsideTheList) {
  const auto found = read_tree(NORVALIS_SOURCE_DIR);
  for (const auto& [where, text] : found) {
    if (!still_allowed().count(where))
      ADD_FAILURE() << where << " (" << text
                    << "): mutable state in a function-local static; pass it in (the host's or the client's "
                       "context) or list it with its reason";
  }
  for (const auto& where : still_allowed()) {
    if (!found.count(where)) ADD_FAILURE() << "listed but gone, take it off the list: " << where;
  }
}

// ---- what the reader catches: small texts made for it --------------------------------

struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> found;  // function::variable of each one counted
};

const Case kCases[] = {
    {"a plain counter", "int& next() { static int n = 0; return n; }", {"next::n"}},
    {"a reference to a record made elsewhere", "Registry& reg() { static auto& r = *make(); return r; }",
     {"reg::r"}},
    {"a pointer to an object it made", "Cache& cache() { static Cache* p = new Cache; return *p; }",
     {"cache::p"}},
    {"a pointer to const that can be set again", "void f() { static const Cache* p = nullptr; }", {"f::p"}},
    {"a const handle to an object that is not",
     "std::shared_ptr<X> x() { static const auto v = std::make_shared<X>(); return v; }", {"x::v"}},
    {"a static in a lambda",
     "void run() { auto f = [] { static std::atomic<bool> once{false}; }; f(); }\n"
     "const auto g = [](int) { static std::vector<int> seen; return 0; };",
     {"run::once", "g::seen"}},
    {"a static in a member function defined in its class",
     "namespace a { struct S { public: static int count(); void tick() { static long t; } }; }", {"tick::t"}},
    {"a body after a constructor's initialiser list",
     "Foo::Foo(int a) : a_(a), b_{2} { static std::mutex m; }", {"Foo::m"}},
    {"an accessor whose type holds parentheses",
     "vexo_common::HookSlot<std::function<void()>>& MOVED() { static vexo_common::HookSlot<std::function<void()>> v; "
     "return v; }",
     {"MOVED::v"}},
    {"a direct-initialised thread and a map of functions",
     "void start() { static std::thread t(run); static std::map<int, std::function<void()>> m; }",
     {"start::t", "start::m"}},
    {"what is made once and never changed",
     "static int helper();\n"
     "struct K { static const int k = 1; static int f(); };\n"
     "namespace { static std::mutex file_scope; }\n"
     "const Table& table() { static const Table t = build(); static constexpr int n = 3;\n"
     "  static const char* const name = \"x\"; static const std::shared_ptr<const X> x = std::make_shared<const X>();\n"
     "  static const auto& ref = t; static std::once_flag done; static const std::variant<void*, int> lib = 0;\n"
     "  return t; }\n"
     "int cast(long v) { return static_cast<int>(v); }\n"
     "// void g() { static int in_comment; }\n"
     "const char* s = \"{ static int in_text; }\";\n",
     {}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderCase, CountsWhatHoldsMutableState) {
  const Case& c = GetParam();
  std::vector<std::string> found;
  for (const auto& s : mutable_local_statics(c.text)) found.push_back(s.function + "::" + s.name);
  EXPECT_EQ(found, c.found) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Texts, ReaderCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
}  // namespace localstatics
