// The blocks of the main window's home page: the dark device sidebar, a
// labelled value on it (this machine's ID, the one-time password), a notice
// card on it and the service status row at its foot. They draw only what
// their inputs say; callers pass translated texts and the actions to run.
// Child views passed in are made with Gtk::manage and owned by the block.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// The left column of the home page: a scrolling column (the header, the
// heading with its tip, the ID board, the password board, the sections),
// a divider and the footer, on the dark panel colour.
class VqDeviceSidebar : public Gtk::Box, public VqThemed {
 public:
  struct Options {
    Gtk::Widget* header = nullptr;
    std::optional<std::string> title{};
    std::string subtitle{};
    Gtk::Widget* idBoard = nullptr;
    Gtk::Widget* passwordBoard = nullptr;
    std::vector<Gtk::Widget*> sections{};
    Gtk::Widget* footer = nullptr;
    int width = 280;
  };
  explicit VqDeviceSidebar(Options options);
  void restyle() override;
  // The scrolling content column (its laid-out size is the pane's size).
  Gtk::Box& content() { return content_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  // Exactly its width, whatever its texts would like.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;

 private:
  int width_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_;
  std::unique_ptr<VqLabel> title_, subtitle_;
  Gtk::DrawingArea divider_;
  Gtk::Box footerBox_;
};

// A labelled value on the sidebar. Hero: the label row carries the actions
// and the value (large monospace) shrinks to fit the width; otherwise the
// label sits above a row of the value and the actions. Masked values show
// bullets; boxed ones sit in a light rounded box.
class VqSidebarValue : public Gtk::Box, public VqThemed {
 public:
  struct Options {
    std::string label{};
    std::string value{};
    bool hero = false;
    std::vector<Gtk::Widget*> actions{};
    std::function<void()> onDoubleTap{};
    bool masked = false;
    bool boxed = false;
  };
  explicit VqSidebarValue(Options options);
  void restyle() override;
  // The text drawn as the value (bullets when masked).
  std::string shownText() const { return value_.get_text(); }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void fit(int width);
  Options options_;
  VqEyebrow label_;
  Gtk::EventBox valueBox_;
  VqSurface box_;
  VqLabel value_;
  Gtk::Box row_;
  double fittedSize_ = 0;
};

// A notice card on the sidebar: an accent marker, the title in bold with the
// message beneath (or the message alone), an optional close button, and a
// primary and an on-dark button when labels are given.
class VqSidebarNotice : public VqSurface, public VqThemed {
 public:
  struct Options {
    std::optional<std::string> title{};
    std::string message{};
    std::optional<std::string> actionLabel{};
    std::function<void()> onAction{};
    std::optional<std::string> secondaryLabel{};
    std::function<void()> onSecondary{};
    std::function<void()> onClose{};
  };
  explicit VqSidebarNotice(Options options);
  void restyle() override;
  bool hasButtons() const { return bool(buttons_); }
  // The row of the buttons (null without any).
  VqWrapBox* buttons() { return buttons_.get(); }
  bool hasClose() const { return bool(close_); }

 private:
  Options options_;
  Gtk::Box column_, top_;
  Gtk::DrawingArea marker_;
  VqLabel heading_;
  std::unique_ptr<VqLabel> message_;
  std::unique_ptr<VqIconButton> close_;
  std::unique_ptr<VqWrapBox> buttons_;
};

// The 32-high status row at the sidebar's foot: a status dot, the text cut
// with an ellipsis, an optional link and the trailing button.
class VqServiceStatus : public Gtk::Box, public VqThemed {
 public:
  struct Options {
    theme::VqStatus status = theme::VqStatus::online;
    std::string label{};
    std::optional<std::string> actionLabel{};
    std::function<void()> onAction{};
    Gtk::Widget* trailing = nullptr;
    bool glow = true;
    // The label wraps onto more lines instead of being cut with an ellipsis.
    bool wrap = false;
  };
  explicit VqServiceStatus(Options options);
  void restyle() override;
  const std::string& labelText() const { return options_.label; }
  bool hasLink() const { return bool(link_); }
  VqInteractive* link() { return link_.get(); }

 private:
  Options options_;
  VqStatusDot dot_;
  VqLabel label_;
  std::unique_ptr<VqInteractive> link_;
  std::unique_ptr<VqLabel> linkLabel_;
};

// The 52-square button beside the connect button that opens its menu: a
// chevron down, up while the menu is `open`; outlined, and filled with the
// hover colour while hovered or open.
class VqConnectMoreButton : public VqInteractive {
 public:
  VqConnectMoreButton(std::function<void()> onTap, const std::string& tooltip, bool open);
  bool open() const { return open_; }

 private:
  bool open_;
  VqSurface surface_;
  VqIcon glyph_;
};

// One tab of the peer lists: the icon and the label 7 apart on a 36-high
// line, underlined in the accent colour while selected, 20 of space after
// it. A compact tab (a narrow bar) shows its icon only and is still named
// by its label.
class VqPeerTab : public VqInteractive {
 public:
  struct Options {
    std::string icon{};
    std::string label{};
    bool selected = false;
    std::function<void()> onTap{};
    bool compact = false;
  };
  explicit VqPeerTab(Options options);
  bool selected() const { return options_.selected; }
  // The underline's colour as drawn (transparent when not selected).
  theme::Color underline() const { return underline_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Options options_;
  Gtk::Box row_;
  VqIcon icon_;
  std::unique_ptr<VqLabel> label_;
  theme::Color underline_ = theme::kTransparent;
};

// A peer card of the desktop grid: the platform tile (the picture on a dark
// square, the online dot in a ring over its bottom-right corner, a badge in
// its top-left one), then the title, the subtitle and the note, then the
// trailing view. The border darkens and a shadow shows while the mouse is
// over it.
class VqPeerCardView : public Gtk::EventBox, public VqThemed {
 public:
  struct Options {
    std::string title{};
    std::string subtitle{};
    std::string note{};
    Gtk::Widget* platformImage = nullptr;
    bool online = false;
    Gtk::Widget* trailing = nullptr;
    Gtk::Widget* badgeIcon = nullptr;
    int height = 76;
  };
  explicit VqPeerCardView(Options options);
  void restyle() override;
  bool hovered() const { return hovered_; }
  VqSurface& surface() { return surface_; }
  VqSurface& tile() { return tileFrame_; }
  VqStatusDot& dot() { return dot_; }
  VqLabel& title() { return title_; }
  VqLabel& subtitle() { return subtitle_; }
  VqLabel* note() { return note_.get(); }
  Gtk::Box& texts() { return texts_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  Options options_;
  bool hovered_ = false;
  VqSurface surface_;
  Gtk::Overlay tile_;
  VqSurface tileFrame_, ring_;
  VqStatusDot dot_;
  Gtk::Box texts_;
  VqLabel title_, subtitle_;
  std::unique_ptr<VqLabel> note_;
};

}  // namespace app::desktop
