// The document vocabulary: document types, states and settlement kinds,
// each an enum for the code and one table of the code as stored (in
// documents.dtype, documents.state, documents.settlement) and the text the
// pages show; with the payment types a posting writes and the journal's
// filter names. The tables' order is the order the pages list them in.
//
// A stored code that is in no table still loads: it reads Unknown, keeps
// its text in the record, and its name is the code itself (types, states,
// payment types) or empty (settlements), as the pages have always shown.
#pragma once

#include <string>
#include <string_view>

#include "core/tpl/template.h"

enum class DocType {
  Supply,       // from a supplier
  Purchase,     // a buy-in of used goods from a private person
  Sale,
  Return,       // from a buyer
  Writeoff,
  Revaluation,
  Inventory,
  Pack,         // the assembly of a kit from goods in stock
  Sample,       // a goods template made of other goods
  Unknown,
};

enum class DocState { Draft, Posted, Canceled, Unknown };

// Any kind but cash needs the right "pay_" + code; credit and debt are for
// sales only.
enum class SettlementKind { Cash, Card, Transfer, Credit, Debt, Unknown };

struct DocTypeRow {
  DocType type;
  std::string_view code;  // also the right the type needs
  std::string_view name;
  std::string_view icon;       // of the side panel
  std::string_view postLabel;  // the post button's text
};

inline constexpr DocTypeRow kDocTypes[9] = {
    {DocType::Supply, "supply", "Поступление", "supply", "Принять"},
    {DocType::Purchase, "purchase", "Скупка", "buyers", "Принять"},
    {DocType::Sale, "sale", "Продажа", "sale", "Продать"},
    {DocType::Return, "return", "Возврат", "return", "Вернуть"},
    {DocType::Writeoff, "writeoff", "Списание", "writeoff", "Списать"},
    {DocType::Revaluation, "revaluation", "Переоценка", "reval", "Переоценить"},
    {DocType::Inventory, "inventory", "Инвентаризация", "kit", "Принять"},
    {DocType::Pack, "pack", "Комплектация", "journal", "Собрать"},
    {DocType::Sample, "sample", "Шаблон", "journal", "Создать"},
};
// What an unknown type shows.
inline constexpr std::string_view kDefaultDocIcon = "journal";
inline constexpr std::string_view kDefaultPostLabel = "Принять";

struct DocStateRow {
  DocState state;
  std::string_view code;
  std::string_view name;
};

inline constexpr DocStateRow kDocStates[3] = {
    {DocState::Draft, "draft", "черновик"},
    {DocState::Posted, "posted", "оформлен"},
    {DocState::Canceled, "canceled", "отменён"},
};

struct SettlementRow {
  SettlementKind kind;
  std::string_view code;
  std::string_view name;
};

// "cash" is the default. The legacy database numbers the kinds in this order.
inline constexpr SettlementRow kSettlements[5] = {
    {SettlementKind::Cash, "cash", "наличные"},
    {SettlementKind::Card, "card", "карта"},
    {SettlementKind::Transfer, "transfer", "безнал"},
    {SettlementKind::Credit, "credit", "кредит"},
    {SettlementKind::Debt, "debt", "долг"},
};

// Unknown for a code in no table.
DocType docTypeOf(std::string_view code);
DocState docStateOf(std::string_view code);
SettlementKind settlementOf(std::string_view code);

// The stored codes; "" for Unknown.
std::string_view codeOf(DocType type);
std::string_view codeOf(DocState state);
std::string_view codeOf(SettlementKind kind);

bool isSettlementKind(std::string_view code);

// The names the pages show; the fallback of each is noted.
std::string docTypeName(std::string_view type);       // unknown: unchanged
std::string stateName(std::string_view state);        // unknown: unchanged
std::string settleName(std::string_view settlement);  // unknown: ""
std::string payName(std::string_view ptype);          // unknown: unchanged
std::string filterName(std::string_view key);         // unknown: ""
std::string docIcon(std::string_view type);           // unknown: kDefaultDocIcon
std::string postLabel(DocType type);                  // unknown: kDefaultPostLabel

// Puts the vocabulary's template functions (docTypeName, stateName,
// settleName, payName, filterName, docIcon) into the set in place of their
// placeholders, before the templates are parsed.
void vocabularyFuncs(tpl::FuncMap& funcs);
