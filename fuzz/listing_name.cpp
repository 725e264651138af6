// The window's sifting of a listing: the text a server sends for NLST is
// split into lines as the memo splits it, and whatever it holds, every name
// taken is one plain entry of the target folder, never a path that leaves
// it, and stands in the listing as a line of its own (blanks aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/uGetUpdateFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  TStrings lines;
  lines.SetText(listing);
  for (const std::string& name : TGetUpdateFile::ListedNames(lines)) {
    const std::filesystem::path path(name);
    if (name.empty() || name == "." || name == ".." || path.filename().string() != name ||
        path.has_root_path() || listing.find(name) == std::string_view::npos)
      std::abort();
    for (const char c : name)
      if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 ||
          c == '\x7f' || name.front() == ' ' || name.back() == ' ')
        std::abort();
  }
  return 0;
}
