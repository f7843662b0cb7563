#include "call/NumberText.h"

namespace qorvel {

uint32_t parseNumber32(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;  // unsigned arithmetic wraps, which is the rule
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  return negative ? 0u - value : value;
}

}  // namespace qorvel
