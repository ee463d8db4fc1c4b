#include "models/session_toolbar_shortcuts.h"

namespace app::models {

const std::vector<ToolbarShortcutGroup>& toolbarShortcutGroups() {
  using B = ToolbarShortcutBuilders;
  static const std::vector<ToolbarShortcutGroup> groups = {
      {{"send_ctrl_alt_del", "restart_remote", "insert_lock", "toggle_block_input", "switch_sides", "refresh",
        "screenshot", "reset_canvas", "send_clipboard_keystrokes"},
       &B::controls},
      {{"toggle_swap_ctrl_cmd", "toggle_swap_left_right_mouse"}, &B::keyboardToggles},
      {{"toggle_show_remote_cursor", "toggle_follow_remote_cursor", "toggle_follow_remote_window",
        "toggle_zoom_cursor"},
       &B::cursor},
      {{"toggle_quality_monitor", "toggle_mute", "toggle_enable_file_copy_paste", "toggle_disable_clipboard",
        "toggle_lock_after_session_end", "toggle_true_color"},
       &B::displayToggle},
      {{"view_mode_original", "view_mode_adaptive", "view_mode_custom"}, &B::viewStyle},
      {{"image_quality_best", "image_quality_balanced", "image_quality_low"}, &B::imageQuality},
      {{"codec_auto", "codec_vp8", "codec_vp9", "codec_av1", "codec_h264", "codec_h265"}, &B::codec},
  };
  return groups;
}

namespace {

// The refresher of one group. It holds the model weakly: the model owns it.
Task<void> refresh(std::function<bool()> usable, std::function<Task<void>()> build, ShortcutModel* model,
                   std::weak_ptr<bool> modelAlive) {
  if (!usable || !usable()) {
    if (!modelAlive.expired()) model->clear();
    co_return;
  }
  auto r = co_await build();
  if (!r.ok()) throw std::runtime_error(r.error());
}

}  // namespace

void registerToolbarShortcuts(ShortcutModel& model, std::function<bool()> usable,
                              const ToolbarShortcutBuilders& builders) {
  // The model outlives every refresher it runs; the token only guards a
  // refresher still waiting for its builder when the model went.
  auto token = std::make_shared<bool>(true);
  for (const auto& g : toolbarShortcutGroups()) {
    const auto& build = builders.*(g.builder);
    if (!build) continue;
    for (const auto& id : g.ids) {
      model.registerRefresher(id, [usable, build, m = &model, token]() -> Task<void> {
        return refresh(usable, build, m, token);
      });
    }
  }
  for (auto b : {&ToolbarShortcutBuilders::keyboardToggles, &ToolbarShortcutBuilders::cursor,
                 &ToolbarShortcutBuilders::displayToggle, &ToolbarShortcutBuilders::viewStyle,
                 &ToolbarShortcutBuilders::imageQuality, &ToolbarShortcutBuilders::codec,
                 &ToolbarShortcutBuilders::privacyMode}) {
    if (const auto& build = builders.*b) build().detachLogged();
  }
}

void ShortcutModelActions::registerAction(const std::string& id, std::function<void()> action) {
  if (auto* m = model_ ? model_() : nullptr) {
    m->registerAction(id, [action]() -> Task<void> {
      action();
      return Task<void>::ready({});
    });
  }
}

void ShortcutModelActions::removeAction(const std::string& id) {
  if (auto* m = model_ ? model_() : nullptr) m->unregisterAction(id);
}

}  // namespace app::models
