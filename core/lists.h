// Fixed lists of keys and their texts shown to users.
#pragma once

struct KeyName {
  const char* key;
  const char* name;
};

// The fiscal register's lists for the equipment page: taxation systems, VAT
// rates and the actions of its buttons.
inline constexpr KeyName kKktTaxations[] = {
    {"osn", "ОСН"},
    {"usnIncome", "УСН доходы"},
    {"usnIncomeOutcome", "УСН доходы минус расходы"},
    {"esn", "ЕСХН"},
    {"patent", "Патент"},
};
inline constexpr KeyName kKktVATs[] = {
    {"none", "без НДС"}, {"vat0", "0%"},   {"vat5", "5%"},   {"vat7", "7%"},
    {"vat10", "10%"},    {"vat20", "20%"}, {"vat22", "22%"},
};
inline constexpr KeyName kKktButtons[] = {
    {"status", "Проверить связь"},
    {"open", "Открыть смену"},
    {"x", "X-отчёт"},
    {"close", "Закрыть смену (Z)"},
};
