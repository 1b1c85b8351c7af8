// Goods names as shops write them, for the benchmarks' generated catalogues:
// a phone shop's (phones and their accessories) and a general store's
// (appliances, tools, tyres, clothes, cosmetics, TVs …, with model codes and
// names of two to fifteen words).
#pragma once

#include <random>
#include <string>
#include <vector>

namespace bench {

// A name of the phone shop; `article` gets the item's article.
std::string itemName(std::mt19937& rng, std::string& article);
// A name of the general store; `article` gets a model code or nothing.
std::string generalName(std::mt19937& rng, std::string& article);
// The same, also telling what the item is ("Смартфон", "Пылесос", …).
std::string itemName(std::mt19937& rng, std::string& article, std::string& kind);
std::string generalName(std::mt19937& rng, std::string& article, std::string& kind);

// A code as makers print them: letters, digits, now and then a dash.
std::string modelCode(std::mt19937& rng);

// Every kind the two catalogues name, each once.
std::vector<std::string> itemKinds();

}  // namespace bench
