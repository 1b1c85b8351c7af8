#include "documents/blanks.h"

#include <initializer_list>

#include "documents/vocabulary.h"

namespace {

struct Form {
  const char* key;
  const char* name;
  bool label;
};

// The built-in lists, each in the order it is offered.
constexpr Form kOutgoing[] = {
    {"rash", "расходная накладная", false},
    {"rash2", "расходная накладная(2 цены)", false},
    {"rash_disc", "расходная накладная (скидка)", false},
    {"naryad", "Наряд-заказ", false},
};
constexpr Form kSaleForms[] = {
    {"act_full", "акт (полный)", false},
    {"receipt", "товарный чек", false},
    {"receipt_disc", "товарный чек (скидка)", false},
    {"tape50", "чек (лента 50мм)", false},
    {"tape58", "чек (лента 58мм)", false},
    {"tape80", "чек (лента 80мм)", false},
    {"receipt_ext", "товарный чек расширенный", false},
    {"warranty", "гарантийный талон", false},
    {"warranty_sn", "гарантийный талон(серийник)", false},
};
constexpr Form kContractAndInvoices[] = {
    {"contract_goods", "договор с товаром", false},
    {"schet", "счет", false},
    {"sf", "счет-фактура", false},
    {"torg12", "накладная Торг-12", false},
};
constexpr Form kIncoming[] = {
    {"prih", "приходная накладная", false},
    {"prih2", "приходная накладная(2 цены)", false},
    {"prih_retail", "приходная накладная (розн)", false},
};
constexpr Form kPriceTags[] = {
    {"label_norm", "ценник обычный", true},
    {"label_big", "ценник большой", true},
    {"label_small", "ценник малый", true},
    {"label_mini", "ценник мини(40-30)", true},
    {"big", "витрина большой (4 на лист)", true},
    {"mid", "витрина средний (9 на лист)", true},
    {"shelf", "витрина полка (16 на лист)", true},
};
constexpr Form kStickers[] = {
    {"stk43", "этикетка (43x25)", true},
    {"stk30", "этикетка (30x20)", true},
    {"stk58", "этикетка (58x40)", true},
};
constexpr Form kRevaluation[] = {
    {"label_norm2", "ценник обычный_2цены", true},
    {"label_big2", "ценник большой_2цены", true},
    {"label_small2", "ценник малый_2цены", true},
    {"reval", "накладная на переоценку", false},
};
// Forms that belong to no list.
constexpr Form kBuyInAct[] = {{"act", "закупочный акт", false}};
constexpr Form kInvoice[] = {{"invoice", "накладная", false}};

struct List {
  const Form* begin;
  const Form* end;
};
template <size_t N>
constexpr List list(const Form (&forms)[N]) {
  return {forms, forms + N};
}

std::vector<Blank> join(std::initializer_list<List> lists) {
  std::vector<Blank> out;
  for (const List& l : lists) {
    for (const Form* f = l.begin; f != l.end; ++f) out.push_back({f->key, f->name, f->label});
  }
  return out;
}

}  // namespace

std::vector<Blank> blanksFor(std::string_view type) {
  switch (docTypeOf(type)) {
    case DocType::Sale:
      return join({list(kOutgoing), list(kSaleForms), list(kContractAndInvoices)});
    case DocType::Return:
    case DocType::Supply:
      return join({list(kIncoming), list(kPriceTags), list(kStickers)});
    case DocType::Purchase:
      return join({list(kBuyInAct), list(kIncoming), list(kPriceTags), list(kStickers)});
    case DocType::Writeoff:
      return join({list(kOutgoing)});
    case DocType::Revaluation:
      return join({list(kRevaluation), list(kPriceTags), list(kStickers)});
    default:
      return join({list(kInvoice)});
  }
}
