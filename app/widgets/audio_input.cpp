#include "widgets/audio_input.h"

#include <utility>

#include "models/common/debug_print.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

AudioInputView::AudioInputView(CoreApi& core,
                               std::function<std::string(const std::string&)> translate, Builder builder, bool isCm,
                               bool isVoiceCall)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      audio_(core, std::move(translate)),
      builder_(std::move(builder)),
      isCm_(isCm),
      isVoiceCall_(isVoiceCall) {
  rebuild();
}

void AudioInputView::rebuild() { load().detachLogged(); }

Task<void> AudioInputView::load() {
  const std::uint64_t generation = ++generation_;
  std::weak_ptr<int> alive = alive_;
  dropChildren(*this);
  auto info = co_await audio_.getDevicesInfo(isCm_, isVoiceCall_);
  if (alive.expired() || generation != generation_) co_return;
  if (!info) {
    debugPrint("[AudioInput] the sound inputs are unavailable: " + info.error());
    co_return;
  }
  if (info->devices.empty() || !builder_) co_return;
  const bool isCm = isCm_, isVoiceCall = isVoiceCall_;
  auto set = [this, alive, isCm, isVoiceCall](const std::string& device) {
    if (!alive.expired()) audio_.setDevice(device, isCm, isVoiceCall).detachLogged();
  };
  if (Gtk::Widget* view = builder_(info->devices, info->current, set)) {
    pack_start(*view, Gtk::PACK_SHRINK);
    view->show_all();
  }
}

}  // namespace app::desktop
