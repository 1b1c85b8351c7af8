#include "documents/vocabulary.h"

#include "core/funcs.h"
#include "core/log.h"
#include "core/lists.h"

namespace {

// Payment types: "in_" or "out_" and the document's settlement for the
// payments of postings, the cash desk's own otherwise.
const KeyName kPayNames[10] = {
    {"in_cash", "Приход наличными"},
    {"in_card", "Приход по карте"},
    {"in_transfer", "Приход безналом"},
    {"in_credit", "Продажа в кредит"},
    {"in_debt", "Продажа в долг"},
    {"out_credit", "Возврат кредитной продажи"},
    {"out_debt", "Возврат продажи в долг"},
    {"out_cash", "Расход наличными (скупки, закуп)"},
    {"out_card", "Возвраты на карту"},
    {"out_transfer", "Расход переводом"},
};

// The journal's filters.
const KeyName kFilterNames[6] = {
    {"number", "номер документа"}, {"supplier", "поставщик"},
    {"buyer", "покупатель"},       {"dtype", "тип документа"},
    {"settlement", "статус оплаты"}, {"user", "пользователь"},
};

template <class Row, size_t N>
const Row* rowOf(const Row (&table)[N], std::string_view code) {
  for (const Row& r : table) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

template <size_t N>
std::string keyNameOr(const KeyName (&list)[N], std::string_view key, std::string_view fallback) {
  for (const KeyName& e : list) {
    if (key == e.key) return e.name;
  }
  return std::string(fallback);
}

}  // namespace

DocType docTypeOf(std::string_view code) {
  const DocTypeRow* r = rowOf(kDocTypes, code);
  return r ? r->type : DocType::Unknown;
}

DocState docStateOf(std::string_view code) {
  const DocStateRow* r = rowOf(kDocStates, code);
  return r ? r->state : DocState::Unknown;
}

SettlementKind settlementOf(std::string_view code) {
  const SettlementRow* r = rowOf(kSettlements, code);
  return r ? r->kind : SettlementKind::Unknown;
}

std::string_view codeOf(DocType type) {
  for (const DocTypeRow& r : kDocTypes) {
    if (r.type == type) return r.code;
  }
  return {};
}

std::string_view codeOf(DocState state) {
  for (const DocStateRow& r : kDocStates) {
    if (r.state == state) return r.code;
  }
  return {};
}

std::string_view codeOf(SettlementKind kind) {
  for (const SettlementRow& r : kSettlements) {
    if (r.kind == kind) return r.code;
  }
  return {};
}

bool isSettlementKind(std::string_view code) { return rowOf(kSettlements, code) != nullptr; }

std::string docTypeName(std::string_view type) {
  const DocTypeRow* r = rowOf(kDocTypes, type);
  return std::string(r ? r->name : type);
}

std::string stateName(std::string_view state) {
  const DocStateRow* r = rowOf(kDocStates, state);
  return std::string(r ? r->name : state);
}

std::string settleName(std::string_view settlement) {
  const SettlementRow* r = rowOf(kSettlements, settlement);
  return r ? std::string(r->name) : std::string();
}

std::string payName(std::string_view ptype) { return keyNameOr(kPayNames, ptype, ptype); }
std::string filterName(std::string_view key) { return keyNameOr(kFilterNames, key, ""); }

std::string docIcon(std::string_view type) {
  const DocTypeRow* r = rowOf(kDocTypes, type);
  return std::string(r ? r->icon : kDefaultDocIcon);
}

std::string postLabel(DocType type) {
  for (const DocTypeRow& r : kDocTypes) {
    if (r.type == type) return std::string(r.postLabel);
  }
  return std::string(kDefaultPostLabel);
}

void vocabularyFuncs(tpl::FuncMap& funcs) {
  const struct {
    const char* name;
    std::string (*f)(std::string_view);
  } texts[] = {
      {"docTypeName", docTypeName}, {"stateName", stateName}, {"settleName", settleName},
      {"payName", payName},         {"filterName", filterName}, {"docIcon", docIcon},
  };
  for (const auto& t : texts) {
    if (Status st = setFunc(funcs, t.name, textFunc(t.name, t.f)); !st) logLine(st.error());
  }
}
