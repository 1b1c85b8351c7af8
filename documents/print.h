// Printed forms ("бланки") of documents, and the sales contracts, printed by
// the browser from one page template ("doc_print.html").
//
// What other folders may call: the print pages, and the contract helpers
// the tests drive directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/persons.h"
#include "core/app.h"
#include "core/tpl/value.h"

// One paragraph of a printed contract.
struct ContractPara {
  bool Head = false;               // a section heading: only Text[0] is printed
  std::vector<std::string> Text;  // the lines, each printed as a paragraph
};
TPL_FIELDS(ContractPara, Head, Text)

// The two built-in contract texts, paragraph by paragraph; lines are joined
// by " | ", a heading begins with "#", and the text to print ends before the
// paragraph that begins "#Адреса".
enum class ContractForm { Goods, Year };
const std::vector<std::string>& contractParagraphs(ContractForm form);

// What fills the placeholder of a key ("FULLNAME", "INN", …): the trimmed
// requisite, or 16 underscores (a line to fill in by hand) when there is no
// person, no such key or no value.
std::string personField(const Person* person, std::string_view key);

// The paragraphs to print: placeholders of the own organisation (MyOrg) and
// of the partner filled, "[SummStr]" as the amount in words in the currency
// of that index, lines split and trimmed; nothing from "#Адреса" on.
std::vector<ContractPara> contractText(const std::vector<std::string>& paragraphs,
                                       const Person* self, const Person* partner,
                                       int64_t kopecks, int currency);

// The form a document prints on: the one asked for, else the shop's setting
// for the type, else the type's default; the general invoice of a sale is
// the outgoing invoice.
std::string printForm(std::string_view type, std::string_view asked, std::string_view setting);

// Pages.
void docPrint(App& app, Req& req, Res& res);        // GET /docs/{id}/print
void personContract(App& app, Req& req, Res& res);  // GET /persons/{id}/contract
