#include "pages/file_manager_page.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separator.h>
#include <gtkmm/separatormenuitem.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <sigc++/adaptors/track_obj.h>

#include "models/common/debug_print.h"
#include "models/common/theme_style.h"
#include "models/common/scheduler.h"
#include "widgets/session_dialogs.h"
#include "pages/file_manager_parts.h"
#include "pages/peer_login.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/transfer_card.h"
#include "widgets/vq/vq_paint.h"
#include "models/common.h"
#include "models/instance_registry.h"
#include "models/model.h"
#include "models/model_records.h"
#include "models/platform_model.h"

namespace app::desktop {

namespace files {

std::int64_t nowMs() { return glib_scheduler().monotonic_ms(); }

void tint(Gtk::Widget& w, const std::string& css) {
  auto p = Gtk::CssProvider::create();
  p->load_from_data(css);
  w.get_style_context()->add_provider(p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace files



// ---- the page ----------------------------------------------------------------------------------

// The session's UI: its dialogs over this page, its file events to the model.
class FileManagerPage::PageUi : public DialogSessionUi {
 public:
  PageUi(FileManagerPage& page, OverlayDialogManager& dm, models::PlatformFFI& ffi, std::function<void()> closeTab)
      : DialogSessionUi(dm, ffi, [closeTab](const std::string&) {
          if (closeTab) closeTab();
        }),
        page_(&page) {}
  void detachPage() { page_ = nullptr; }

  void forwardEvent(const std::string& name, const models::Json& event) override {
    if (!page_ || !page_->body_) return;
    auto& model = page_->body_->model();
    if (name == "peer_info") {
      if (page_->session_) {
        auto& pi = page_->session_->ffiModel().pi();
        model.peer.platform = pi.platform;
        model.peer.version = pi.version;
      }
      model.onReady().detachLogged();
      return;
    }
    // Copied only to be named: a listing's event can be tens of MiB.
    bool handled = false;
    if (event.is_object() && !event.contains("name")) {
      models::Json evt = event;
      evt["name"] = name;
      handled = model.handleEvent(evt);
    } else {
      handled = model.handleEvent(event);
    }
    if (!handled) DialogSessionUi::forwardEvent(name, event);
  }

 private:
  FileManagerPage* page_;
};

FileManagerPage::FileManagerPage(Args args, const models::SessionEnv& env, models::PlatformFFI& ffi,
                                 std::shared_ptr<CoreApi> core, std::function<void()> closeTab, Window window)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), args_(std::move(args)), window_(window), core_(std::move(core)) {
  set_name("file-manager-page");
  models::SessionEnv se = env;
  se.isSessionWindow = true;
  // The session's id is known once its container exists; the body comes
  // after it, the session's UI last (it needs the body's dialogs).
  session_ = models::FFI::create(se);
  body_ = std::make_unique<FileManagerBody>(models::FileSession{*core_, session_->sessionId()}, *env.sched);
  ui_ = std::make_shared<PageUi>(*this, body_->dialogs(), ffi, std::move(closeTab));
  ui_->setSessionId(session_->sessionId());
  session_->setUi(ui_.get());
  auto* ui = ui_.get();
  const std::string sid = session_->sessionId();
  body_->msgBoxHook = [ui, sid, this](const std::string& type, const std::string& title, const std::string& text) {
    app::desktop::msgBox(ui->callsFor(sid), body_->dialogs(), type, title, text, "");
  };
  body_->pane(false).setPeerId(args_.id);
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);
  // Relabelled in place when the user switches the language: the panes keep
  // their folders, selection, scroll and focus.
  if (env.stateGlobal)
    textsSub_ = env.stateGlobal->textsRevision().listen([this](const std::uint64_t&) {
      if (body_) body_->retranslate();
    });

  models::StartArgs sa;
  sa.isFileTransfer = true;
  copyPeerLogin(args_, sa);
  session_->start(args_.id, sa);
  if (window_.registry) window_.registry->put(session_, "ft_" + args_.id);
  debugPrint("File manager page init success with id " + args_.id);
  show_all();
}

FileManagerPage::~FileManagerPage() {
  textsSub_.cancel();
  // The session's dialogs lived over this page: nothing shows them now.
  ui_->detachPage();
  session_->setUi(nullptr);
  // Another page of the same peer may have taken the tag since.
  if (window_.registry && window_.registry->tryFind<models::FFI>("ft_" + args_.id) == session_)
    window_.registry->remove<models::FFI>("ft_" + args_.id);
  // The panes store their folders, then the session closes; both finish
  // after the page, holding what they need.
  auto model = body_->takeModel();
  body_.reset();
  [](std::shared_ptr<models::FileModel> m, std::shared_ptr<CoreApi> c, std::shared_ptr<models::FFI> s,
     std::shared_ptr<PageUi> u) -> Task<void> {
    (void)co_await m->close();
    (void)co_await s->close();
    (void)c;
    (void)u;
  }(model, core_, session_, ui_)
      .detachLogged();
}

FileManagerBody::FileManagerBody(models::FileSession session, Scheduler& sched)
    : root_(Gtk::ORIENTATION_HORIZONTAL, 0),
      dialogs_(*this),
      dropHint_(tr("vq-ft-drop-title"), tr("vq-ft-drop-message")),
      jobs_(Gtk::ORIENTATION_VERTICAL, 8),
      jobsPanel_(tr("vq-ft-transfers")) {
  set_name("file-manager-body");
  model_ = std::make_shared<models::FileModel>(std::move(session), sched, this);
  local_ = std::make_unique<FileManagerView>(*model_, model_->localController, model_->remoteController, dialogs_);
  remote_ = std::make_unique<FileManagerView>(*model_, model_->remoteController, model_->localController, dialogs_);
  auto* panes = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  panes->set_homogeneous(true);
  panes->pack_start(*local_, Gtk::PACK_EXPAND_WIDGET);
  // The remote pane takes files dropped on it (from the local pane or the
  // desktop); while a drag is over it a hint says where they go.
  remoteDrop_.add(*remote_);
  dropHint_.set_name("file-drop-hint");
  remoteDrop_.add_overlay(dropHint_);
  remoteDrop_.set_overlay_pass_through(dropHint_, true);
  dropHint_.show_all();
  dropHint_.hide();
  dropHint_.set_no_show_all(true);  // shown only while a drag is over the pane
  remoteDrop_.drag_dest_set({Gtk::TargetEntry("text/uri-list")}, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY);
  remoteDrop_.signal_drag_motion().connect([this](const Glib::RefPtr<Gdk::DragContext>&, int, int, guint) {
    if (!dropHint_.get_visible()) dropHint_.show();
    return false;
  });
  remoteDrop_.signal_drag_leave().connect([this](const Glib::RefPtr<Gdk::DragContext>&, guint) { dropHint_.hide(); });
  remoteDrop_.signal_drag_data_received().connect(sigc::mem_fun(*this, &FileManagerBody::onRemoteDrop));
  panes->pack_start(remoteDrop_, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(*panes, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(*Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_VERTICAL)), Gtk::PACK_SHRINK);
  jobsPanel_.set_name("transfer-panel");
  // Said as the region of the transfers: the cards are inside it.
  jobsPanel_.get_accessible()->set_role(Atk::ROLE_PANEL);
  jobsPanel_.get_accessible()->set_name(tr("vq-ft-transfers"));
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  jobs_.set_margin_start(12);
  jobs_.set_margin_end(12);
  jobs_.set_margin_top(12);
  jobs_.set_margin_bottom(12);
  scroll->add(jobs_);
  scroll->set_can_focus(false);
  jobsPanel_.body().pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(jobsPanel_, Gtk::PACK_SHRINK);
  add(root_);
  subs_.push_back(model_->jobController.revision.listen([this](const std::uint64_t&) { scheduleReloadJobs(); }));
  reloadJobs();
  show_all();
}

void FileManagerBody::retranslate() {
  local_->retranslate();
  remote_->retranslate();
  dropHint_.setTexts(tr("vq-ft-drop-title"), tr("vq-ft-drop-message"));
  jobsPanel_.title().set_text(tr("vq-ft-transfers"));
  jobsPanel_.get_accessible()->set_name(tr("vq-ft-transfers"));
  scheduleReloadJobs();
  dialogs_.relabel();
}

FileManagerBody::~FileManagerBody() {
  pendingReload_.disconnect();
  subs_.clear();
  dialogs_.dismissAll();
  local_.reset();
  remote_.reset();
}


Task<models::BoxedAnswer> FileManagerBody::askBoxed(const std::string& title, const std::string& lead,
                                                    const std::string& content, const std::string& extra,
                                                    bool withBox, bool withSkip, const std::string& name) {
  Completer<models::BoxedAnswer> done;
  auto box = std::make_shared<bool>(false);
  auto answer = [this, done, box](std::optional<bool> a) {
    if (done.completed()) return;
    dialogs_.dismissByTag(dialogs_.topTag());
    done.complete(models::BoxedAnswer{a, *box});
  };
  dialogs_.show([=]() {
    DialogFrame f;
    f.relabels = true;
    f.title = tr(title);
    f.icon = "warning";
    auto* content_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5));
    content_->set_name(name);
    if (!lead.empty()) {
      auto* l = Gtk::manage(new Gtk::Label(tr(lead)));
      l->set_xalign(0);
      l->set_line_wrap(true);
      files::tint(*l, "label { font-weight: bold; }");
      content_->pack_start(*l, Gtk::PACK_SHRINK);
    }
    auto* c = Gtk::manage(new Gtk::Label(content));
    c->set_xalign(0);
    c->set_line_wrap(true);
    c->set_name(name + "-content");
    content_->pack_start(*c, Gtk::PACK_SHRINK);
    if (!extra.empty()) {
      auto* x = Gtk::manage(new Gtk::Label(tr(extra)));
      x->set_xalign(0);
      x->set_line_wrap(true);
      x->set_margin_top(12);
      files::tint(*x, "label { color: #d9534f; font-weight: bold; }");
      content_->pack_start(*x, Gtk::PACK_SHRINK);
    }
    if (withBox) {
      auto* check = Gtk::manage(new Gtk::CheckButton(tr("Do this for all conflicts")));
      check->set_name(name + "-all");
      check->set_active(*box);
      check->signal_toggled().connect([check, box] { *box = check->get_active(); });
      content_->pack_start(*check, Gtk::PACK_SHRINK);
    }
    f.content = content_;
    f.actions.push_back(dialogButton("Cancel", theme::VqButtonVariant::secondary, [answer] { answer(false); }));
    if (withSkip) {
      f.actions.push_back(
          dialogButton("Skip", theme::VqButtonVariant::secondary, [answer] { answer(std::nullopt); }));
    }
    f.actions.push_back(dialogButton("OK", theme::VqButtonVariant::primary, [answer] { answer(true); }));
    f.onSubmit = [answer] { answer(true); };
    f.onCancel = [answer] { answer(false); };
    f.minWidth = 400;
    f.maxWidth = 400;
    return f;
  });
  return done.task();
}

Task<models::BoxedAnswer> FileManagerBody::confirmOverwrite(const std::string& title, const std::string& content,
                                                            bool showCheckbox, bool isIdentical) {
  return askBoxed(title, "This file exists, skip or overwrite this file?", content,
                  isIdentical ? "identical_file_tip" : "", showCheckbox, true, "overwrite-dialog");
}

Task<models::BoxedAnswer> FileManagerBody::confirmRemove(const std::string& title, const std::string& content,
                                                         bool withBox) {
  return askBoxed(title, "", content, "This is irreversible!", withBox, false, "remove-dialog");
}

void FileManagerBody::msgBox(const std::string& type, const std::string& title, const std::string& text) {
  if (msgBoxHook) {
    msgBoxHook(type, title, text);
    return;
  }
  app::desktop::msgBox(SessionDialogCalls{}, dialogs_, type, title, text, "");
}

void FileManagerBody::showLoading(const std::string& text) { dialogs_.showLoading(text); }

void FileManagerBody::dismissAll() { dialogs_.dismissAll(); }

}  // namespace app::desktop
