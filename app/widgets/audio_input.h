// The sound input selector as a view: it loads the device list with the
// current device and shows what its builder makes of them, handing the
// builder a function that stores a chosen device (not waited for). Nothing
// is shown while loading, when loading failed or when there is no device;
// rebuild() loads again (the view does not follow device changes itself).
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/audio_input.h"

namespace app::desktop {

class AudioInputView : public Gtk::Box {
 public:
  using Builder = std::function<Gtk::Widget*(const std::vector<std::string>& devices, const std::string& current,
                                             std::function<void(const std::string&)> setDevice)>;
  // `core` must outlive the view; `builder` returns a managed widget.
  AudioInputView(CoreApi& core, std::function<std::string(const std::string&)> translate,
                 Builder builder, bool isCm, bool isVoiceCall);

  void rebuild();

 private:
  Task<void> load();

  models::AudioInput audio_;
  Builder builder_;
  bool isCm_, isVoiceCall_;
  std::uint64_t generation_ = 0;  // the newest load; older answers are dropped
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace app::desktop
