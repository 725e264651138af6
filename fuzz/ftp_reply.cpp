// The FTP client's reply reader: line cutting at CR LF, the line bound,
// multi-line assembly and the text bound, fed the input as the bytes of a
// control connection. Promises: every reply's text is within the reader's
// text bound and holds no NUL, a closing line is within the line bound, and
// the same bytes fed at once and in random pieces give the same replies and
// the same overlong lines. The pieces' sizes come from the input's length
// and first byte, so the seed corpus stays plain reply bytes. A reader with
// small bounds runs beside one with the client's, so that short inputs
// reach both bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ftp/AdFtpReply.h"

namespace {

struct Outcome {
  std::vector<TFtpReply> replies;
  int overlong = 0;
};

bool Same(const Outcome& a, const Outcome& b) {
  if (a.overlong != b.overlong || a.replies.size() != b.replies.size()) return false;
  for (std::size_t i = 0; i < a.replies.size(); ++i) {
    const TFtpReply& x = a.replies[i];
    const TFtpReply& y = b.replies[i];
    if (x.Code != y.Code || x.Text != y.Text || x.Last != y.Last) return false;
  }
  return true;
}

Outcome Run(std::size_t maxLine, std::size_t maxText, const char* bytes,
            const std::vector<std::size_t>& pieces) {
  TFtpReplyReader reader(maxLine, maxText);
  Outcome outcome;
  std::size_t at = 0;
  for (const std::size_t piece : pieces) {
    outcome.overlong += reader.Feed(bytes + at, piece);
    at += piece;
    TFtpReply reply;
    while (reader.Next(reply)) {
      if (reply.Text.size() > maxText || reply.Text.find('\0') != std::string::npos ||
          reply.Last.size() > maxLine)
        std::abort();
      outcome.replies.push_back(std::move(reply));
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::vector<std::size_t> whole{size};
  std::vector<std::size_t> pieces;
  std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u + (size > 0 ? data[0] : 0);
  for (std::size_t left = size; left > 0;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(left, (seed >> 16) % 17 + 1);
    pieces.push_back(piece);
    left -= piece;
  }
  for (const auto& [maxLine, maxText] :
       {std::pair<std::size_t, std::size_t>{MaxReplyLine, MaxReplyText}, {24, 40}}) {
    if (!Same(Run(maxLine, maxText, bytes, whole), Run(maxLine, maxText, bytes, pieces)))
      std::abort();
  }
  return 0;
}
