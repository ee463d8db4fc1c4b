# norvalis_app_views: the widgets, the pages and the windows, on gtkmm
# (included from app/CMakeLists.txt: the paths are app/'s).
if(NOT TARGET PkgConfig::GTKMM)
  pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET GLOBAL gtkmm-3.0)
endif()
add_library(norvalis_app_views STATIC
  widgets/vq/theme_scope.cpp
  windows/app_root.cpp
  widgets/vq/vq_paint.cpp
  widgets/vq/vq_components.cpp
  widgets/vq/vq_wrap_box.cpp
  widgets/vq/dialog_blocks.cpp)
target_include_directories(norvalis_app_views PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})   # "windows/app_root.h"
target_link_libraries(norvalis_app_views PUBLIC norvalis_app_theme PkgConfig::GTKMM)

# The connection page, the peer tabs and cards, and the shared dialogs.
target_sources(norvalis_app_views PRIVATE
  pages/connection_page.cpp
  pages/peer_core_bridge.cpp
  widgets/peer_tab_page.cpp
  widgets/peer_tab_card.cpp
  widgets/peer_tab_side_panel.cpp
  widgets/peer_tab_ab_dialogs.cpp
  widgets/peer_tab_parts.cpp
  widgets/dialog.cpp
  widgets/msgbox_dialogs.cpp
  widgets/delayed_tooltip.cpp
  widgets/vq/control_accessible.cpp
  widgets/session_dialogs.cpp
  widgets/server_settings_dialog.cpp
  widgets/set_password_dialog.cpp
  widgets/security_dialogs.cpp
  widgets/two_factor_dialogs.cpp)
target_link_libraries(norvalis_app_views PUBLIC norvalis_app_models)
# The second factor's QR code.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(norvalis_app_views PRIVATE PkgConfig::QRENCODE)
if(TARGET norvalis_app_bridge)
  target_link_libraries(norvalis_app_views PUBLIC norvalis_app_bridge)
endif()

# The remote session window: frame and cursor painting over the host layer's
# pixel-buffer textures, and the backgrounds that leave the picture alone.
target_sources(norvalis_app_views PRIVATE
  widgets/remote_paint.cpp
  widgets/shared_picture.cpp
  widgets/opaque_cover.cpp)
target_link_libraries(norvalis_app_views PUBLIC norvalis_host norvalis_app_models)
# The pictures' X pixmaps over shared memory; Xlib's macros stay in their file.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/widgets/shared_picture.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_link_libraries(norvalis_app_views PRIVATE PkgConfig::X11 PkgConfig::X11_XCB PkgConfig::XCB PkgConfig::XCB_SHM)
# The remote session page and its way to the core.
target_sources(norvalis_app_views PRIVATE
  pages/remote_page.cpp
  pages/remote_tab_page.cpp
  widgets/gdk_key_event.cpp)
target_link_libraries(norvalis_app_views PUBLIC norvalis_app_bridge)

# connection manager: its page, chat view and design blocks; the sound input
# selector of voice calls and the settings
target_sources(norvalis_app_views PRIVATE
  pages/server_page.cpp
  pages/server_page_cards.cpp
  pages/server_page_side.cpp
  pages/server_page_window.cpp
  widgets/vq/cm_blocks.cpp
  widgets/insecure_prompt.cpp
  widgets/audio_input.cpp)
target_link_libraries(norvalis_app_views PUBLIC norvalis_app_models norvalis_app_bridge)
# Window chrome: the tab bar, the main window's tab page, the popup menu and
# its entries, list type-ahead and small stateful controls.
target_sources(norvalis_app_views PRIVATE
  widgets/tabbar_widget.cpp
  widgets/tabbar_action_icon.cpp
  widgets/tabbar_paint.cpp
  widgets/resize_edge_frame.cpp
  widgets/popup_menu.cpp
  widgets/material_mod_popup_menu.cpp
  widgets/list_search_action_listener.cpp
  widgets/count_down_button.cpp
  widgets/animated_rotation.cpp
  pages/desktop_tab_page.cpp
  pages/settings/wayland_card.cpp)
target_link_libraries(norvalis_app_views PUBLIC norvalis_app_models norvalis_app_bridge norvalis_host)

# The home page, its blocks and the toast overlay.
target_sources(norvalis_app_views PRIVATE
  pages/desktop_home_page.cpp
  pages/remote_block.cpp
  pages/home_settings_entries.cpp
  widgets/announcements.cpp
  widgets/toast.cpp
  widgets/vq/home_blocks.cpp)
target_link_libraries(norvalis_app_views PUBLIC norvalis_app_models)

# The session page's blocking layer (remote session window).
target_sources(norvalis_app_views PRIVATE widgets/blockable_overlay.cpp)

# Session shortcuts and gestures of the remote page: the shortcut actions,
# the UI's matching of the stored bindings, wheel, touchpad and pinch.
target_sources(norvalis_app_views PRIVATE
  pages/remote_input_controllers.cpp
  pages/touch_events.cpp)
# The trackpad speed control (slider and field).
target_sources(norvalis_app_views PRIVATE
  widgets/trackpad_speed_widget.cpp)

# The session toolbar over the remote page, in widgets/toolbar/: the bar in
# remote_toolbar*.cpp (its life and layout, strip, handle and drag, displays
# and menus' anchors, keys), the session tab's menu and unread badge in
# remote_tab_menu.cpp, its menus one per file; its small parts
# (remote_toolbar_parts.cpp) and dialogs are widgets below it.
target_sources(norvalis_app_views PRIVATE
  widgets/remote_toolbar_parts.cpp)
file(GLOB NORVALIS_TOOLBAR_MENUS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/widgets/toolbar/*.cpp)
target_sources(norvalis_app_views PRIVATE ${NORVALIS_TOOLBAR_MENUS})

# The note asked for when a connection ends; the consent before typing into a
# peer on Wayland.
target_sources(norvalis_app_views PRIVATE
  widgets/conn_end_note_dialog.cpp
  widgets/login.cpp
  widgets/avatar.cpp
  widgets/wayland_keyboard_dialog.cpp)

# The floating views over a session's screen: the draggable frame, the chat
# window and the mobile peer's action bar.
target_sources(norvalis_app_views PRIVATE widgets/draggable_overlay.cpp)

# File manager: the file-transfer window's tabs, its page with the two panes
# and the transfer cards.
target_sources(norvalis_app_views PRIVATE
  pages/file_manager_tab_page.cpp
  pages/file_manager_page.cpp
  pages/file_manager_pane.cpp
  pages/file_manager_path_bar.cpp
  pages/file_manager_transfers.cpp
  widgets/index_rows.cpp
  widgets/transfer_card.cpp
  widgets/vq/file_blocks.cpp)

# The session toolbar's dialogs: custom image quality, trackpad speed, custom resolution.
target_sources(norvalis_app_views PRIVATE widgets/remote_toolbar_dialogs.cpp)

# Terminal and port-forward windows: the terminal tabs over VTE, the
# clipboard notice, the tunnel tables; the shell the session-tab windows
# (these two and the file transfer's) share.
pkg_check_modules(VTE REQUIRED IMPORTED_TARGET vte-2.91)
target_sources(norvalis_app_views PRIVATE
  pages/terminal_page.cpp
  pages/terminal_tab_page.cpp
  pages/port_forward_page.cpp
  pages/port_forward_tab_page.cpp
  pages/session_tab_window.cpp
  pages/engine_window.cpp)
target_link_libraries(norvalis_app_views PUBLIC PkgConfig::VTE norvalis_app_models norvalis_app_bridge norvalis_host)

# The settings window: its page, its tabs (one file each, and what they
# share), the settings blocks and the shared setting controls.
target_sources(norvalis_app_views PRIVATE
  pages/desktop_setting_page.cpp
  pages/settings/settings_tab_context.cpp
  pages/settings/general_tab.cpp
  pages/settings/security_tab.cpp
  pages/settings/network_tab.cpp
  pages/settings/display_tab.cpp
  pages/settings/account_tab.cpp
  pages/settings/about_tab.cpp
  widgets/window_account.cpp
  widgets/vq/settings_blocks.cpp
  widgets/setting_widgets.cpp)
# The install window's page and its folder check.
target_sources(norvalis_app_views PRIVATE
  pages/install_page.cpp
  widgets/install_directory_confirmation.cpp)
# The folder an installation of this build goes to, which the page shows
# when the core names none.
set_source_files_properties(pages/install_page.cpp PROPERTIES COMPILE_DEFINITIONS
  "NORVALIS_INSTALL_FOLDER=\"${CMAKE_INSTALL_FULL_LIBDIR}/norvalis\"")
# The keyboard shortcuts page, its blocks and its dialogs.
target_sources(norvalis_app_views PRIVATE
  pages/settings/desktop_keyboard_shortcuts_page.cpp
  widgets/vq/shortcut_blocks.cpp
  widgets/keyboard_shortcuts.cpp)
# The display kept awake during the sessions of a window.
target_sources(norvalis_app_views PRIVATE
  widgets/keep_awake.cpp)

# These three bring the models' namespace into the views' (using namespace
# models), which in a batch would reach the sources after them and could let
# a call there find a model's function of the same name: each compiles on its
# own.
set_source_files_properties(widgets/toolbar/remote_toolbar.cpp widgets/remote_toolbar_dialogs.cpp widgets/toolbar/remote_tab_menu.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
