#include "widgets/announcements.h"

#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

namespace {

struct CardColors {
  theme::Color stripe, muted, background, title, link;
};

CardColors colorsFor(const std::string& level, bool onDark, const Gtk::Widget& owner) {
  CardColors c;
  if (level == "critical") {
    c.stripe = onDark ? 0xFFE48A99 : 0xFF7A1C2C;
  } else if (level == "warning") {
    c.stripe = 0xFFE0A030;
  } else {
    c.stripe = onDark ? 0xFF3A3A40 : 0xFFD8D0CD;
  }
  c.muted = onDark ? theme::Color(0xADFFFFFF) : theme::Color(0xFF3B3437);  // white at 68 %
  c.background = onDark ? theme::Color(0xFF19191C) : paletteOf(owner).surface;
  c.title = onDark ? theme::Color(0xFFFFFFFF) : theme::Color(0xFF141113);
  c.link = onDark ? 0xFFE48A99 : 0xFF7A1C2C;
  return c;
}

const char* iconFor(const std::string& level) {
  if (level == "critical") return "error_outline";
  if (level == "warning") return "warning_amber";
  return "campaign";
}

VqLabel* wrapped(const std::string& text, const theme::TextStyle& style, theme::Color color) {
  auto* l = Gtk::manage(new VqLabel(text, style, color));
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  return l;
}

}  // namespace

VqAnnouncementList::VqAnnouncementList(models::AnnouncementModel& model, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(model), options_(std::move(options)) {
  set_name("announcements");
  sub_ = model_.addListener([this] { rebuild(); });
  model_.start();
  rebuild();
}

std::string VqAnnouncementList::tr(const std::string& key) const {
  return options_.translate ? options_.translate(key) : key;
}

void VqAnnouncementList::rebuild() {
  for (auto& old : cards_) {
    remove(*old);
    // A card may go from inside its own close button's handler: it is
    // deleted once that has returned.
    Glib::signal_idle().connect_once([gone = std::shared_ptr<Gtk::Widget>(std::move(old))] {});
  }
  cards_.clear();
  for (const auto& a : model_.announcements()) {
    auto c = card(a);
    c->set_margin_bottom(8);
    pack_start(*c, false, false);
    cards_.push_back(std::move(c));
  }
  show_all_children();
}

std::unique_ptr<Gtk::Widget> VqAnnouncementList::card(const models::VqAnnouncement& a) {
  const CardColors colors = colorsFor(a.level, options_.onDark, *this);
  auto surface = std::make_unique<VqSurface>(Gtk::ORIENTATION_HORIZONTAL);
  Decoration d;
  d.fill = colors.background;
  d.radius = 10;
  surface->setDecoration(d, false);
  surface->set_name("announcement-card");

  auto* stripe = Gtk::manage(new Gtk::DrawingArea());
  stripe->set_size_request(3, -1);
  stripe->signal_draw().connect([color = colors.stripe](const Cairo::RefPtr<Cairo::Context>& cr) {
    setSourceColor(cr, color);
    cr->paint();
    return true;
  });
  surface->content().pack_start(*stripe, false, false);

  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  row->set_margin_top(10);
  row->set_margin_bottom(10);
  row->set_margin_start(9);  // 12 from the card's edge, the stripe included
  row->set_margin_end(4);
  surface->content().pack_start(*row, true, true);

  auto* icon = Gtk::manage(new VqIcon(iconFor(a.level), 18, a.level == "info" ? colors.muted : colors.stripe));
  icon->set_valign(Gtk::ALIGN_START);
  icon->set_margin_top(1);
  icon->set_margin_end(10);
  row->pack_start(*icon, false, false);

  auto* text = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  text->set_name("announcement-text");
  text->pack_start(*wrapped(a.title, theme::VqType::body.withSize(13).withWeight(600), colors.title), false, false);
  if (!a.body.empty()) {
    auto* body = wrapped(a.body, theme::VqType::body.withSize(12), colors.muted);
    body->set_margin_top(3);
    text->pack_start(*body, false, false);
  }
  if (a.hasDetailsLink()) {
    VqInteractive::Options o;
    o.onTap = [open = options_.openUrl, link = a.link] {
      if (open) open(link);
    };
    o.semanticLabel = tr("vq-announcement-details");
    auto* tap = Gtk::manage(new VqInteractive(o));
    tap->add(*wrapped(tr("vq-announcement-details"), theme::VqType::body.withSize(12).withWeight(600), colors.link));
    tap->set_name("announcement-details");
    tap->set_halign(Gtk::ALIGN_START);
    tap->set_margin_top(6);
    text->pack_start(*tap, false, false);
  }
  row->pack_start(*text, true, true);

  VqIconButton::Options close;
  close.icon = "close";
  close.iconSize = 16;
  close.size = 24;
  close.tooltip = tr("Close");
  close.tone = options_.onDark ? theme::VqIconTone::onDark : theme::VqIconTone::normal;
  close.onPressed = [this, a] { model_.dismiss(a).detachLogged(); };
  auto* closeButton = Gtk::manage(new VqIconButton(close));
  closeButton->set_name("announcement-close");
  closeButton->set_valign(Gtk::ALIGN_START);
  row->pack_start(*closeButton, false, false);
  return surface;
}

}  // namespace app::desktop
