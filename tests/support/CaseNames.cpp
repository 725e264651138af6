#include "support/CaseNames.h"

namespace {

// ASCII only, whatever the locale: gtest takes no other letters in a name.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string CaseName(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if (IsNameCharacter(c)) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "Empty" : name;
}

std::string CaseName(long long number) {
  // The magnitude of the most negative number does not fit its own type.
  const unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                                  : static_cast<unsigned long long>(number);
  return (number < 0 ? "Minus" : "") + std::to_string(magnitude);
}

std::string NumberedName(std::size_t index, std::string_view text) {
  return std::to_string(index) + "_" + CaseName(text);
}
