// Fixed lists of keys and their texts shown to users.
#pragma once

struct KeyName {
  const char* key;
  const char* name;
};

// The fiscal register's lists for the equipment page: taxation systems, VAT
// rates and the actions of its buttons.
extern const KeyName kKktTaxations[5];
extern const KeyName kKktVATs[7];
extern const KeyName kKktButtons[4];
