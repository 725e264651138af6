// The reader of an FTP server's replies: line cutting, the line bound and
// the multi-line assembly.
#include "ftp/AdFtpReply.h"

#include <algorithm>
#include <cstring>
#include <utility>

TFtpReplyReader::TFtpReplyReader(std::size_t maxLine, std::size_t maxText)
    : maxLine_(std::max<std::size_t>(maxLine, 3)), maxText_(std::max<std::size_t>(maxText, 3)) {}

std::int32_t TFtpReplyReader::ReplyCode(std::string_view line) {
  if (line.size() < 3) return 0;
  std::int32_t code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

int TFtpReplyReader::Feed(const char* data, std::size_t size) {
  int overlong = 0;
  std::size_t at = 0;
  while (at < size) {
    if (dropping_) {
      // The rest of an overlong line goes, up to and with its CR LF.
      const auto* lf = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
      if (lf == nullptr) {
        lastCr_ = data[size - 1] == '\r';
        return overlong;
      }
      const auto pos = static_cast<std::size_t>(lf - data);
      const bool crBefore = pos > at ? data[pos - 1] == '\r' : lastCr_;
      at = pos + 1;
      lastCr_ = false;
      if (crBefore) dropping_ = false;
      continue;
    }
    // Only as many bytes as the line still has room for are looked at, so
    // the line never grows past the bound whatever the size of the input.
    const std::size_t room = maxLine_ - line_.size();
    const std::size_t count = std::min(size - at, room);
    const auto* lf = static_cast<const char*>(std::memchr(data + at, '\n', count));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - data) + 1 - at : count;
    line_.append(data + at, take);
    at += take;
    if (lf != nullptr && line_.size() >= 2 && line_[line_.size() - 2] == '\r') {
      TakeLine(line_);
      line_.clear();
    } else if (line_.size() == maxLine_) {
      // Full without CR LF: whatever comes next, the line is too long.
      Overflow();
      ++overlong;
    }
  }
  return overlong;
}

void TFtpReplyReader::Overflow() {
  dropping_ = true;
  lastCr_ = line_.back() == '\r';
  line_.clear();
  line_.shrink_to_fit();
}

void TFtpReplyReader::TakeLine(const std::string& line) {
  const std::size_t nul = line.find('\0');
  const std::string_view text(line.data(), nul == std::string::npos ? line.size() : nul);
  if (!multiLine_) {
    reply_.Text.assign(text.substr(0, maxText_));
    reply_.Last.clear();
    if (line.size() > 3 && line[3] == '-') {
      multiLine_ = true;
      multiLineTerm_ = std::to_string(ReplyCode(line)) + " ";
      return;
    }
  } else {
    if (!line.starts_with(multiLineTerm_)) {
      reply_.Text.append(text.substr(0, maxText_ - reply_.Text.size()));
      return;
    }
    multiLine_ = false;
    reply_.Last = line;
  }
  reply_.Code = ReplyCode(line);
  replies_.push_back(std::move(reply_));
  reply_ = TFtpReply{};
}

bool TFtpReplyReader::Next(TFtpReply& reply) {
  if (replies_.empty()) return false;
  reply = std::move(replies_.front());
  replies_.pop_front();
  return true;
}

void TFtpReplyReader::Reset() {
  line_.clear();
  dropping_ = false;
  lastCr_ = false;
  multiLine_ = false;
  multiLineTerm_.clear();
  reply_ = TFtpReply{};
  replies_.clear();
}
