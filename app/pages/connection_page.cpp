#include "pages/connection_page.h"

#include "models/common.h"
#include "models/common/debug_print.h"
#include "pages/peer_core_bridge.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/toast.h"
#include "widgets/peer_tab_parts.h"
#include "models/platform_model.h"

namespace app::desktop {

namespace {

VqIdInput::Options idOptions(ConnectionPage* page) {
  VqIdInput::Options o;
  o.hint = tr("Enter Remote ID");
  // An empty or unchanged text stays; any other is shown in display form.
  o.inputFormatters.push_back([](const std::string& oldText, const std::string& newText) {
    if (newText.empty() || newText == oldText) return newText;
    return formatID(newText);
  });
  o.onSubmitted = [page](const std::string&) { page->onConnect(); };
  return o;
}

Gtk::Widget* quickAction(const std::string& name, const std::string& label, const std::string& icon,
                         std::function<void()> fn) {
  VqButton::Options o;
  o.label = tr(label);
  o.icon = icon;
  o.variant = theme::VqButtonVariant::secondary;
  o.size = theme::VqButtonSize::sm;
  o.onPressed = std::move(fn);
  auto* b = Gtk::manage(new VqButton(o));
  b->set_name(name);
  return b;
}

// Toasts go to the window's toast overlay unless the caller has its own.
ConnectionPageDeps withToast(ConnectionPageDeps d, ConnectionPage* page) {
  if (!d.toast) {
    d.toast = [page](const std::string& text, bool error) { showToast(*page, text, 3000, error); };
  }
  return d;
}

}  // namespace

ConnectionPage::ConnectionPage(ConnectionPageDeps deps, PeerListModels& lists)
    : deps_(withToast(std::move(deps), this)),
      lists_(lists),
      ownDialogs_(deps_.dialogs ? nullptr : std::make_unique<OverlayDialogManager>(*this)),
      dialogs_(deps_.dialogs ? deps_.dialogs : ownDialogs_.get()),
      loader_(deps_.core, deps_.sched, deps_.registry, lists.recent, lists.lan, lists.accountPeers),
      idInput_(idOptions(this)),
      tabs_(PeerViewDeps{deps_.core, deps_.sched, lists, deps_.connect, deps_.toast, dialogs_}) {
  set_name("connection-page");
  // The window opens ready for typing an ID: the field has the first focus.
  // A return to the page (from Settings, say) gives it the keyboard again
  // unless the keyboard is on a control still shown (a tab picked from the
  // keyboard): looked at once the page shown before has gone, which the
  // tab stack puts away after it shows this one.
  idInput_.entry().signal_map().connect([this] {
    if (!firstFocusGiven_) {
      firstFocusGiven_ = true;
      idInput_.entry().grab_focus();
      return;
    }
    std::weak_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.expired() || !idInput_.entry().get_mapped()) return;
      auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
      if (!top) return;
      const Gtk::Widget* focus = top->get_focus();
      if (focus && focus->get_mapped()) return;
      idInput_.entry().grab_focus();
    });
  });

  // ---- the connect panel
  panel_.set_margin_start(40);
  panel_.set_margin_top(36);
  panel_.set_margin_end(40);
  panel_.set_margin_bottom(28);
  panel_.set_name("connect-panel");
  auto* titleRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  titleRow->set_name("connect-title-row");
  auto* title =
      Gtk::manage(new VqPaletteLabel(tr("Control Remote Desktop"), theme::VqType::display, &theme::VqPalette::text));
  title->set_name("connect-title");
  title->set_xalign(0);
  // One line in English; a longer title (Georgian, Portuguese) takes a
  // second line rather than be cut or widen the window, the help mark
  // beside its first line.
  title->set_line_wrap(true);
  title->set_max_width_chars(60);
  titleRow->pack_start(*title, Gtk::PACK_SHRINK);
  auto* help = Gtk::manage(new VqPaletteIcon("help_outline", 17, &theme::VqPalette::textDisabled));
  help->set_name("connect-help");
  help->set_valign(Gtk::ALIGN_START);
  help->set_tooltip_text(tr("id_input_tip"));
  titleRow->pack_start(*help, Gtk::PACK_SHRINK);
  panel_.pack_start(*titleRow, Gtk::PACK_SHRINK);
  auto* subtitle =
      Gtk::manage(new VqPaletteLabel(tr("vq-connect-subtitle"), theme::VqType::body, &theme::VqPalette::textMuted));
  subtitle->set_name("connect-subtitle");
  subtitle->set_xalign(0);
  // The line names the address forms too, longer in some languages than the
  // field's row: it wraps there rather than widen the window.
  subtitle->set_line_wrap(true);
  subtitle->set_max_width_chars(1);
  subtitle->set_margin_top(6);
  panel_.pack_start(*subtitle, Gtk::PACK_SHRINK);

  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->set_margin_top(20);
  idInput_.set_name("remote-id-field");
  idInput_.entry().set_name("remote-id");
  // Said by what it asks for: the hint is gone while the field has the focus.
  idInput_.entry().get_accessible()->set_name(tr("Remote ID"));
  idInput_.entry().set_width_chars(4);
  row->pack_start(idInput_, Gtk::PACK_EXPAND_WIDGET);
  {
    VqButton::Options o;
    o.label = tr("Connect");
    o.trailingIcon = "arrow_forward";
    o.onPressed = [this] { onConnect(); };
    // "Connect" stays whole in every language (Russian, Malayalam): the
    // field beside it gives way, down to a few characters.
    o.wholeLabel = true;
    auto* connect = Gtk::manage(new VqButton(o));
    connect->set_name("connect-button");
    connect->set_margin_start(2);  // 10 from the field, 8 from "More"
    row->pack_start(*connect, Gtk::PACK_SHRINK);
  }
  auto* moreHolder = Gtk::manage(new Gtk::Box());
  // The arrow points up while the menu is open.
  makeMore_ = [this, moreHolder] {
    dropped_.dropChildren(*moreHolder);
    moreButton_ = Gtk::manage(new VqConnectMoreButton([this] { showMoreMenu(); }, tr("More"), moreMenuOpen_));
    moreButton_->set_name(moreMenuOpen_ ? "more-button-open" : "more-button");
    moreHolder->pack_start(*moreButton_, Gtk::PACK_SHRINK);
    moreHolder->show_all();
  };
  makeMore_();
  row->pack_start(*moreHolder, Gtk::PACK_SHRINK);
  panel_.pack_start(*row, Gtk::PACK_SHRINK);

  auto* quick = Gtk::manage(new VqWrapBox(8, 8));
  quick->set_margin_top(14);
  auto flag = [this](auto set) {
    return [this, set] {
      models::ConnectRequest r;
      set(r);
      onConnect(r);
    };
  };
  quick->add(*quickAction("quick-transfer", "Transfer file", "folder_open",
                          flag([](auto& r) { r.isFileTransfer = true; })));
  quick->add(*quickAction("quick-camera", "View camera", "videocam", flag([](auto& r) { r.isViewCamera = true; })));
  quick->add(*quickAction("quick-terminal", "Terminal", "terminal", flag([](auto& r) { r.isTerminal = true; })));
  quick->add(*quickAction("quick-tunnel", "TCP tunneling", "swap_horiz", flag([](auto& r) { r.isTcpTunneling = true; })));
  panel_.pack_start(*quick, Gtk::PACK_SHRINK);
  column_.pack_start(panel_, Gtk::PACK_SHRINK);

  tabs_.set_margin_start(40);
  tabs_.set_margin_top(16);
  tabs_.set_margin_end(28);
  column_.pack_start(tabs_, Gtk::PACK_EXPAND_WIDGET);
  add(column_);

  // ---- the ID field's behaviour
  auto& entry = idInput_.entry();
  entry.signal_changed().connect([this] { updateOptions(); });
  entry.signal_focus_in_event().connect([this](GdkEventFocus*) {
    loader_.getAllPeers();
    auto& e = idInput_.entry();
    e.set_placeholder_text("");  // no hint while typing
    e.select_region(0, -1);
    return false;
  });
  entry.signal_focus_out_event().connect([this](GdkEventFocus*) {
    idInput_.entry().set_placeholder_text(tr("Enter Remote ID"));
    return false;
  });
  options_.set_relative_to(idInput_);
  options_.set_position(Gtk::POS_BOTTOM);
  options_.set_modal(false);
  options_.set_name("id-autocomplete");
  auto* optScroll = Gtk::manage(new Gtk::ScrolledWindow());
  optScroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  optScroll->set_max_content_height(200);
  optScroll->set_propagate_natural_height(true);
  optScroll->set_size_request(420, -1);
  optScroll->add(optionList_);
  // The drop-down is no child of the page: the page's show_all does not
  // reach its content.
  optScroll->show_all();
  options_.add(*optScroll);
  optionList_.signal_row_activated().connect([this](Gtk::ListBoxRow* r) {
    const auto i = static_cast<std::size_t>(r->get_index());
    if (i >= autocompleteOptions_.size()) return;
    const auto chosen = autocompleteOptions_[i].id;
    options_.popdown();
    setId(chosen);
    tabs_.grab_focus();
  });

  std::weak_ptr<bool> alive = alive_;
  loader_.init([this, alive](std::function<void()> change) {
    if (alive.expired()) return;
    if (change) change();
    updateOptions();
  });

  // The last remote ID, once on screen, when the field is still empty.
  signal_map().connect([this, alive] {
    if (!idInput_.entry().get_text().empty()) return;
    deps_.core.mainGetLastRemoteId().then([this, alive](const Result<std::string>& r) {
      if (alive.expired() || !r || r->empty()) return;
      if (*r != models::trimID(idInput_.entry().get_text().raw())) setId(*r);
    });
  });
  show_all();
}

ConnectionPage::~ConnectionPage() {
  *alive_ = false;
  if (deps_.partsAlive && !*deps_.partsAlive) {
    loader_.abandon();  // its registry and lists are gone already
  } else {
    loader_.clear();
  }
}

std::string ConnectionPage::id() const {
  return models::trimID(const_cast<VqIdInput&>(idInput_).entry().get_text().raw());
}

void ConnectionPage::setId(const std::string& id) {
  auto& e = idInput_.entry();
  const bool hadRange = [&] {
    int a = 0, b = 0;
    return e.get_selection_bounds(a, b) && a < b;
  }();
  e.set_text(formatID(id));
  if (hadRange) e.select_region(0, -1);
}

void ConnectionPage::onConnect(models::ConnectRequest flags) {
  flags.id = id();
  if (flags.id.empty()) return;  // nothing typed: nothing to open
  if (deps_.connect) deps_.connect(flags);
}

void ConnectionPage::updateOptions() {
  const std::string text = idInput_.entry().get_text();
  dropped_.dropChildren(optionList_);
  if (text.empty()) {
    autocompleteOptions_.clear();
    options_.popdown();
    return;
  }
  if (!loader_.peers().empty() || loader_.isPeersLoaded()) {
    autocompleteOptions_ = models::autocompleteOptions(loader_.peers(), text);
    loader_.queryOnlines(autocompleteOptions_);
  } else {
    autocompleteOptions_ = {models::Peer{}};  // the loading state
  }
  const auto& pal = paletteOf(*this);
  for (const auto& p : autocompleteOptions_) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->set_margin_start(5);
    row->set_margin_end(5);
    row->set_margin_bottom(5);
    if (p.id.empty()) {
      auto* spin = Gtk::manage(new Gtk::Spinner());
      spin->start();
      spin->set_size_request(-1, 80);
      row->pack_start(*spin, Gtk::PACK_EXPAND_WIDGET);
    } else {
      row->set_size_request(-1, 42);
      // The platform on a tile coloured by the peer and its platform.
      auto* tile = Gtk::manage(new VqSurface());
      tile->set_name("id-option-platform");
      tile->set_size_request(42, 42);
      tile->setDecoration({theme::Color(models::str2color(p.id + p.platform, 127)), theme::kTransparent, 0, 5, {}},
                          false);
      const auto glyph = platformGlyph(p.platform);
      if (!glyph.empty()) {
        auto* icon = Gtk::manage(new VqIcon(glyph, 30, theme::Color(0xFFFFFFFF)));
        icon->set_halign(Gtk::ALIGN_CENTER);
        icon->set_valign(Gtk::ALIGN_CENTER);
        tile->content().pack_start(*icon, Gtk::PACK_EXPAND_WIDGET);
      }
      row->pack_start(*tile, Gtk::PACK_SHRINK);
      if (!p.tags.empty()) row->set_tooltip_text(models::autocompleteTooltip(p, tr("Tags")));
      // First line: the online dot, the alias (else the ID in groups) and,
      // after an alias, the ID in the small style.
      auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
      col->set_margin_start(2);
      auto* first = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
      auto* dot = Gtk::manage(new VqStatusDot(p.online ? theme::VqStatus::online : theme::VqStatus::offline));
      dot->set_margin_end(8);
      first->pack_start(*dot, Gtk::PACK_SHRINK);
      auto* n = Gtk::manage(new VqLabel(p.alias.empty() ? formatID(p.id) : p.alias, theme::VqType::bodyStrong, pal.text));
      n->set_xalign(0);
      n->set_ellipsize(Pango::ELLIPSIZE_END);
      first->pack_start(*n, Gtk::PACK_SHRINK);
      if (!p.alias.empty()) {
        auto* idText = Gtk::manage(new VqLabel("(" + p.id + ")", theme::VqType::caption, pal.textSecondary));
        idText->set_margin_start(4);
        first->pack_start(*idText, Gtk::PACK_SHRINK);
      }
      col->pack_start(*first, Gtk::PACK_SHRINK);
      std::string uh = p.username;
      if (!p.username.empty() && !p.hostname.empty()) uh += "@";
      uh += p.hostname;
      auto* s = Gtk::manage(new VqLabel(uh, theme::VqType::caption, pal.textSecondary));
      s->set_xalign(0);
      s->set_ellipsize(Pango::ELLIPSIZE_END);
      col->pack_start(*s, Gtk::PACK_SHRINK);
      row->pack_start(*col, Gtk::PACK_EXPAND_WIDGET);
    }
    if (p.tags.empty()) {
      optionList_.append(*row);
      continue;
    }
    // The tag dots over the row's top-right corner, coloured by the current
    // book.
    auto* layered = Gtk::manage(new Gtk::Overlay());
    layered->add(*row);
    auto* dots = Gtk::manage(new TagDots(lists_.ab.tagDotColors(p.tags), 3));
    dots->set_name("id-option-tag-dots");
    dots->set_halign(Gtk::ALIGN_END);
    dots->set_valign(Gtk::ALIGN_START);
    dots->set_margin_top(5);
    dots->set_margin_end(10 + 5);  // inside the row's own side margin
    layered->add_overlay(*dots);
    layered->set_overlay_pass_through(*dots, true);
    optionList_.append(*layered);
  }
  optionList_.show_all();
  if (auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(options_.get_child())) {
    scroll->set_min_content_height(models::autocompleteDropdownHeight(autocompleteOptions_.size()));
  }
  if (autocompleteOptions_.empty() || !idInput_.entry().has_focus()) {
    options_.popdown();
  } else {
    options_.popup();
  }
}

void ConnectionPage::showMoreMenu() {
  moreMenu_ = std::make_unique<Gtk::Menu>();
  moreMenu_->set_name("more-menu");
  auto add = [this](Gtk::Menu& m, const std::string& label, std::function<void(models::ConnectRequest&)> set,
                    const std::string& login) {
    auto* item = Gtk::manage(new Gtk::MenuItem(label));
    item->signal_activate().connect([this, set, login] {
      models::ConnectRequest r;
      set(r);
      r.loginMethod = login;
      onConnect(r);
    });
    m.append(*item);
  };
  auto entries = [&](Gtk::Menu& m, const std::string& login, bool withConnect) {
    if (withConnect) add(m, tr("Connect"), [](auto&) {}, login);
    add(m, tr("Transfer file"), [](auto& r) { r.isFileTransfer = true; }, login);
    add(m, tr("View camera"), [](auto& r) { r.isViewCamera = true; }, login);
    add(m, tr("Terminal") + " (beta)", [](auto& r) { r.isTerminal = true; }, login);
    add(m, tr("TCP tunneling"), [](auto& r) { r.isTcpTunneling = true; }, login);
  };
  entries(*moreMenu_, "", false);
  moreMenu_->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
  auto* approval = Gtk::manage(new Gtk::MenuItem(tr("Request approval")));
  auto* sub = Gtk::manage(new Gtk::Menu());
  entries(*sub, "request-approval", true);
  approval->set_submenu(*sub);
  moreMenu_->append(*approval);
  moreMenu_->show_all();
  moreMenu_->attach_to_widget(*this);
  std::weak_ptr<bool> alive = alive_;
  moreMenu_->signal_hide().connect([this, alive] {
    if (alive.expired()) return;
    // After the menu is gone (with or without a choice) the arrow points down.
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.expired()) return;
      moreMenuOpen_ = false;
      makeMore_();
    });
  });
  // A click opens it at the pointer, Enter or Space under the button.
  popupMenuFor(*moreMenu_, *moreButton_);
  moreMenuOpen_ = true;
  // Rebuilt after this press is handled: the pressed button must not go
  // inside its own handler.
  Glib::signal_idle().connect_once([this, alive] {
    if (!alive.expired() && moreMenuOpen_) makeMore_();
  });
}

// ---- the page over a window's binding -----------------------------------------------

Translator bindingTranslator(models::PlatformFFI& ffi) {
  return [&ffi](const std::string& key) { return ffi.translatedOrKey(key); };
}

ConnectionPageParts::ConnectionPageParts(models::PlatformFFI& ffi)
    : registry(std::make_unique<PlatformEventRegistry>(ffi)),
      api(std::make_unique<models::BridgeCoreApi>(ffi)),
      http(http::makeHttpService(*api, glib_scheduler())),
      account(std::make_unique<BridgeAccountContext>(ffi)),
      lists(std::make_unique<PeerListModels>(*api, glib_scheduler(), *registry, *http, *account, true)) {
  account->resetModels = [this] {
    lists->ab.reset().detachLogged();
    lists->group.reset().detachLogged();
  };
  setDialogTranslator(bindingTranslator(ffi));
}

ConnectionPageParts::~ConnectionPageParts() {
  *alive = false;
  setDialogTranslator({});  // the binding goes next
}

Gtk::Widget* makeConnectionPage(ConnectionPageParts& parts, ConnectFn connect,
                                std::function<void(const std::string&, bool)> toast, OverlayDialogManager* dialogs) {
  ConnectionPageDeps deps{*parts.api, *parts.registry, glib_scheduler(), std::move(connect), std::move(toast),
                          dialogs, parts.alive};
  auto* page = Gtk::manage(new ConnectionPage(std::move(deps), *parts.lists));
  parts.account->toast = [fn = page->toastFn(), alive = page->aliveToken()](const std::string& text, bool error) {
    if (!alive.expired() && fn) fn(text, error);
  };
  return page;
}

}  // namespace app::desktop
