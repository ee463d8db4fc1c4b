#include "pages/touch_events.h"

namespace app::desktop {

using models::touch::DeviceKind;
using models::touch::TouchEvent;

int TouchSequences::idOf(const GdkEventSequence* s) {
  auto it = ids_.find(s);
  if (it != ids_.end()) return it->second;
  const int id = next_++;
  if (next_ >= kPenPointer) next_ = 1;
  ids_[s] = id;
  return id;
}

std::optional<TouchEvent> touchEventFromGdk(const GdkEvent* e, GdkInputSource source, TouchSequences& seqs) {
  if (!e) return std::nullopt;
  TouchEvent t;
  switch (e->type) {
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL: {
      const GdkEventTouch& ev = e->touch;
      t.kind = DeviceKind::touch;
      t.pointer = seqs.idOf(ev.sequence);
      t.position = {ev.x_root, ev.y_root};
      t.localPosition = {ev.x, ev.y};
      t.buttons = 1;
      if (e->type == GDK_TOUCH_BEGIN) {
        t.type = TouchEvent::Type::down;
      } else if (e->type == GDK_TOUCH_UPDATE) {
        t.type = TouchEvent::Type::move;
      } else {
        t.type = e->type == GDK_TOUCH_END ? TouchEvent::Type::up : TouchEvent::Type::cancel;
        seqs.forget(ev.sequence);
        t.buttons = 0;
      }
      return t;
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
      break;
    default:
      return std::nullopt;
  }
  if (source != GDK_SOURCE_PEN && source != GDK_SOURCE_ERASER) return std::nullopt;
  t.kind = source == GDK_SOURCE_ERASER ? DeviceKind::invertedStylus : DeviceKind::stylus;
  t.pointer = kPenPointer;
  if (e->type == GDK_MOTION_NOTIFY) {
    const GdkEventMotion& m = e->motion;
    if (!(m.state & GDK_BUTTON1_MASK)) return std::nullopt;  // hovering
    t.type = TouchEvent::Type::move;
    t.position = {m.x_root, m.y_root};
    t.localPosition = {m.x, m.y};
    return t;
  }
  const GdkEventButton& b = e->button;
  if (b.button != 1) return std::nullopt;
  t.type = e->type == GDK_BUTTON_PRESS ? TouchEvent::Type::down : TouchEvent::Type::up;
  t.buttons = e->type == GDK_BUTTON_PRESS ? 1 : 0;
  t.position = {b.x_root, b.y_root};
  t.localPosition = {b.x, b.y};
  return t;
}

}  // namespace app::desktop
