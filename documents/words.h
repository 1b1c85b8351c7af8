// The amount in words ("Сумма прописью") of printed forms and contracts:
// roubles, or one of the 16 currencies of the per-user switch "currency".
//
// The words cover amounts whose whole part is below 10^12; a larger amount
// (and INT64_MIN, whose magnitude has no int64) is written in figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/tpl/template.h"
#include "core/tpl/value.h"
#include "core/units.h"

struct Currency {
  const char* name;
  const char* symbol;
  bool feminine;      // gender of the last group of units
  const char* major[3];  // for one, for a few, for many
  const char* minor[3];
  bool noMinor;       // no hundredths are written
  bool ukrainian;     // Ukrainian numerals
  bool noWords;       // the amount in words is empty
};
// Indexed by the value of the switch "currency".
extern const Currency currencies[kCurrencyCount];

// The words of 0 to 999 with the Russian tables (empty for 0).
std::vector<std::string> triadWords(int n, bool feminine);
// The same with the Ukrainian tables when `ukrainian`.
std::vector<std::string> triadWordsLang(int n, bool feminine, bool ukrainian);

// "Одна тысяча двести тридцать четыре рубля 99 копеек".
std::string sumWords(int64_t kopecks);
// In the currency of `index`; an index outside the table counts as roubles.
std::string sumWordsCur(int64_t kopecks, int index);

// The user's currency index: the switch "currency", 0 when it is no index.
int currency(App& app, const User* u);
// The amount in words in the user's currency; what printed forms call.
std::string words(App& app, const User* u, int64_t kopecks);

// One example line per currency for the settings page.
struct curExample {
  std::string Name;
  std::string Sum;    // "1 234,99" and the symbol, no space between
  std::string Words;  // 123 499 hundredths in words
};
TPL_FIELDS(curExample, Name, Sum, Words)
std::vector<curExample> curExamples();

// Puts the documents' template functions ("sumWords") into the set, in
// place of their placeholders, before the templates are parsed.
void documentFuncs(tpl::FuncMap& funcs);
