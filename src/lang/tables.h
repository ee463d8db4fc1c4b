// The language tables of the user interface: constant (key, text) pairs
// compiled into the library, one array per language.
#pragma once

#include <span>
#include <string_view>

namespace lang {

struct TextPair {
  std::string_view key;
  std::string_view text;
};

// The English table; the fall-back of every other language.
std::span<const TextPair> english_pairs();

// The translation tables, one per language code ("pt-br" -> pairs_pt_br).
std::span<const TextPair> pairs_de();
std::span<const TextPair> pairs_fr();
std::span<const TextPair> pairs_es();
std::span<const TextPair> pairs_it();
std::span<const TextPair> pairs_pt_br();
std::span<const TextPair> pairs_ru();
std::span<const TextPair> pairs_pl();
std::span<const TextPair> pairs_nl();
std::span<const TextPair> pairs_tr();
std::span<const TextPair> pairs_uk();
std::span<const TextPair> pairs_zh_cn();
std::span<const TextPair> pairs_zh_tw();
std::span<const TextPair> pairs_ja();
std::span<const TextPair> pairs_ko();
std::span<const TextPair> pairs_hi();
std::span<const TextPair> pairs_et();
std::span<const TextPair> pairs_lv();
std::span<const TextPair> pairs_lt();
std::span<const TextPair> pairs_sl();
std::span<const TextPair> pairs_sr();
std::span<const TextPair> pairs_hr();
std::span<const TextPair> pairs_bg();
std::span<const TextPair> pairs_sk();
std::span<const TextPair> pairs_fi();
std::span<const TextPair> pairs_nb();
std::span<const TextPair> pairs_da();
std::span<const TextPair> pairs_ar();
std::span<const TextPair> pairs_he();
std::span<const TextPair> pairs_fa();
std::span<const TextPair> pairs_cs();
std::span<const TextPair> pairs_sv();
std::span<const TextPair> pairs_hu();
std::span<const TextPair> pairs_ro();
std::span<const TextPair> pairs_el();
std::span<const TextPair> pairs_vi();
std::span<const TextPair> pairs_id();
std::span<const TextPair> pairs_ur();
std::span<const TextPair> pairs_th();
std::span<const TextPair> pairs_az();
std::span<const TextPair> pairs_be();
std::span<const TextPair> pairs_ca();
std::span<const TextPair> pairs_eo();
std::span<const TextPair> pairs_eu();
std::span<const TextPair> pairs_gl();
std::span<const TextPair> pairs_gu();
std::span<const TextPair> pairs_ge();
std::span<const TextPair> pairs_kz();
std::span<const TextPair> pairs_ml();
std::span<const TextPair> pairs_pt_pt();
std::span<const TextPair> pairs_sc();
std::span<const TextPair> pairs_sq();
std::span<const TextPair> pairs_ta();

// A translation table under the language code that selects it.
struct TranslationTable {
  std::string_view code;
  std::span<const TextPair> (*pairs)();
};

// Every translation table, English not among them.
std::span<const TranslationTable> translation_tables();

}  // namespace lang
