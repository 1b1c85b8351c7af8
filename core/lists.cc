#include "core/lists.h"

const KeyName kKktTaxations[5] = {
    {"osn", "ОСН"},
    {"usnIncome", "УСН доходы"},
    {"usnIncomeOutcome", "УСН доходы минус расходы"},
    {"esn", "ЕСХН"},
    {"patent", "Патент"},
};

const KeyName kKktVATs[7] = {
    {"none", "без НДС"}, {"vat0", "0%"},   {"vat5", "5%"},   {"vat7", "7%"},
    {"vat10", "10%"},    {"vat20", "20%"}, {"vat22", "22%"},
};

const KeyName kKktButtons[4] = {
    {"status", "Проверить связь"},
    {"open", "Открыть смену"},
    {"x", "X-отчёт"},
    {"close", "Закрыть смену (Z)"},
};

