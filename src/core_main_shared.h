// What the pieces of the core's entry share: the one-shot commands' answers
// and refusals, the end of a process that ran a command, and the commands
// the dispatch runs (core_commands.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core_main {

// One-shot commands answer on standard output, one line each.
void print_line(std::string_view text);
// A refusal or failure goes to standard error.
void say_refusal(std::string_view text);
[[noreturn]] void end_process(int status);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// What "--import-config" takes, said when it is given the wrong number of
// arguments.
inline constexpr std::string_view kImportConfigUsage =
    "The --import-config command takes the configuration file to import (norvalis --import-config FILE).";

// The settings commands; each answers whether it did what it was asked.
bool cmd_set_id(const std::vector<std::string>& args);
bool cmd_option(const std::vector<std::string>& args);
bool cmd_password(const std::vector<std::string>& args);
bool cmd_set_unlock_pin(const std::vector<std::string>& args);
bool cmd_deploy(const std::vector<std::string>& args);
bool cmd_assign(const std::vector<std::string>& args);

}  // namespace core_main
