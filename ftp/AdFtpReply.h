// The reader of an FTP server's replies: bytes in, replies out.
//
// TFtpReplyReader cuts the bytes of a control connection into lines at
// CR LF and puts the lines together into replies as RFC 959 (4.2) has them:
// a line whose fourth character is "-" opens a multi-line reply, which ends
// with the first later line that begins with the same code and a blank;
// every other line is a reply of its own. No port, window or client stands
// behind it, so it can be fed from anywhere, in any split of the bytes: the
// same bytes give the same replies however they are cut.
//
// What a server can make it hold is bounded. A line keeps at most
// MaxReplyLine bytes, its CR LF included: a longer line is dropped whole
// (the rest of it is discarded up to and with its CR LF) and the Feed that
// finds it too long counts it. A reply's text keeps its first MaxReplyText
// characters, however many lines follow. Both bounds can be made smaller
// for a reader of its own, so that short inputs reach them.
//
// Ownership: a plain value; nothing is shared. Thread: any one thread at a
// time. Nothing is called back: the caller takes the completed replies with
// Next, so a caller that resets the reader between two replies is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

// The most characters of reply text a reply keeps.
constexpr int MaxReplyText = 32768;
// The longest line, CR LF included, a reply may have.
constexpr int MaxReplyLine = 64 * 1024;

// One complete reply.
struct TFtpReply {
  // The code of the reply's last line; 0 when its first three characters
  // are not a decimal number.
  std::int32_t Code = 0;
  // The first line, code included, then the continuation lines, each with
  // its CR LF; at most MaxReplyText characters (the reader's MaxText()). Texts are handed on as C
  // strings, so a NUL in a line ends the text there and the next line
  // follows at that point.
  std::string Text;
  // The closing line of a multi-line reply as it came, which Text leaves
  // out; empty for a reply of one line.
  std::string Last;
};

class TFtpReplyReader {
 public:
  // Bounds below 3 are taken as 3, so that a line always has room for a
  // code and its CR LF.
  explicit TFtpReplyReader(std::size_t maxLine = MaxReplyLine, std::size_t maxText = MaxReplyText);

  // Takes the next bytes of the connection. Returns how many lines grew
  // past MaxLine() in these bytes (0 normally); each overlong line is
  // counted by exactly one Feed.
  int Feed(const char* data, std::size_t size);
  // Takes the oldest completed reply that has not been taken; false when
  // none is waiting.
  bool Next(TFtpReply& reply);
  // Forgets a partial line, a reply being put together and the replies not
  // yet taken.
  void Reset();

  std::size_t MaxLine() const { return maxLine_; }
  std::size_t MaxText() const { return maxText_; }

  // A multi-line reply is being put together: its first line has come and
  // its closing line has not.
  bool MultiLine() const { return multiLine_; }

  // The first three characters of a line as a decimal reply code; 0 when
  // they are not one.
  static std::int32_t ReplyCode(std::string_view line);

 private:
  void TakeLine(const std::string& line);
  void Overflow();

  std::size_t maxLine_;
  std::size_t maxText_;
  // The bytes of the line that has not ended yet; always shorter than
  // maxLine_.
  std::string line_;
  // The rest of an overlong line is being discarded; lastCr_ says that the
  // last byte discarded was a CR, so an LF next ends it.
  bool dropping_ = false;
  bool lastCr_ = false;
  bool multiLine_ = false;
  // The beginning of the line that closes the multi-line reply: its code
  // and a blank.
  std::string multiLineTerm_;
  TFtpReply reply_;
  std::deque<TFtpReply> replies_;
};
