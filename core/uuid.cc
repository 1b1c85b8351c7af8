#include "core/uuid.h"

#include "core/random.h"

Result<std::string> newUUID() {
  std::string h = TRY(randomHex(16));
  // Version 4 in the high digit of byte 6, variant 10 in the two high bits of byte 8.
  h[12] = '4';
  const int v = h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10;
  h[16] = "89ab"[v & 3];
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}
