// libFuzzer target of the workbook reader. An input is either a whole file
// (first byte even) or, after the first byte, the XML of a sheet and of the
// shared strings separated by a NUL byte, packed here into a stored zip
// with correct checksums, so that mutations reach the XML and do not all
// stop at the zip's CRC check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/xlsx/xlsx.h"

namespace {

uint32_t crc32(std::string_view data) {
  static uint32_t table[256] = {};
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A zip of stored (uncompressed) parts.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out, central;
  for (const auto& [name, data] : parts) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t crc = crc32(data);
    auto size = static_cast<uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, size), put32(out, size);
    put16(out, static_cast<uint32_t>(name.size())), put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0);
    put32(central, crc), put32(central, size), put32(central, size);
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += name;
  }
  auto start = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  put16(out, static_cast<uint32_t>(parts.size())), put16(out, static_cast<uint32_t>(parts.size()));
  put32(out, static_cast<uint32_t>(central.size())), put32(out, start);
  put16(out, 0);
  return out;
}

std::string bookOf(std::string_view input) {
  size_t nul = input.find('\0');
  std::string sheet(input.substr(0, nul));
  std::string shared(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  return storedZip({
      {"_rels/.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/><Relationship )"
       R"(Id="rId2" Type="x/sharedStrings" Target="/xl/sharedStrings.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", shared},
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes = data[0] % 2 == 0 ? std::string(input) : bookOf(input);
  xlsx::Limits limits;
  limits.maxBytes = 8 << 20;
  limits.maxCells = 200'000;
  auto wb = xlsx::Workbook::open(std::move(bytes), limits);
  if (!wb) return 0;
  for (const std::string& sheet : wb->sheets()) {
    auto rows = wb->rows(sheet);
    (void)rows;
  }
  return 0;
}
