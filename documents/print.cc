// The print page of a document and the counterparty's contract: which form
// prints, its title and the amounts in words it states.
#include "documents/print.h"

#include <algorithm>
#include <optional>

#include "core/log.h"
#include "core/units.h"
#include "documents/blanks.h"
#include "documents/doc.h"
#include "documents/words.h"

namespace {

// Texts of this file shown to users.
constexpr const char* kPrintNoPerson = "контрагент не найден";
constexpr const char* kOwnOrg = "моя организация";
constexpr const char* kContractTitle = "Договор";

constexpr std::string_view kGeneralInvoice = "invoice";

// The form of a type when neither the request nor the shop names one.
constexpr struct {
  DocType type;
  std::string_view form;
} kDefaultForms[] = {
    {DocType::Sale, "receipt"},   {DocType::Return, "prih"},   {DocType::Supply, "prih"},
    {DocType::Purchase, "act"},   {DocType::Writeoff, "rash"}, {DocType::Revaluation, "reval"},
};

// Forms whose amount in words is the retail total.
constexpr std::string_view kRetailWords[] = {
    "sf",          "reval",        "schet",       "naryad",    "torg12",      "tape50",
    "tape58",      "tape80",       "receipt",     "receipt_disc", "receipt_ext", "act_full",
    "warranty",    "warranty_sn",  "rash_disc",   "prih_retail", "contract_goods",
};

bool listed(std::string_view form, std::initializer_list<std::string_view> forms) {
  return std::find(forms.begin(), forms.end(), form) != forms.end();
}

// The own organisation of the shop; nothing when the shop has none.
Result<std::optional<Person>> ownOrg(App& app, int64_t tenantID) {
  auto row = app.db.queryRow(std::string("SELECT ") + kPersonColumns +
                                 " FROM persons WHERE tenant_id = ? AND ptype = 'self' "
                                 "AND deleted = 0 ORDER BY id LIMIT 1",
                             {tenantID});
  if (!row) return row.err().wrap(kOwnOrg);
  if (!*row) return std::optional<Person>();
  auto p = scanPerson(**row);
  if (!p) return p.err().wrap(kOwnOrg);
  return std::optional<Person>(std::move(*p));
}

// A line of a printed form with its price by the document's type.
struct PrintLine {
  const DocLine* line = nullptr;
  int64_t LinePrice = 0;
};
inline const tpl::Fields& tplFields(const PrintLine*) {
  static const tpl::Fields f{tpl::field<&PrintLine::LinePrice>("LinePrice"),
                             tpl::embed<&PrintLine::line>()};
  return f;
}

// The document as its printed forms read it; its own Lines hide the document's.
struct PrintDoc {
  const Doc* doc = nullptr;
  std::vector<PrintLine> Lines;
};
inline const tpl::Fields& tplFields(const PrintDoc*) {
  static const tpl::Fields f{tpl::field<&PrintDoc::Lines>("Lines"), tpl::embed<&PrintDoc::doc>()};
  return f;
}

PrintDoc printDoc(const Doc& d) {
  PrintDoc p{.doc = &d};
  p.Lines.reserve(d.Lines.size());
  for (const DocLine& l : d.Lines) p.Lines.push_back({&l, d.LinePrice(l)});
  return p;
}

// The print page beside the frame. A form states the amounts in words it
// names (Words, or WordsP and WordsR); the contracts carry their paragraphs.
struct PrintPage {
  PrintDoc D;
  std::optional<Person> Self;  // the own organisation; none when the shop has none
  std::string Form;
  bool Preview = false;
  std::optional<std::string> Words, WordsP, WordsR;
  std::vector<ContractPara> Contract;
};
TPL_FIELDS(PrintPage, D, Self, Form, Preview, Words, WordsP, WordsR, Contract)

// The amounts in words the form states.
void putWords(App& app, const User* u, const Doc& d, const std::string& form, PrintPage& page) {
  auto say = [&](int64_t kopecks) { return words(app, u, kopecks); };
  if (listed(form, {"prih", "rash", "invoice"})) {
    const bool retail = d.type() == DocType::Sale || d.type() == DocType::Return;
    page.Words = say(retail ? d.SumRetail() : d.SumPurch());
  } else if (listed(form, {"prih2", "rash2"})) {
    page.WordsP = say(d.SumPurch());
    page.WordsR = say(d.SumRetail());
  } else if (std::find(std::begin(kRetailWords), std::end(kRetailWords), form) !=
             std::end(kRetailWords)) {
    page.Words = say(d.SumRetail());
  } else {
    page.Words = say(d.BuyIn() ? d.SumPurchase : d.Sum);
  }
}

}  // namespace

std::string printForm(std::string_view type, std::string_view asked, std::string_view setting) {
  const DocType kind = docTypeOf(type);
  std::string form(asked.empty() ? setting : asked);
  if (form.empty()) {
    form = kGeneralInvoice;
    for (const auto& k : kDefaultForms) {
      if (kind == k.type) form = k.form;
    }
  }
  if (form == kGeneralInvoice && kind == DocType::Sale) form = "rash";
  return form;
}

void docPrint(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  const User& u = *req.user();
  const std::string form =
      printForm(d->Type, req.query("form"), app.setting(u.TenantID, "blank_" + d->Type));

  const std::vector<Blank> blanks = blanksFor(d->Type);
  auto blank = std::find_if(blanks.begin(), blanks.end(),
                            [&](const Blank& b) { return b.Key == form; });
  if (blank != blanks.end() && blank->Label) {
    // The labels page prints the document's tags; its fields in key order.
    redirect(res, "/labels/print?all=" + queryEscape(req.query("all")) +
                      "&doc=" + std::to_string(d->ID) +
                      "&preview=" + queryEscape(req.query("preview")) +
                      "&size=" + queryEscape(form));
    return;
  }

  auto self = ownOrg(app, u.TenantID);
  if (!self) return app.fail(res, req, kOwnOrg, self.err());
  // A printed form is a page like any other: no passport data without the right.
  if (!u.Can("passport_view") && d->Person) hidePassport(*d->Person);

  PrintPage page{.D = printDoc(*d),
                 .Self = std::move(*self),
                 .Form = form,
                 .Preview = req.query("preview") == "1"};
  putWords(app, &u, *d, form, page);
  if (form == "contract_goods") {
    page.Contract = contractText(contractParagraphs(ContractForm::Goods), page.Self ? &*page.Self : nullptr,
                                 d->Person ? &*d->Person : nullptr, d->SumRetail(), currency(app, &u));
  }
  app.render(res, req, "doc_print.html", page,
             {.Title = blank != blanks.end() ? blank->Name : docTypeName(d->Type)});
}

void personContract(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  auto p = tenantPerson(app, u.TenantID, atoi64(req.param("id")));
  if (!p) return app.fail(res, req, kPrintNoPerson, p.err());
  auto self = ownOrg(app, u.TenantID);
  if (!self) return app.fail(res, req, kOwnOrg, self.err());
  if (!u.Can("passport_view")) hidePassport(*p);

  // A document made up for printing: numbered by the counterparty, dated
  // today, without lines.
  Doc d;
  d.Number = p->ID;
  d.Date = today();
  d.PersonID = p->ID;
  d.PersonName = p->ShortName;
  d.Person = *p;

  PrintPage page{.D = printDoc(d), .Self = std::move(*self), .Form = "contract_year",
                 .Preview = req.query("preview") != "0"};
  page.Contract = contractText(contractParagraphs(ContractForm::Year), page.Self ? &*page.Self : nullptr,
                               &*p, 0, currency(app, &u));
  app.render(res, req, "doc_print.html", page, {.Title = kContractTitle});
}
