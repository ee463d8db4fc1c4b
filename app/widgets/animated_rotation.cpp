#include "widgets/animated_rotation.h"

#include <cmath>
#include <utility>

#include "models/common/vq_blocks.h"
#include "widgets/vq/theme_scope.h"

namespace app::desktop {

AnimatedRotationWidget::AnimatedRotationWidget(Options options, const Observable<bool>* spinning)
    : VqInteractive({{}, {}, 8, true, options.tooltip}),
      options_(std::move(options)),
      turns_(spinning ? models::RefreshTurns(*spinning) : models::RefreshTurns()),
      icon_(options_.icon, options_.iconSize) {
  setActions([this] {
    // The turn starts before the action, which may rebuild the view.
    turns_.addTurn();
    if (auto action = options_.onPressed) action();
  });
  if (!options_.tooltip.empty()) set_tooltip_text(options_.tooltip);
  surface_.set_size_request(options_.size, options_.size);
  area_.set_size_request(options_.size, options_.size);
  area_.signal_draw().connect(sigc::mem_fun(*this, &AnimatedRotationWidget::draw));
  surface_.content().pack_start(area_, true, true);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  add(surface_);
  show_all_children();
  sub_ = turns_.turns().listen([this](const double& t) { follow(t); });
  setBuilder([this](bool hovered, bool, bool) {
    colors_ = theme::vqIconButtonColors(paletteOf(*this), options_.tone, hovered, true);
    surface_.setDecoration({colors_.fill, theme::kTransparent, 0, 8, {}});
    icon_.setColor(colors_.content);
    area_.queue_draw();
    if (hovered != hovered_) {
      hovered_ = hovered;
      if (options_.onHover) options_.onHover(hovered);
    }
  });
}

AnimatedRotationWidget::~AnimatedRotationWidget() {
  if (tick_) remove_tick_callback(tick_);
}

// A flag that rises while the control is not shown adds no turn.
void AnimatedRotationWidget::on_map() {
  VqInteractive::on_map();
  turns_.setMounted(true);
}

void AnimatedRotationWidget::on_unmap() {
  turns_.setMounted(false);
  VqInteractive::on_unmap();
}

std::int64_t AnimatedRotationWidget::now() const {
  // The frame clock counts in the monotonic clock's microseconds.
  auto clock = const_cast<AnimatedRotationWidget*>(this)->get_frame_clock();
  return clock ? clock->get_frame_time() : g_get_monotonic_time();
}

double AnimatedRotationWidget::shownTurns() const { return animation_.at(now()); }

void AnimatedRotationWidget::follow(double turns) {
  animation_.setTarget(turns, now());
  if (!tick_) tick_ = add_tick_callback(sigc::mem_fun(*this, &AnimatedRotationWidget::onTick));
  area_.queue_draw();
}

bool AnimatedRotationWidget::onTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  area_.queue_draw();
  if (!animation_.finishedAt(clock->get_frame_time())) return true;
  tick_ = 0;
  // May start the next turn (and a new tick callback) at once.
  turns_.onTurnEnd();
  return false;
}

bool AnimatedRotationWidget::draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The glyph turned about the box's centre.
  auto layout = icon_.get_layout();
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  const double turns = options_.baseTurns + shownTurns();
  cr->translate(area_.get_allocated_width() / 2.0, area_.get_allocated_height() / 2.0);
  cr->rotate((turns - std::floor(turns)) * 2 * M_PI);
  cr->translate(-w / 2.0, -h / 2.0);
  setSourceColor(cr, colors_.content);
  layout->show_in_cairo_context(cr);
  return true;
}

}  // namespace app::desktop
