// The reply reader alone: bytes in, replies out. Every case is fed whole,
// a byte at a time and cut once at every position, and each way must give
// the same replies and the same count of overlong lines.
#include "ftp/AdFtpReply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct Expected {
  std::int32_t code;
  std::string text;
  // The closing line of a multi-line reply; it is empty for a reply of one line.
  std::string last;
};

struct ReaderCase {
  const char* name;
  std::string bytes;
  std::vector<Expected> replies;
  // The number of lines the reader dropped for going past maxLine.
  int overlong = 0;
  // Small bounds, so that short inputs reach them; 0 keeps the client's.
  std::size_t maxLine = 0;
  std::size_t maxText = 0;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

struct Outcome {
  std::vector<TFtpReply> replies;
  int overlong = 0;
};

// Feeds the bytes in pieces that end at the given positions.
Outcome Feed(const ReaderCase& c, const std::vector<std::size_t>& cuts) {
  // A bound of 0 in a case means the reader gets the client's own MaxReplyLine or MaxReplyText.
  TFtpReplyReader reader(c.maxLine != 0 ? c.maxLine : MaxReplyLine,
                         c.maxText != 0 ? c.maxText : MaxReplyText);
  Outcome outcome;
  std::size_t at = 0;
  // The cuts must rise and end at the input's size: for 9 bytes, the cuts {3, 9} feed bytes 0 to 2
  // and then bytes 3 to 8.
  for (const std::size_t cut : cuts) {
    outcome.overlong += reader.Feed(c.bytes.data() + at, cut - at);
    at = cut;
  }
  TFtpReply reply;
  // Replies are taken only after all the pieces are in, so the count and order are those the
  // reader queued.
  while (reader.Next(reply))
    outcome.replies.push_back(reply);
  return outcome;
}

// Comparing one string shows every reply of both sides when a case fails.
std::string Describe(const Outcome& o) {
  std::string s = "overlong " + std::to_string(o.overlong);
  for (const TFtpReply& r : o.replies)
    s += "\n  " + std::to_string(r.Code) + " [" + r.Text + "] last [" + r.Last + "]";
  return s;
}

class FtpReplyReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FtpReplyReaderTest, SameRepliesInEverySplit) {
  const ReaderCase& c = GetParam();
  Outcome expected;
  expected.overlong = c.overlong;
  for (const Expected& e : c.replies)
    expected.replies.push_back(TFtpReply{e.code, e.text, e.last});
  // The expected side goes through Describe too, so both sides have the same format.
  const std::string want = Describe(expected);

  const std::size_t n = c.bytes.size();
  EXPECT_EQ(Describe(Feed(c, {n})), want) << "fed whole";
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i <= n; ++i)
    bytewise.push_back(i);
  EXPECT_EQ(Describe(Feed(c, bytewise)), want) << "fed a byte at a time";
  // Each single cut leaves two pieces. For 9 bytes this tries cuts after bytes 1 to 8, so a split
  // inside a CR LF or a code is covered.
  for (std::size_t cut = 1; cut < n; ++cut)
    EXPECT_EQ(Describe(Feed(c, {cut, n})), want) << "cut after byte " << cut;
}

// Worked bounds: with maxLine 8, "250 ab\r\n" is exactly 8 bytes and is kept, while "250 abc\r\n"
// is 9 and is dropped and counted. A dropped line lasts up to its CR LF, so the bare LF and bare
// CR inside it do not end it. With maxText 10, the text stops at "250-abcdef", its first 10
// characters. A NUL ends a line's text, but the rest of the line is still consumed up to its CR
// LF.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpReplyReaderTest,
    ::testing::Values(
        ReaderCase{"SingleLine", "250 OK.\r\n", {{250, "250 OK.\r\n", ""}}},
        ReaderCase{"LineWithoutACode", "hello\r\n", {{0, "hello\r\n", ""}}},
        ReaderCase{"TwoRepliesInOnePiece",
                   "200 Type set.\r\n227 (127,0,0,1,4,1)\r\n",
                   {{200, "200 Type set.\r\n", ""}, {227, "227 (127,0,0,1,4,1)\r\n", ""}}},
        // The example of RFC 959, 4.2: a continuation line may begin with
        // digits, and only the code followed by a blank closes the reply.
        ReaderCase{
            "MultiLineOfTheRfc",
            "123-First line\r\nSecond line\r\n  234 A line beginning with numbers\r\n"
            "123 The last line\r\n",
            {{123, "123-First line\r\nSecond line\r\n  234 A line beginning with numbers\r\n",
              "123 The last line\r\n"}}},
        ReaderCase{
            "SameCodeWithADashDoesNotClose",
            "220-Welcome\r\n220-second line\r\n 220 not the end\r\n220 ready\r\n",
            {{220, "220-Welcome\r\n220-second line\r\n 220 not the end\r\n", "220 ready\r\n"}}},
        ReaderCase{"OtherCodeOrNoBlankDoesNotClose",
                   "250-a\r\n251 b\r\n250x\r\n250 c\r\n",
                   {{250, "250-a\r\n251 b\r\n250x\r\n", "250 c\r\n"}}},
        ReaderCase{"LineWithoutACodeOpensAndClosesByItsPrefix",
                   "ab!-x\r\n0 y\r\n",
                   {{0, "ab!-x\r\n", "0 y\r\n"}}},
        ReaderCase{"ReplyFollowingAMultiLineReply",
                   "211-a\r\n211 b\r\n200 c\r\n",
                   {{211, "211-a\r\n", "211 b\r\n"}, {200, "200 c\r\n", ""}}},
        ReaderCase{"BareLineFeedStaysInTheLine", "250 a\nb\r\n", {{250, "250 a\nb\r\n", ""}}},
        ReaderCase{"UnfinishedLineWaits", "250 OK.\r", {}},
        ReaderCase{"UnclosedMultiLineReplyWaits", "250-a\r\nb\r\n", {}},
        ReaderCase{"NulEndsTheText", std::string("550 a\0b\r\n", 9), {{550, "550 a", ""}}},
        ReaderCase{"NextLineFollowsAtTheNul",
                   std::string("250-a\r\nb\0c\r\nd\r\n250 e\0f\r\n", 24),
                   {{250, "250-a\r\nbd\r\n", std::string("250 e\0f\r\n", 9)}}},
        ReaderCase{"TextKeepsItsFirstCharacters",
                   "250-abcdef\r\nghij\r\n250 x\r\n",
                   {{250, "250-abcdef", "250 x\r\n"}},
                   0,
                   64,
                   10},
        ReaderCase{"LineOfExactlyTheBound", "250 ab\r\n", {{250, "250 ab\r\n", ""}}, 0, 8},
        ReaderCase{
            "LineOneByteOverTheBound", "250 abc\r\n200 ok\r\n", {{200, "200 ok\r\n", ""}}, 1, 8},
        ReaderCase{"OverlongLineIsDroppedUpToItsCrLf",
                   "250 abcdefgh\nxyz\rw\r\n200 ok\r\n",
                   {{200, "200 ok\r\n", ""}},
                   1,
                   8},
        ReaderCase{"EachOverlongLineCounts", "250 abcdefgh\r\n250 abcdefgh\r\n", {}, 2, 8},
        ReaderCase{"OverlongContinuationLeavesTheReplyOpen",
                   "250-a\r\nxxxxxxxxxxxx\r\n250 b\r\n",
                   {{250, "250-a\r\n", "250 b\r\n"}},
                   1,
                   8}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's own bounds, at their real sizes.
TEST(FtpReplyReader, TextOfAHugeReplyKeepsMaxReplyTextCharacters) {
  std::string bytes;
  // Each line is 4 + 1018 + 2 = 1024 bytes, so the 64 lines make 65536 bytes of text. No single
  // line reaches MaxReplyLine, so Feed drops none.
  for (int i = 0; i < 64; ++i)
    bytes += "250-" + std::string(1018, 'x') + "\r\n";
  bytes += "250 done\r\n";
  TFtpReplyReader reader;
  EXPECT_EQ(reader.Feed(bytes.data(), bytes.size()), 0);
  TFtpReply reply;
  ASSERT_TRUE(reader.Next(reply));
  EXPECT_EQ(reply.Code, 250);
  EXPECT_EQ(reply.Text.size(), static_cast<std::size_t>(MaxReplyText));
  EXPECT_EQ(reply.Last, "250 done\r\n");
  EXPECT_FALSE(reader.Next(reply));
}

TEST(FtpReplyReader, LinesAtAndPastMaxReplyLine) {
  // fits is 4 + (MaxReplyLine - 6) + 2 = MaxReplyLine bytes long, and tooLong is one byte more.
  const std::string fits = "250 " + std::string(MaxReplyLine - 6, 'x') + "\r\n";
  const std::string tooLong = "250 " + std::string(MaxReplyLine - 5, 'x') + "\r\n";
  TFtpReplyReader reader;
  EXPECT_EQ(reader.Feed(fits.data(), fits.size()), 0);
  EXPECT_EQ(reader.Feed(tooLong.data(), tooLong.size()), 1);
  TFtpReply reply;
  ASSERT_TRUE(reader.Next(reply));
  // Only the line that fits gives a reply, and its text is cut to MaxReplyText.
  EXPECT_EQ(reply.Text.size(), static_cast<std::size_t>(MaxReplyText));
  EXPECT_FALSE(reader.Next(reply)) << "the overlong line is no reply";
}

TEST(FtpReplyReader, ResetForgetsEverythingHalfRead) {
  TFtpReplyReader reader;
  // Leaves one whole reply not yet taken, an open multi-line reply and a half line "250 par".
  const std::string bytes = "200 a\r\n250-open\r\n250 par";
  reader.Feed(bytes.data(), bytes.size());
  EXPECT_TRUE(reader.MultiLine());
  reader.Reset();
  EXPECT_FALSE(reader.MultiLine());
  TFtpReply reply;
  EXPECT_FALSE(reader.Next(reply)) << "a reply not taken goes too";
  const std::string next = "t\r\n226 b\r\n";
  reader.Feed(next.data(), next.size());
  ASSERT_TRUE(reader.Next(reply));
  // The "t\r\n" left over from the forgotten "250 part" is read as a new line with no code, hence
  // code 0.
  EXPECT_EQ(reply.Code, 0);
  EXPECT_EQ(reply.Text, "t\r\n");
  ASSERT_TRUE(reader.Next(reply));
  EXPECT_EQ(reply.Code, 226);
}

TEST(FtpReplyReader, ReplyCode) {
  // A code needs three leading digits: "005-" gives 5, and a leading blank, a letter or only two
  // digits give 0.
  EXPECT_EQ(TFtpReplyReader::ReplyCode("227 x"), 227);
  EXPECT_EQ(TFtpReplyReader::ReplyCode("005-"), 5);
  EXPECT_EQ(TFtpReplyReader::ReplyCode("22x"), 0);
  EXPECT_EQ(TFtpReplyReader::ReplyCode("22"), 0);
  EXPECT_EQ(TFtpReplyReader::ReplyCode(" 220"), 0);
}

}  // namespace
