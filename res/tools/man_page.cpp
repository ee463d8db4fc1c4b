// Writes the manual page from its template, with the list of option keys in
// place of the line "@OPTION_KEYS@": the keys and kinds of the table that
// "--option" checks values against, so that the page lists what the program
// takes. Usage: norvalis_man_page TEMPLATE OUTPUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "vexo_common/config/option_table.h"

namespace {

// Text as roff shows it literally: a hyphen is "\-", a backslash "\e".
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-') out += "\\-";
    else if (c == '\\') out += "\\e";
    else out += c;
  }
  return out;
}

std::string option_keys() {
  // Keys are not hyphenated nor spread out: each reads as it is typed.
  std::string out = ".nh\n.ad l\n";
  for (const auto& group : vexo_common::config::option_key_groups()) {
    out += ".TP\n.B " + roff(group.takes) + "\n";
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
      out += roff(group.entries[i]) + (i + 1 < group.entries.size() ? ",\n" : "\n");
    }
  }
  return out + ".ad\n.hy\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: norvalis_man_page TEMPLATE OUTPUT\n";
    return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream page;
  for (std::string line; std::getline(in, line);) {
    if (line == "@OPTION_KEYS@") {
      page << option_keys();
    } else {
      page << line << "\n";
    }
  }
  std::ofstream out(argv[2]);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
