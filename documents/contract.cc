// The sales contracts: the two built-in texts and how their placeholders
// are filled.
#include "documents/print.h"

#include <re2/re2.h>

#include "core/units.h"
#include "documents/words.h"

namespace {

// A requisite nobody filled in prints as a line to write on by hand.
constexpr const char* kBlankField = "________________";

// Placeholders of the older report layout the texts were written for:
// [frxDBMyOrg."VINN"], [frxDBPartner."VFULLNAME"].
const RE2& placeholder() {
  static const RE2 re(R"re((\[frxDB(MyOrg|Partner)\."V([A-Z]+)"\]))re");
  return re;
}
constexpr std::string_view kSumPlaceholder = "[SummStr]";
constexpr std::string_view kLineBreak = " | ";
constexpr std::string_view kStop = "#Адреса";

// Both texts open with the same preamble, and sections 2 to 10 differ only
// where one contract has its goods table and the other its invoices.
const char* const kPreamble =
    R"([frxDBMyOrg."VFULLNAME"], именуемое в дальнейшем «Поставщик», в лице )"
    R"([frxDBMyOrg."VBOSSFACE"], действующего на основании [frxDBMyOrg."VBOSSBASIS"], )"
    R"(с одной стороны, и [frxDBPartner."VFULLNAME"], именуемое в дальнейшем «Покупатель», )"
    R"(в лице [frxDBPartner."VBOSSFACE"], действующего на основании )"
    R"([frxDBPartner."VBOSSBASIS"], с другой стороны, вместе именуемые «Стороны», )"
    R"(заключили настоящий договор о нижеследующем:)";

const char* const kTerm =
    "2.1. Договор вступает в силу с момента его подписания Сторонами и действует до "
    "31 декабря текущего календарного года.";

const char* const kDuties =
    "3.1. Поставщик обязуется: | "
    "3.1.1. передать Покупателю товар надлежащего качества в количестве и ассортименте, "
    "согласованных Сторонами; | "
    "3.1.2. передать товар свободным от прав третьих лиц; | "
    "3.1.3. передать вместе с товаром относящиеся к нему документы: накладную, счёт, а если "
    "они предусмотрены, гарантийный талон и инструкцию по эксплуатации; | "
    "3.1.4. известить Покупателя о готовности товара к передаче; | "
    "3.1.5. передать товар в упаковке и с маркировкой, обеспечивающими его сохранность при "
    "обычных условиях хранения и перевозки; | "
    "3.1.6. заменить товар ненадлежащего качества в срок, согласованный Сторонами; | "
    "3.1.7. по требованию Покупателя предоставить документы, подтверждающие качество и "
    "происхождение товара; | "
    "3.1.8. выполнять гарантийные обязательства, если на товар установлен гарантийный срок. | "
    "3.2. Покупатель обязуется: | "
    "3.2.1. принять товар в месте и в сроки, согласованные Сторонами; | "
    "3.2.2. проверить при приёмке количество, комплектность и качество товара; | "
    "3.2.3. подписать накладную при получении товара; | "
    "3.2.4. оплатить товар в порядке и в сроки, установленные разделом 5 настоящего "
    "договора; | "
    "3.2.5. письменно известить Поставщика о недостатках товара в течение пяти рабочих дней "
    "с момента их обнаружения; | "
    "3.2.6. обеспечить сохранность товара, от которого он отказался, до его возврата "
    "Поставщику; | "
    "3.2.7. соблюдать правила эксплуатации товара, указанные в сопроводительных "
    "документах. | "
    "3.3. Поставщик вправе: | "
    "3.3.1. требовать оплаты переданного товара в полном объёме; | "
    "3.3.2. приостановить передачу товара до оплаты ранее переданного товара; | "
    "3.3.3. отказаться от исполнения договора, если Покупатель отказывается принять или "
    "оплатить товар; | "
    "3.3.4. требовать возмещения убытков, причинённых нарушением Покупателем своих "
    "обязательств. | "
    "3.4. Покупатель вправе: | "
    "3.4.1. требовать передачи товара в количестве и ассортименте, согласованных "
    "Сторонами; | "
    "3.4.2. отказаться от товара ненадлежащего качества или потребовать его замены; | "
    "3.4.3. требовать соразмерного уменьшения цены товара с недостатками; | "
    "3.4.4. требовать безвозмездного устранения недостатков товара в разумный срок; | "
    "3.4.5. отказаться от товара, переданного с нарушением условий договора о количестве или "
    "ассортименте; | "
    "3.4.6. требовать передачи документов, относящихся к товару; | "
    "3.4.7. требовать возмещения убытков, причинённых нарушением Поставщиком своих "
    "обязательств. | "
    "3.5. Стороны незамедлительно извещают друг друга об изменении своих адресов и "
    "банковских реквизитов.";

const char* const kHandOver =
    "4.1. Товар передаётся Покупателю на складе Поставщика, если Стороны не договорились "
    "об ином. | "
    "4.2. Право собственности на товар и риск его случайной гибели переходят к Покупателю в "
    "момент передачи товара и подписания накладной. | "
    "4.3. Покупатель принимает товар по количеству и качеству при его получении.";

const char* const kPaymentGoods =
    "5.1. Покупатель оплачивает товар в течение двенадцати банковских дней с момента "
    "подписания настоящего договора в сумме [SummStr], без НДС. | "
    "5.2. Оплата производится в рублях перечислением денежных средств на расчётный счёт "
    "Поставщика.";

const char* const kPaymentYear =
    "5.1. Покупатель оплачивает каждую партию товара в течение двенадцати банковских дней с "
    "момента выставления счёта в сумме, указанной в счёте, без НДС. | "
    "5.2. Оплата производится в рублях перечислением денежных средств на расчётный счёт "
    "Поставщика.";

const char* const kLiability =
    "6.1. За неисполнение или ненадлежащее исполнение обязательств по настоящему договору "
    "Стороны несут ответственность в соответствии с законодательством Российской "
    "Федерации. | "
    "6.2. За просрочку оплаты товара Покупатель уплачивает Поставщику пени в размере 0,1 % "
    "от неоплаченной суммы за каждый день просрочки. | "
    "6.3. Уплата пени не освобождает Стороны от исполнения обязательств по настоящему "
    "договору.";

const char* const kTermination =
    "7.1. Договор может быть расторгнут: | "
    "7.1.1. по соглашению Сторон; | "
    "7.1.2. по решению суда в случаях, предусмотренных законодательством Российской "
    "Федерации; | "
    "7.1.3. в одностороннем порядке в случаях, предусмотренных настоящим договором и "
    "законодательством Российской Федерации. | "
    "7.2. Поставщик вправе отказаться от исполнения договора в одностороннем порядке, если "
    "Покупатель: | "
    "7.2.1. более двух раз нарушил сроки оплаты товара; | "
    "7.2.2. неоднократно отказывался принять товар без законных оснований. | "
    "7.3. Покупатель вправе отказаться от исполнения договора в одностороннем порядке, если "
    "Поставщик: | "
    "7.3.1. более двух раз нарушил сроки передачи товара; | "
    "7.3.2. передал товар с недостатками, которые не могут быть устранены. | "
    "7.4. Сторона, отказывающаяся от исполнения договора, письменно уведомляет об этом другую "
    "Сторону не позднее чем за десять дней до дня расторжения.";

const char* const kDisputes =
    "8.1. Споры и разногласия, возникающие из настоящего договора, Стороны разрешают путём "
    "переговоров. | "
    "8.2. До обращения в суд Сторона направляет другой Стороне письменную претензию. | "
    "8.3. Сторона, получившая претензию, отвечает на неё в течение десяти рабочих дней с "
    "момента её получения. | "
    "8.4. Споры, не урегулированные в претензионном порядке, разрешаются в суде в порядке, "
    "установленном законодательством Российской Федерации.";

const char* const kForceMajeure =
    "9.1. Стороны освобождаются от ответственности за неисполнение или ненадлежащее "
    "исполнение обязательств, вызванное обстоятельствами непреодолимой силы, возникшими после "
    "заключения договора. | "
    "9.2. Сторона, для которой исполнение обязательств стало невозможным, в течение пяти дней "
    "письменно извещает другую Сторону о наступлении и о прекращении таких "
    "обстоятельств. | "
    "9.3. Если обстоятельства непреодолимой силы длятся более одного месяца, каждая из Сторон "
    "вправе отказаться от исполнения договора.";

const char* const kOtherGoods =
    "10.1. Изменения и дополнения к настоящему договору действительны, если они совершены в "
    "письменной форме и подписаны Сторонами. | "
    "10.2. Во всём, что не предусмотрено настоящим договором, Стороны руководствуются "
    "законодательством Российской Федерации. | "
    "10.3. Договор составлен в двух экземплярах, имеющих одинаковую юридическую силу, по "
    "одному для каждой из Сторон. | "
    "10.4. Таблица 1 является неотъемлемой частью настоящего договора.";

const char* const kOtherYear =
    "10.1. Изменения и дополнения к настоящему договору действительны, если они совершены в "
    "письменной форме и подписаны Сторонами. | "
    "10.2. Во всём, что не предусмотрено настоящим договором, Стороны руководствуются "
    "законодательством Российской Федерации. | "
    "10.3. Договор составлен в двух экземплярах, имеющих одинаковую юридическую силу, по "
    "одному для каждой из Сторон. | "
    "10.4. Накладные и счета, оформленные по настоящему договору, являются его неотъемлемой "
    "частью.";

// The requisites block of the older layout; the page prints its own
// instead, so these paragraphs stay after the stop.
const char* const kAddresses = "#Адреса, банковские реквизиты и подписи сторон";
const char* const kSupplierRequisites =
    R"(Поставщик: [frxDBMyOrg."VSHORTNAME"] | Юридический адрес: [frxDBMyOrg."VLEGALADDR"] | )"
    R"(ИНН [frxDBMyOrg."VINN"], КПП [frxDBMyOrg."VKPP"] | Телефон: [frxDBMyOrg."VPHONE"] | )"
    R"(Эл. почта: [frxDBMyOrg."VEMAIL"])";
const char* const kBuyerRequisites =
    R"(Покупатель: [frxDBPartner."VSHORTNAME"] | Юридический адрес: [frxDBPartner."VLEGALADDR"] | )"
    R"(ИНН [frxDBPartner."VINN"], КПП [frxDBPartner."VKPP"] | Телефон: [frxDBPartner."VPHONE"] | )"
    R"(Эл. почта: [frxDBPartner."VEMAIL"])";
const char* const kSignatures = "#Подписи сторон";
const char* const kSignatureLines = "Поставщик: ________________ | Покупатель: ________________";

const std::vector<std::string> kContractGoods = {
    kPreamble,
    "#1. Предмет договора",
    "1.1. Поставщик обязуется передать в собственность Покупателю, а Покупатель обязуется "
    "принять и оплатить товар, наименование, количество и цена которого указаны в таблице 1 "
    "настоящего договора.",
    "1.2. Товар передаётся в упаковке, обеспечивающей его сохранность при перевозке и "
    "хранении.",
    "#2. Срок действия договора",
    kTerm,
    "#3. Права и обязанности сторон",
    kDuties,
    "#4. Порядок передачи товара",
    kHandOver,
    "#5. Порядок расчетов",
    kPaymentGoods,
    "#6. Ответственность сторон",
    kLiability,
    "#7. Основания и порядок расторжения договора",
    kTermination,
    "#8. Разрешение споров из договора",
    kDisputes,
    "#9. Форс-мажор",
    kForceMajeure,
    "#10. Прочие условия",
    kOtherGoods,
    kAddresses,
    kSupplierRequisites,
    kBuyerRequisites,
    kSignatures,
    kSignatureLines,
};

const std::vector<std::string> kContractYear = {
    kPreamble,
    "#1. Предмет договора",
    "1.1. Поставщик обязуется в течение срока действия договора передавать в собственность "
    "Покупателю товар партиями, а Покупатель обязуется принимать и оплачивать его; "
    "наименование, количество и цена товара каждой партии указываются в накладной и счёте "
    "Поставщика. | "
    "1.2. Товар передаётся в упаковке, обеспечивающей его сохранность при перевозке и "
    "хранении.",
    "#2. Срок действия договора",
    kTerm,
    "#3. Права и обязанности сторон",
    kDuties,
    "#4. Порядок передачи товара",
    kHandOver,
    "#5. Порядок расчетов",
    kPaymentYear,
    "#6. Ответственность сторон",
    kLiability,
    "#7. Основания и порядок расторжения договора",
    kTermination,
    "#8. Разрешение споров из договора",
    kDisputes,
    "#9. Форс-мажор",
    kForceMajeure,
    "#10. Прочие условия",
    kOtherYear,
    kAddresses,
    kSupplierRequisites,
    kBuyerRequisites,
    kSignatures,
    kSignatureLines,
};

const std::string* requisite(const Person& p, std::string_view key) {
  if (key == "FULLNAME") return &p.FullName;
  if (key == "SHORTNAME") return &p.ShortName;
  if (key == "BOSSFACE") return &p.BossFace;
  if (key == "BOSSBASIS") return &p.BossBasis;
  if (key == "INN") return &p.INN;
  if (key == "KPP") return &p.KPP;
  if (key == "LEGALADDR") return &p.LegalAddr;
  if (key == "PHONE") return &p.Phone;
  if (key == "EMAIL") return &p.Email;
  return nullptr;
}

// One pass over the text, so a filled-in value is never read as a
// placeholder itself.
std::string fillPlaceholders(std::string_view text, const Person* self, const Person* partner) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole, party, key;
  const char* copied = text.data();
  while (RE2::FindAndConsume(&input, placeholder(), &whole, &party, &key)) {
    out.append(copied, static_cast<size_t>(whole.data() - copied));
    out += personField(party == "MyOrg" ? self : partner, std::string_view(key.data(), key.size()));
    copied = whole.data() + whole.size();
  }
  out.append(copied, static_cast<size_t>(text.data() + text.size() - copied));
  return out;
}

}  // namespace

const std::vector<std::string>& contractParagraphs(ContractForm form) {
  return form == ContractForm::Goods ? kContractGoods : kContractYear;
}

std::string personField(const Person* person, std::string_view key) {
  if (!person) return kBlankField;
  const std::string* value = requisite(*person, key);
  if (!value) return kBlankField;
  std::string_view trimmed = trimSpace(*value);
  return trimmed.empty() ? kBlankField : std::string(trimmed);
}

std::vector<ContractPara> contractText(const std::vector<std::string>& paragraphs,
                                       const Person* self, const Person* partner,
                                       int64_t kopecks, int currency) {
  std::vector<ContractPara> out;
  const std::string sum = sumWordsCur(kopecks, currency);
  for (const std::string& stored : paragraphs) {
    std::string_view text = stored;
    if (text.substr(0, kStop.size()) == kStop) break;
    ContractPara para;
    if (!text.empty() && text.front() == '#') {
      para.Head = true;
      text.remove_prefix(1);
    }
    std::string filled = fillPlaceholders(text, self, partner);
    filled = replaceAll(std::move(filled), kSumPlaceholder, sum);
    std::string_view rest = filled;
    for (;;) {
      size_t cut = rest.find(kLineBreak);
      std::string_view line = trimSpace(rest.substr(0, cut));
      if (!line.empty()) para.Text.emplace_back(line);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + kLineBreak.size());
    }
    out.push_back(std::move(para));
  }
  return out;
}
