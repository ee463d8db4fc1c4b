#include "platform/gtk_sudo/gtk_sudo.h"

#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux.h"
#include "platform/linux/elevate.h"
#include "platform/linux/sudo_driver.h"
#include "vexo_common/config.h"
#include "vexo_common/thread.h"
#include "vexo_common/log.h"

namespace platform::gtk_sudo {

namespace {

std::function<void()>& FLUSH() {
  static std::function<void()> f;
  return f;
}

// Ends at once, also from the driver thread while the GUI runs.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (FLUSH()) FLUSH()();
  std::_Exit(code);
}

std::string app_name() { return vexo_common::config::APP_NAME().get(); }

void place_above(Gtk::Window& w) {
  w.set_position(Gtk::WIN_POS_CENTER);
  w.set_keep_above(true);
}

[[noreturn]] void error_dialog_and_exit(const std::string& text) {
  NV_ERROR(LOG_TARGET, "Error dialog: {}, exit code: {}", text, -1);
  Gtk::MessageDialog dialog("Error", false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
  dialog.set_title(app_name());
  dialog.set_secondary_text(text);
  place_above(dialog);
  dialog.run();
  dialog.close();
  end_process(-1);
}

struct PollContext {
  std::shared_ptr<SudoChannel> to_dialog, to_driver;
  std::shared_ptr<UserCell> user;
  std::shared_ptr<vexo_common::Locked<std::string>> remembered = std::make_shared<vexo_common::Locked<std::string>>();
  Translate translate;
};

void password_dialog(PollContext& ctx, const msg::Prompt& prompt) {
  const std::string remembered = ctx.remembered->get();
  const std::string user = ctx.user->get();
  Gtk::Dialog dialog(app_name(), true);
  dialog.set_default_response(Gtk::RESPONSE_OK);
  dialog.set_size_request(400, -1);
  Gtk::Box* content = dialog.get_content_area();
  content->set_spacing(10);
  content->set_border_width(10);

  Gtk::Label title(ctx.translate("Authentication Required"));
  title.set_margin_top(10);
  Gtk::Image avatar;
  avatar.set_from_icon_name("avatar-default-symbolic", Gtk::ICON_SIZE_DIALOG);
  avatar.set_margin_top(10);
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 5);
  row.set_halign(Gtk::ALIGN_CENTER);
  row.set_valign(Gtk::ALIGN_CENTER);
  row.set_vexpand(true);
  Gtk::Label user_label(user);
  Gtk::Button edit_button;
  edit_button.set_relief(Gtk::RELIEF_NONE);
  edit_button.set_image_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_BUTTON);
  // An icon alone says nothing to a screen reader: the button and the field
  // are named.
  edit_button.set_tooltip_text(ctx.translate("Edit"));
  edit_button.get_accessible()->set_name(ctx.translate("Edit"));
  Gtk::Entry user_entry;
  user_entry.set_alignment(0.5);
  user_entry.set_size_request(100, -1);
  row.pack_start(user_label, false, false);
  row.pack_start(edit_button, false, false);
  row.pack_start(user_entry, false, false);
  Gtk::Entry password_input;
  password_input.set_visibility(false);
  password_input.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  password_input.set_placeholder_text(ctx.translate("Password"));
  password_input.get_accessible()->set_name(ctx.translate("Password"));
  password_input.set_margin_top(20);
  password_input.set_margin_start(30);
  password_input.set_margin_end(30);
  password_input.set_activates_default(true);
  password_input.set_text(remembered);
  password_input.set_alignment(0.5);
  Gtk::Label error_label;
  error_label.set_selectable(true);
  // The driver's texts are fixed ones ("Sorry, try again."), yet escaped:
  // markup is no place for raw text.
  error_label.set_markup("<span font='10' foreground='orange'>" + Glib::Markup::escape_text(prompt.error) + "</span>");
  Gtk::Box buttons(Gtk::ORIENTATION_HORIZONTAL, 10);
  buttons.set_hexpand(true);
  buttons.set_homogeneous(true);
  buttons.set_margin_top(10);
  Gtk::Button cancel(ctx.translate("Cancel")), authenticate(ctx.translate("Authenticate"));
  cancel.set_hexpand(true);
  authenticate.set_hexpand(true);
  buttons.pack_start(cancel);
  buttons.pack_start(authenticate);

  content->pack_start(title, false, false);
  content->pack_start(avatar, false, false);
  content->pack_start(row, true, true);
  content->pack_start(password_input, false, false);
  if (!prompt.error.empty()) content->pack_start(error_label, false, false);
  content->pack_start(buttons, false, false);

  auto finish_edit = [&](bool focus_password) {
    user_label.set_text(user_entry.get_text());
    user_entry.hide();
    user_label.show();
    edit_button.show();
    if (focus_password) password_input.grab_focus();
  };
  edit_button.signal_clicked().connect([&] {
    user_entry.set_text(user_label.get_text());
    user_label.hide();
    edit_button.hide();
    user_entry.show();
    user_entry.grab_focus();
  });
  user_entry.signal_activate().connect([&] { finish_edit(true); });
  user_entry.signal_focus_out_event().connect(
      [&](GdkEventFocus*) {
        if (user_entry.get_visible()) finish_edit(false);
        return false;
      },
      false);
  password_input.signal_activate().connect([&] { dialog.response(Gtk::RESPONSE_OK); });
  authenticate.signal_clicked().connect([&] { dialog.response(Gtk::RESPONSE_OK); });
  cancel.signal_clicked().connect([&] { dialog.response(Gtk::RESPONSE_CANCEL); });

  dialog.show_all();
  place_above(dialog);
  password_input.grab_focus();
  user_entry.hide();
  if (!prompt.user_editable) edit_button.hide();
  const int answer = dialog.run();
  dialog.hide();
  SudoMessage reply = msg::Cancel{};
  if (answer == Gtk::RESPONSE_OK) {
    const std::string name = user_entry.get_visible() ? user_entry.get_text() : user_label.get_text();
    const std::string password = password_input.get_text();
    ctx.remembered->set(password);
    reply = msg::Password{name, password};
  }
  if (ctx.to_driver->send(std::move(reply)) == vexo_common::SendResult::Closed)
    error_dialog_and_exit("Channel error: the driver is gone");
}

bool poll_driver_messages(PollContext& ctx) {
  auto m = ctx.to_dialog->try_receive();
  if (!m) return true;
  if (auto* p = std::get_if<msg::Prompt>(&*m)) {
    password_dialog(ctx, *p);
  } else if (auto* e = std::get_if<msg::Error>(&*m)) {
    error_dialog_and_exit(e->text);
  } else if (auto* x = std::get_if<msg::Exit>(&*m)) {
    NV_INFO(LOG_TARGET, "Exit code: {}", x->code);
    end_process(x->code);
  }
  return true;
}

[[noreturn]] void run_dialog_mode(const std::vector<std::string>& command_lines, Translate translate) {
  auto app = Gtk::Application::create(std::string());
  PollContext ctx;
  ctx.to_dialog = std::make_shared<SudoChannel>();
  ctx.to_driver = std::make_shared<SudoChannel>();
  // sudo, run by this process, asks for the password of the user this
  // process runs as: the dialog names that user (the seat's active user may
  // be another one). A name changed in the dialog is reached through su,
  // with that user's password.
  const std::string asked_for = platform::linux::current_username();
  ctx.user = std::make_shared<UserCell>(asked_for);
  ctx.translate = std::move(translate);
  app->signal_activate().connect([&ctx] {
    Glib::signal_timeout().connect([&ctx] { return poll_driver_messages(ctx); }, 50);
  });
  // The driver lives as long as this mode, which ends the process from
  // either side (end_process) without coming back here.
  vexo_common::Thread driver("sudo-driver", [to_dialog = ctx.to_dialog, to_driver = ctx.to_driver, user = ctx.user,
                                             command_lines, asked_for] {
    if (auto code = run_sudo_driver(*to_dialog, *to_driver, *user, asked_for, command_lines)) end_process(*code);
  });
  app->hold();
  char prog[] = "norvalis";
  char* argv[] = {prog, nullptr};
  app->run(1, argv);
  NV_DEBUG(LOG_TARGET, "The application run has returned");
  end_process(-1);
}

}  // namespace

void run(const std::vector<std::string>& args, Translate translate, std::function<void()> flush) {
  FLUSH() = std::move(flush);
  const std::vector<std::string> command_lines(args.begin() + 2, args.end());
  if (args[1] == "cmd") end_process(run_terminal_mode(command_lines));
  run_dialog_mode(command_lines, std::move(translate));
}

}  // namespace platform::gtk_sudo
