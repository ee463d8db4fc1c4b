// The file manager's page under Xvfb over the recording stand-in of the
// core's file calls (the stand-in, because these views are driven here
// without a peer; the window with a real host is the end-to-end test's):
// both panes listed, a finished and a running transfer card with its
// percentage, the overwrite dialog answered with a click, and the connection
// manager's log lines. The pictures are written next to the test binary.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/menuitem.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "../app_cm/fake_cm.h"
#include "windows/app_root.h"
#include "pages/file_manager_page.h"
#include "pages/file_manager_tab_page.h"
#include "pages/server_page.h"
#include "widgets/transfer_card.h"
#include "fake_file_calls.h"
#include "app_window_fixture.h"
#include "models/common/debug_print.h"
#include "models/chat_model.h"
#include "models/cm_file_model.h"
#include "models/common.h"
#include "models/instance_registry.h"
#include "models/platform_model.h"
#include "models/server_model.h"
#include "models/state_model.h"
#include "peak_memory.h"

using namespace app;
using namespace app::desktop;
using gtktest::click;
using gtktest::findNamed;
using gtktest::pump_until;
using gtktest::TestWindow;
using json = nlohmann::json;

namespace {

void findAll(Gtk::Widget& root, const std::string& name, std::vector<Gtk::Widget*>& out) {
  if (root.get_name() == name) out.push_back(&root);
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children()) findAll(*child, name, out);
}

std::string labelText(Gtk::Widget* w) {
  auto* l = dynamic_cast<Gtk::Label*>(w);
  return l ? std::string(l->get_text()) : std::string();
}

void savePicture(const std::string& name, int width, int height) {
  gtktest::settle();
  auto root = Gdk::Window::get_default_root_window();
  auto pb = Gdk::Pixbuf::create(root, 0, 0, width, height);
  pb->save(std::string(NORVALIS_BINARY_DIR) + "/tests/app_files/" + name, "png");
}

// How many pixels along the middle line of `w`, between the fractions
// `from` and `to` of its width, are near the colour.
int pixelsNear(Gtk::Widget& w, std::uint32_t rgb, double from, double to = 1.0) {
  int x = 0, y = 0, n = 0;
  gtktest::widget_origin(w, x, y);
  const int width = w.get_allocated_width();
  for (int dx = static_cast<int>(width * from); dx < static_cast<int>(width * to); dx += 2) {
    const auto c = gtktest::screen_pixel(x + dx, y + w.get_allocated_height() / 2);
    auto near = [](int a, int b) { return a - b < 24 && b - a < 24; };
    if (near((c >> 16) & 255, (rgb >> 16) & 255) && near((c >> 8) & 255, (rgb >> 8) & 255) && near(c & 255, rgb & 255))
      ++n;
  }
  return n;
}

json entry(std::int64_t type, const std::string& name, std::int64_t size) {
  return {{"entry_type", type}, {"name", name}, {"size", size}, {"modified_time", 1700000000}};
}

// The local home folder "/home/me" of `calls`: a folder and two files, then
// the `more` entries.
void serveHome(filestest::FakeFileCalls& calls, const std::vector<json>& more = {}) {
  json entries = {entry(0, "Documents", 0), entry(4, "notes.txt", 1536), entry(4, "photo.jpg", 131072)};
  for (const auto& e : more) entries.push_back(e);
  calls.localDirs["/home/me"] = json{{"id", 0}, {"path", "/home/me"}, {"entries", entries}}.dump();
}

}  // namespace

TEST(FileManagerPage, BothPanesCardsAndTheOverwriteDialog) {
  filestest::FakeFileCalls calls;
  serveHome(calls);
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 1000, 640);
  auto& model = body->model();
  model.localController.openDirectory("/home/me").detach();
  model.remoteController.openDirectory("/srv").detach();
  model.handleEvent({{"name", "file_dir"}, {"is_local", "false"},
                     {"value", json{{"id", 0}, {"path", "/srv"},
                                    {"entries", {entry(0, "backup", 0), entry(0, "www", 0), entry(4, "big.iso", 1 << 30),
                                                 entry(4, "readme.md", 20)}}}
                                   .dump()}});
  auto* localList = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-local"));
  auto* remoteList = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-remote"));
  ASSERT_TRUE(localList && remoteList);
  ASSERT_TRUE(pump_until([&] { return remoteList->get_model()->children().size() == 4; }));
  EXPECT_EQ(localList->get_model()->children().size(), 3u);
  EXPECT_EQ(labelText(findNamed(*body, "file-footer-remote")), "4 vq-ft-items");

  // Two downloads: one finished, one running at 42 %.
  models::Entry a, b;
  a.path = "/srv/readme.md";
  a.size = 20;
  b.path = "/srv/big.iso";
  b.size = 1000;
  auto& jobs = model.jobController;
  const auto done = jobs.addTransferJob(a, true);
  const auto running = jobs.addTransferJob(b, true);
  jobs.registerTransferConflictBatch({running});
  model.handleEvent({{"name", "job_done"}, {"id", std::to_string(done)}, {"file_num", "0"}, {"speed", "0"}});
  model.handleEvent({{"name", "job_progress"}, {"id", std::to_string(running)}, {"file_num", "0"}, {"speed", "2048"},
                     {"finished_size", "420"}});
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "transfer-card-percent") != nullptr; }));
  EXPECT_EQ(labelText(findNamed(*body, "transfer-card-percent")), "42%");
  auto* doneCard = findNamed(*body, "transfer-card-done");
  auto* runningCard = findNamed(*body, "transfer-card-running");
  ASSERT_TRUE(doneCard && runningCard);
  gtktest::wait_redraw(*body);
  // The finished card says so by its icon and has no bar; the running one
  // shows its bar in the accent colour and no state icon.
  EXPECT_NE(findNamed(*doneCard, "transfer-card-state-icon"), nullptr);
  EXPECT_EQ(findNamed(*doneCard, "transfer-card-progress"), nullptr);
  EXPECT_EQ(findNamed(*runningCard, "transfer-card-state-icon"), nullptr);
  auto* bar = findNamed(*runningCard, "transfer-card-progress");
  ASSERT_NE(bar, nullptr);
  EXPECT_GT(pixelsNear(*bar, 0x7a1c2c, 0.3), 3);  // the light palette's accent over 42 %
  EXPECT_EQ(pixelsNear(*bar, 0x7a1c2c, 0.6, 0.9), 0);
  EXPECT_NE(findNamed(*body, "transfer-panel-count"), nullptr);
  savePicture("file_manager_page.png", 1000, 640);

  // The running download meets an existing file: the question shows, OK
  // overwrites.
  model.handleEvent({{"name", "override_file_confirm"}, {"id", std::to_string(running)}, {"file_num", "0"},
                     {"read_path", "/home/me/big.iso"}, {"is_upload", "false"}, {"is_identical", "false"}});
  model.onReady().detach();  // starts the question loop as the peer info does
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "overwrite-dialog") != nullptr; }));
  EXPECT_EQ(labelText(findNamed(*body, "overwrite-dialog-content")), "/home/me/big.iso");
  gtktest::wait_redraw(*body);
  savePicture("file_manager_overwrite.png", 1000, 640);
  auto* ok = findNamed(*body, "dialog-button-OK");
  ASSERT_NE(ok, nullptr);
  click(*ok);
  ASSERT_TRUE(pump_until([&] { return !calls.with("confirm").empty(); }));
  EXPECT_EQ(calls.with("confirm")[0],
            "confirm " + std::to_string(running) + " 0 override=true remember=false upload=false");
  EXPECT_TRUE(pump_until([&] { return findNamed(*body, "overwrite-dialog") == nullptr; }));

  // The cards' buttons: Cancel stops the running job and drops its card,
  // Delete drops a finished one.
  gtktest::wait_redraw(*body);  // the cards laid out again after the answer
  auto* cancel = findNamed(*body, "transfer-card-cancel");
  ASSERT_NE(cancel, nullptr);
  click(*cancel);
  ASSERT_TRUE(pump_until([&] { return !calls.with("cancel_job").empty(); }));
  EXPECT_EQ(calls.with("cancel_job"), std::vector<std::string>{"cancel_job " + std::to_string(running)});
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "transfer-card-running") == nullptr; }));
  gtktest::wait_redraw(*body);
  auto* del = findNamed(*body, "transfer-card-delete");
  ASSERT_NE(del, nullptr);
  click(*del);
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "transfer-panel-empty") != nullptr; }));
  EXPECT_TRUE(jobs.jobs().empty());

  // A download kept from an earlier session comes back paused, with its bar,
  // Resume and Cancel; Resume starts it.
  model.handleEvent({{"name", "load_last_job"},
                     {"value", R"({"id":7,"remote":"/srv/big.iso","to":"/home/me/big.iso","show_hidden":false,)"
                               R"("file_num":0,"is_remote":true})"}});
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "transfer-card-paused") != nullptr; }));
  EXPECT_NE(findNamed(*body, "transfer-card-progress"), nullptr);
  EXPECT_NE(findNamed(*body, "transfer-card-cancel"), nullptr);
  EXPECT_EQ(calls.with("add_job").size(), 1u);
  gtktest::wait_redraw(*body);
  click(*findNamed(*body, "transfer-card-resume"));
  ASSERT_TRUE(pump_until([&] { return !calls.with("resume_job").empty(); }));
  ASSERT_EQ(jobs.jobs().size(), 1u);
  EXPECT_EQ(calls.with("resume_job")[0], "resume_job " + std::to_string(jobs.jobs()[0].id) + " true");
  EXPECT_TRUE(pump_until([&] { return findNamed(*body, "transfer-card-running") != nullptr; }));
}

// The panes from the keyboard and the mouse: keys move and extend the
// selection, typed letters find an entry, the right button's menu renames,
// and local files dragged onto the remote pane are sent into its folder.
TEST(FileManagerPage, PaneKeysRowMenuAndDropOnTheRemotePane) {
  filestest::FakeFileCalls calls;
  serveHome(calls, {entry(4, "report.pdf", 20)});
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 1000, 640);
  auto& model = body->model();
  model.peer.version = "1.4.0";
  model.localController.openDirectory("/home/me").detach();
  model.remoteController.openDirectory("/srv").detach();
  model.handleEvent({{"name", "file_dir"}, {"is_local", "false"},
                     {"value", json{{"id", 0}, {"path", "/srv"}, {"entries", {entry(0, "www", 0)}}}.dump()}});
  auto* localList = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-local"));
  auto* remoteList = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-remote"));
  ASSERT_TRUE(localList && remoteList);
  ASSERT_TRUE(pump_until([&] { return localList->get_model()->children().size() == 4; }));
  gtktest::wait_redraw(*body);
  auto& sel = model.localController.selectedItems();
  auto selected = [&] {
    std::string out;
    for (const auto& e : sel.items()) out += (out.empty() ? "" : ",") + e.name;
    return out;
  };
  // The mouse over the list gives it the keys.
  ASSERT_TRUE(gtktest::point_at(*localList, 200, 150));
  ASSERT_TRUE(pump_until([&] { return localList->is_focus(); }));
  const struct {
    const char* keys;
    const char* want;
  } steps[] = {{"Down", "Documents"}, {"shift+Down", "Documents,notes.txt"}, {"shift+End", "Documents,notes.txt,photo.jpg,report.pdf"},
               {"Home", "Documents"},  {"End", "report.pdf"},                  {"n", "notes.txt"},
               {"o", "notes.txt"},     {"Up", "Documents"},                  {"shift+Right", "Documents"},
               // Typed text before the tree's own bindings (space would
               // select its cursor row): no name starts so, nothing selected.
               {"space", ""}};
  for (const auto& st : steps) {
    gtktest::xdotool({"key", st.keys});
    EXPECT_TRUE(pump_until([&] { return selected() == st.want; })) << st.keys << ": " << selected();
  }

  // Clicks: a Shift-click selects from the first to the last of the
  // selected entries and the clicked one, not from the last click.
  const auto rowClick = [&](int row, const char* held) {
    Gdk::Rectangle area;
    localList->get_cell_area(Gtk::TreeModel::Path(std::to_string(row)), *localList->get_column(1), area);
    int x = 0, y = 0;
    localList->convert_bin_window_to_widget_coords(area.get_x() + 20, area.get_y() + area.get_height() / 2, x, y);
    if (held) gtktest::xdotool({"keydown", held});
    click(*localList, x, y);
    if (held) gtktest::xdotool({"keyup", held});
  };
  rowClick(3, nullptr);
  EXPECT_TRUE(pump_until([&] { return selected() == "report.pdf"; })) << selected();
  rowClick(0, "ctrl");
  EXPECT_TRUE(pump_until([&] { return selected() == "report.pdf,Documents" || selected() == "Documents,report.pdf"; }))
      << selected();
  rowClick(1, "shift");
  EXPECT_TRUE(pump_until([&] { return selected() == "Documents,notes.txt,photo.jpg,report.pdf"; })) << selected();
  rowClick(2, nullptr);
  EXPECT_TRUE(pump_until([&] { return selected() == "photo.jpg"; })) << selected();

  // The right button on a row: its menu renames that entry.
  Gdk::Rectangle cell;
  localList->get_cell_area(Gtk::TreeModel::Path("2"), *localList->get_column(1), cell);
  int bx = 0, by = 0;
  localList->convert_bin_window_to_widget_coords(cell.get_x() + 20, cell.get_y() + cell.get_height() / 2, bx, by);
  click(*localList, bx, by, 3);
  Gtk::Widget* renameItem = nullptr;
  ASSERT_TRUE(pump_until([&] {
    for (auto* top : Gtk::Window::list_toplevels())
      if (auto* item = findNamed(*top, "file-row-rename"); item && item->get_mapped()) renameItem = item;
    return renameItem != nullptr;
  }));
  gtktest::settle();
  click(*renameItem);
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "file-rename-name") != nullptr; }));
  EXPECT_EQ(dynamic_cast<Gtk::Entry*>(findNamed(*body, "file-rename-name"))->get_text(), "photo.jpg");
  gtktest::xdotool({"key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return findNamed(*body, "file-rename-name") == nullptr; }));

  // A real file dragged from the local pane onto the remote one is sent
  // into the remote folder.
  char tmpl[] = "/tmp/files_drag_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  { std::ofstream(dir + "/notes.txt") << std::string(1536, 'n'); }
  calls.localDirs[dir] =
      json{{"id", 0}, {"path", dir}, {"entries", {entry(4, "notes.txt", 1536)}}}.dump();
  model.localController.openDirectory(dir).detach();
  ASSERT_TRUE(pump_until([&] { return localList->get_model()->children().size() == 1; }));
  gtktest::wait_redraw(*body);
  localList->get_cell_area(Gtk::TreeModel::Path("0"), *localList->get_column(1), cell);
  localList->convert_bin_window_to_widget_coords(cell.get_x() + 20, cell.get_y() + cell.get_height() / 2, bx, by);
  int rx = 0, ry = 0;
  gtktest::widget_origin(*remoteList, rx, ry);
  // Selected by key (a click here and the press below would make a double
  // click), then pressed and dragged.
  // The pointer comes into the list from the other pane, which gives the
  // list the keys again (the rename field had them).
  ASSERT_TRUE(gtktest::point_at(*remoteList, 20, 20));
  const auto row = gtktest::point_at(*localList, bx, by);
  ASSERT_TRUE(row);
  ASSERT_TRUE(pump_until([&] { return localList->is_focus(); }));
  gtktest::xdotool({"key", "Down"});
  ASSERT_TRUE(pump_until([&] { return selected() == "notes.txt"; }));
  int drags = 0;
  localList->signal_drag_begin().connect([&](const Glib::RefPtr<Gdk::DragContext>&) { ++drags; });
  gtktest::xdotool({"mousedown", "1"});
  for (int i = 1; i <= 12; ++i) {
    const int x = row->x + (rx + 150 - row->x) * i / 12, y = row->y + (ry + 120 - row->y) * i / 12;
    gtktest::xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    gtktest::settle();
  }
  EXPECT_GT(drags, 0);
  EXPECT_TRUE(pump_until([&] { return findNamed(*body, "file-drop-hint")->get_visible(); }, std::chrono::seconds(15)));
  gtktest::xdotool({"mouseup", "1"});
  EXPECT_TRUE(pump_until([&] { return !calls.with("send_files").empty(); }, std::chrono::seconds(15)));
  if (!calls.with("send_files").empty()) {
    EXPECT_EQ(calls.with("send_files").back().rfind("send_files", 0), 0u);
    EXPECT_NE(calls.with("send_files").back().find(dir + "/notes.txt -> /srv/notes.txt"), std::string::npos)
        << calls.with("send_files").back();
  }
  EXPECT_TRUE(pump_until([&] { return !findNamed(*body, "file-drop-hint")->get_visible(); }));
  std::filesystem::remove_all(dir);
}

// A remote folder of 300,000 entries in a pane, drawn at its end with its
// last row selected: the list keeps nothing per row but the view's own
// bookkeeping (a row is drawn from the listing's entry), and its rows are
// set in one step, so the listing, the pane and the view together stay well
// within 100 MiB above the start.
TEST(FileManagerPage, AHugeFolderIsShownWithoutACopyPerRow) {
  constexpr std::size_t kEntries = 300000;
  std::string value = R"({"entries":[)";
  for (std::size_t i = 0; i < kEntries; ++i) {
    char e[128];
    std::snprintf(e, sizeof e, R"(%s{"entry_type":4,"modified_time":1767000000,"name":"photo-%06zu.jpg","size":%zu})",
                  i ? "," : "", kEntries - i, i);
    value += e;
  }
  value += R"(],"id":0,"path":"/srv/photos"})";
  const json evt = {{"name", "file_dir"}, {"is_local", "false"}, {"value", std::move(value)}};
  filestest::FakeFileCalls calls;
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 1000, 640);
  auto& model = body->model();
  auto* remoteList = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-remote"));
  ASSERT_TRUE(remoteList);
  gtktest::wait_redraw(*body);
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  const auto began = std::chrono::steady_clock::now();
  model.remoteController.openDirectory("/srv/photos").detach();
  model.handleEvent(evt);
  ASSERT_TRUE(pump_until([&] { return remoteList->get_model()->children().size() == kEntries; }));
  gtktest::wait_redraw(*body);
  const auto shown_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  auto adj = remoteList->get_vadjustment();
  adj->set_value(adj->get_upper() - adj->get_page_size());
  remoteList->get_selection()->select(Gtk::TreeModel::Path(Gtk::TreeModel::Path::size_type{1}, int{kEntries - 1}));
  gtktest::wait_redraw(*body);
  const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
  EXPECT_EQ(labelText(findNamed(*body, "file-footer-remote")), "300000 vq-ft-items");
  EXPECT_EQ(labelText(findNamed(*body, "file-footer-detail-remote")), "1 vq-ft-selected");
  const auto& sel = model.remoteController.selectedItems().items();
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(model.remoteController.pathOf(sel[0]), "/srv/photos/photo-300000.jpg");  // sorted by name
  EXPECT_LT(peak, testsupport::with_sanitizer_heap(100));
  std::printf("%zu entries shown in %lld ms: peak %zu MiB above the start\n", kEntries,
              static_cast<long long>(shown_ms), peak);
}

// A pane's search keeps the entries whose name holds the text, says when
// none does, and shows them all again when closed; Delete and Send wait for
// a selection, which the search clears.
TEST(FileManagerPage, SearchFiltersThePaneAndActionsWaitForASelection) {
  filestest::FakeFileCalls calls;
  serveHome(calls);
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 1000, 640);
  auto& ctrl = body->model().localController;
  ctrl.openDirectory("/home/me").detach();
  auto* list = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-local"));
  auto* search = findNamed(*body, "file-search-local");
  auto* text = dynamic_cast<Gtk::Entry*>(findNamed(*body, "file-search-text-local"));
  auto* send = findNamed(*body, "file-send-local");
  auto* remove = findNamed(*body, "file-delete");
  ASSERT_TRUE(list && search && text && send && remove);
  ASSERT_TRUE(pump_until([&] { return list->get_model()->children().size() == 3; }));
  EXPECT_FALSE(send->get_sensitive());
  EXPECT_FALSE(remove->get_sensitive());
  ctrl.selectedItems().add(ctrl.directory().entries[1]);
  EXPECT_TRUE(send->get_sensitive());
  EXPECT_TRUE(remove->get_sensitive());
  EXPECT_EQ(labelText(findNamed(*body, "file-footer-local")), "3 vq-ft-items");
  EXPECT_EQ(labelText(findNamed(*body, "file-footer-detail-local")), "1 vq-ft-selected \u00b7 1.50 KB");

  gtktest::wait_redraw(*body);
  click(*search);
  ASSERT_TRUE(pump_until([&] { return text->get_mapped() && text->has_focus(); }));
  text->set_text("txt");
  EXPECT_EQ(list->get_model()->children().size(), 1u);
  EXPECT_TRUE(ctrl.selectedItems().items().empty());
  EXPECT_FALSE(send->get_sensitive());
  EXPECT_EQ(labelText(findNamed(*body, "file-footer-local")), "1 vq-ft-items");
  EXPECT_FALSE(findNamed(*body, "file-footer-detail-local")->get_visible());
  text->set_text("zzz");
  EXPECT_EQ(list->get_model()->children().size(), 0u);
  auto* empty = findNamed(*body, "file-list-empty-local");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->get_visible());
  EXPECT_EQ(labelText(findNamed(*body, "file-list-empty-text-local")), "vq-ft-no-match");
  gtktest::wait_redraw(*body);
  click(*findNamed(*body, "file-search-clear-local"));
  ASSERT_TRUE(pump_until([&] { return !text->get_mapped(); }));
  EXPECT_EQ(list->get_model()->children().size(), 3u);
  EXPECT_FALSE(empty->get_visible());
}

// The path bar: a crumb per part of the folder, each opening the path up
// to it; a Windows peer's drive list is "This PC", and the root menu reads
// the drives afresh and opens the one chosen.
TEST(FileManagerPage, CrumbsAndTheRootMenuOfAWindowsPeer) {
  filestest::FakeFileCalls calls;
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 1000, 640);
  auto& model = body->model();
  auto& ctrl = model.remoteController;
  auto options = ctrl.options.get();
  options.isWindows = true;
  ctrl.options.set(options);
  auto listing = [&](const std::string& path, const json& entries) {
    model.handleEvent({{"name", "file_dir"}, {"is_local", "false"},
                       {"value", json{{"id", 0}, {"path", path}, {"entries", entries}}.dump()}});
  };
  auto crumbTexts = [&] {
    std::vector<std::string> out;
    auto* row = dynamic_cast<Gtk::Container*>(findNamed(*body, "file-crumbs-remote"));
    if (!row) return out;
    for (auto* c : row->get_children())
      if (auto* b = dynamic_cast<VqCrumb*>(c); b && b->get_visible()) out.push_back(b->label());
    return out;
  };
  ctrl.openDirectory("C:\\Users\\me").detach();
  listing("C:\\Users\\me", json::array({entry(4, "a.txt", 1)}));
  ASSERT_TRUE(pump_until([&] { return crumbTexts() == std::vector<std::string>{"C:\\", "Users", "me"}; }));
  std::vector<Gtk::Widget*> crumbs;
  findAll(*body, "file-crumb", crumbs);
  ASSERT_EQ(crumbs.size(), 2u);
  gtktest::wait_redraw(*body);
  click(*crumbs[1]);
  ASSERT_TRUE(pump_until([&] { return !calls.with("read_remote_dir C:\\Users ").empty(); }));
  listing("C:\\Users", json::array({entry(0, "me", 0)}));

  ctrl.openDirectory("/").detach();
  listing("/", json::array({entry(3, "C:", 0), entry(3, "D:", 0)}));
  ASSERT_TRUE(pump_until([&] { return crumbTexts() == std::vector<std::string>{"This PC"}; }));

  gtktest::wait_redraw(*body);
  click(*findNamed(*body, "file-root-menu-remote"));
  ASSERT_TRUE(pump_until([&] { return calls.with("read_remote_dir /").size() == 2; }));
  listing("/", json::array({entry(3, "C:", 0), entry(3, "D:", 0)}));
  std::vector<Gtk::Widget*> drives;
  ASSERT_TRUE(pump_until([&] {
    drives.clear();
    for (auto* top : Gtk::Window::list_toplevels()) findAll(*top, "file-drive-item", drives);
    return drives.size() == 2;
  }));
  dynamic_cast<Gtk::MenuItem*>(drives[1])->activate();
  EXPECT_TRUE(pump_until([&] { return !calls.with("read_remote_dir D:\\ ").empty(); }));
}

// What a transfer card shows of a job: its kind, its display state (a
// finished job that was cancelled or skipped reads cancelled), a bar only for
// a transfer that runs or is paused, clamped to its track, and a speed only
// while progress is reported.
TEST(TransferCard, KindStateBarAndSpeedOfAJob) {
  using models::JobProgress;
  using models::JobState;
  using models::JobType;
  auto job = [](JobType type, JobState state, bool remote, const std::string& err, std::int64_t done,
                std::int64_t total, bool reported) {
    JobProgress j;
    j.type = type;
    j.state = state;
    j.isRemote = remote;
    j.err = err;
    j.finishedSize = done;
    j.totalSize = total;
    j.progressReported = reported;
    j.speed = 2048;
    j.fileName = "C:\\Users\\me\\";
    return j;
  };
  const struct {
    JobProgress job;
    VqTransferKind kind;
    VqTransferState state;
    std::optional<double> progress;
    bool speed;
  } cases[] = {
      {job(JobType::transfer, JobState::inProgress, true, "", 42, 100, true), VqTransferKind::download,
       VqTransferState::running, 0.42, true},
      {job(JobType::transfer, JobState::inProgress, false, "", 42, 100, false), VqTransferKind::upload,
       VqTransferState::running, 0.42, false},
      {job(JobType::transfer, JobState::paused, true, "", 5, 0, true), VqTransferKind::download, VqTransferState::paused,
       0.0, false},
      {job(JobType::transfer, JobState::none, false, "", 0, 10, false), VqTransferKind::upload, VqTransferState::waiting,
       std::nullopt, false},
      {job(JobType::transfer, JobState::done, false, "cancel", 1, 10, true), VqTransferKind::upload,
       VqTransferState::cancelled, std::nullopt, false},
      {job(JobType::transfer, JobState::done, false, "skipped", 1, 10, true), VqTransferKind::upload,
       VqTransferState::cancelled, std::nullopt, false},
      {job(JobType::transfer, JobState::done, true, "", 10, 10, true), VqTransferKind::download, VqTransferState::done,
       std::nullopt, false},
      {job(JobType::transfer, JobState::error, true, "disk full", 1, 10, true), VqTransferKind::download,
       VqTransferState::error, std::nullopt, false},
      {job(JobType::deleteDir, JobState::inProgress, true, "", 1, 10, true), VqTransferKind::remove,
       VqTransferState::running, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto d = transferCardData(c.job);
    EXPECT_EQ(d.kind, c.kind) << transferCardState(c.job.state) << " " << c.job.err;
    EXPECT_EQ(d.state, c.state) << transferCardState(c.job.state) << " " << c.job.err;
    EXPECT_EQ(d.progress, c.progress) << transferCardState(c.job.state);
    EXPECT_EQ(d.speedText.has_value(), c.speed) << transferCardState(c.job.state);
  }
  // The card names the path's last part; its bar never leaves the track.
  auto* card = Gtk::manage(new VqTransferCard(transferCardData(cases[0].job), {}));
  TestWindow w(card, 320, 120);
  EXPECT_EQ(labelText(findNamed(*card, "transfer-card-title")), "me");
  EXPECT_EQ(findNamed(*card, "transfer-card-state-icon"), nullptr);
  EXPECT_DOUBLE_EQ(VqProgressBar(1.4, &theme::VqPalette::accent).value(), 1.0);
  EXPECT_DOUBLE_EQ(VqProgressBar(-0.2, &theme::VqPalette::accent).value(), 0.0);
}

// The pane's header and bars: the platform tile and subtitle from the
// bridge (Mac OS named macOS, the peer's ID under the remote title), the
// "More" menu's three actions, the columns in the window's proportions, and
// the crumbs following a long path's end and scrolling with the wheel.
TEST(FileManagerPage, HeaderMoreMenuColumnsAndCrumbs) {
  filestest::FakeFileCalls calls;
  calls.localPlatform = "Mac OS";
  serveHome(calls);
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 1000, 640);
  auto& model = body->model();
  auto& ctrl = model.localController;
  auto& local = body->pane(true);
  auto& remote = body->pane(false);
  remote.setPeerId("123 456 789");
  ctrl.openDirectory("/home/me").detach();
  auto* list = dynamic_cast<Gtk::TreeView*>(findNamed(*body, "file-list-local"));
  ASSERT_TRUE(list);
  ASSERT_TRUE(pump_until([&] { return list->get_model()->children().size() == 3; }));

  auto* localTile = dynamic_cast<VqPlatformTile*>(findNamed(local, "file-platform-local"));
  auto* remoteTile = dynamic_cast<VqPlatformTile*>(findNamed(remote, "file-platform-remote"));
  ASSERT_TRUE(localTile && remoteTile);
  ASSERT_TRUE(pump_until([&] { return localTile->state() == VqPlatformTile::State::known; }));
  EXPECT_EQ(localTile->glyph(), "laptop_mac");
  EXPECT_EQ(labelText(findNamed(local, "file-pane-subtitle")), "macOS");
  EXPECT_EQ(labelText(findNamed(remote, "file-pane-subtitle")), "123 456 789");
  // The peer's platform comes once it has logged in: its next listing asks.
  ASSERT_TRUE(pump_until([&] { return remoteTile->state() == VqPlatformTile::State::unknown; }));
  calls.remotePlatform = "Windows";
  model.remoteController.openDirectory("/srv").detach();
  model.handleEvent({{"name", "file_dir"}, {"is_local", "false"},
                     {"value", json{{"id", 0}, {"path", "/srv"}, {"entries", {entry(0, "www", 0)}}}.dump()}});
  ASSERT_TRUE(pump_until([&] { return remoteTile->state() == VqPlatformTile::State::known; }));
  EXPECT_EQ(remoteTile->glyph(), "desktop_windows");
  EXPECT_EQ(labelText(findNamed(remote, "file-pane-subtitle")), "123 456 789");

  // "More": each item from a freshly opened menu.
  auto chooseFromMore = [&](const std::string& item) {
    gtktest::wait_redraw(*body);
    click(*findNamed(local, "file-more-local"));
    Gtk::MenuItem* found = nullptr;
    EXPECT_TRUE(pump_until([&] {
      for (auto* top : Gtk::Window::list_toplevels())
        if (auto* m = dynamic_cast<Gtk::MenuItem*>(findNamed(*top, item)); m && m->get_mapped()) found = m;
      return found != nullptr;
    })) << item;
    if (!found) return;
    gtktest::settle();
    click(*found);
    EXPECT_TRUE(pump_until([&] { return !found->get_mapped(); })) << item;
  };
  // Select All takes the whole listing, whatever the search shows.
  dynamic_cast<Gtk::Entry*>(findNamed(local, "file-search-text-local"))->set_text("txt");
  ASSERT_EQ(list->get_model()->children().size(), 1u);
  chooseFromMore("file-menu-select-all");
  EXPECT_EQ(ctrl.selectedItems().items().size(), 3u);
  // The selected row's box: the active fill and the accent bar at its left.
  {
    gtktest::xdotool({"mousemove", "990", "630"});  // no hover over the list
    gtktest::wait_redraw(*body);
    Gdk::Rectangle area;
    list->get_background_area(Gtk::TreeModel::Path("0"), *list->get_column(0), area);
    int bx = 0, by = 0, ox = 0, oy = 0;
    list->convert_bin_window_to_widget_coords(0, area.get_y(), bx, by);
    gtktest::widget_origin(*list, ox, oy);
    const int mid = oy + by + area.get_height() / 2;
    auto near = [](std::uint32_t c, std::uint32_t want) {
      for (int shift : {16, 8, 0})
        if (std::abs(int((c >> shift) & 255) - int((want >> shift) & 255)) > 12) return false;
      return true;
    };
    EXPECT_TRUE(near(gtktest::screen_pixel(ox + 4 + 3 + 1, mid), 0x7a1c2c)) << std::hex << gtktest::screen_pixel(ox + 8, mid);
    EXPECT_TRUE(near(gtktest::screen_pixel(ox + 4 + 12, oy + by + 3), 0xede9e7))
        << std::hex << gtktest::screen_pixel(ox + 16, oy + by + 3);
  }
  chooseFromMore("file-menu-unselect-all");
  EXPECT_TRUE(ctrl.selectedItems().items().empty());
  dynamic_cast<Gtk::Entry*>(findNamed(local, "file-search-text-local"))->set_text("");
  EXPECT_FALSE(ctrl.options.get().showHidden);
  chooseFromMore("file-menu-hidden");
  EXPECT_TRUE(pump_until([&] { return ctrl.options.get().showHidden; }));

  // Create Folder: nothing typed does nothing, a bad name says so and
  // keeps the dialog, a good one is made in the folder shown.
  gtktest::wait_redraw(*body);
  click(*findNamed(local, "file-new-folder"));
  Gtk::Entry* name = nullptr;
  ASSERT_TRUE(pump_until([&] { return (name = dynamic_cast<Gtk::Entry*>(findNamed(*body, "file-new-folder-name"))); }));
  ASSERT_TRUE(pump_until([&] { return name->has_focus(); }));
  auto* error = findNamed(*body, "file-new-folder-name-error");
  gtktest::xdotool({"key", "Return"});
  gtktest::settle();
  EXPECT_NE(findNamed(*body, "file-new-folder-name"), nullptr);
  EXPECT_EQ(labelText(error), "");
  name->set_text("a/b");
  gtktest::xdotool({"key", "Return"});
  ASSERT_TRUE(pump_until([&] { return labelText(error) == "Invalid folder name"; }));
  name->set_text("New");
  EXPECT_EQ(labelText(error), "");
  gtktest::xdotool({"key", "Return"});
  ASSERT_TRUE(pump_until([&] { return !calls.with("create_dir").empty(); }));
  EXPECT_EQ(calls.with("create_dir"), std::vector<std::string>{"create_dir /home/me/New false"});
  EXPECT_TRUE(pump_until([&] { return findNamed(*body, "file-new-folder-name") == nullptr; }));

  // The columns: name 0.17 and modified at least 124 of the window's
  // width (the glyphs' column counted in the name's), then scaled with it.
  auto widthsAre = [&](int name, int modified) {
    return pump_until([&] {
      return list->get_column(0)->get_fixed_width() + list->get_column(1)->get_fixed_width() == name &&
             list->get_column(2)->get_fixed_width() == modified;
    });
  };
  EXPECT_TRUE(widthsAre(170, 124)) << list->get_column(1)->get_fixed_width() << " "
                                   << list->get_column(2)->get_fixed_width();
  dynamic_cast<Gtk::Window*>(body->get_toplevel())->resize(1200, 640);
  EXPECT_TRUE(widthsAre(204, 148)) << list->get_column(1)->get_fixed_width() << " "
                                   << list->get_column(2)->get_fixed_width();

  // The column titles: an arrow beside the sorted one only (after the
  // label, before it for the size), up while ascending; the others muted.
  auto* nameCell = dynamic_cast<VqFileHeaderCell*>(list->get_column(1)->get_widget());
  auto* sizeCell = dynamic_cast<VqFileHeaderCell*>(list->get_column(3)->get_widget());
  ASSERT_TRUE(nameCell && sizeCell);
  const auto& pal = paletteOf(*nameCell);
  const auto xOf = [](Gtk::Widget& w, Gtk::Widget& in) {
    int x = 0, y = 0;
    w.translate_coordinates(in, 0, 0, x, y);
    return x;
  };
  EXPECT_TRUE(nameCell->arrow().get_visible());
  EXPECT_EQ(nameCell->arrow().get_text(), "arrow_upward");
  EXPECT_GT(xOf(nameCell->arrow(), *nameCell), xOf(nameCell->label(), *nameCell));
  EXPECT_EQ(nameCell->label().color(), pal.text);
  EXPECT_FALSE(sizeCell->arrow().get_visible());
  EXPECT_EQ(sizeCell->label().color(), pal.textMuted);
  for (const char* glyph : {"arrow_upward", "arrow_downward"}) {
    gtktest::wait_redraw(*list);
    click(*list->get_column(3)->get_button());
    ASSERT_TRUE(pump_until([&] { return sizeCell->arrow().get_visible() && sizeCell->arrow().get_text() == glyph; }))
        << glyph;
    EXPECT_FALSE(list->get_column(3)->get_sort_indicator());
  }
  gtktest::wait_redraw(*list);
  EXPECT_LT(xOf(sizeCell->arrow(), *sizeCell), xOf(sizeCell->label(), *sizeCell));
  EXPECT_EQ(sizeCell->label().color(), pal.text);
  EXPECT_FALSE(nameCell->arrow().get_visible());
  EXPECT_EQ(nameCell->label().color(), pal.textMuted);

  // A path longer than the row: the row follows its end, and the wheel
  // moves it by a quarter of the wheel's delta.
  const std::string deep = "/home/me/projects/norvalis/app/widgets/vq/file/blocks/and/some/more/parts/deep/down";
  calls.localDirs[deep] = json{{"id", 0}, {"path", deep}, {"entries", {entry(4, "x.txt", 1)}}}.dump();
  ctrl.openDirectory(deep).detach();
  auto* crumbs = dynamic_cast<Gtk::ScrolledWindow*>(findNamed(local, "file-crumb-scroll-local"));
  ASSERT_TRUE(crumbs);
  auto adj = crumbs->get_hadjustment();
  auto atEnd = [&] { return adj->get_upper() > adj->get_page_size() + 50 && adj->get_value() >= adj->get_upper() - adj->get_page_size() - 0.5; };
  ASSERT_TRUE(pump_until(atEnd)) << adj->get_value() << " of " << adj->get_upper() << " - " << adj->get_page_size();
  const double end = adj->get_value();
  click(*crumbs, gtktest::kMiddle, gtktest::kMiddle, 4);
  EXPECT_TRUE(pump_until([&] { return adj->get_value() < end; }));
  EXPECT_NEAR(end - adj->get_value(), 20, 0.5);
}

// Closing the window with several tabs asks first; the answer's box decides
// whether it asks again. One tab closes without the question.
TEST(FileTransferWindow, SeveralTabsAskBeforeClosing) {
  filestest::FakeFileCalls calls;
  auto* body = Gtk::manage(new FileManagerBody({calls, filestest::kSession}, glib_scheduler()));
  TestWindow w(body, 800, 500);
  models::PlatformFFI ffi;  // never started: the window's options are its core's
  models::StateGlobal state;
  auto core = std::make_shared<filestest::FakeFileCalls>();
  FileManagerTabState tabs(7, ffi, core, state, std::make_shared<GlibScheduler>());
  tabs.setTitle = [](const std::string&) {};
  tabs.closeWindow = [] {};
  std::map<std::string, std::string>& options = core->localOptions;
  int asked = 0;
  tabs.askCloseTabs = [&] {
    ++asked;
    return closeConfirmDialog(body->dialogs());
  };
  auto addTabs = [&](int n) {
    for (int i = 0; i < n; ++i) {
      models::TabInfo t;
      t.key = t.label = "peer" + std::to_string(i);
      t.page = std::make_shared<Gtk::Label>("page");
      tabs.controller().add(std::move(t));
    }
  };
  auto answer = [&](bool untick, const char* button) -> std::optional<bool> {
    auto close = tabs.handleWindowCloseButton();
    if (!pump_until([&] { return findNamed(*body, "close-tabs-confirm") != nullptr; })) return std::nullopt;
    gtktest::wait_redraw(*body);
    if (untick) click(*findNamed(*body, "close-tabs-confirm-again"));
    EXPECT_TRUE(pump_until([&] {
      auto* c = dynamic_cast<Gtk::CheckButton*>(findNamed(*body, "close-tabs-confirm-again"));
      return c && c->get_active() == !untick;
    }));
    click(*findNamed(*body, button));
    if (!pump_until([&] { return close.done(); })) return std::nullopt;
    return **close.result();
  };

  // One tab: no several-tabs question. Its page has no session, so no
  // end-of-session note can be asked either: that is logged and the close
  // goes on (the note itself is the end-to-end test's).
  std::vector<std::string> log;
  auto prevSink = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  addTabs(1);
  auto one = tabs.handleWindowCloseButton();
  ASSERT_TRUE(pump_until([&] { return one.done(); }));
  set_debug_print_sink(prevSink);
  EXPECT_TRUE(**one.result());
  EXPECT_EQ(asked, 0);
  EXPECT_NE(std::find(log.begin(), log.end(), "Failed to show audit dialog: no session for tab peer0"), log.end());
  EXPECT_EQ(tabs.controller().length(), 0);

  addTabs(2);
  EXPECT_EQ(answer(true, "dialog-button-Cancel"), std::optional<bool>(false));
  EXPECT_EQ(tabs.controller().length(), 2);
  EXPECT_TRUE(options["enable-confirm-closing-tabs"].empty());
  EXPECT_EQ(answer(true, "dialog-button-OK"), std::optional<bool>(true));
  EXPECT_EQ(tabs.controller().length(), 0);
  EXPECT_EQ(options["enable-confirm-closing-tabs"], "N");
  EXPECT_EQ(asked, 2);

  addTabs(2);
  auto again = tabs.handleWindowCloseButton();
  ASSERT_TRUE(pump_until([&] { return again.done(); }));
  EXPECT_TRUE(**again.result());
  EXPECT_EQ(asked, 2);

  // The title follows the selected tab in the window manager's words.
  std::string title;
  tabs.setTitle = [&](const std::string& t) { title = t; };
  tabs.titleFor = [](const std::string& peer) -> std::optional<std::string> {
    return "alias of " + peer + " - File Transfer - NorValis";
  };
  addTabs(2);
  tabs.controller().jumpToByKey("peer0");
  EXPECT_EQ(title, "alias of peer0 - File Transfer - NorValis");
}

// A page holds its connection in the window's registry under "ft_" and the
// peer id, and a keep-awake key, for as long as it lives.
TEST(FileManagerPage, HoldsItsSessionAndKeepAwakeWhileItLives) {
  auto core = std::make_shared<filestest::FakeFileCalls>();
  core->localOptions["keep-awake-during-outgoing-sessions"] = "Y";
  std::vector<bool> awake;
  auto wakelock = std::make_shared<WakelockManager>(*core, [&](bool on) { awake.push_back(on); });
  models::InstanceRegistry registry;
  models::PlatformFFI ffi;  // never started
  SharedStates states;
  ConnectionTypeStates connTypes;
  models::SessionEnv env;
  env.core = core.get();
  env.sched = &glib_scheduler();
  env.states = &states;
  env.connTypes = &connTypes;
  FileManagerPage::Args args;
  args.id = "123456789";
  {
    auto page = std::make_shared<FileManagerPage>(args, env, ffi, core, [] {},
                                                  FileManagerPage::Window{&registry});
    page->holdKeepAwake(wakelock);
    auto held = registry.tryFind<models::FFI>("ft_123456789");
    ASSERT_TRUE(held);
    EXPECT_EQ(held, page->ffi());
    EXPECT_EQ(awake, std::vector<bool>{true});
  }
  EXPECT_FALSE(registry.isRegistered<models::FFI>("ft_123456789"));
  EXPECT_EQ(awake, (std::vector<bool>{true, false}));
}

TEST(CmFileLogPage, ShowsTheClientsLines) {
  cmtest::CmModels m;
  auto& [core, window, server, chat, files] = m;
  server.files = &files;
  json c = cmtest::clientJson(4, "123456789", true);
  c["is_file_transfer"] = true;
  server.handleEvent({{"name", "add_connection"}, {"client", c.dump()}});
  auto* page = Gtk::manage(new ServerPage(server, chat, files, {}));
  TestWindow w(page, 700, 490);
  chat.toggleCMSidePage().detach();
  auto report = [&](const char* key, const json& v) {
    server.handleEvent({{"name", "cm_file_transfer_log"}, {key, v.dump()}});
  };
  report("transfer", {{"connId", 4}, {"id", 1}, {"dataSource", "/home/host/report.pdf"}, {"isRemote", true},
                      {"totalSize", 2048}, {"finishedSize", 1024}});
  report("create_dir", {{"connId", 4}, {"id", 2}, {"path", "/home/host/new"}});
  report("rename", {{"connId", 4}, {"path", "/home/host/a.txt"}, {"newName", "b.txt"}});
  std::vector<Gtk::Widget*> lines;
  ASSERT_TRUE(pump_until([&] {
    lines.clear();
    findAll(*page, "cm-file-line", lines);
    return lines.size() == 3;
  }));
  EXPECT_EQ(labelText(lines[0]), "/home/host/report.pdf");
  EXPECT_EQ(labelText(lines[2]), "/home/host/a.txt -> b.txt");
  auto named = [&](const char* name) {
    std::vector<Gtk::Widget*> out;
    findAll(*page, name, out);
    return out;
  };
  // A running transfer: its size, speed and bar, no state text; the other
  // actions have no state text either.
  EXPECT_TRUE(named("cm-file-state").empty());
  ASSERT_EQ(named("cm-file-total").size(), 1u);
  EXPECT_EQ(labelText(named("cm-file-total")[0]), "Total 2.00 KB");
  EXPECT_EQ(named("cm-file-speed").size(), 1u);
  ASSERT_EQ(named("cm-file-progress").size(), 1u);
  EXPECT_EQ(dynamic_cast<Gtk::ProgressBar*>(named("cm-file-progress")[0])->get_text(), "50%");
  gtktest::wait_redraw(*page);
  savePicture("cm_file_log.png", 700, 490);

  // Finished, or skipped: the state in place of the speed and the bar.
  for (auto [finish, state] : {std::pair{json{{"done", true}}, "Finished"}, std::pair{json{{"error", "skipped"}}, "Skipped"}}) {
    json job = {{"connId", 4}, {"id", 1}, {"dataSource", "/home/host/report.pdf"}, {"isRemote", true},
                {"totalSize", 2048}, {"finishedSize", 2048}};
    job.update(finish);
    report("transfer", job);
    ASSERT_TRUE(pump_until([&] {
      auto states = named("cm-file-state");
      return states.size() == 1 && labelText(states[0]) == state;
    })) << state;
    EXPECT_TRUE(named("cm-file-speed").empty());
    EXPECT_TRUE(named("cm-file-progress").empty());
  }
}
