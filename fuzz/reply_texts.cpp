// The texts the FTP client takes out of its 227 and 257 replies. The port
// of a well-formed "227 (h1,h2,h3,h4,p1,p2)" is p1 * 256 + p2, a reply
// without six comma-separated numbers has none, and the 257 path is what
// stands between the first two double quotes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ftp/AdFtp.h"

namespace {

// The six parts of "a,b,c,d,e,f" when each is 1 to 3 digits of at most
// 255; empty otherwise.
std::vector<int> ByteParts(const std::string& text) {
  std::vector<int> parts;
  int value = -1;
  int digits = 0;
  for (const char c : text + ",") {
    if (c == ',') {
      if (digits == 0 || value > 255) return {};
      parts.push_back(value);
      value = -1;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      ++digits;
    } else {
      return {};
    }
  }
  return parts.size() == 6 ? parts : std::vector<int>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);

  platform::u_short port = 0;
  const bool found = TApdCustomFtpClient::PassivePort(reply, port);
  // "227 (a,b,c,d,e,f)..." is always read, as its fifth and sixth numbers.
  if (reply.starts_with("227 (")) {
    const std::size_t close = reply.find(')');
    const std::vector<int> parts =
        ByteParts(reply.substr(5, close == std::string::npos ? std::string::npos : close - 5));
    if (!parts.empty() && (!found || port != static_cast<unsigned>(parts[4] * 256 + parts[5])))
      std::abort();
  }
  // Without six numbers there is no port to find.
  if (found && std::count(reply.begin(), reply.end(), ',') < 5) std::abort();

  const std::string path = TApdCustomFtpClient::QuotedPath(reply);
  const std::size_t quote = reply.find('"');
  if (path.find('"') != std::string::npos ||
      (!path.empty() &&
       (quote == std::string::npos || reply.compare(quote + 1, path.size(), path) != 0 ||
        reply.size() <= quote + 1 + path.size() || reply[quote + 1 + path.size()] != '"')))
    std::abort();
  return 0;
}
