// A clickable icon that turns: each press turns it once around (200 ms)
// before its action runs, and, given a spinning flag, it also turns when the
// flag becomes true and keeps turning, a turn at a time, while it stays true.
// The refresh of the temporary password and the peer lists' refresh are
// made of it.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <string>

#include "models/common/theme.h"
#include "models/stateful_controls.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

class AnimatedRotationWidget : public VqInteractive {
 public:
  struct Options {
    std::string icon = "refresh";
    double iconSize = 16;
    int size = 28;  // the square box around the icon
    theme::VqIconTone tone = theme::VqIconTone::normal;
    // Translated; also the control's name for a screen reader.
    std::string tooltip{};
    // The icon's resting position, in turns (0.5: upside down).
    double baseTurns = 0;
    std::function<void()> onPressed{};
    std::function<void(bool hovered)> onHover{};
  };
  // `spinning` (may be null) must outlive the widget.
  explicit AnimatedRotationWidget(Options options, const Observable<bool>* spinning = nullptr);
  ~AnimatedRotationWidget() override;

  // The whole turns it moves to, and the turns it is drawn at now.
  double turns() const { return turns_.turns().get(); }
  double shownTurns() const;
  bool turning() const { return animation_.running(); }

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  std::int64_t now() const;
  void follow(double turns);
  bool onTick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  bool draw(const Cairo::RefPtr<Cairo::Context>& cr);

  Options options_;
  models::RefreshTurns turns_;
  models::TurnAnimation animation_;
  VqSurface surface_;
  Gtk::DrawingArea area_;
  VqIcon icon_;  // lays the glyph out; the area draws it turned
  theme::BlockColors colors_;
  bool hovered_ = false;
  guint tick_ = 0;
  Subscription sub_;
};

}  // namespace app::desktop
