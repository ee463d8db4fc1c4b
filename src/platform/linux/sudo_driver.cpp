#include "platform/linux/sudo_driver.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux.h"
#include "platform/linux/elevate.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"

namespace platform::gtk_sudo {

namespace {

constexpr std::string_view kRetryLine = "sudo: Authentication failed, try again.";

enum class Echo { Off, Timeout, Error };

// sudo turns the terminal's echo off just after it printed its prompt; a
// line ending in ":" with the echo still on is no password prompt.
std::pair<Echo, std::string> get_echo_turn_off(int master) {
  auto clock = elevate_clock();
  for (int i = 0; i < 10; ++i) {
    termios t{};
    if (::tcgetattr(master, &t) != 0) return {Echo::Error, std::strerror(errno)};
    if (!(t.c_lflag & ECHO)) return {Echo::Off, {}};
    clock->sleep_for(std::chrono::milliseconds(10));
  }
  return {Echo::Timeout, {}};
}

std::string last_line_of(const std::string& text) {
  if (text.find('\n') == std::string::npos) return text;
  std::string_view rest(text);
  std::string_view last;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    last = rest.substr(0, nl);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  return vexo_common::trim(last);
}

// The last non-empty line before the text's last one; empty when there is
// none.
std::string line_before_last(const std::string& text) {
  const auto nl = text.rfind('\n');
  if (nl == std::string::npos) return {};
  return last_line_of(vexo_common::trim(std::string_view(text).substr(0, nl)));
}

// 1. The first dialog, before sudo starts: the user it names and the
// password typed there; false when it is gone, cancelled or says something
// else.
bool ask_first_password(SudoChannel& to_dialog, SudoChannel& to_driver, UserCell& user,
                        std::optional<std::string>& initial_password) {
  if (to_dialog.send(msg::Prompt{"", true}) == vexo_common::SendResult::Closed) {
    NV_ERROR(LOG_TARGET, "Channel error: the dialog is gone");
    return false;
  }
  auto reply = to_driver.receive_blocking();
  if (reply && std::holds_alternative<msg::Password>(*reply)) {
    auto& p = std::get<msg::Password>(*reply);
    user.set(p.user);
    initial_password = std::move(p.password);
    return true;
  }
  if (reply && std::holds_alternative<msg::Cancel>(*reply)) {
    NV_INFO(LOG_TARGET, "User canceled");
  } else {
    NV_ERROR(LOG_TARGET, "Unexpected message");
  }
  return false;
}

// 3. The read loop over the child's terminal: each prompt is answered with
// the password typed before sudo started or with one the dialog asks for,
// and what the child said last is kept for the end report.
class SudoChildTerminal {
 public:
  SudoChildTerminal(SudoChannel& to_dialog, SudoChannel& to_driver, pid_t pid, int master,
                    std::optional<std::string> initial_password, std::optional<std::string> other_user)
      : to_dialog_(to_dialog), to_driver_(to_driver), pid_(pid), master_(master),
        initial_password_(std::move(initial_password)), other_user_(std::move(other_user)),
        no_previous_try_(!initial_password_) {}

  // Runs until the child lets go of its terminal or the exchange ends; the
  // child's last output.
  std::string run() {
    for (;;) {
      std::array<char, 1024> buf{};
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n < 0 && errno == EAGAIN) {
        // Until the child writes or lets go of its terminal.
        pollfd p{master_, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      if (n < 0) {
        NV_DEBUG(LOG_TARGET, "Read error: {}", std::strerror(errno));
        break;
      }
      if (n == 0) {
        NV_INFO(LOG_TARGET, "read from child: EOF");
        break;
      }
      const std::string text =
          vexo_common::trim(platform::linux::lossy_utf8(std::string_view(buf.data(), std::size_t(n))));
      if (!take_output(text)) break;
    }
    return last_output_;
  }

 private:
  // One read of the child's output; false when the loop ends.
  bool take_output(const std::string& text) {
    const std::string last = last_line_of(text);
    NV_INFO(LOG_TARGET, "read from child: {}", text);
    if ((last.starts_with("sudo:") || last.starts_with("su:")) && last != kRetryLine) {
      if (to_dialog_.send(msg::Error{last}) == vexo_common::SendResult::Closed) {
        NV_ERROR(LOG_TARGET, "Channel error: the dialog is gone");
        kill_child(pid_);
      }
      return false;
    }
    if (!last.empty() && last.back() == ':') return answer_prompt(text);
    if (!last.empty() && initial_password_) {
      NV_ERROR(LOG_TARGET, "received not empty line: {}, clear initial password", last);
      initial_password_.reset();
      no_previous_try_ = true;
    }
    // A read of white space alone is no output: the line feed that ends the
    // child's last line may come in a read after the line's text.
    if (!text.empty()) last_output_ = text;
    return true;
  }

  bool answer_prompt(const std::string& text) {
    // Text that came with the prompt in one read counts as it would have
    // in a read of its own: how the child's writes fall into reads is
    // chance, and a notice before the prompt must not be missed for it.
    if (const std::string before = line_before_last(text); !before.empty() && initial_password_) {
      NV_ERROR(LOG_TARGET, "received not empty line: {}, clear initial password", before);
      initial_password_.reset();
      no_previous_try_ = true;
    }
    auto [echo, err] = get_echo_turn_off(master_);
    if (echo == Echo::Error) {
      NV_ERROR(LOG_TARGET, "get_echo_turn_off error: {}", err);
      last_output_.clear();
      return true;
    }
    if (echo == Echo::Timeout) {
      NV_WARN(LOG_TARGET, "get_echo_turn_off timeout");
      last_output_.clear();
      return true;
    }
    NV_DEBUG(LOG_TARGET, "get_echo_turn_off ok");
    last_output_.clear();
    if (!initial_password_) return answer_from_dialog();
    if (!send_password(*initial_password_)) return false;
    if (other_user_ && !used_once_) {
      used_once_ = true;  // the same password answers su first, then sudo
    } else {
      initial_password_.reset();
    }
    return true;
  }

  bool answer_from_dialog() {
    if (to_dialog_.send(msg::Prompt{no_previous_try_ ? "" : "Sorry, try again.", false}) ==
        vexo_common::SendResult::Closed) {
      NV_ERROR(LOG_TARGET, "Channel error: the dialog is gone");
      kill_child(pid_);
      return false;
    }
    auto reply = to_driver_.receive_blocking();
    if (reply && std::holds_alternative<msg::Password>(*reply)) {
      if (!send_password(std::get<msg::Password>(*reply).password)) return false;
      no_previous_try_ = false;
      return true;
    }
    if (reply && std::holds_alternative<msg::Cancel>(*reply)) {
      NV_INFO(LOG_TARGET, "User canceled");
      kill_child(pid_);
    } else {
      NV_ERROR(LOG_TARGET, "Unexpected message");
    }
    return false;
  }

  bool send_password(const std::string& pw) {
    if (write_all(master_, pw + "\n")) return true;
    const std::string e = std::string("Failed to send password: ") + std::strerror(errno);
    if (to_dialog_.send(msg::Error{e}) == vexo_common::SendResult::Closed)
      NV_ERROR(LOG_TARGET, "Channel error: the dialog is gone");
    kill_child(pid_);
    return false;
  }

  SudoChannel& to_dialog_;
  SudoChannel& to_driver_;
  const pid_t pid_;
  const int master_;
  std::optional<std::string> initial_password_;
  const std::optional<std::string> other_user_;
  bool no_previous_try_;
  bool used_once_ = false;
  std::string last_output_;
};

}  // namespace

std::optional<int> run_sudo_driver(SudoChannel& to_dialog, SudoChannel& to_driver, UserCell& user,
                                   const std::string& active_user, const std::vector<std::string>& command_lines) {
  std::optional<std::string> initial_password;
  // 1. The first dialog (root needs none).
  if (active_user != "root" && !ask_first_password(to_dialog, to_driver, user, initial_password)) return -1;

  // 2. The child.
  const std::string chosen = user.get();
  std::optional<std::string> other_user;
  if (chosen != active_user) other_user = chosen;
  const SudoStart start = start_sudo_child(other_user, command_lines);
  if (!start.child && start.forkpty_failed) {
    if (to_dialog.send(msg::Error{"Forkpty error: " + start.error}) == vexo_common::SendResult::Closed) {
      NV_ERROR(LOG_TARGET, "Channel error: the dialog is gone");
      return -1;
    }
    return std::nullopt;
  }
  if (!start.child) {
    (void)to_dialog.send(msg::Error{"fcntl error: " + start.error});
    return -1;
  }
  const pid_t pid = start.child->pid;
  const int master = start.child->master;

  // 3. The read loop.
  SudoChildTerminal terminal(to_dialog, to_driver, pid, master, std::move(initial_password), other_user);
  const std::string last_output = terminal.run();

  // 4. The end report.
  const int code = wait_sudo_child(pid);
  const SudoMessage report = code != 0 && !last_output.empty() ? SudoMessage(msg::Error{last_output})
                                                                : SudoMessage(msg::Exit{code});
  ::close(master);
  if (to_dialog.send(report) == vexo_common::SendResult::Closed) {
    NV_ERROR(LOG_TARGET, "Channel error: the dialog is gone");
    return -1;
  }
  return std::nullopt;
}

}  // namespace platform::gtk_sudo
