// GDK's touch and pen events as the touch region takes them: a touch
// sequence becomes a pointer number kept while the finger is down, a pen's
// or eraser's press, drag and release become a stylus (an eraser: an
// inverted stylus) pointer. Hovering pens, other buttons and the pointer
// events GDK emulates from touches give nothing: the pointer handlers take
// what is not a touch.
#pragma once

#include <gdk/gdk.h>

#include <map>
#include <optional>

#include "models/touch_gestures.h"

namespace app::desktop {

// Pointer numbers for the sequences of the fingers down.
class TouchSequences {
 public:
  int idOf(const GdkEventSequence* s);
  void forget(const GdkEventSequence* s) { ids_.erase(s); }

 private:
  std::map<const GdkEventSequence*, int> ids_;
  int next_ = 1;
};

// The pointer number of the pen: apart from the fingers'.
inline constexpr int kPenPointer = 1 << 20;

// `source` is the input source of the event's device.
std::optional<models::touch::TouchEvent> touchEventFromGdk(const GdkEvent* e, GdkInputSource source,
                                                           TouchSequences& seqs);

}  // namespace app::desktop
