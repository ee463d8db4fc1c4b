// Translation of user-visible texts. Every text is written in the code as a
// key ("desk_tip", "Build Date", "Downloading {}") and turned into the user's
// language here: the language comes from the local "lang" option or else from
// a locale; the key is looked up in that language's table with English as the
// fall-back; one "{...}" placeholder is filled; and in a build with its own
// application name that name replaces "NorValis".
#pragma once

#include <string>
#include <string_view>

namespace lang {

// The text for `name` (a key, possibly with a value in braces in place of its
// "{}": "Downloading {report.pdf}") in the language of the local "lang"
// option, else of `locale` ("en_US.UTF-8", "zh-Hant-HK", "pt-BR", or empty).
std::string translate(std::string_view name, std::string_view locale);

// translate with the system locale (LC_ALL, LC_CTYPE or LANG).
std::string translate_with_system_locale(std::string_view key);

// As translate, with the "lang" option given by the caller.
std::string translate_with_lang(std::string_view name, std::string_view locale, std::string_view lang_option);

// The language code chosen from a "lang" option and a locale ("zh-tw", "pt-br",
// "nb", "en", ...).
std::string language_code(std::string_view lang_option, std::string_view locale);

// The language code translate uses for `locale`: from the user's "lang"
// option when it is set, else from the locale.
std::string current_language_code(std::string_view locale);

// Whether `code` ("de", "pt-br") has a table of texts of its own: English and
// each language whose translation table holds texts. A language without one
// shows the English texts.
bool has_table(std::string_view code);

// The first locale of a ':'-separated list of them in order of preference
// ("xx:de:C", as the UI gives its language names) whose language has a table;
// the first one when none has. A single locale is itself.
std::string preferred_locale(std::string_view locales);

// The system locale: the first set of LC_ALL, LC_CTYPE and LANG, cut before
// its codeset, with "_" turned into "-"; empty when none is set.
std::string system_locale();

}  // namespace lang
