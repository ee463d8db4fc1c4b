// The address book's dialogs on the peer tabs: its tag menu and tag dialogs,
// adding IDs, and the dialogs of an address-book card.
#include "widgets/peer_tab_page.h"

#include <algorithm>

#include "models/common.h"
#include "widgets/vq/control_accessible.h"
#include "models/common/debug_print.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

using models::Peer;
using models::PeerTabIndex;

namespace {

// Counted in characters, not bytes: noteView compares it with the buffer's get_char_count(), so a
// note of 300 accented letters fits although it takes more than 300 bytes in UTF-8.
constexpr int kNoteMaxLength = 300;

// A text of one to three lines, named `name`, that grows as it is typed
// into and stops at `maxLength` characters (what a paste brings beyond is
// cut off); answers the view, in its scrolled frame (`frame`).
Gtk::TextView* noteView(const std::string& text, int maxLength, const std::string& name, Gtk::Widget*& frame) {
  auto* view = Gtk::make_managed<Gtk::TextView>();
  view->set_name(name);
  view->get_accessible()->set_name(tr("Note"));
  view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  // Tab moves the focus to the next widget instead of typing a tab character, so the keyboard can
  // leave the note.
  view->set_accepts_tab(false);
  view->set_left_margin(8);
  view->set_right_margin(8);
  view->set_top_margin(6);
  view->set_bottom_margin(6);
  auto buffer = view->get_buffer();
  // The starting text goes in before the insert handler below is connected, so it is shown whole;
  // the limit acts on what is inserted afterwards.
  buffer->set_text(text);
  // The closing `true` connects the handler after the buffer's own insertion, so the count already
  // includes the new text and `end` stands right behind it. The surplus is taken from the tail of
  // what was inserted, and text after the cursor is kept. With 295 characters and a paste of 10,
  // the count is 305, `over` is 5 and the last five pasted characters go.
  buffer->signal_insert().connect(
      [buffer, maxLength](const Gtk::TextBuffer::iterator& end, const Glib::ustring&, int) {
        const int over = buffer->get_char_count() - maxLength;
        if (over <= 0) return;
        auto from = end;
        from.backward_chars(over);
        auto to = end;
        buffer->erase(from, to);
      },
      true);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_shadow_type(Gtk::SHADOW_IN);
  // This makes the frame ask for the height of its text, which is what lets it grow between the
  // two content heights set below; without it the frame would stay at its minimum.
  scroller->set_propagate_natural_height(true);
  // One line at least, three at most; more scroll.
  auto layout = view->create_pango_layout("X");
  // The height of one line in the view's own font, so the limits follow the font in use; the width
  // is asked for because the call answers both.
  int w = 0, line = 0;
  layout->get_pixel_size(w, line);
  // The 12 makes room for the top and bottom margins of 6 each. With a line of 17 pixels the frame
  // starts at 29 and stops growing at 3 * 17 + 12 = 63.
  scroller->set_min_content_height(line + 12);
  scroller->set_max_content_height(3 * line + 12);
  scroller->add(*view);
  // The caller gets two widgets for two uses: `frame` is the one to pack, as the view already sits
  // inside it, and the view is the one to read the text from.
  frame = scroller;
  return view;
}

// The same under its "Note" label in a form's column.
Gtk::TextView* noteField(Gtk::Box& into, const std::string& text, int maxLength) {
  // noteView fills this in. It is packed here, while the view goes back to the caller, who reads
  // the text from it on submit.
  Gtk::Widget* frame = nullptr;
  auto* view = noteView(text, maxLength, "ab-edit-note", frame);
  into.pack_start(*Gtk::make_managed<Gtk::Label>(tr("Note"), Gtk::ALIGN_START), Gtk::PACK_SHRINK);
  into.pack_start(*frame, Gtk::PACK_SHRINK);
  return view;
}

// A thin bar under a form's fields, moving while its store runs (hidden
// until then).
VqDialogBusyBar* formBusyBar() {
  auto* bar = Gtk::make_managed<VqDialogBusyBar>();
  bar->set_name("ab-dialog-busy");
  // A show_all() on a parent passes over the bar, so building and showing a dialog leaves it
  // hidden; it takes an explicit show() from a submit to bring it up.
  bar->set_no_show_all(true);
  return bar;
}

// That a password typed into a shared book is seen by everyone who shares
// it: an info mark and the translated "share_warning_tip".
Gtk::Box* shareWarning(const std::string& name) {
  auto* warn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  warn->set_name(name);
  warn->set_margin_top(10);
  warn->set_margin_bottom(10);
  auto* info = Gtk::make_managed<VqIcon>("info_outline", 16, theme::Color(0xFFFFA000));
  info->set_valign(Gtk::ALIGN_START);
  warn->pack_start(*info, Gtk::PACK_SHRINK);
  auto* text = Gtk::make_managed<Gtk::Label>(tr("share_warning_tip"), Gtk::ALIGN_START);
  text->set_line_wrap(true);
  text->set_xalign(0);
  // Caps the natural width at 48 characters, so that the long sentence wraps instead of stretching
  // the dialog to one wide line.
  text->set_max_width_chars(48);
  auto attrs = Pango::AttrList();
  // Pango counts font sizes in units of PANGO_SCALE per point, so this is 12 points.
  auto size = Pango::Attribute::create_attr_size(12 * PANGO_SCALE);
  attrs.insert(size);
  text->set_attributes(attrs);
  warn->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  return warn;
}

// For forms that are a plain column. The Add ID form is a grid and attaches the bar itself, across
// both columns.
VqDialogBusyBar* formBusyBar(Gtk::Box& into) {
  auto* bar = formBusyBar();
  into.pack_start(*bar, Gtk::PACK_SHRINK);
  return bar;
}

}  // namespace

// The menu is built first and kept in menu_, so it outlives this call; the event tells GTK where
// the pointer is.
void PeerTabPage::showTagChipMenu(const std::string& tag, GdkEventButton* event) {
  buildTagChipMenu(tag);
  menu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
}

// Opens the menu at a point given in the chip's own coordinates. popup_at_rect wants a rectangle
// within a Gdk::Window, so the point is first translated to the toplevel. When the chip has no
// realized toplevel the method returns before buildTagChipMenu, and the menu held in menu_ stays
// as it was.
void PeerTabPage::showTagChipMenuAt(const std::string& tag, Gtk::Widget& chip, int x, int y, const GdkEvent* press) {
  auto* top = chip.get_toplevel();
  int tx = 0, ty = 0;
  if (!top || !top->get_window() || !chip.translate_coordinates(*top, x, y, tx, ty)) return;
  buildTagChipMenu(tag);
  // The held button comes up over the open menu: that release is the end
  // of the press, neither a choice nor a click away.
  auto first = std::make_shared<bool>(true);
  // The closing `false` puts this handler ahead of the menu's own, and answering true keeps the
  // event from reaching it. The flag is shared so that the handler can clear it: the first release
  // of button 1 is swallowed, and later ones choose entries as usual.
  menu_->signal_button_release_event().connect(
      [first](GdkEventButton* e) {
        if (!*first || e->button != 1) return false;
        *first = false;
        return true;
      },
      false);
  // The rectangle is a single pixel and both gravities are north-west, so the menu's top left
  // corner lands on the pressed point.
  menu_->popup_at_rect(top->get_window(), Gdk::Rectangle(tx, ty, 1, 1), Gdk::GRAVITY_NORTH_WEST,
                       Gdk::GRAVITY_NORTH_WEST, press);
}

// Assigning menu_ destroys the menu held there before. showCardMenu keeps its menu in the same
// field, so opening a tag's menu replaces a card's menu and the other way round.
void PeerTabPage::buildTagChipMenu(const std::string& tag) {
  menu_ = std::make_unique<Gtk::Menu>();
  menu_->set_name("ab-tag-chip-menu");
  // `text` is both the translation key and the end of the widget's name: "Rename" is shown
  // translated, but the widget is always named ab-tag-chip-Rename, whatever the language.
  auto item = [this](const char* text, std::function<void()> action) {
    auto* entry = Gtk::manage(new Gtk::MenuItem(tr(text)));
    entry->set_name(std::string("ab-tag-chip-") + text);
    // The panel rebuilds on its own idle turn after a change: nothing here
    // destroys the menu under the pointer.
    entry->signal_activate().connect(std::move(action));
    menu_->append(*entry);
  };
  // The weak pointer expires with the page's alive_. Handlers and answers that may run late test
  // it before they touch `this` or deps_; the same pattern returns throughout the page's methods.
  std::weak_ptr<bool> alive = alive_;
  item("Rename", [this, tag] { showRenameTagDialog(tag); });
  item("Change Color", [this, tag] { showTagColorDialog(tag); });
  item("Delete", [this, alive, tag] {
    if (!alive.expired()) deps_.lists.ab.deleteTag(tag).detachLogged();
  });
  menu_->attach_to_widget(*this);
  menu_->show_all();
}

// The form is built by the callback handed to formDialog. Its submit answers whether the dialog
// may close: false keeps it open with the reason under the field, true closes it.
void PeerTabPage::showRenameTagDialog(const std::string& tag) {
  formDialog(tr("Rename"), [this, tag] {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name("ab-rename-tag");
    entry->set_text(tag);
    auto* error = dialogErrorLabel("ab-rename-tag-error", "");
    box->pack_start(*Gtk::manage(new Gtk::Label(tr("Name"), Gtk::ALIGN_START)), Gtk::PACK_SHRINK);
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    box->pack_start(*error, Gtk::PACK_SHRINK);
    entry->grab_focus();
    std::weak_ptr<bool> alive = alive_;
    return FormParts{box, [this, alive, entry, error, tag] {
                       // With the page gone there is nothing to rename, and answering true lets
                       // formDialog close the dialog without deps_ being touched.
                       if (alive.expired()) return true;
                       auto& ab = deps_.lists.ab;
                       // Checked against the tags the book has when OK is pressed, not those it
                       // had when the dialog opened, so a tag added in the meantime is taken into
                       // account.
                       const auto check = models::checkTagRename(ab.current().tags, tag, entry->get_text());
                       if (check.error) {
                         error->set_text(tr(*check.error));
                         return false;
                       }
                       // The name to store is the one the check answers, not the raw text of the
                       // field. When it equals the old one the dialog just closes and no request
                       // is sent.
                       if (check.name != tag) ab.renameTag(tag, check.name).detachLogged();
                       return true;
                     }};
  }, "edit");
}

// Lets the user pick a new colour for a tag of the current book. The dialog lives in colorDialog_,
// because show() returns at once and the response comes later; the old colour travels along in the
// handler, to tell a real change from a mere OK.
void PeerTabPage::showTagColorDialog(const std::string& tag) {
  auto& ab = deps_.lists.ab;
  const models::Argb old = ab.getCurrentAbTagColor(tag);
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  colorDialog_ = std::make_unique<Gtk::ColorChooserDialog>(tr("Change Color"));
  if (top) colorDialog_->set_transient_for(*top);
  colorDialog_->set_modal(true);
  colorDialog_->set_use_alpha(false);
  Gdk::RGBA start;
  // GDK takes channels from 0 to 1, the model keeps them as bytes of one ARGB number. For
  // 0xFF7A1C2C the red byte is 0x7A, or 122, and becomes 122 / 255, about 0.478.
  start.set_rgba(((old >> 16) & 0xFF) / 255.0, ((old >> 8) & 0xFF) / 255.0, (old & 0xFF) / 255.0, 1.0);
  colorDialog_->set_rgba(start);
  std::weak_ptr<bool> alive = alive_;
  colorDialog_->signal_response().connect([this, alive, tag, old](int response) {
    if (alive.expired()) return;
    // Cancel and closing the window store nothing, but they still reach the idle call below, so
    // the dialog is released after any response.
    if (response == Gtk::RESPONSE_OK) {
      const Gdk::RGBA c = colorDialog_->get_rgba();
      // Adding 0.5 rounds to the nearest byte instead of down. A channel that started as 122 / 255
      // thus comes back as 122, and an untouched colour is not taken for a changed one through a
      // rounding loss.
      auto byte = [](double v) { return static_cast<models::Argb>(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5); };
      // The alpha byte is set to 0xFF, as the chooser was told not to offer alpha. The shifts bind
      // tighter than the ors: bytes 0x7A, 0x1C and 0x2C join to 0xFF7A1C2C.
      const models::Argb color = 0xFF000000u | byte(c.get_red()) << 16 | byte(c.get_green()) << 8 | byte(c.get_blue());
      if (color != old) deps_.lists.ab.setTagColor(tag, color).detachLogged();
    }
    // Closed after this handler has returned.
    Glib::signal_idle().connect_once([this, alive] {
      // Resetting destroys the dialog together with its signal and this handler's captures. Done
      // inside the response handler, it would pull down the object that is still emitting.
      if (!alive.expired()) colorDialog_.reset();
    });
  });
  colorDialog_->show();
}

// Builds the menu afresh from what models::abTagMenu answers for the current book. Entries that
// are switches are made by addSwitch and show a stored option; the others become plain entries
// that open a dialog or call the model.
void PeerTabPage::showAbTagMenu(Gtk::Widget& anchor) {
  auto& ab = deps_.lists.ab;
  auto& core = deps_.core;
  auto* menu = Gtk::manage(new Gtk::Menu());
  menu->set_name("ab-tag-menu");
  // A custom client stores "N" for a switch turned off. addSwitch reads anything but "Y" as off,
  // so the switch shows the same in both kinds of client.
  const std::string off = models::readFlag("isCustomClient", core.isCustomClient()) ? "N" : "";
  auto addSwitch = [&](models::AbMenuItem item, const std::string& key, std::function<void(bool)> set) {
    auto* entry = Gtk::manage(new Gtk::CheckMenuItem(tr(models::abMenuText(item))));
    entry->set_name(std::string("ab-menu-") + models::abMenuText(item));
    // The state is set before the toggled handler is connected; the other way round, opening the
    // menu would run `set` and write the option back.
    entry->set_active(models::readLocalOption(core, key) == "Y");
    // A fixed option still shows its state, but it cannot be switched from here.
    entry->set_sensitive(!models::readOptionFixed(core, key));
    // The handler copies `entry` and `set`, because it runs long after addSwitch and the locals it
    // refers to are gone.
    entry->signal_toggled().connect([entry, set] { set(entry->get_active()); });
    menu->append(*entry);
  };
  // Inside the switch, `continue` goes on with the next item of this loop, so separators and
  // switches never reach the plain entry below. The default case uses `break`, which leaves just
  // the switch and falls through to it.
  for (const auto item : models::abTagMenu(ab)) {
    switch (item) {
      case models::AbMenuItem::divider: menu->append(*Gtk::manage(new Gtk::SeparatorMenuItem())); continue;
      case models::AbMenuItem::sortTags:
        addSwitch(item, "sync-ab-tags", [this, off](bool v) {
          // The store runs on its own. The model's field is set at once and the listeners are
          // told, so the tags are shown in their new order without waiting for the option to be
          // written.
          deps_.core.mainSetLocalOption("sync-ab-tags", v ? "Y" : off).detachLogged();
          deps_.lists.ab.sortTags = v;
          deps_.lists.ab.notifyListeners();
        });
        continue;
      case models::AbMenuItem::syncWithRecent:
        // Unlike the two other switches, this one neither stores the option nor tells the
        // listeners here; it hands the new state to the model.
        addSwitch(item, "sync-ab-with-recent-sessions", [this](bool v) { deps_.lists.ab.setShouldAsync(v); });
        continue;
      case models::AbMenuItem::filterByIntersection:
        addSwitch(item, "filter-ab-by-intersection", [this, off](bool v) {
          deps_.core.mainSetLocalOption("filter-ab-by-intersection", v ? "Y" : off).detachLogged();
          deps_.lists.ab.filterByIntersection = v;
          deps_.lists.ab.notifyListeners();
        });
        continue;
      default: break;
    }
    auto* entry = Gtk::manage(new Gtk::MenuItem(tr(models::abMenuText(item))));
    entry->set_name(std::string("ab-menu-") + models::abMenuText(item));
    // The panel rebuilds after a change on its own idle turn: nothing here
    // destroys the menu or the button under the pointer.
    entry->signal_activate().connect([this, item] {
      switch (item) {
        case models::AbMenuItem::addId: showAddIdDialog(); break;
        case models::AbMenuItem::addTag: showAddTagDialog(); break;
        case models::AbMenuItem::unselectAllTags: deps_.lists.ab.unsetSelectedTags(); break;
        case models::AbMenuItem::webConsole: openWebConsole(); break;
        default: break;
      }
    });
    menu->append(*entry);
  }
  menu->show_all();
  // The menu's top left corner meets the anchor's bottom left one, so it opens right below the
  // button.
  menu->popup_at_widget(&anchor, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

void PeerTabPage::openWebConsole() {
  std::weak_ptr<bool> alive = alive_;
  deps_.core.mainGetApiServer().then([this, alive](const Result<std::string>& api) {
    // A failed answer or an empty address ends here without a word to the user; the toast below is
    // for a browser that would not start.
    if (alive.expired() || !api || api->empty()) return;
    // Only a web address goes to the browser.
    if (api->rfind("http://", 0) != 0 && api->rfind("https://", 0) != 0) return;
    // GLib hands the error over to the caller, who has to free it. It is read for the debug line
    // first and freed after, and the code copes with a failure that left no error.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(api->c_str(), nullptr, &error)) {
      debugPrint(std::string("open web console: ") + (error ? error->message : "failed"));
      if (error) g_error_free(error);
      toast(tr("Failed"), true);
    }
  });
}

void PeerTabPage::showAddTagDialog() {
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  // show() answers the dialog's tag only after it has been given the callbacks that need it. They
  // share this string, which is filled when show() returns, and read it when a button is pressed.
  auto tag = std::make_shared<std::string>();
  *tag = dm->show([this, dm, tag] {
    DialogFrame f;
    f.title = tr("Add Tag");
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    auto* tip = Gtk::manage(new Gtk::Label(tr("whitelist_sep"), Gtk::ALIGN_START));
    tip->set_line_wrap(true);
    box->pack_start(*tip, Gtk::PACK_SHRINK);
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name("ab-add-tag-entry");
    entry->get_accessible()->set_name(tr("Tags"));
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    entry->grab_focus();
    f.content = box;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto submit = [this, entry, close] {
      std::string text = entry->get_text();
      const auto pieces = models::splitTagInput(text);
      // Input without a single name counts as a Cancel: the dialog closes and nothing is added.
      if (pieces.empty()) return close();
      // All the names are checked together, so one refused name holds back the whole input. The
      // dialog stays open with the text still in the field, to be corrected.
      if (auto refused = models::refusedTagName(pieces, tr(models::kUntagged))) return toast(*refused, true);
      // The dialog does not wait for the book: it closes while the tags are being added.
      // showAddIdDialog in contrast stays open until the answer is there.
      deps_.lists.ab.addTags(pieces).detachLogged();
      close();
    };
    // Enter in the field submits too (the field may take the key first).
    entry->signal_activate().connect(submit);
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                 dialogButton("OK", theme::VqButtonVariant::primary, submit)};
    f.onSubmit = submit;
    f.onCancel = close;
    return f;
  });
}

void PeerTabPage::showAddIdDialog() {
  // A full book opens no dialog at all, so the form below can take it that there was room when it
  // opened.
  if (!deps_.dialogs || deps_.lists.ab.isCurrentAbFull()) return;
  OverlayDialogManager* dm = deps_.dialogs;
  auto tag = std::make_shared<std::string>();
  // Only a shared book's entries get a password here. In the personal book the password field and
  // the warning are left out, and submit sends an empty password.
  const bool showPassword = !deps_.lists.ab.currentIsPersonal();
  const auto bookTags = deps_.lists.ab.current().tags;
  *tag = dm->show([this, dm, tag, showPassword, bookTags] {
    DialogFrame f;
    f.title = tr("Add ID");
    auto* grid = Gtk::manage(new Gtk::Grid());
    grid->set_row_spacing(6);
    grid->set_column_spacing(8);
    // The next free grid row. A label is attached at `row` and its field at `row++`, so the label
    // has to go first for both to land on one line.
    int row = 0;
    // Each field is named by its label (without the mark of a required one).
    auto field = [&](const std::string& label, const std::string& name, bool required = false, bool secret = false) {
      auto* l = Gtk::manage(new Gtk::Label(label, Gtk::ALIGN_START));
      // A required field's label starts with a red mark.
      if (required) l->set_markup("<span foreground=\"#c62828\">*</span> " + Glib::Markup::escape_text(label));
      auto* e = Gtk::manage(new Gtk::Entry());
      e->set_name(name);
      e->set_hexpand(true);
      l->set_mnemonic_widget(*e);
      e->get_accessible()->set_name(label);
      grid->attach(*l, 0, row);
      if (secret) {
        // A secret field is wrapped in a row of its own, but the bare entry is still what is
        // returned, so submit reads both kinds in the same way.
        grid->attach(*passwordRow(*e, name), 1, row++);
      } else {
        grid->attach(*e, 1, row++);
      }
      return e;
    };
    auto* id = field(tr("ID"), "ab-add-id-id", true);
    auto* error = dialogErrorLabel("ab-add-id-error", "");
    // In the second column right after the ID, so that a message about the ID, such as an existing
    // one, shows up under that field.
    grid->attach(*error, 1, row++);
    auto* alias = field(tr("Alias"), "ab-add-id-alias");
    Gtk::Entry* password = nullptr;
    if (showPassword) {
      password = field(tr("Password"), "ab-add-id-password", false, true);
    }
    Gtk::Widget* noteFrame = nullptr;
    auto* note = noteView("", kNoteMaxLength, "ab-add-id-note", noteFrame);
    {
      auto* l = Gtk::manage(new Gtk::Label(tr("Note"), Gtk::ALIGN_START));
      l->set_valign(Gtk::ALIGN_START);
      l->set_mnemonic_widget(*note);
      noteFrame->set_hexpand(true);
      grid->attach(*l, 0, row);
      grid->attach(*noteFrame, 1, row++);
    }
    // Shared by the check rows and by submit, as it has to outlive this builder; submit copies its
    // contents to the book.
    auto chosen = std::make_shared<std::vector<std::string>>();
    if (!bookTags.empty()) {
      grid->attach(*Gtk::manage(new Gtk::Label(tr("Tags"), Gtk::ALIGN_START)), 0, row);
      auto* flow = Gtk::manage(new Gtk::FlowBox());
      flow->set_selection_mode(Gtk::SELECTION_NONE);
      common::focusSkipsFlowWrappers(*flow);
      for (const auto& t : bookTags) {
        auto* check = Gtk::make_managed<VqCheckRow>(t);
        check->set_name("ab-add-id-tag-" + t);
        check->signal_toggled().connect([check, chosen, t] {
          // Removing the tag before adding it keeps each one in the list at most once. The list
          // follows the order of ticking: tick A, tick B, untick A and tick it again, and it holds
          // B, A.
          std::erase(*chosen, t);
          if (check->get_active()) chosen->push_back(t);
        });
        flow->add(*check);
      }
      grid->attach(*flow, 1, row++);
    }
    if (showPassword) grid->attach(*shareWarning("ab-add-id-warning"), 0, row++, 2, 1);
    auto* bar = formBusyBar();
    grid->attach(*bar, 0, row++, 2, 1);
    id->grab_focus();
    f.content = grid;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    auto busy = std::make_shared<bool>(false);
    auto submit = [this, dm, tag, id, alias, password, note, error, chosen, close, busy, bar] {
      // While an add is running, a second OK or Enter is dropped; the same ID could otherwise be
      // sent twice before the book lists it.
      if (*busy) return;
      error->set_text("");
      const std::string peerId = models::trimID(id->get_text().raw());
      // An ID left empty closes the form like Cancel, even when other fields are filled in.
      if (peerId.empty()) return close();
      auto& ab = deps_.lists.ab;
      // The check comes before the busy flag is set, so the ID can be corrected and sent again at
      // once.
      if (ab.idContainByCurrent(peerId)) return error->set_text(tr("Already exists"));
      *busy = true;
      bar->show();
      std::string aliasText = alias->get_text();
      // Trims blanks at both ends. For an alias of blanks alone the first search answers npos and
      // everything is erased; the second then finds nothing either, npos + 1 wraps to 0, and
      // erasing from 0 leaves the text empty.
      aliasText.erase(0, aliasText.find_first_not_of(" \t"));
      aliasText.erase(aliasText.find_last_not_of(" \t") + 1);
      std::weak_ptr<bool> alive = alive_;
      ab.addIdToCurrent(peerId, aliasText, password ? password->get_text().raw() : "", *chosen,
                        note->get_buffer()->get_text().raw())
          .then([alive, dm, tag, error, close, busy, bar](const Result<std::optional<std::string>>& r) {
            // The dialog's widgets went with it, should it be closed meanwhile.
            if (alive.expired() || !dm->existing(*tag)) return;
            *busy = false;
            bar->hide();
            // Two kinds of failure become one message: the call itself failed (r.error()), or the
            // book answered with a reason. No message at all means the ID was added. After a
            // failure the form stays open with its fields as typed.
            const std::optional<std::string> failed = r ? *r : std::optional<std::string>(r.error());
            if (!failed) return close();
            error->set_text(*failed);
          });
    };
    // Enter submits from the entries only. The note has no such handler, since Enter starts a new
    // line there.
    for (auto* e : {id, alias}) e->signal_activate().connect(submit);
    if (password) password->signal_activate().connect(submit);
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close),
                 dialogButton("OK", theme::VqButtonVariant::primary, submit)};
    f.onSubmit = submit;
    f.onCancel = close;
    return f;
  });
}

// ---- the address-book card's dialogs ----------------------------------------------------

void PeerTabPage::formDialog(const std::string& title, std::function<FormParts()> build, const std::string& icon) {
  // The frame that the card dialogs share. `build` makes the content and says how to submit:
  // `submit` answers at once whether to close, while `submitThen`, where it is given, takes over
  // and closes when it sees fit. okEnabled and middleAction are optional too.
  if (!deps_.dialogs) return;
  OverlayDialogManager* dm = deps_.dialogs;
  auto tag = std::make_shared<std::string>();
  *tag = dm->show([dm, tag, title, icon, build] {
    DialogFrame f;
    f.title = title;
    f.icon = icon;
    auto parts = build();
    f.content = parts.content;
    auto close = [dm, tag] { dm->dismissByTag(*tag); };
    std::function<void()> submit = [close, ok = parts.submit] {
      if (ok()) close();
    };
    // Here `submit` is replaced altogether, so the `parts.submit` of such a form is never called.
    // This has to come before the entries and the OK button below, which take a copy of `submit`.
    if (parts.submitThen) submit = [close, then = parts.submitThen] { then(close); };
    // Enter in a field submits too (the field may take the key first).
    std::function<void(Gtk::Widget&)> onEnter = [&](Gtk::Widget& w) {
      if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) e->signal_activate().connect(submit);
      if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
        for (auto* child : c->get_children()) onEnter(*child);
      }
    };
    // Walks down through nested containers, so an entry inside a password row or a box of its own
    // is found as well. The walker refers to itself and to locals, which is fine as it runs only
    // within this builder.
    onEnter(*parts.content);
    auto* okButton = dialogButton("OK", theme::VqButtonVariant::primary, submit);
    okButton->set_name("ab-dialog-ok");
    // Called once the button exists, so that the form can set its first state and tie it to a
    // field.
    if (parts.okEnabled) parts.okEnabled(*okButton);
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, close)};
    if (parts.middleAction) f.actions.push_back(parts.middleAction(close));
    f.actions.push_back(okButton);
    // This route does not ask whether the OK button is enabled. A form that disables OK must
    // therefore refuse bad input in its own submit too, as the shared password form does with an
    // empty one.
    f.onSubmit = submit;
    f.onCancel = close;
    return f;
  });
}

void PeerTabPage::showSharedPasswordDialog(const Peer& peer, const std::string& title) {
  // The book and the ID are fixed when the dialog opens. The password then goes to the book the
  // card belonged to, even if another book becomes the current one in the meantime.
  const std::string book = deps_.lists.ab.currentName, id = peer.id;
  const bool hasPassword = !peer.password.empty(), personal = deps_.lists.ab.currentIsPersonal();
  formDialog(
      title,
      [this, book, id, hasPassword, personal] {
        auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
        // The field starts empty even when the entry has a password; that one is told apart only
        // by the extra Remove button.
        auto pw = passwordField("Password", "", "ab-shared-password");
        auto* entry = pw.entry;
        box->pack_start(*pw.box, Gtk::PACK_SHRINK);
        if (!personal) {
          box->pack_start(*shareWarning("ab-shared-password-warning"), Gtk::PACK_SHRINK);
        }
        auto* busy = formBusyBar(*box);
        entry->grab_focus();
        std::weak_ptr<bool> alive = alive_;
        // Stores `password` (the empty one removes it) and closes the dialog
        // once the book has answered, saying so only when it took it.
        auto apply = std::make_shared<std::function<void(std::string, std::function<void()>)>>(
            [this, alive, book, id, busy](std::string password, std::function<void()> close) {
              busy->show();
              deps_.lists.ab.changeSharedPassword(book, id, std::move(password))
                  .then([this, alive, close](const Result<bool>& r) {
                    // The bar goes with the dialog (which may be gone already).
                    if (alive.expired()) return;
                    if (r && *r) toast("Successful");
                    close();
                  });
            });
        // The submit given here is a filler that never runs, because submitThen is set next; the
        // dialog must stay open until the book has answered.
        FormParts parts{box, [] { return false; }};
        parts.submitThen = [entry, apply](std::function<void()> close) {
          const std::string password = entry->get_text();
          if (password.empty()) return;  // nothing to set yet
          (*apply)(password, std::move(close));
        };
        // OK stays inert while the field is empty.
        parts.okEnabled = [entry](Gtk::Widget& ok) {
          // Set once by hand, since the field starts empty and its changed signal has not fired
          // yet.
          ok.set_sensitive(false);
          entry->signal_changed().connect([entry, &ok] { ok.set_sensitive(!entry->get_text().empty()); });
        };
        if (hasPassword) {
          // Offered just for an entry that had a password when the dialog opened. It runs the same
          // apply as OK, so the bar, the message and the closing work alike.
          parts.middleAction = [apply](std::function<void()> close) {
            return dialogButton("Remove", theme::VqButtonVariant::danger,
                                [apply, close] { (*apply)("", close); });
          };
        }
        return parts;
      },
      "key");
}

// Edits the tags of one or several peers of the current book. `start` holds the tags ticked at
// first, and the final choice is sent for all of `ids` together; `done` may be empty.
void PeerTabPage::showEditTagDialog(std::vector<std::string> ids, std::vector<std::string> start,
                                    std::function<void()> done) {
  const auto bookTags = deps_.lists.ab.current().tags;
  formDialog(tr("Edit Tag"), [this, ids, bookTags, start, done] {
    auto* flow = Gtk::manage(new Gtk::FlowBox());
    flow->set_selection_mode(Gtk::SELECTION_NONE);
    common::focusSkipsFlowWrappers(*flow);
    // Begins as a copy of `start`. A tag in there that the book does not list gets no row, so it
    // cannot be unticked and is sent back unchanged.
    auto chosen = std::make_shared<std::vector<std::string>>(start);
    for (const auto& t : bookTags) {
      auto* check = Gtk::make_managed<VqCheckRow>(t);
      check->set_name("ab-edit-tag-" + t);
      // Ticked before the handler is connected: these tags are in `chosen` already, and the
      // handler is meant for the user's changes.
      check->set_active(std::find(start.begin(), start.end(), t) != start.end());
      check->signal_toggled().connect([check, chosen, t] {
        std::erase(*chosen, t);
        if (check->get_active()) chosen->push_back(t);
      });
      flow->add(*check);
    }
    std::weak_ptr<bool> alive = alive_;
    return FormParts{flow, [this, alive, ids, chosen, done] {
                       // The dialog closes at once, as submit answers true, and the change goes on
                       // behind it. `done` runs when the answer comes, whether it was a success or
                       // not, provided the page is still there.
                       deps_.lists.ab.changeTagForPeers(ids, *chosen).then([alive, done](const Result<bool>&) {
                         if (!alive.expired() && done) done();
                       });
                       return true;
                     }};
  });
}

void PeerTabPage::showEditNoteDialog(const Peer& peer) {
  // The text is asked from the book by ID when the dialog opens, rather than taken from the peer
  // record that the card was built with.
  const std::string id = peer.id, note = deps_.lists.ab.getPeerNote(peer.id);
  formDialog(tr("Edit note"), [this, id, note] {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    auto* view = noteField(*box, note, kNoteMaxLength);
    auto* busy = formBusyBar(*box);
    view->grab_focus();
    std::weak_ptr<bool> alive = alive_;
    FormParts parts{box, [] { return false; }};
    // Keeps the dialog open with its bar moving until the book has answered, then closes it
    // whatever the answer is. An emptied note is sent like any other.
    parts.submitThen = [this, alive, id, view, busy](std::function<void()> close) {
      busy->show();
      deps_.lists.ab.changeNote(id, view->get_buffer()->get_text()).then([alive, close](const Result<bool>&) {
        if (!alive.expired()) close();
      });
    };
    return parts;
  });
}

// Copies peers into another address book. The records are prepared first, then either the sole
// personal book takes them at once or a dialog lets the user choose among the books that can be
// written.
void PeerTabPage::showAddToAbDialog(const models::PeerList& peers, PeerTabIndex tab) {
  auto& ab = deps_.lists.ab;
  // The full records without the secrets: the book keeps its own.
  std::vector<nlohmann::json> maps;
  for (const auto& p : peers) {
    // Going through the text gives a separate nlohmann::json, so erasing the secrets below leaves
    // the peers themselves untouched.
    nlohmann::json map = nlohmann::json::parse(p.toJson().dump());
    map.erase("password");
    map.erase("hash");
    maps.push_back(std::move(map));
  }
  std::weak_ptr<bool> alive = alive_;
  // Adds to the book `name`, says how it went and then tells `done` whether
  // the book took them.
  auto addTo = [this, alive, maps](const std::string& name, std::function<void(bool)> done) {
    deps_.lists.ab.addPeersTo(maps, name).then([this, alive, done](const Result<std::optional<std::string>>& r) {
      if (alive.expired()) return;
      // As in the Add ID form, a failed call and a refusal by the book end up as one optional
      // message, and no message means success.
      const auto error = r ? *r : std::optional<std::string>(r.error());
      error ? toast(*error, true) : toast("Successful");
      if (done) done(!error);
    });
  };
  // The user's only book is the own one: nothing to choose.
  if (ab.books.size() == 1 && ab.currentIsPersonal()) {
    // No dialog is open on this path, so there is nothing to tell and `done` stays empty; addTo
    // still shows how it went.
    addTo(ab.currentName, {});
    return;
  }
  std::vector<std::string> targets;
  for (const auto& name : ab.addressBooksCanWrite()) {
    // On the address-book tab the peers come from the current book, so it is no target. With
    // writable books A and B and A current, that tab offers B, while the recent tab offers both.
    if (tab != PeerTabIndex::ab || name != ab.currentName) targets.push_back(name);
  }
  if (targets.empty()) {
    debugPrint("no address book to add peers to, should not happen");
    return;
  }
  // The current book is preselected where it is a target, otherwise the first of the list.
  // `targets` is not empty here, so front() is valid.
  const std::string first =
      std::find(targets.begin(), targets.end(), ab.currentName) != targets.end() ? ab.currentName : targets.front();
  formDialog(
      tr("Add to address book"),
      [this, targets, first, addTo] {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
        // The books by their shown names; the field filters them as typed.
        auto* books = Gtk::make_managed<Gtk::ComboBoxText>(true);
        books->set_name("ab-add-to-book");
        std::vector<std::string> shown;
        for (const auto& name : targets) {
          // `shown` and `targets` run in parallel: position i in one is the same book in the
          // other. The lookup below depends on it, so both must be filled in the same order.
          shown.push_back(deps_.lists.ab.translatedName(name));
          books->append(shown.back());
        }
        auto completion = Gtk::EntryCompletion::create();
        completion->set_model(books->get_model());
        completion->set_text_column(0);
        // Lets the completion work from an empty field on, without a first letter being typed.
        completion->set_minimum_key_length(0);
        auto* field = books->get_entry();
        field->set_completion(completion);
        field->get_accessible()->set_name(tr("Address book"));
        auto chosen = std::make_shared<std::string>(first);
        books->set_active(static_cast<int>(std::find(targets.begin(), targets.end(), first) - targets.begin()));
        // A book picked from the list, or its name typed in full, is chosen.
        books->signal_changed().connect([field, chosen, targets, shown] {
          const auto it = std::find(shown.begin(), shown.end(), std::string(field->get_text()));
          // Text that matches no book leaves `chosen` at the last valid one. That is why
          // submitThen compares again: pick "Team", delete the last letter, and `chosen` is still
          // Team while the field says "Tea", so the add is refused instead of going to Team.
          if (it != shown.end()) *chosen = targets[it - shown.begin()];
        });
        box->pack_start(*books, Gtk::PACK_SHRINK);
        auto* busy = formBusyBar(*box);
        FormParts parts{box, [] { return false; }};
        parts.submitThen = [this, field, chosen, busy, addTo](std::function<void()> close) {
          const std::string typed = field->get_text();
          if (typed != deps_.lists.ab.translatedName(*chosen)) {
            toast(tr("illegal address book name: ") + typed, true);
            return;
          }
          if (busy->get_visible()) return;  // the add under way answers first
          busy->show();
          // The dialog may be cancelled while the book works: the bar's slot
          // is then empty, and closing a closed dialog does nothing.
          addTo(*chosen, [hideBusy = sigc::slot<void>(sigc::mem_fun(*busy, &Gtk::Widget::hide)), close](bool added) {
            hideBusy();
            // After a failure the dialog stays open, the bar hidden again, so another book can be
            // tried; addTo has shown the reason by then.
            if (added) close();
          });
        };
        return parts;
      },
      "contacts");
}

}  // namespace app::desktop
