// The user options (the second configuration file's "options") that the
// program reads, each with the kind of value its readers take: Y/N switches,
// whole numbers in a range, one of a few words, or free text. The settings
// commands check a value against it before anything is stored; reading is
// not checked: a value stored earlier is read as before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_common::config {

enum class OptionKind {
  Text,    // anything
  YesNo,   // "Y" or "N"
  Number,  // a decimal whole number within [min, max]
  Choice,  // one of `choices`
};

struct OptionSpec {
  std::string_view key;
  OptionKind kind = OptionKind::Text;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::span<const std::string_view> choices = {};
  // Takes effect only while the host serves peers: with "stop-service" at
  // "Y" no rendezvous server, relay or direct access is used at all.
  bool needs_service = false;
};

// A key or value as a message shows it: in double quotes, a long one (a file
// pasted by mistake) cut, so that the sentence stays one readable line.
std::string shown_option_text(std::string_view text);

// The entry of `key`; none for a key the program does not read.
const OptionSpec* find_option_spec(std::string_view key);

// Every option the program reads, sorted by key: what the help and the
// manual page list, so that their lists are the ones the commands check.
std::span<const OptionSpec> option_specs();

// What the option takes, in words: "Y or N", "a whole number from 1 to
// 65535", "one of "a", "b"", "any text".
std::string option_takes_text(const OptionSpec& spec);

// The options by the kind of value they take (switches, numbers, words,
// text), each entry a key with its range or words.
struct OptionKeyGroup {
  std::string takes;  // "Y or N", "a whole number", "one of its words", "any text"
  std::vector<std::string> entries;
};
std::vector<OptionKeyGroup> option_key_groups();

// Why `value` is not one the option `spec` takes, as a sentence naming the
// key, what it takes and the value; none when it is. An empty value is
// always taken: it removes the option.
std::optional<std::string> option_value_refusal(const OptionSpec& spec, std::string_view value);

}  // namespace vexo_common::config
