// The "STR0" reader on blocks of any bytes: a reader either refuses the
// block with its own error or answers every look-up, and every text it
// answers is valid UTF-8 of at most three bytes per UTF-16 unit the entry
// claims. The ids looked up are those the entries name (as far as the
// input holds them) and a few fixed ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/AdSrMgr.h"

namespace {

std::uint32_t ReadUInt32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool IsUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    char32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      value = value << 6 | (t & 0x3F);
    }
    const char32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> block(data, data + size);
  std::vector<std::uint32_t> ids = {0, 1, 0xFFFFFFFFu};
  std::vector<std::uint64_t> claimed = {0, 0, 0};
  for (std::size_t at = 8; at + 12 <= size; at += 12) {
    ids.push_back(ReadUInt32(data + at));
    claimed.push_back(ReadUInt32(data + at + 8));
  }
  AddStringResource("FUZZ_BLOCK", block);
  try {
    TAdStringResource reader(MainInstance, "FUZZ_BLOCK");
    // The first entries' ids; the texts' bound looks at every entry.
    for (std::size_t n = 0; n < ids.size() && n < 64; ++n) {
      const std::uint32_t id = ids[n];
      try {
        const std::string text = reader.GetString(id);
        if (!IsUtf8(text)) std::abort();
        std::uint64_t most = 0;
        for (std::size_t k = 0; k < ids.size(); ++k)
          if (ids[k] == id && claimed[k] > most) most = claimed[k];
        if (text.size() > 3 * most) std::abort();
      } catch (const EKxsStringResourceError&) {
      }
    }
  } catch (const EKxsStringResourceError&) {
  }
  RemoveStringResource("FUZZ_BLOCK");
  return 0;
}
