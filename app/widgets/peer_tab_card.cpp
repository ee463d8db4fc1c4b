// The peer cards of the peer tabs: a card, its menu and the menu's actions,
// and connecting from a card.
#include "widgets/peer_tab_page.h"

#include <algorithm>

#include "models/common.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/vq/home_blocks.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

using models::MenuAction;
using models::Peer;
using models::PeerTabIndex;

namespace {

// The "@" appears only between two parts that are both there: "ann" and "pc1" give "ann@pc1",
// while a missing user gives just "pc1" and a missing host just "ann". With `hideUser` it is the
// host alone, even if that is empty.
std::string userAtHost(const Peer& p, bool hideUser) {
  if (hideUser) return p.hostname;
  std::string s = p.username;
  if (!p.username.empty() && !p.hostname.empty()) s += "@";
  return s + p.hostname;
}

// Whether the built-in option "hide-username-on-card" is set: read from the
// core once per process.
bool hideUsernameOnCard(CoreApi& core) {
  // The static is set by the first call and kept, so a later change of the option shows after a
  // restart, and the `core` passed to later calls is not asked again. Cards are rebuilt often,
  // which makes one read worthwhile.
  static const bool hide = models::readBuildinOption(core, "hide-username-on-card") == "Y";
  return hide;
}

// A shared book's entry that carries its shared password wears a key over
// its platform icon.
Gtk::Widget* withPasswordKey(Gtk::Widget* icon, int size, theme::Color color) {
  auto* layered = Gtk::manage(new Gtk::Overlay());
  layered->add(*icon);
  auto* key = Gtk::manage(new VqIcon("vpn_key", size, color));
  key->set_name("peer-card-password");
  key->set_halign(Gtk::ALIGN_START);
  key->set_valign(Gtk::ALIGN_START);
  key->set_margin_start(1);
  key->set_margin_top(1);
  layered->add_overlay(*key);
  // Without the pass-through the key would take the pointer events over its corner, and a click
  // there would miss the card.
  layered->set_overlay_pass_through(*key, true);
  return layered;
}

// The platform's picture, or an empty place of its size when the platform
// is not known.
Gtk::Widget* platformPicture(const std::string& glyph, int size, theme::Color color) {
  if (!glyph.empty()) return Gtk::manage(new VqIcon(glyph, size, color));
  // The empty box takes the same space as a picture, so the cards of unknown platforms keep their
  // layout.
  auto* none = Gtk::manage(new Gtk::Box());
  none->set_size_request(size, size);
  return none;
}

// The platform icon of the compact layouts, on a tile of its own (42 wide).
Gtk::Widget* platformIcon(const Peer& peer, bool keyBadge, const theme::VqPalette& pal) {
  auto* tile = Gtk::manage(new Gtk::EventBox());
  tile->set_name("peer-card-platform-tile");
  // The width is the sum of its parts: a picture of 30 with a margin of 6 on either side. Change
  // one of them and the others have to follow.
  tile->set_size_request(42, -1);
  // A fixed colour chosen for the palette at hand. It does not follow a later theme change by
  // itself; the tile has to be built anew for that.
  tile->override_background_color(Gdk::RGBA(pal.brightness == theme::Brightness::dark ? "#2B2B30" : "#3B3437"));
  auto* icon = platformPicture(platformGlyph(peer.platform), 30, theme::kWhite);
  icon->set_margin_start(6);
  icon->set_margin_end(6);
  Gtk::Widget* inner = keyBadge ? withPasswordKey(icon, 6, theme::kWhite) : icon;
  tile->add(*inner);
  return tile;
}

// The title: the alias, else the ID (kept left to right in a right-to-left
// window).
std::string cardTitle(const Peer& peer) { return peer.alias.empty() ? formatID(peer.id) : peer.alias; }

// An address book's or a group's entry shows its note.
bool showsNote(const Peer& peer, PeerTabIndex tab) {
  // On the other tabs a note is left out even if the record has one.
  return (tab == PeerTabIndex::ab || tab == PeerTabIndex::group) && !peer.note.empty();
}

// The card of the grid: the platform tile, the title over the ID (or the
// user at the host when there is no alias) and the note.
Gtk::Widget* gridCard(const Peer& peer, PeerTabIndex tab, bool keyBadge, Gtk::Widget* trailing,
                      const std::string& tip, CoreApi& core) {
  VqPeerCardView::Options o;
  o.title = cardTitle(peer);
  // The ID is always on the card: as the title when there is no alias, otherwise here as the
  // subtitle. The user at the host is shown just in the first case.
  o.subtitle = peer.alias.empty() ? userAtHost(peer, hideUsernameOnCard(core)) : formatID(peer.id);
  if (showsNote(peer, tab)) o.note = peer.note;
  o.platformImage = platformPicture(platformGlyph(peer.platform), 22, theme::kWhite);
  o.online = peer.online;
  o.trailing = trailing;
  if (keyBadge) {
    // A shared book's entry that carries its shared password.
    auto* key = Gtk::manage(new VqIcon("vpn_key", 9, theme::kWhite));
    key->set_name("peer-card-password");
    o.badgeIcon = key;
  }
  auto* card = Gtk::manage(new VqPeerCardView(o));
  card->set_name("peer-card-grid");
  card->set_size_request(236, o.height);
  card->title().set_name("peer-card-title");
  // Only an ID is pinned to left to right. An alias is the user's own text and may be in a
  // right-to-left script, so it keeps its natural direction.
  if (peer.alias.empty()) showLeftToRight(card->title(), card->texts());
  // Compares the text itself, so the subtitle is pinned whenever it reads as the ID, no matter
  // which branch above set it.
  if (o.subtitle == formatID(peer.id)) showLeftToRight(card->subtitle(), card->texts());
  card->dot().set_tooltip_text(tr(peer.online ? "Online" : "Offline"));
  if (!tip.empty()) card->surface().set_tooltip_text(tip);
  return card;
}

// The texts of the compact layouts: the online dot and the title, then the
// subtitle (the user at the host) and the note after each other on one line.
Gtk::Widget* cardTexts(const Peer& peer, PeerTabIndex tab, models::PeerUiType uiType, CoreApi& core) {
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto* dot = Gtk::manage(new VqStatusDot(peer.online ? theme::VqStatus::online : theme::VqStatus::offline));
  dot->set_tooltip_text(tr(peer.online ? "Online" : "Offline"));
  line->pack_start(*dot, Gtk::PACK_SHRINK);
  auto* name = Gtk::manage(new VqPaletteLabel(cardTitle(peer), theme::VqType::bodyStrong, &theme::VqPalette::text));
  name->set_name("peer-card-title");
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_xalign(0);
  // Without an alias the title is the ID, which must keep its order in a right-to-left window.
  if (peer.alias.empty()) showLeftToRight(*name, *col);
  line->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  col->pack_start(*line, Gtk::PACK_SHRINK);
  // Unlike the grid's card, this layout always puts the user at the host here, so a peer with an
  // alias does not show its ID in these texts.
  const std::string subtitle = userAtHost(peer, hideUsernameOnCard(core));
  auto* sub = Gtk::manage(new VqPaletteLabel(subtitle, theme::VqType::caption, &theme::VqPalette::textSecondary));
  sub->set_ellipsize(Pango::ELLIPSIZE_END);
  sub->set_xalign(0);
  // One second line: user-at-host, then the note after it.
  auto* second = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  // The label is cut with an ellipsis when room is short, so the tooltip carries the full text;
  // the note below does the same.
  sub->set_tooltip_text(subtitle);
  second->pack_start(*sub, Gtk::PACK_SHRINK);
  if (showsNote(peer, tab)) {
    auto* note = Gtk::manage(new VqPaletteLabel(peer.note, theme::VqType::caption, &theme::VqPalette::textMuted));
    note->set_ellipsize(Pango::ELLIPSIZE_END);
    note->set_xalign(0);
    note->set_tooltip_text(peer.note);
    // A list row spans the whole width and can afford a wide gap before the note; a tile is 220
    // wide and gets 4.
    note->set_margin_start(uiType == models::PeerUiType::list ? 32 : 4);
    second->pack_start(*note, Gtk::PACK_EXPAND_WIDGET);
  }
  col->pack_start(*second, Gtk::PACK_SHRINK);
  return col;
}

// In multi-selection mode: whether the card is selected; the anchor of a
// Shift range is framed while Shift is held.
Gtk::Widget* selectionMark(const models::PeerTabModel& tabs, const Peer& peer, const theme::VqPalette& pal) {
  // A snapshot of the model: nothing here listens to it, so the card has to be rebuilt for a
  // changed selection or Shift key to show.
  const bool sel = tabs.isPeerSelected(peer.id);
  auto* check = Gtk::manage(new VqIcon(sel ? "check_box" : "check_box_outline_blank", 20,
                                       sel ? theme::Color(0xFF7A1C2C) : pal.textSecondary));
  check->set_name(sel ? "peer-card-checked" : "peer-card-unchecked");
  // The plain mark is enough unless Shift is down and this peer is the one the model names as
  // last, from which a range would start.
  if (!(tabs.isShiftDown() && peer.id == tabs.lastId())) return check;
  auto* frame = Gtk::manage(new VqSurface());
  frame->set_name("peer-card-range-anchor");
  frame->setDecoration({theme::kTransparent, theme::Color(0xFF7A1C2C), 1, 2, {}}, false);
  frame->content().pack_start(*check, Gtk::PACK_SHRINK);
  frame->set_valign(Gtk::ALIGN_CENTER);
  return frame;
}

// The card around the row of a compact layout, sized for it.
VqCard* cardAround(Gtk::Box* row, models::PeerUiType uiType) {
  auto* card = Gtk::manage(new VqCard(row, 0));
  if (uiType == models::PeerUiType::tile) {
    card->set_name("peer-card-tile");
    // Tiles ask for one common size so that they line up; a list row below leaves its width open
    // (-1) and expands to that of its container.
    card->set_size_request(220, 42);
  } else {
    card->set_name("peer-card-list");
    card->set_size_request(-1, 45);
    card->set_hexpand(true);
  }
  return card;
}

// At most 25 dots over the card's corner: the first tags, coloured by the
// current book.
Gtk::Widget* withTagDots(Gtk::Widget* card, const Peer& peer, models::AbModel& ab, bool grid) {
  auto* layered = Gtk::manage(new Gtk::Overlay());
  layered->add(*card);
  // Even without tags the card comes back inside an overlay, so the caller can treat the result
  // the same in both cases.
  if (peer.tags.empty()) return layered;
  auto* dots = Gtk::manage(new TagDots(ab.tagDotColors(peer.tags), grid ? 4 : 3));
  dots->set_halign(Gtk::ALIGN_END);
  dots->set_valign(Gtk::ALIGN_START);
  dots->set_margin_top(grid ? 8 : 2);
  dots->set_margin_end(grid ? 12 : 10);
  layered->add_overlay(*dots);
  // The dots lie on top of the card, and the pass-through lets clicks and hovering reach what is
  // under them.
  layered->set_overlay_pass_through(*dots, true);
  return layered;
}

// The border takes the accent while the pointer is over the card.
void accentWhileHovered(Gtk::EventBox* box, VqCard* card, int radius, const theme::VqPalette& pal) {
  // Sets the resting look at once, as no leave event comes before the first visit of the pointer.
  // `pal` is used for this call alone and is not captured, so the handlers do not depend on how
  // long it lives.
  card->setDecoration({pal.surface, pal.border, 1, static_cast<double>(radius), {}}, false);
  // An event box reports crossings only when its mask asks for them; without this the two handlers
  // below might never run.
  box->add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  box->signal_enter_notify_event().connect([card, radius](GdkEventCrossing*) {
    // The palette is looked up at each crossing, so a theme changed since the card was built gives
    // the right colours here.
    const auto& p = paletteOf(*card);
    card->setDecoration({p.surface, p.accent, 1, static_cast<double>(radius), {}});
    // Answering false lets the event go on to other handlers, since this one just repaints.
    return false;
  });
  box->signal_leave_notify_event().connect([card, radius](GdkEventCrossing* e) {
    // Moving onto a child of the card is no leave.
    if (e->detail == GDK_NOTIFY_INFERIOR) return false;
    const auto& p = paletteOf(*card);
    card->setDecoration({p.surface, p.border, 1, static_cast<double>(radius), {}});
    return false;
  });
}

}  // namespace

// Builds one card in the layout of uiType_ and wires it up. The trailing widget is made first,
// because both layouts take it ready-made. The handlers capture `peer` by value: the reference is
// good only for this call, while a card lives on in the window.
Gtk::Widget* PeerTabPage::makeCard(const Peer& peer, PeerTabIndex tab) {
  auto& tabs = deps_.lists.tabs;
  const auto& pal = paletteOf(*this);
  const bool bigCard = uiType_ == models::PeerUiType::grid;
  const bool keyBadge = tabs.currentTab() == static_cast<int>(PeerTabIndex::ab) &&
                        !deps_.lists.ab.currentIsPersonal() && !peer.password.empty();
  Gtk::Widget* trailing = nullptr;
  // In multi-selection the mark takes the place of the menu button, so a card's own menu cannot be
  // opened from it then.
  if (tabs.multiSelectionMode()) {
    trailing = selectionMark(tabs, peer, pal);
  } else {
    VqIconButton::Options o;
    o.icon = "more_vert";
    o.tooltip = tr("More");
    auto* more = Gtk::manage(new VqIconButton(o));
    more->set_name("peer-card-more");
    // A click opens the menu at the pointer; Enter or Space, below the button.
    more->setActions([this, peer, tab, more] {
      // GTK answers a copy of the current event, owned by this code, hence the gdk_event_free
      // below. showCardMenu makes its own copy of the click, so freeing it right after the call is
      // in order. Anything but a button release, such as a key, passes null and the menu goes
      // below the button.
      GdkEvent* now = gtk_get_current_event();
      GdkEventButton* click = now && now->type == GDK_BUTTON_RELEASE ? &now->button : nullptr;
      showCardMenu(peer, tab, click, *more);
      if (now) gdk_event_free(now);
    });
    trailing = more;
  }
  std::string tagsTip;
  if (!peer.tags.empty()) {
    tagsTip = tr("Tags") + ": ";
    // The separator goes before each tag but the first: tags "home" and "work" give the translated
    // "Tags" followed by ": home, work".
    for (std::size_t i = 0; i < peer.tags.size(); ++i) tagsTip += (i ? ", " : "") + peer.tags[i];
  }
  auto* box = Gtk::manage(new Gtk::EventBox());
  box->set_name("peer-card-" + peer.id);
  if (bigCard) {
    // The grid's card gets no hover border here; accentWhileHovered is applied to the compact
    // layouts only.
    box->add(*withTagDots(gridCard(peer, tab, keyBadge, trailing, tagsTip, deps_.core), peer, deps_.lists.ab, true));
  } else {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->pack_start(*platformIcon(peer, keyBadge, pal), Gtk::PACK_SHRINK);
    row->pack_start(*cardTexts(peer, tab, uiType_, deps_.core), Gtk::PACK_EXPAND_WIDGET);
    // Packed at the end, while the texts before it expand, so the button or mark stays at the far
    // edge however long the title is.
    row->pack_end(*trailing, Gtk::PACK_SHRINK);
    if (!tagsTip.empty()) row->set_tooltip_text(tagsTip);
    auto* card = cardAround(row, uiType_);
    box->add(*withTagDots(card, peer, deps_.lists.ab, false));
    accentWhileHovered(box, card, 8, pal);
  }
  box->signal_button_press_event().connect([this, peer, tab](GdkEventButton* e) {
    // Other buttons are passed on unhandled; answering true further down ends the handling of
    // button 1 here.
    if (e->button != 1) return false;
    auto& t = deps_.lists.tabs;
    if (e->type == GDK_BUTTON_PRESS) {
      // GTK delivers the single presses of a double click as well, so select() has run for both of
      // them before the connection below is made.
      t.select(peer);
    } else if (e->type == GDK_2BUTTON_PRESS && !t.multiSelectionMode()) {
      models::ConnectRequest r;
      r.id = peer.id;
      connectInPeerTab(peer, tab, r);
    }
    return true;
  });
  return box;
}

// Opens in steps: note where to show the menu, ask the core for the favourites, then for the saved
// password, and build the menu once both have answered. Each answer first checks that the page
// still exists, and everything needed later travels in the captures.
void PeerTabPage::showCardMenu(const Peer& peer, PeerTabIndex tab, GdkEventButton* event, Gtk::Widget& anchor) {
  // The favourites and the saved password decide entries: asked each time.
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<GdkEvent> trigger;
  // The event belongs to GTK and ends with the handler, but the menu opens two answers later, so a
  // copy is kept. The shared pointer frees it with gdk_event_free when the last callback is gone.
  if (event) trigger.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)), gdk_event_free);
  // Where the button is now: the card may be rebuilt before the answers come.
  struct Place {
    Glib::RefPtr<Gdk::Window> window;
    Gdk::Rectangle rect;
  };
  auto place = std::make_shared<Place>();
  if (!trigger) {
    if (auto* top = anchor.get_toplevel(); top && top->get_window()) {
      int x = 0, y = 0;
      // The button's top left corner in toplevel coordinates. Together with its size this gives
      // the rectangle the menu opens under, even if the button itself has been destroyed by then.
      if (anchor.translate_coordinates(*top, 0, 0, x, y)) {
        place->window = top->get_window();
        place->rect = Gdk::Rectangle(x, y, anchor.get_allocated_width(), anchor.get_allocated_height());
      }
    }
  }
  auto favs = std::make_shared<std::vector<std::string>>();
  deps_.core.mainGetFav().then([this, alive, peer, tab, favs, trigger, place](
                                   const Result<std::vector<std::string>>& r) {
    if (alive.expired()) return;
    // A failed answer leaves the list empty: the peer counts as no favourite and the menu still
    // opens.
    if (r) *favs = *r;
    deps_.core.mainPeerHasPassword(peer.id).then([this, alive, peer, tab, favs, trigger, place](
                                                     const Result<bool>& has) {
      if (alive.expired()) return;
      models::CardMenuContext ctx;
      ctx.isFavorite = std::find(favs->begin(), favs->end(), peer.id) != favs->end();
      // A failed answer counts as no saved password, in the same spirit.
      ctx.hasPassword = has && *has;
      auto& ab = deps_.lists.ab;
      ctx.loggedIn = !ab.account().userName().empty();
      ctx.bookCanWrite = ab.currentCanWrite();
      ctx.bookPersonal = ab.currentIsPersonal();
      ctx.bookHasTags = !ab.current().tags.empty();
      for (const auto& name : ab.addressBooksCanWrite()) {
        // The same rule by which showAddToAbDialog collects its targets: on the address-book tab
        // the current book does not count. Keep the two alike, or the menu may offer a dialog that
        // finds no book to add to.
        if (tab != PeerTabIndex::ab || name != ab.currentName) ctx.otherBookWritable = true;
      }
      // Replaces whatever menu menu_ held, a tag's menu included, and keeps the new one alive
      // after this callback.
      menu_ = std::make_unique<Gtk::Menu>();
      menu_->set_name("peer-card-menu");
      // A std::function so that it can call itself for submenus. It captures by reference, which
      // holds because it is called only within this callback; the handlers it connects capture by
      // value, as they run later.
      std::function<void(Gtk::Menu&, const std::vector<models::MenuEntry>&)> fill =
          [&](Gtk::Menu& m, const std::vector<models::MenuEntry>& entries) {
            for (const auto& e : entries) {
              if (e.action == MenuAction::divider) {
                m.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
                continue;
              }
              std::string label = tr(e.label) + e.suffix;
              if (e.action == MenuAction::forceAlwaysRelay) {
                auto* item = Gtk::manage(new Gtk::CheckMenuItem(label));
                // The stored state is read as the menu is built and set before the handler is
                // connected, so opening the menu neither writes the option nor shows a toast.
                item->set_active(option2bool("force-always-relay",
                                             models::readPeerOption(deps_.core, peer.id, "force-always-relay")));
                item->signal_toggled().connect([this, item, peer] {
                  deps_.core
                      .mainSetPeerOption(peer.id, "force-always-relay",
                                         bool2option("force-always-relay", item->get_active(),
                                                     models::readFlag("isCustomClient", deps_.core.isCustomClient())))
                      .detachLogged();
                  toast("Successful");
                });
                m.append(*item);
                continue;
              }
              auto* item = Gtk::manage(new Gtk::MenuItem(label));
              // An entry with a submenu just opens it and gets no action of its own; the actions
              // sit on the entries inside.
              if (!e.submenu.empty()) {
                auto* sub = Gtk::manage(new Gtk::Menu());
                fill(*sub, e.submenu);
                item->set_submenu(*sub);
              } else {
                item->signal_activate().connect([this, e, peer, tab] { runMenuAction(e, peer, tab); });
              }
              m.append(*item);
            }
          };
      fill(*menu_, models::peerCardMenu(tab, peer, ctx));
      menu_->show_all();
      menu_->attach_to_widget(*this);
      // A click opens the menu at the pointer. Without one it goes to the place noted earlier, and
      // when that could not be found either, popup_at_pointer is left to work with no event.
      if (trigger || !place->window) {
        menu_->popup_at_pointer(trigger.get());
      } else {
        menu_->popup_at_rect(place->window, place->rect, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
        // Opened by keyboard, the menu starts with its first entry selected, so the arrow keys and
        // Enter work straight away.
        menu_->select_first(false);
      }
    });
  });
}

void PeerTabPage::runMenuAction(const models::MenuEntry& e, const Peer& peer, PeerTabIndex tab) {
  auto& core = deps_.core;
  std::weak_ptr<bool> alive = alive_;
  switch (e.action) {
    case MenuAction::connect:
    case MenuAction::transferFile:
    case MenuAction::viewCamera:
    case MenuAction::terminal:
    case MenuAction::terminalAdmin:
    case MenuAction::tcpTunneling:
      // These actions differ only in the request made for them; connecting itself, with the
      // address book's extras, is the same for all.
      connectInPeerTab(peer, tab, models::requestFor(e.action, peer.id, e.loginMethod));
      break;
    case MenuAction::addFav:
    case MenuAction::removeFav: {
      const bool add = e.action == MenuAction::addFav;
      // The list is read again instead of using what the menu was built with, as it may have
      // changed while the menu was open. The test for `has` keeps a peer from being stored twice.
      core.mainGetFav().then([this, alive, peer, add, tab](const Result<std::vector<std::string>>& r) {
        if (alive.expired()) return;
        auto favs = r ? *r : std::vector<std::string>{};
        const bool has = std::find(favs.begin(), favs.end(), peer.id) != favs.end();
        if (add && !has) {
          favs.push_back(peer.id);
          deps_.core.mainStoreFav(favs).detachLogged();
        } else if (!add && has) {
          std::erase(favs, peer.id);
          deps_.core.mainStoreFav(favs).then([this, alive, tab](const Result<void>&) {
            // The reload waits for the store to answer, since loading earlier could bring the
            // removed peer back. Other tabs do not list favourites and need none.
            if (!alive.expired() && tab == PeerTabIndex::fav) deps_.core.mainLoadFavPeers().detachLogged();
          });
        }
        toast("Successful");
      });
      break;
    }
    case MenuAction::existIn:
      showExistIn(peer);
      break;
    case MenuAction::forgetPassword:
      // The personal book forgets the hash it keeps too; signed out there
      // is no such book, and only the address-book tab says so.
      deps_.lists.ab.changePersonalHashPassword(peer.id, "").then([this, alive, tab](const Result<bool>& done) {
        if (alive.expired()) return;
        if (done && *done) {
          toast("Successful");
        } else if (tab == PeerTabIndex::ab) {
          toast("Failed", true);
        }
      });
      core.mainForgetPassword(peer.id).detachLogged();
      break;
    case MenuAction::sharedPassword: showSharedPasswordDialog(peer, tr(e.label)); break;
    case MenuAction::editTag: showEditTagDialog({peer.id}, deps_.lists.ab.getPeerTags(peer.id)); break;
    case MenuAction::editNote: showEditNoteDialog(peer); break;
    // The dialog takes a list because it serves several peers at once; a single card passes a list
    // of one, made of a copy.
    case MenuAction::addToAb: showAddToAbDialog({Peer::copy(peer)}, tab); break;
    case MenuAction::wol:
      core.mainWol(peer.id).detachLogged();
      break;
    case MenuAction::rename: {
      if (!deps_.dialogs) break;
      // `submit` is made before the dialog builds its field, so it gets this holder, which the
      // builder fills with the entry. Until then it is null, and submit does nothing.
      auto entry = std::make_shared<Gtk::Entry*>(nullptr);
      const models::Peer* inBook = tab == PeerTabIndex::ab ? deps_.lists.ab.find(peer.id) : nullptr;
      // On the address-book tab the old name is the alias in the book, empty if the ID is no
      // longer there; on the other tabs it is the alias stored for the peer on this device.
      const std::string old = tab == PeerTabIndex::ab ? (inBook ? inBook->alias : "") : models::readPeerOption(core, peer.id, "alias");
      OverlayDialogManager* dm = deps_.dialogs;
      auto tag = std::make_shared<std::string>();
      auto submit = [this, alive, entry, old, peer, tab, dm, tag] {
        if (alive.expired() || !*entry) return;
        // Copied out before the dialog is dismissed, because the entry goes with it.
        std::string name = (*entry)->get_text();
        const auto b = name.find_first_not_of(" \t");
        // Trims blanks at both ends. For "  lab pc " the first character kept is at 2 and the last
        // at 7, so substr(2, 6) gives "lab pc". Blanks alone give an empty name, which removes the
        // alias if there was one.
        name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" \t") - b + 1);
        dm->dismissByTag(*tag);
        if (name == old) return;
        // In the address book: the entry's alias and the stored one; the
        // book reports its own outcome.
        if (tab == PeerTabIndex::ab) {
          deps_.lists.ab.changeAlias(name, peer.id).detachLogged();
          deps_.core.mainSetPeerAlias(peer.id, name).detachLogged();
          return;
        }
        deps_.core.mainSetPeerAlias(peer.id, name).then([this, alive, tab](const Result<void>&) {
          if (alive.expired()) return;
          toast("Successful");
          // The lists of these two tabs are loaded again after the alias has been stored, so that
          // the cards show the new name.
          if (tab == PeerTabIndex::recent) deps_.core.mainLoadRecentPeers().detachLogged();
          if (tab == PeerTabIndex::fav) deps_.core.mainLoadFavPeers().detachLogged();
        });
      };
      *tag = dm->show([entry, old, submit, dm, tag] {
        DialogFrame f;
        f.title = tr("Rename");
        f.icon = "edit";
        auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
        col->pack_start(*Gtk::manage(new Gtk::Label(tr("Name"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
        auto* e = Gtk::manage(new Gtk::Entry());
        e->set_name("dialog-rename");
        e->get_accessible()->set_name(tr("Name"));
        e->set_text(old);
        *entry = e;
        col->pack_start(*e, Gtk::PACK_SHRINK);
        f.content = col;
        auto cancel = [dm, tag] { dm->dismissByTag(*tag); };
        f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, cancel),
                     dialogButton("OK", theme::VqButtonVariant::primary, submit)};
        f.onSubmit = submit;
        f.onCancel = cancel;
        return f;
      });
      break;
    }
    case MenuAction::remove: {
      if (!deps_.dialogs) break;
      OverlayDialogManager* dm = deps_.dialogs;
      auto tag = std::make_shared<std::string>();
      // An ID is isolated as left-to-right text, or a right-to-left title could reorder its groups
      // of digits; an alias is inserted as it is. An alias "office" gives the translated "Delete"
      // followed by "office" in quotes and a question mark.
      const std::string title =
          tr("Delete") + " \"" + (peer.alias.empty() ? ltrIsolate(formatID(peer.id)) : peer.alias) + "\"?";
      auto confirm = [this, alive, peer, tab, dm, tag] {
        // The dialog is closed first, so it goes away even when the page is gone and nothing is
        // deleted.
        dm->dismissByTag(*tag);
        if (alive.expired()) return;
        auto& c = deps_.core;
        // What is deleted depends on the tab: the peer itself under recent, just the favourite
        // mark under favourites, the entry of the current book under the address book, and the
        // discovered device under LAN. The core's lists are reloaded after their store has
        // answered.
        if (tab == PeerTabIndex::recent) {
          c.mainRemovePeer(peer.id).then([this, alive](const Result<void>&) {
            if (!alive.expired()) deps_.core.mainLoadRecentPeers().detachLogged();
          });
        } else if (tab == PeerTabIndex::fav) {
          c.mainGetFav().then([this, alive, peer](const Result<std::vector<std::string>>& r) {
            // If the favourites cannot be read, nothing is stored, so the list in the core stays
            // as it is.
            if (alive.expired() || !r) return;
            auto favs = *r;
            if (std::find(favs.begin(), favs.end(), peer.id) == favs.end()) return;
            std::erase(favs, peer.id);
            deps_.core.mainStoreFav(favs).then([this, alive](const Result<void>&) {
              if (!alive.expired()) deps_.core.mainLoadFavPeers().detachLogged();
            });
          });
        } else if (tab == PeerTabIndex::ab) {
          deps_.lists.ab.deletePeers({peer.id}).detachLogged();
        } else if (tab == PeerTabIndex::lan) {
          c.mainRemoveDiscovered(peer.id).then([this, alive](const Result<void>&) {
            if (!alive.expired()) deps_.core.mainLoadLanPeers().detachLogged();
          });
        }
        toast("Successful");
      };
      showDeleteDialog(dm, tag, title, confirm);
      break;
    }
    default:
      break;  // the address-book entries come with the account models
  }
}

// All connections from a card come through here, by double click or by menu. `request` is taken by
// value, so what is done to it for this connection stays out of the caller's copy.
void PeerTabPage::connectInPeerTab(const Peer& peer, PeerTabIndex tab, models::ConnectRequest request) {
  if (tab == PeerTabIndex::ab) {
    // The book's alias becomes the peer's own when it has none yet.
    if (!peer.alias.empty() && models::readPeerOption(deps_.core, peer.id, "alias").empty()) {
      // An alias already stored for the peer wins: with "office" in the book and "desk" stored,
      // "desk" stays. Only an empty one is filled from the book.
      deps_.core.mainSetPeerAlias(peer.id, peer.alias).detachLogged();
    }
    // Has to come before connect is called below, which is the point where the finished request is
    // handed on.
    deps_.lists.ab.applySharedPassword(peer, request);
  }
  // The callback is optional; without one the request goes nowhere.
  if (deps_.connect) deps_.connect(request);
}

void PeerTabPage::showExistIn(const Peer& peer) {
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  std::string names;
  for (const auto& n : deps_.lists.ab.idExistIn(peer.id)) {
    // The two built-in books have fixed names that serve as translation keys. Other books carry
    // names given by users, which are shown as they are.
    const bool fixedName = n == models::kPersonalBook || n == models::kLegacyBook;
    // The names are joined before the dialog opens, so it shows the books as they were at that
    // moment.
    names += (names.empty() ? "" : ", ") + (fixedName ? tr(n) : n);
  }
  auto tag = std::make_shared<std::string>();
  *tag = dm->show([names, dm, tag] {
    DialogFrame f;
    f.title = tr("Exist in");
    auto* label = Gtk::manage(new Gtk::Label(names, Gtk::ALIGN_START));
    label->set_name("dialog-exist-in");
    label->set_line_wrap(true);
    f.content = label;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    f.actions = {dialogButton("OK", theme::VqButtonVariant::primary, close)};
    f.onSubmit = close;
    f.onCancel = close;
    return f;
  });
}

}  // namespace app::desktop
