#include "widgets/login.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"
#include "widgets/avatar.h"
#include "widgets/toast.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_components.h"
#include "models/api_server_warning.h"
#include "models/oidc_auth.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

using Json = nlohmann::json;
using theme::VqButtonVariant;

// The widget's name, for the views' own lookups. A screen reader says what
// the user reads instead: a label's or a button's text, a field's title.
template <class W>
W* named(W* w, const std::string& name) {
  w->set_name(name);
  return w;
}

// The width of the Login dialog's content.
constexpr int kLoginWidth = 360;

// A text that wraps inside the dialog's width however long it is: an
// address or a library's message has no spaces to break at, and a label
// asks for its whole length unless told it may be narrow.
Gtk::Label* wrapInside(Gtk::Label* l) {
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  l->set_max_width_chars(1);
  return l;
}

// A provider's logo as the server sends it (an SVG document), scaled to fit
// 20 pixels; none when it cannot be read, so the button shows the generic
// sign-in glyph instead.
constexpr int kProviderIconSide = 20;
Glib::RefPtr<Gdk::Pixbuf> providerIcon(const std::string& svg) {
  return decodeImage(
      svg, "image/svg+xml",
      [](int w, int h) -> std::optional<std::pair<int, int>> {
        const double scale = double(kProviderIconSide) / std::max(w, h);
        return std::pair(std::max(1, int(w * scale + 0.5)), std::max(1, int(h * scale + 0.5)));
      },
      "provider icon");
}

// A message in the palette's danger colour, legible on the dialog in either
// theme and repainted at a switch of it.
Gtk::Label* messageLabel(const std::string& name) {
  auto* l = wrapInside(named(Gtk::manage(new VqTintedLabel("", &theme::VqPalette::danger)), name));
  l->set_selectable(true);
  l->set_no_show_all(true);
  return l;
}

// The smaller, muted line under a message: what the library said, in the
// palette's muted text colour (a dimmed label falls under 4.5:1).
class DetailLabel : public VqTintedLabel {
 public:
  DetailLabel() : VqTintedLabel("", &theme::VqPalette::textMuted) { restyle(); }
  void restyle() override {
    VqTintedLabel::restyle();
    PangoAttrList* attrs = pango_attr_list_copy(gtk_label_get_attributes(gobj()));
    if (!attrs) attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_scale_new(0.85));
    gtk_label_set_attributes(gobj(), attrs);
    pango_attr_list_unref(attrs);
  }
};

Gtk::Label* detailLabel(const std::string& name) {
  auto* l = wrapInside(named(Gtk::manage(new DetailLabel()), name));
  l->set_selectable(true);
  l->set_no_show_all(true);
  return l;
}

// What a failed sign-in request says: a server that did not answer in time
// or cannot be reached in words, with the address and the library's text
// below; anything else as "Unknown Error: " and its text, shown as it is.
struct SaidFailure {
  std::string message;
  std::string detail;
};
SaidFailure signInFailure(const std::string& address, const Err& e) {
  if (e.kind != vexo_common::ErrorKind::Timeout && e.kind != vexo_common::ErrorKind::ConnectionRefused)
    return {"Unknown Error: " + e.text, ""};
  const auto said = models::apiServerFailure(address, e.kind, e.text);
  return {tr(said.key), said.detail};
}

void showMessage(Gtk::Label* l, const std::optional<std::string>& text) {
  if (!l) return;
  l->set_text(text.value_or(""));
  l->set_visible(text.has_value() && !text->empty());
}

Gtk::ProgressBar* busyBar(const std::string& name) {
  auto* bar = named(Gtk::manage(new Gtk::ProgressBar()), name);
  bar->set_pulse_step(0.2);
  // Pulses while on screen; the tracking ends the timer with the bar.
  Glib::signal_timeout().connect(sigc::track_obj(
                                     [bar] {
                                       bar->pulse();
                                       return true;
                                     },
                                     *bar),
                                 120);
  return bar;
}

// What a running sign-in waits for, and where: the bar, named by the text a
// screen reader says, above the text itself.
Gtk::Widget* waitingFor(const std::string& name, const std::string& apiServer) {
  const std::string text = apiServer.empty() ? tr("Logging in...") : tr("Signing in to {" + apiServer + "} ...");
  auto* box = named(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6)), name);
  auto* bar = busyBar(name + "-bar");
  if (auto acc = bar->get_accessible()) acc->set_name(text);
  box->pack_start(*bar, Gtk::PACK_SHRINK);
  auto* label = wrapInside(named(Gtk::manage(new Gtk::Label(text)), name + "-text"));
  label->set_selectable(true);
  box->pack_start(*label, Gtk::PACK_SHRINK);
  return box;
}

// Keeps all of `w` in the dialog's view while it lives, through each new
// layout of the dialog: in a low window the dialog's content scrolls, and the
// status under a pressed provider's button would be out of sight.
void keepInView(Gtk::Widget* w) {
  auto clamp = [w] {
    Gtk::ScrolledWindow* scroller = nullptr;
    for (Gtk::Widget* p = w->get_parent(); p && !scroller; p = p->get_parent())
      scroller = dynamic_cast<Gtk::ScrolledWindow*>(p);
    Gtk::Widget* content = scroller ? scroller->get_child() : nullptr;
    if (auto* viewport = dynamic_cast<Gtk::Viewport*>(content)) content = viewport->get_child();
    int x = 0, y = 0;
    if (!content || !w->translate_coordinates(*content, 0, 0, x, y)) return;
    // The scrolled area begins above the content's margin.
    y += content->get_margin_top();
    scroller->get_vadjustment()->clamp_page(y, y + w->get_allocated_height());
  };
  // After the layout, which a scroll inside it would have redone.
  w->signal_size_allocate().connect(sigc::track_obj(
      [w, clamp](Gtk::Allocation&) { Glib::signal_idle().connect_once(sigc::track_obj(clamp, *w)); }, *w));
  // Once in the dialog, also when the content's height changes after it.
  w->signal_hierarchy_changed().connect(sigc::track_obj(
      [w, clamp](Gtk::Widget*) {
        for (Gtk::Widget* p = w->get_parent(); p; p = p->get_parent()) {
          if (auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(p)) {
            scroller->get_vadjustment()->signal_changed().connect(sigc::track_obj(clamp, *w));
            return;
          }
        }
      },
      *w));
}

// The descendant of `w` with this widget name that takes the keyboard.
Gtk::Widget* focusableNamed(Gtk::Widget& w, const std::string& name) {
  if (w.get_name() == name && w.get_can_focus()) return &w;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (auto* child : c->get_children())
      if (auto* f = focusableNamed(*child, name)) return f;
  }
  return nullptr;
}

// The name of the focused widget when it lies inside `w`; empty otherwise.
std::string focusedInside(Gtk::Widget& w) {
  auto* top = dynamic_cast<Gtk::Window*>(w.get_toplevel());
  Gtk::Widget* focus = top ? top->get_focus() : nullptr;
  return focus && focus->is_ancestor(w) ? std::string(focus->get_name()) : std::string();
}

// Gives the keyboard back to the rebuilt control that had it.
void refocus(Gtk::Widget& w, const std::string& name) {
  if (name.empty() || !focusedInside(w).empty()) return;
  if (auto* f = focusableNamed(w, name)) f->grab_focus();
}

Gtk::Entry* field(Gtk::Box& into, const std::string& label, const std::string& name, Gtk::Label*& message) {
  auto* title = Gtk::manage(new Gtk::Label(tr(label), Gtk::ALIGN_START));
  into.pack_start(*title, Gtk::PACK_SHRINK);
  auto* entry = named(Gtk::manage(new Gtk::Entry()), name);
  entry->get_accessible()->set_name(tr(label));
  entry->set_activates_default(false);
  into.pack_start(*entry, Gtk::PACK_SHRINK);
  message = messageLabel(name + "-message");
  into.pack_start(*message, Gtk::PACK_SHRINK);
  return entry;
}

Gtk::Widget* link(const std::string& key, const std::string& urlKey, const std::function<void(const std::string&)>& open) {
  return named(Gtk::make_managed<VqTextLink>(tr(key),
                                             [urlKey, open] {
                                               if (open) open(tr(urlKey));
                                             }),
               "login-link-" + key);
}

// The "forgot password" and "create account" links under the form.
Gtk::Widget* accountLinks(const std::function<void(const std::string&)>& open) {
  auto* links = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  links->set_halign(Gtk::ALIGN_CENTER);
  links->pack_start(*link("vq-forgot-password", "vq-forgot-password-url", open), Gtk::PACK_SHRINK);
  auto* dot = Gtk::make_managed<VqPaletteLabel>("·", theme::VqType::small, &theme::VqPalette::textMuted);
  links->pack_start(*dot, Gtk::PACK_SHRINK);
  links->pack_start(*link("vq-create-account", "vq-signup-url", open), Gtk::PACK_SHRINK);
  // Side by side where both fit in the dialog's width, else one under
  // the other: a long translation (Tamil) never widens the dialog.
  // Measured once realized, in the fonts the links are drawn in.
  links->signal_realize().connect([links, dot] {
    int least = 0, wanted = 0;
    links->get_preferred_width(least, wanted);
    if (wanted <= kLoginWidth) return;
    links->set_orientation(Gtk::ORIENTATION_VERTICAL);
    links->set_spacing(4);
    dot->set_no_show_all(true);
    dot->hide();
  });
  return links;
}

}  // namespace

// One opening of the login dialog; the widgets are the dialog's, valid until
// `closed`.
struct LoginDialogs::LoginState {
  bool hidePasswordLogin = false;
  std::string username, password;
  std::optional<std::string> usernameMsg, passwordMsg;
  // Under a failure's sentence: the address and the library's own text.
  std::optional<std::string> passwordDetail;
  // Where the sign-in goes, as the core said when it last asked.
  std::string apiServer;
  bool isInProgress = false;
  std::vector<Json> providers;
  std::optional<std::string> providersError;
  bool providersErrorIsServer = false;
  bool providersLoading = false;
  bool closed = false;
  std::string tag;
  OverlayDialogManager::Close<bool> close;

  // Single sign-on: the controller, and per provider what its view shows.
  std::unique_ptr<models::OidcAuthController> oidc;
  struct Provider {
    int attempt = 0;
    std::string stateMsg, failedMsg, url;
    // Under a failure said in words: the address and the core's own text.
    std::string failedDetail;
    Timer poll;
    bool queryInFlight = false;
  };
  std::map<std::string, Provider> provider;
  std::function<void(const std::string&)> pressProvider;
  std::function<void(const std::string&)> copyUrl;
  Subscription opChanged, cancellingChanged;

  Gtk::Label* usernameLabel = nullptr;
  Gtk::Label* passwordLabel = nullptr;
  Gtk::Label* passwordDetailLabel = nullptr;
  VqButton* loginButton = nullptr;
  Gtk::Box* busy = nullptr;
  Gtk::Box* providerBlock = nullptr;
  std::function<void()> onLogin;
  std::function<void()> retry;
  // The providers' views replaced: a press of one rebuilds them all.
  DroppedWidgets dropped;

  void refresh() {
    if (closed) return;
    showMessage(usernameLabel, usernameMsg);
    showMessage(passwordLabel, passwordMsg);
    showMessage(passwordDetailLabel, passwordMsg ? passwordDetail : std::nullopt);
    if (loginButton) loginButton->setActions(oidc->currentOp.get().empty() && !isInProgress ? onLogin : nullptr);
    if (busy) {
      dropChildren(*busy);
      if (isInProgress) busy->pack_start(*waitingFor("login-busy", apiServer), Gtk::PACK_SHRINK);
      busy->show_all();
    }
    refreshProviders();
  }

  void refreshProviders() {
    if (!providerBlock) return;
    // A provider's button that had the keyboard has it again once rebuilt:
    // left without a focus, the dialog would give it to the first field.
    const std::string focused = focusedInside(*providerBlock);
    dropped.dropChildren(*providerBlock);
    if (providersError) {
      if (providersLoading) {
        providerBlock->pack_start(*busyBar("login-providers-busy"), Gtk::PACK_SHRINK);
      } else {
        auto* retryButton = named(Gtk::manage(new VqButton({.label = tr("Retry"),
                                                            .onPressed = retry,
                                                            .variant = VqButtonVariant::secondary,
                                                            .size = theme::VqButtonSize::sm})),
                                  "login-providers-retry");
        const std::string text = providersErrorIsServer ? *providersError : tr("network_error_tip");
        providerBlock->pack_start(
            *named(Gtk::manage(new VqNotice("", text, theme::VqTone::danger, "cloud_off", retryButton)),
                   "login-providers-error"),
            Gtk::PACK_SHRINK);
      }
    } else if (!providers.empty()) {
      if (!hidePasswordLogin) {
        auto* or_ = named(Gtk::make_managed<VqOrDivider>(tr("or")), "login-or");
        providerBlock->pack_start(*or_, Gtk::PACK_SHRINK, 10);
      }
      for (const auto& p : providers) {
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
        const std::string icon = p.contains("icon") && p["icon"].is_string() ? p["icon"].get<std::string>() : "";
        providerBlock->pack_start(*providerView(p["name"].get<std::string>(), icon), Gtk::PACK_SHRINK);
      }
    } else if (hidePasswordLogin && providers.empty()) {
      if (providersLoading) {
        providerBlock->pack_start(*busyBar("login-providers-busy"), Gtk::PACK_SHRINK);
      } else {
        providerBlock->pack_start(
            *named(Gtk::manage(new VqNotice("", tr("username-login-disabled-oidc-unavailable"), theme::VqTone::neutral)),
                   "login-providers-unavailable"),
            Gtk::PACK_SHRINK);
      }
    }
    providerBlock->show_all();
    refocus(*providerBlock, focused);
  }

  // One provider's button and the status under it.
  Gtk::Widget* providerView(const std::string& name, const std::string& iconSvg) {
    const auto branding = models::oidcProviderBranding(name);
    const std::string op = oidc->currentOp.get();
    Provider& st = provider[name];
    if (!op.empty() && op != name) st.failedMsg.clear();
    auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    VqProviderButton::Options o;
    o.label = tr("Continue with {" + branding.displayName + "}");
    o.image = providerIcon(iconSvg);
    if (op != models::OidcAuthController::kPasswordLogin && oidc->canStart()) {
      auto press = pressProvider;
      o.onPressed = [press, name] { press(name); };
    }
    column->pack_start(*named(Gtk::make_managed<VqProviderButton>(o), "login-provider-" + name), Gtk::PACK_SHRINK);
    if (!st.failedMsg.empty()) {
      auto* failed = messageLabel("login-provider-failed");
      showMessage(failed, tr(st.failedMsg));
      column->pack_start(*failed, Gtk::PACK_SHRINK);
      if (!st.failedDetail.empty()) {
        auto* detail = detailLabel("login-provider-failed-detail");
        showMessage(detail, st.failedDetail);
        column->pack_start(*detail, Gtk::PACK_SHRINK);
      }
    } else if (op == name && !st.stateMsg.empty() && st.url.empty()) {
      // Until the provider's address comes, the core waits for the API server.
      column->pack_start(*waitingFor("login-provider-state", apiServer), Gtk::PACK_SHRINK);
    } else if (op == name && !st.stateMsg.empty()) {
      auto* state = wrapInside(named(Gtk::manage(new Gtk::Label(tr(st.stateMsg))), "login-provider-state"));
      state->set_selectable(true);
      column->pack_start(*state, Gtk::PACK_SHRINK);
      auto* hint = wrapInside(Gtk::manage(new Gtk::Label(tr("Browser didn't open? Use the url below to sign in."))));
      column->pack_start(*hint, Gtk::PACK_SHRINK);
      auto* url = wrapInside(named(Gtk::manage(new Gtk::Label(st.url)), "login-provider-url"));
      url->set_selectable(true);
      url->set_line_wrap_mode(Pango::WRAP_CHAR);
      column->pack_start(*url, Gtk::PACK_SHRINK);
      auto copy = copyUrl;
      auto* button = named(Gtk::manage(new VqButton({.label = tr("Copy to clipboard"),
                                                     .onPressed = [copy, name] { copy(name); },
                                                     .variant = VqButtonVariant::ghost,
                                                     .size = theme::VqButtonSize::sm})),
                           "login-provider-copy");
      column->pack_start(*button, Gtk::PACK_SHRINK);
    }
    if (!st.failedMsg.empty() || (op == name && !st.stateMsg.empty())) keepInView(column);
    return column;
  }
};

Task<std::optional<bool>> LoginDialogs::loginDialog() {
  if (open_ && !open_->done()) return *open_;
  auto t = openLoginDialog(this, alive_);
  if (t.done()) return t;
  open_ = t;
  std::weak_ptr<bool> alive = alive_;
  t.then([this, alive](const auto&) {
    if (!alive.expired()) open_.reset();
  });
  return t;
}

Task<void> LoginDialogs::fetchLoginOptions(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s) {
  s->providersLoading = true;
  s->refreshProviders();
  auto query = self->d_.user.queryOidcLoginOptions();
  const auto r = co_await query;
  if (alive.expired()) co_return;
  if (r) {
    s->providers = *r;
    s->providersError.reset();
  } else {
    debugPrint("queryOidcLoginOptions failed: " + r.error());
    s->providersError = r.error();
    s->providersErrorIsServer = r.is(models::kRefusedByServer);
  }
  s->providersLoading = false;
  s->refreshProviders();
}

Task<std::optional<bool>> LoginDialogs::openLoginDialog(LoginDialogs* self, std::weak_ptr<bool> alive) {
  auto s = std::make_shared<LoginState>();
  const auto hide = self->d_.core.mainGetBuildinOption("hide-account-password-login");
  s->hidePasswordLogin = hide && *hide == "Y";
  s->providersLoading = s->hidePasswordLogin;
  if (const auto info = self->d_.user.getLocalUserInfo(); info && info->contains("name") && (*info)["name"].is_string()) {
    s->username = (*info)["name"].get<std::string>();
  }
  s->onLogin = [self, alive, s] {
    if (!alive.expired()) onLogin(self, alive, s).detachLogged();
  };
  s->retry = [self, alive, s] {
    if (!alive.expired()) fetchLoginOptions(self, alive, s).detachLogged();
  };
  s->oidc = std::make_unique<models::OidcAuthController>(self->d_.core);
  // After the current event: a provider's own button may be what changed it,
  // and the block is built anew.
  auto later = [weak = std::weak_ptr<LoginState>(s)] {
    Glib::signal_idle().connect_once([weak] {
      if (auto st = weak.lock()) st->refresh();
    });
  };
  s->opChanged = s->oidc->currentOp.listen([later](const std::string&) { later(); });
  s->cancellingChanged = s->oidc->cancelling.listen([later](bool) { later(); });
  // Where the sign-in goes, for the texts that say what it waits for.
  auto readApiServer = [self, alive, weak = std::weak_ptr<LoginState>(s)] {
    self->d_.core.mainGetApiServer().then([alive, weak](const Result<std::string>& api) {
      auto st = weak.lock();
      if (alive.expired() || !st || !api || st->apiServer == *api) return;
      st->apiServer = *api;
      st->refresh();
    });
  };
  readApiServer();
  s->pressProvider = [self, alive, s, readApiServer](const std::string& name) {
    if (alive.expired() || s->closed || !s->oidc->canStart()) return;
    readApiServer();
    auto& st = s->provider[name];
    st.poll.cancel();
    ++st.attempt;
    st.url.clear();
    st.stateMsg = "Waiting account auth";
    st.failedMsg.clear();
    startProvider(self, alive, s, name, st.attempt).detachLogged();
    Glib::signal_idle().connect_once([weak = std::weak_ptr<LoginState>(s)] {
      if (auto st2 = weak.lock()) st2->refresh();
    });
  };
  s->copyUrl = [s](const std::string& name) {
    auto& st = s->provider[name];
    if (s->closed || s->oidc->currentOp.get() != name || st.url.empty()) return;
    Gtk::Clipboard::get()->set_text(st.url);
    if (s->providerBlock) showToast(*s->providerBlock, tr("Copied"));
  };
  // The provider query starts on the next turn of the loop.
  Timer start(self->d_.sched, self->d_.sched.schedule(Millis(0), [s] {
    if (!s->closed && s->retry) s->retry();
  }));

  auto builder = [s, self](OverlayDialogManager::Close<bool> close) {
    s->close = close;
    DialogFrame f;
    f.title = tr("Login");
    f.subtitle = tr("vq-login-subtitle");
    f.logo = true;
    f.minWidth = kLoginWidth;
    f.maxWidth = kLoginWidth;
    auto* column = named(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4)), "login-dialog");
    column->set_size_request(kLoginWidth, -1);
    auto* logo = Gtk::manage(new VqLogo(36));
    logo->set_halign(Gtk::ALIGN_CENTER);
    column->pack_start(*logo, Gtk::PACK_SHRINK, 8);
    if (!s->hidePasswordLogin) {
      auto* user = field(*column, "vq-login-email", "login-username", s->usernameLabel);
      // The user name, the dialog's first field, takes the keyboard as the
      // dialog shows (the dialogs' own rule): a grab of it a moment later
      // took the focus back from a Tab pressed meanwhile.
      user->set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
      user->set_text(s->username);
      user->signal_changed().connect([s, user] {
        s->username = user->get_text();
        if (s->usernameMsg) {
          s->usernameMsg.reset();
          s->refresh();
        }
      });
      auto pw = passwordField("Password", "", "login-password");
      named(pw.entry, "login-password");
      column->pack_start(*pw.box, Gtk::PACK_SHRINK);
      s->passwordLabel = messageLabel("login-password-message");
      column->pack_start(*s->passwordLabel, Gtk::PACK_SHRINK);
      s->passwordDetailLabel = detailLabel("login-password-detail");
      column->pack_start(*s->passwordDetailLabel, Gtk::PACK_SHRINK);
      auto* pwEntry = pw.entry;
      pwEntry->signal_changed().connect([s, pwEntry] {
        s->password = pwEntry->get_text();
        if (s->passwordMsg) {
          s->passwordMsg.reset();
          s->passwordDetail.reset();
          s->refresh();
        }
      });
      s->loginButton = named(Gtk::manage(new VqButton({.label = tr("Login"),
                                                       .onPressed = s->onLogin,
                                                       .variant = VqButtonVariant::primary,
                                                       .size = theme::VqButtonSize::lg,
                                                       .expand = true})),
                             "login-button");
      column->pack_start(*s->loginButton, Gtk::PACK_SHRINK, 4);
      s->busy = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      column->pack_start(*s->busy, Gtk::PACK_SHRINK, 6);
      column->pack_start(*accountLinks(self->d_.openUrl), Gtk::PACK_SHRINK, 8);
      f.onSubmit = s->onLogin;
    }
    s->providerBlock = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    column->pack_start(*s->providerBlock, Gtk::PACK_SHRINK, 10);
    f.content = column;
    f.onCancel = [s] {
      s->isInProgress = false;
      if (s->close) s->close(false);
    };
    s->refresh();
    return f;
  };
  auto shown = self->d_.dialogs.showFor<bool>(builder, {}, {}, &s->tag);
  const auto r = co_await shown;
  s->closed = true;
  for (auto& [name, st] : s->provider) st.poll.cancel();
  s->oidc->close().then([s](const auto&) {});  // keeps the controller until its steps drained
  s->usernameLabel = s->passwordLabel = s->passwordDetailLabel = nullptr;
  s->loginButton = nullptr;
  s->busy = s->providerBlock = nullptr;
  if (alive.expired()) co_return std::nullopt;
  std::optional<bool> result = r ? *r : std::optional<bool>();
  if (result) {
    auto others = self->d_.user.updateOtherModels();
    (void)co_await others;
  }
  co_return result;
}

Task<void> LoginDialogs::startProvider(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                       std::string name, int attempt) {
  auto started = s->oidc->start(name);
  const auto ok = co_await started;
  if (alive.expired() || s->closed) co_return;
  if (!ok) {
    auto failed = handleAuthFailure(self, alive, s, name, attempt, ok.error(), "start account authentication");
    (void)co_await failed;
    co_return;
  }
  if (!*ok) co_return;
  auto& st = s->provider[name];
  if (st.attempt != attempt || s->oidc->currentOp.get() != name) co_return;
  // One query now, then one a second (skipped while one is in flight).
  queryState(self, alive, s, name, attempt).detachLogged();
  st.poll = Timer(self->d_.sched, self->d_.sched.schedule(
                                      Millis(1000),
                                      [self, alive, s, name, attempt] {
                                        if (!alive.expired()) queryState(self, alive, s, name, attempt).detachLogged();
                                      },
                                      true));
}

Task<void> LoginDialogs::queryState(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                    std::string name, int attempt) {
  auto& st = s->provider[name];
  if (s->closed || st.attempt != attempt || s->oidc->currentOp.get() != name) {
    st.poll.cancel();
    co_return;
  }
  if (st.queryInFlight) co_return;
  st.queryInFlight = true;
  auto asked = self->d_.core.mainAccountAuthResult();
  const auto r = co_await asked;
  if (alive.expired()) co_return;
  auto& now = s->provider[name];
  now.queryInFlight = false;
  if (!r) {
    auto failed = handleAuthFailure(self, alive, s, name, attempt, r.error(), "query account authentication");
    (void)co_await failed;
    co_return;
  }
  if (s->closed || now.attempt != attempt || s->oidc->currentOp.get() != name || r->empty()) co_return;
  const Json j = Json::parse(*r, nullptr, false);
  if (j.is_null() || !j.is_object()) co_return;
  auto text = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string(); };
  std::string stateMsg = text("state_msg");
  std::string failedMsg = text("failed_msg"), failedDetail;
  // A failure whose kind the core names is said in words, its text below.
  if (const std::string kind = text("failed_kind"); !failedMsg.empty() && (kind == "timeout" || kind == "unreachable")) {
    const auto said = models::apiServerFailure(
        s->apiServer, kind == "timeout" ? vexo_common::ErrorKind::Timeout : vexo_common::ErrorKind::ConnectionRefused,
        failedMsg);
    failedMsg = said.key;
    failedDetail = said.detail;
  }
  const std::string url = text("url");
  if (stateMsg == "Requesting account auth" && url.empty()) stateMsg = "Waiting account auth";
  if (j.contains("auth_body") && !j["auth_body"].is_null()) {
    now.poll.cancel();
    ++now.attempt;
    now.url.clear();
    s->oidc->currentOp.set("");
    if (!j["auth_body"].is_object()) {
      debugPrint("Failed to parse oidc login body: not an object");
      if (s->close) s->close(true);
      co_return;
    }
    // The core stored the token of a single sign-on itself.
    const auto response = self->d_.user.getLoginResponseFromAuthBody(j["auth_body"]);
    if (!response) debugPrint("Failed to parse oidc login body: " + response.error());
    if (s->close) s->close(true);
    if (response) {
      auto handled = handleLoginResponse(self, alive, s, *response, false, false);
      (void)co_await handled;
    }
    co_return;
  }
  const bool changed = stateMsg != now.stateMsg || failedMsg != now.failedMsg;
  const bool newUrl = now.url.empty() && !url.empty();
  if (!changed && !newUrl) co_return;
  now.stateMsg = stateMsg;
  now.failedMsg = failedMsg;
  now.failedDetail = failedDetail;
  if (newUrl) now.url = url;
  if (!failedMsg.empty()) {
    ++now.attempt;
    now.url.clear();
    now.poll.cancel();
    s->oidc->currentOp.set("");
  }
  s->refresh();
  if (newUrl && failedMsg.empty()) {
    if (!models::isLaunchableAuthUrl(url)) {
      debugPrint("Failed to open OIDC authentication URL: not a web address");
    } else if (self->d_.openUrl) {
      self->d_.openUrl(url);
    }
  }
}

Task<void> LoginDialogs::handleAuthFailure(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                           std::string name, int attempt, std::string error, std::string action) {
  (void)self;
  debugPrint("Failed to " + action + " " + error);
  auto& st = s->provider[name];
  if (st.attempt != attempt) co_return;
  st.poll.cancel();
  st.failedMsg = "Failed";
  st.failedDetail.clear();
  s->refresh();
  auto cancel = s->oidc->cancelCurrent(name);
  const auto ok = co_await cancel;
  if (alive.expired()) co_return;
  if (!ok) {
    debugPrint("Failed to cancel account authentication " + ok.error());
    co_return;
  }
  if (*ok && s->provider[name].attempt == attempt) {
    ++s->provider[name].attempt;
    s->provider[name].url.clear();
    s->oidc->currentOp.set("");
    s->refresh();
  }
}

Task<void> LoginDialogs::onLogin(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s) {
  if (!s->oidc->currentOp.get().empty() || s->isInProgress || s->closed) co_return;
  if (s->username.empty()) {
    s->usernameMsg = tr("Username missed");
    s->refresh();
    co_return;
  }
  if (s->password.empty()) {
    s->passwordMsg = tr("Password missed");
    s->refresh();
    co_return;
  }
  s->oidc->currentOp.set(models::OidcAuthController::kPasswordLogin);
  s->isInProgress = true;
  s->passwordMsg.reset();
  s->passwordDetail.reset();
  s->refresh();
  // The server the login goes to, named while it waits and in a failure.
  auto apiTask = self->d_.core.mainGetApiServer();
  const auto api = co_await apiTask;
  if (alive.expired()) co_return;
  if (api && *api != s->apiServer) {
    s->apiServer = *api;
    s->refresh();
  }
  auto idsTask = self->d_.user.deviceIds();
  const auto ids = co_await idsTask;
  if (alive.expired()) co_return;
  std::optional<Err> failure;
  if (!ids) {
    failure = ids.err();
  } else {
    models::LoginRequest req;
    req.username = s->username;
    req.password = s->password;
    req.id = ids->first;
    req.uuid = ids->second;
    req.type = "account";
    auto sent = self->d_.user.login(req);
    const auto r = co_await sent;
    if (alive.expired()) co_return;
    if (!r) {
      failure = r.err();
    } else {
      auto handled = handleLoginResponse(self, alive, s, *r, true, true);
      (void)co_await handled;
      if (alive.expired()) co_return;
    }
  }
  if (failure && failure->is(models::kRefusedByServer)) {
    s->passwordMsg = tr(failure->text);
  } else if (failure) {
    const auto said = signInFailure(s->apiServer, *failure);
    s->passwordMsg = said.message;
    s->passwordDetail = said.detail;
  }
  s->oidc->currentOp.set("");
  s->isInProgress = false;
  s->refresh();
}

Task<void> LoginDialogs::handleLoginResponse(LoginDialogs* self, std::weak_ptr<bool> alive, std::shared_ptr<LoginState> s,
                                             models::LoginResponse r, bool storeToken, bool close) {
  if (r.type == "access_token") {
    if (!r.access_token) co_return;
    if (storeToken) {
      auto token = self->d_.user.setLocalOption("access_token", *r.access_token);
      (void)co_await token;
      if (alive.expired()) co_return;
      auto info = self->d_.user.setLocalOption("user_info", r.user ? r.user->toJson().dump() : "{}");
      (void)co_await info;
      if (alive.expired()) co_return;
    }
    if (close && s->close) s->close(true);
    co_return;
  }
  if (r.type == "email_check") {
    bool email = false;
    if (!r.tfa_type || *r.tfa_type == "email_check") {
      email = true;
    } else if (*r.tfa_type != "tfa_check") {
      s->passwordMsg = "Failed, bad tfa type from server";
      s->refresh();
      co_return;
    }
    s->isInProgress = false;
    s->refresh();
    auto code = self->verificationCodeDialog(r.user, r.secret.value_or(""), email);
    const auto done = co_await code;
    if (alive.expired()) co_return;
    if (done && *done == std::optional<bool>(true) && close && s->close) s->close(true);
    co_return;
  }
  s->passwordMsg = "Failed, bad response from server";
  s->refresh();
}

namespace {

struct CodeState {
  bool isEmailCheck = true;
  std::optional<models::UserPayload> user;
  std::string secret, code;
  std::optional<std::string> errorText, errorDetail;
  bool isInProgress = false;
  bool closed = false;
  OverlayDialogManager::Close<bool> close;
  Gtk::Label* error = nullptr;
  Gtk::Label* detail = nullptr;
  Gtk::Label* lengthMsg = nullptr;
  VqButton* verify = nullptr;
  Gtk::Box* busy = nullptr;
  std::function<void()> onVerify;

  bool complete() const {
    if (code.size() != 6) return false;
    return isEmailCheck || std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  void refresh() {
    if (closed) return;
    showMessage(error, errorText);
    showMessage(detail, errorText ? errorDetail : std::nullopt);
    if (lengthMsg) {
      const bool tooLong = code.size() > 6;
      showMessage(lengthMsg, tooLong ? std::optional<std::string>(tr(isEmailCheck ? "Email verification code must be 6 characters."
                                                                               : "2FA code must be 6 digits."))
                                     : std::nullopt);
    }
    if (verify) verify->setActions(complete() && !isInProgress ? onVerify : nullptr);
    if (busy) {
      dropChildren(*busy);
      if (isInProgress) busy->pack_start(*busyBar("verification-busy"), Gtk::PACK_SHRINK);
      busy->show_all();
    }
  }
};

Task<void> verifyCode(models::UserModel& user, std::weak_ptr<bool> alive, std::shared_ptr<CodeState> s) {
  if (s->isInProgress || !s->complete()) co_return;
  s->isInProgress = true;
  s->refresh();
  auto idsTask = user.deviceIds();
  const auto ids = co_await idsTask;
  if (alive.expired()) co_return;
  const auto sayFailure = [&s](const Err& e) {
    const auto said = signInFailure("", e);
    s->errorText = said.message;
    s->errorDetail = said.detail;
  };
  if (!ids) {
    sayFailure(ids.err());
  } else {
    models::LoginRequest req;
    if (s->user) req.username = s->user->name;
    req.id = ids->first;
    req.uuid = ids->second;
    req.type = "email_code";
    req.verificationCode = s->code;
    if (!s->isEmailCheck) req.tfaCode = s->code;
    req.secret = s->secret;
    auto sent = user.login(req);
    const auto r = co_await sent;
    if (alive.expired()) co_return;
    if (!r) {
      if (r.is(models::kRefusedByServer)) {
        s->errorText = tr(r.error());
        s->errorDetail.reset();
      } else {
        sayFailure(r.err());
      }
    } else if (r->type == "access_token") {
      if (r->access_token) {
        auto stored = user.setLocalOption("access_token", *r->access_token);
        (void)co_await stored;
        if (alive.expired()) co_return;
        if (s->close) s->close(true);
        co_return;
      }
    } else {
      s->errorText = "Failed, bad response from server";
      s->errorDetail.reset();
    }
  }
  s->isInProgress = false;
  s->refresh();
}

}  // namespace

Task<std::optional<bool>> LoginDialogs::verificationCodeDialog(std::optional<models::UserPayload> user, std::string secret,
                                                               bool isEmailCheck) {
  auto s = std::make_shared<CodeState>();
  s->user = std::move(user);
  s->secret = std::move(secret);
  s->isEmailCheck = isEmailCheck;
  std::weak_ptr<bool> alive = alive_;
  models::UserModel* userModel = &d_.user;
  s->onVerify = [userModel, alive, s] {
    if (!alive.expired()) verifyCode(*userModel, alive, s).detachLogged();
  };
  auto builder = [s](OverlayDialogManager::Close<bool> close) {
    s->close = close;
    DialogFrame f;
    f.title = tr("Verification code");
    f.icon = s->isEmailCheck ? "mark_email_read" : "shield";
    f.minWidth = 360;
    f.maxWidth = 380;
    auto* column = named(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6)), "verification-dialog");
    if (s->isEmailCheck && s->user) {
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
      row->pack_start(*Gtk::manage(new Gtk::Label("@")), Gtk::PACK_SHRINK);
      auto* mail = named(Gtk::manage(new Gtk::Label(s->user->email)), "verification-email");
      mail->set_selectable(true);
      row->pack_start(*mail, Gtk::PACK_SHRINK);
      column->pack_start(*row, Gtk::PACK_SHRINK, 8);
    }
    Gtk::Label* unused = nullptr;
    auto* entry = field(*column, s->isEmailCheck ? "Verification code" : "2FA code", "verification-code", unused);
    s->error = unused;
    s->detail = detailLabel("verification-code-detail");
    column->pack_start(*s->detail, Gtk::PACK_SHRINK);
    if (s->isEmailCheck) {
      entry->set_placeholder_text(tr("verification_tip"));
      entry->set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
    } else {
      entry->set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
      // Digits only: anything else typed or pasted is refused.
      entry->signal_insert_text().connect(
          [entry](const Glib::ustring& text, int*) {
            if (!std::all_of(text.begin(), text.end(), [](gunichar c) { return c >= '0' && c <= '9'; })) {
              entry->signal_insert_text().emission_stop();
            }
          },
          false);
    }
    s->lengthMsg = messageLabel("verification-length-message");
    column->pack_start(*s->lengthMsg, Gtk::PACK_SHRINK);
    entry->signal_changed().connect([s, entry] {
      s->code = entry->get_text();
      s->errorText.reset();
      s->refresh();
      if (s->complete() && s->onVerify) s->onVerify();
    });
    s->busy = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    column->pack_start(*s->busy, Gtk::PACK_SHRINK);
    f.content = column;
    f.actions = {dialogButton("Cancel", [s] { if (s->close) s->close(std::nullopt); },
                              models::DialogButtonStyle{true, std::nullopt, std::nullopt}),
                 dialogButton("Verify", VqButtonVariant::primary, s->onVerify)};
    s->verify = dynamic_cast<VqButton*>(f.actions.back());
    f.onSubmit = [s] {
      if (s->complete() && s->onVerify) s->onVerify();
    };
    f.onCancel = [s] {
      if (s->close) s->close(std::nullopt);
    };
    s->refresh();
    return f;
  };
  auto shown = d_.dialogs.showFor<bool>(builder);
  const auto r = co_await shown;
  s->closed = true;
  co_return r ? *r : std::optional<bool>();
}

}  // namespace app::desktop
