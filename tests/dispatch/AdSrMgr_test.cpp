/*
 * Checks the string-resource reader. Blocks are registered by name, either compiled in or added at
 * run time. TAdStringResource opens them and looks texts up by numeric id, returning each UTF-16
 * text as UTF-8. MakeBlock builds blocks in the layout the reader parses: a 'STR0' tag, a 32-bit
 * count, a table of 12-byte entries (id, byte offset, length in UTF-16 units), then the texts.
 * TAddedBlock keeps such a block registered for one test's scope, and FailureOf turns an
 * EKxsStringResourceError into its message. Later groups damage or cut blocks to check that bad
 * tags, counts, offsets and lengths are refused, then exercise the error-text helpers.
 */
#include "dispatch/AdSrMgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/AdExcept.h"
#include "support/CaseNames.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// Appends the value little-endian: shift 0 takes the low byte first, so 0x0102 becomes the bytes
// 02 01 00 00.
void PutUInt32(TBytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A "STR0" block of the given entries, laid out as the format prescribes.
TBytes MakeBlock(const std::vector<std::pair<std::uint32_t, std::u16string>>& entries) {
  TBytes block{'S', 'T', 'R', '0'};
  PutUInt32(block, static_cast<std::uint32_t>(entries.size()));
  // The first text begins right after the 8-byte header and the 12-byte entries; for kSmall's
  // three entries that is 8 + 36 = 44.
  std::uint32_t offset = 8 + 12 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [id, text] : entries) {
    PutUInt32(block, id);
    PutUInt32(block, offset);
    PutUInt32(block, static_cast<std::uint32_t>(text.size()));
    // Offsets count bytes while the length field counts UTF-16 units, hence the factor 2: after
    // "one" the next offset is 44 + 6 = 50.
    offset += 2 * static_cast<std::uint32_t>(text.size());
  }
  // Texts follow the table in entry order with no terminator between them, which is what the
  // offsets computed above assume.
  for (const auto& entry : entries) {
    for (char16_t unit : entry.second) {
      // Each UTF-16 unit is stored low byte first, matching the little-endian integers of the
      // header and table.
      block.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      block.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
  }
  return block;
}

// Ids ascend with gaps, so an id between them, such as 2, must find nothing. All texts are ASCII,
// which lets the truncation test widen each unit to a char to get the expected UTF-8.
const std::vector<std::pair<std::uint32_t, std::u16string>> kSmall = {
    {1, u"one"}, {7, u"seven"}, {300, u"three hundred"}};

// Adds a block under a name for the life of the test.
class TAddedBlock {
 public:
  // The name is registered on construction and removed in the destructor, so a failing assertion
  // still unregisters it before the next test runs.
  TAddedBlock(std::string name, TBytes bytes) : name_(std::move(name)) {
    AddStringResource(name_, std::move(bytes));
  }
  ~TAddedBlock() { RemoveStringResource(name_); }

 private:
  std::string name_;
};

// The message of the EKxsStringResourceError that `action` raises.
template <typename TAction>
std::string FailureOf(TAction action) {
  // Only EKxsStringResourceError is caught; any other exception leaves the test. A normal return
  // yields a marker text that no expected message equals.
  try {
    action();
  } catch (const EKxsStringResourceError& e) {
    return e.Message();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------------------
// The compiled-in resources

TEST(StringResources, CompiledInBlocksHaveTheirSizes) {
  // Each of the two named blocks must appear exactly once among the compiled-in ones, and their
  // byte sizes are pinned so a changed embedded table shows up here.
  std::size_t found = 0;
  for (const TAdResourceBlock& block : EmbeddedStringResources()) {
    if (std::string(block.Name) == "VORN_ERROR_STRINGS_ENGLISH") {
      EXPECT_EQ(block.Bytes.size(), 39070u);
      ++found;
    } else if (std::string(block.Name) == "ADSRMGR_STRINGS") {
      EXPECT_EQ(block.Bytes.size(), 324u);
      ++found;
    }
  }
  EXPECT_EQ(found, 2u);
}

TEST(StringResources, ErrorTextsHoldEightHundredThirtyEntriesFromZeroTo15742) {
  TAdStringResource& reader = ErrorStringResource();
  EXPECT_EQ(reader.GetString(0), "OK");
  EXPECT_EQ(reader.GetString(15742), "Character Set");
  // 15742 is the highest id, so the next id and the largest 32-bit id both return an empty string
  // rather than raising.
  EXPECT_EQ(reader.GetString(15743), "");
  EXPECT_EQ(reader.GetString(1), "");
  EXPECT_EQ(reader.GetString(0xFFFFFFFF), "");
  int entries = 0;
  // Walking every id up to the highest and counting non-empty results checks the entry count
  // without listing the ids in between.
  for (std::uint32_t id = 0; id <= 15742; ++id) {
    if (!reader.GetString(id).empty()) ++entries;
  }
  EXPECT_EQ(entries, 830);
}

TEST(StringResources, ReaderMessagesHoldTheirFiveTexts) {
  TAdStringResource& reader = ReaderStringResource();
  // Id 0 is absent, so the five texts sit at ids 1 to 5; their %d and %s are filled in when the
  // reader raises.
  EXPECT_EQ(reader.GetString(0), "");
  EXPECT_EQ(reader.GetString(1), "String not found: %d");
  EXPECT_EQ(reader.GetString(2), "Cannot lock resource");
  EXPECT_EQ(reader.GetString(3), "String resource not found: %s");
  EXPECT_EQ(reader.GetString(4), "Unable to open string resource: %s");
  EXPECT_EQ(reader.GetString(5), "Invalid KXString resource");
  EXPECT_EQ(reader.GetString(6), "");
}

TEST(StringResources, ReadersComeBackAfterShutDown) {
  // Shutting down first and then calling ErrorText shows that a lookup after DoneStringResources
  // still gets its text.
  DoneStringResources();
  EXPECT_EQ(ErrorText(-3007), "Buffer is empty");
  DoneStringResources();
  // Done followed by a repeated Init must leave both readers open on their usual resources.
  InitStringResources();
  InitStringResources();  // a second start-up keeps the readers
  EXPECT_TRUE(ReaderStringResource().IsOpen());
  EXPECT_EQ(ErrorStringResource().ResourceName(), "VORN_ERROR_STRINGS_ENGLISH");
}

// ---------------------------------------------------------------------------
// Opening and lookups

TEST(TAdStringResource, FindsEveryEntryAndNothingElse) {
  std::vector<std::pair<std::uint32_t, std::u16string>> entries;
  // Odd ids from 1 to 1999 give 1000 entries, so the search crosses a large table. Text lengths
  // vary with id % 7: id 9 gives "#xx".
  for (std::uint32_t id = 1; id < 2000; id += 2) {
    entries.emplace_back(id, u"#" + std::u16string(id % 7, u'x'));
  }
  TAddedBlock added("TEST_ODD", MakeBlock(entries));
  TAdStringResource reader(MainInstance, "TEST_ODD");
  for (std::uint32_t id = 0; id <= 2000; ++id) {
    // Even ids and 2000, which lies past the last entry, must come back empty.
    const std::string expected = id % 2 == 1 ? "#" + std::string(id % 7, 'x') : "";
    // ASSERT stops at the first mismatch instead of printing thousands of failures, and the
    // streamed id names the entry that failed.
    ASSERT_EQ(reader.GetString(id), expected) << id;
  }
}

TEST(TAdStringResource, EmptyAndSingleEntryTables) {
  // A count of zero gives a block of only the 8-byte header, which must still open.
  TAddedBlock none("TEST_NONE", MakeBlock({}));
  TAddedBlock one("TEST_ONE", MakeBlock({{5, u"five"}}));
  TAdStringResource reader(MainInstance, "TEST_NONE");
  EXPECT_EQ(reader.GetString(0), "");
  EXPECT_EQ(reader.GetString(5), "");
  // ChangeResource reuses the same reader; the neighbours 4 and 6 of the single entry check both
  // sides of the search.
  reader.ChangeResource(MainInstance, "TEST_ONE");
  EXPECT_EQ(reader.GetString(4), "");
  EXPECT_EQ(reader.GetString(5), "five");
  EXPECT_EQ(reader.GetString(6), "");
}

TEST(TAdStringResource, ConvertsUtf16ToUtf8) {
  TAddedBlock added("TEST_UTF16", MakeBlock({{1, u"caf\u00e9"},
                                             {2, u"\u4e2d\u6587"},
                                             {3, u"\U0001F600!"},
                                             {4, std::u16string(1, char16_t(0xD800)) + u"a"},
                                             {5, u"b" + std::u16string(1, char16_t(0xDC00))},
                                             {6, u""}}));
  // Entries cover a two-byte, a three-byte and a surrogate-pair character, lone high and low
  // surrogates, and an empty text.
  TAdStringResource reader(MainInstance, "TEST_UTF16");
  EXPECT_EQ(reader.GetString(1), "caf\xC3\xA9");
  EXPECT_EQ(reader.GetString(2), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(reader.GetString(3), "\xF0\x9F\x98\x80!");
  // A surrogate without its partner is replaced, never passed on.
  EXPECT_EQ(reader.GetString(4),
            "\xEF\xBF\xBD"
            "a");
  // A lone low surrogate at the end is replaced the same way as a lone high surrogate at the
  // start.
  EXPECT_EQ(reader.GetString(5), "b\xEF\xBF\xBD");
  // A zero length gives an empty string, not an error.
  EXPECT_EQ(reader.GetString(6), "");
}

TEST(TAdStringResource, FindsNamesIgnoringCase) {
  // The registered name and the name looked up differ only in letter case.
  TAddedBlock added("Test_Mixed_Case", MakeBlock(kSmall));
  TAdStringResource reader(MainInstance, "TEST_MIXED_case");
  EXPECT_EQ(reader.GetString(7), "seven");
}

TEST(TAdStringResource, AnAddedBlockHidesACompiledInOneOfTheSameName) {
  // Registered in lower case, the added block is still found under the upper-case name and wins
  // over the compiled-in one. The destructor removes it, so the compiled-in block is seen again
  // afterwards.
  TAddedBlock added("adsrmgr_strings", MakeBlock({{2, u"replaced"}}));
  TAdStringResource reader(MainInstance, "ADSRMGR_STRINGS");
  EXPECT_EQ(reader.GetString(2), "replaced");
}

TEST(TAdStringResource, ChangeResourceSwitchesOrCloses) {
  TAddedBlock a("TEST_A", MakeBlock({{1, u"from a"}}));
  TAddedBlock b("TEST_B", MakeBlock({{1, u"from b"}}));
  TAdStringResource reader(MainInstance, "TEST_A");
  EXPECT_EQ(reader.GetString(1), "from a");
  reader.ChangeResource(MainInstance, "TEST_B");
  EXPECT_EQ(reader.GetString(1), "from b");
  // An empty name closes the reader instead of searching for a block.
  reader.ChangeResource(MainInstance, "");
  EXPECT_FALSE(reader.IsOpen());
  // A closed reader raises on lookup rather than returning an empty string.
  EXPECT_EQ(FailureOf([&] { reader.GetString(1); }), "Cannot lock resource");
}

TEST(TAdStringResource, WithoutANameStartsClosed) {
  TAdStringResource reader(MainInstance, "");
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_EQ(FailureOf([&] { reader.GetString(0); }), "Cannot lock resource");
}

TEST(TAdStringResource, AMissingResourceIsNamedInTheFailure) {
  // The failure carries the requested name, inserted at the %s of reader message 3.
  EXPECT_EQ(FailureOf([] { TAdStringResource reader(MainInstance, "NO_SUCH_STRINGS"); }),
            "String resource not found: NO_SUCH_STRINGS");
  TAddedBlock a("TEST_A", MakeBlock({{1, u"from a"}}));
  TAdStringResource reader(MainInstance, "TEST_A");
  EXPECT_EQ(FailureOf([&] { reader.ChangeResource(MainInstance, "NO_SUCH_STRINGS"); }),
            "String resource not found: NO_SUCH_STRINGS");
  // A failed open leaves the reader closed.
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_EQ(FailureOf([&] { reader.GetString(1); }), "Cannot lock resource");
}

TEST(TAdStringResource, CutsTheNameTo255Characters) {
  // 300 characters go in but only 255 appear in the message, which shows where the name is cut.
  const std::string longName(300, 'N');
  EXPECT_EQ(FailureOf([&] { TAdStringResource reader(MainInstance, longName); }),
            "String resource not found: " + std::string(255, 'N'));
}

TEST(TAdStringResource, ABlockRemovedWhileOpenCannotBeLocked) {
  // Added directly rather than through TAddedBlock because the test removes it midway.
  AddStringResource("TEST_GONE", MakeBlock(kSmall));
  TAdStringResource reader(MainInstance, "TEST_GONE");
  EXPECT_EQ(reader.GetString(1), "one");
  // The reader still refers to the name, but the block is gone, so the next lookup raises instead
  // of reading the removed bytes.
  RemoveStringResource("TEST_GONE");
  EXPECT_EQ(FailureOf([&] { reader.GetString(1); }), "Cannot lock resource");
}

TEST(TAdStringResource, ReplacingAnAddedBlockRetiresTheOldOne) {
  AddStringResource("TEST_SWAP", MakeBlock({{1, u"old"}}));
  TAdStringResource reader(MainInstance, "TEST_SWAP");
  // Adding under a name already in use replaces the block, and a reader opened on the old one can
  // no longer lock it.
  AddStringResource("TEST_SWAP", MakeBlock({{1, u"new"}}));
  EXPECT_EQ(FailureOf([&] { reader.GetString(1); }), "Cannot lock resource");
  // Reopening by name picks up the replacement block.
  reader.ChangeResource(MainInstance, "TEST_SWAP");
  EXPECT_EQ(reader.GetString(1), "new");
  RemoveStringResource("TEST_SWAP");
}

TEST(TAdStringResource, ReaderMessagesComeFromTheReaderMessagesResource) {
  TAddedBlock messages("TEST_MESSAGES", MakeBlock({{3, u"Where is %s?"}}));
  TAdStringResource& reader = ReaderStringResource();
  // The shared messages reader is pointed at a block holding only id 3, so the next failure's text
  // comes from here.
  reader.ChangeResource(MainInstance, "TEST_MESSAGES");
  const std::string message =
      FailureOf([] { TAdStringResource missing(MainInstance, "NO_SUCH_STRINGS"); });
  // An entry the messages resource lacks falls back to the reader's own text.
  const std::string invalid = FailureOf([] {
    // Only the first tag byte is wrong and the count is zero, so the tag alone causes the refusal.
    AddStringResource("TEST_BAD", TBytes{'X', 'T', 'R', '0', 0, 0, 0, 0});
    TAdStringResource bad(MainInstance, "TEST_BAD");
  });
  RemoveStringResource("TEST_BAD");
  // The messages reader is restored before the expectations, so a failing check cannot leave later
  // tests with the test messages.
  reader.ChangeResource(MainInstance, "ADSRMGR_STRINGS");
  EXPECT_EQ(message, "Where is NO_SUCH_STRINGS?");
  EXPECT_EQ(invalid, "Invalid KXString resource");
}

TEST(TAdStringResource, LookupsFromTwoThreadsDoNotDisturbEachOther) {
  // Both threads use the shared error reader at once. Each returns false at its first wrong text
  // instead of asserting inside the thread.
  TAdStringResource& reader = ErrorStringResource();
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      if (reader.GetString(10061) != "The attempt to connect was forcibly refused") return false;
      if (reader.GetString(5003) != "Bad trigger handle") return false;
    }
    return true;
  };
  bool other = false;
  // The other thread writes `other`, so it is read only after the join.
  std::thread thread([&] { other = work(); });
  const bool mine = work();
  thread.join();
  EXPECT_TRUE(mine);
  EXPECT_TRUE(other);
}

// ---------------------------------------------------------------------------
// Damaged blocks

struct TMagicCase {
  std::size_t Position;
  std::uint8_t Value;
};

class BadMagic : public testing::TestWithParam<TMagicCase> {};

TEST_P(BadMagic, IsRefused) {
  // Each case changes one of the four tag bytes to the other letter case, a neighbouring letter or
  // digit, or zero, so the tag must match exactly and case-sensitively.
  TBytes block = MakeBlock(kSmall);
  block[GetParam().Position] = GetParam().Value;
  TAddedBlock added("TEST_MAGIC", block);
  // Constructed with no name so construction cannot raise; the open under test is the
  // ChangeResource call.
  TAdStringResource reader(MainInstance, "");
  EXPECT_EQ(FailureOf([&] { reader.ChangeResource(MainInstance, "TEST_MAGIC"); }),
            "Invalid KXString resource");
  EXPECT_FALSE(reader.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(EachByte, BadMagic,
                         testing::Values(TMagicCase{0, 's'}, TMagicCase{0, 0}, TMagicCase{1, 't'},
                                         TMagicCase{1, 0xFF}, TMagicCase{2, 'r'},
                                         TMagicCase{2, 'S'}, TMagicCase{3, '1'}, TMagicCase{3, 0}),
                         [](const auto& info) {
                           return "Byte" + CaseName(static_cast<long long>(info.param.Position)) +
                                  "Is" + CaseName(info.param.Value);
                         });

// Every prefix of a valid block: those too short for the header or the entry
// table are refused at open; the others open, and a lookup whose text runs
// past the end is refused while the texts that fit still read. Under
// AddressSanitizer a read past the block's end fails the test.
class TruncatedBlock : public testing::TestWithParam<std::size_t> {};

TEST_P(TruncatedBlock, IsRefusedCleanly) {
  const TBytes whole = MakeBlock(kSmall);
  const std::size_t length = GetParam();
  // Only proper prefixes are tested; the whole block reads normally in other tests.
  ASSERT_LT(length, whole.size());
  TAddedBlock added("TEST_TRUNCATED", TBytes(whole.begin(), whole.begin() + length));
  // For kSmall the table ends at 8 + 12 * 3 = 44, so lengths 0 to 43 must fail to open.
  const std::size_t tableEnd = 8 + 12 * kSmall.size();
  if (length < tableEnd) {
    EXPECT_EQ(FailureOf([] { TAdStringResource reader(MainInstance, "TEST_TRUNCATED"); }),
              "Invalid KXString resource")
        << length;
    return;
  }
  TAdStringResource reader(MainInstance, "TEST_TRUNCATED");
  std::size_t textEnd = tableEnd;
  // Text ends accumulate: "one" ends at 50, "seven" at 60 and "three hundred" at 86. With length
  // 60, ids 1 and 7 read and 300 is refused.
  for (const auto& [id, text] : kSmall) {
    textEnd += 2 * text.size();
    if (textEnd <= length) {
      EXPECT_EQ(reader.GetString(id), std::string(text.begin(), text.end()));
    } else {
      // The init-capture copies id, since the structured binding itself is not captured.
      EXPECT_EQ(FailureOf([&, id = id] { reader.GetString(id); }), "Invalid KXString resource")
          << "id " << id << " in " << length << " bytes";
    }
  }
  // An id absent from the table stays empty even in a cut block, since no text is read for it.
  EXPECT_EQ(reader.GetString(2), "");
}

INSTANTIATE_TEST_SUITE_P(EveryLength, TruncatedBlock,
                         testing::Range<std::size_t>(0, MakeBlock(kSmall).size()),
                         [](const auto& info) {
                           return "Length" + CaseName(static_cast<long long>(info.param));
                         });

TEST(TAdStringResource, RefusesEntriesPointingOutsideTheBlock) {
  // Entries start at byte 8 and take 12 bytes each as id, offset and length. Bytes 12-15 are
  // therefore entry 0's offset and bytes 28-31 entry 1's length; 0x80FFFFFF units times 2 exceeds
  // 32 bits.
  TBytes block = MakeBlock(kSmall);
  // Entry 0: offset far beyond the end.
  block[12] = 0xFF, block[13] = 0xFF, block[14] = 0xFF, block[15] = 0xFF;
  // Entry 1: a length whose byte count overflows 32 bits.
  block[28] = 0xFF, block[29] = 0xFF, block[30] = 0xFF, block[31] = 0x80;
  TAddedBlock added("TEST_OUTSIDE", block);
  TAdStringResource reader(MainInstance, "TEST_OUTSIDE");
  EXPECT_EQ(FailureOf([&] { reader.GetString(1); }), "Invalid KXString resource");
  EXPECT_EQ(FailureOf([&] { reader.GetString(7); }), "Invalid KXString resource");
  // Entry 2 is untouched and still reads, so a bad entry is refused only when it is looked up.
  EXPECT_EQ(reader.GetString(300), "three hundred");
}

TEST(TAdStringResource, RefusesACountLargerThanTheTable) {
  TBytes block = MakeBlock(kSmall);
  // Bytes 4-7 hold the count. 0xFFFFFFFF entries need far more table than the 86-byte block has,
  // so the open is refused.
  block[4] = 0xFF, block[5] = 0xFF, block[6] = 0xFF, block[7] = 0xFF;
  TAddedBlock added("TEST_COUNT", block);
  EXPECT_EQ(FailureOf([] { TAdStringResource reader(MainInstance, "TEST_COUNT"); }),
            "Invalid KXString resource");
}

// ---------------------------------------------------------------------------
// Texts through the error-text reader

TEST(ErrorTextCut, KeepsAtMost255CharactersAndNeverSplitsOne) {
  std::u16string longText;
  for (int i = 0; i < 300; ++i)
    longText += u'\u00e9';  // two bytes each in UTF-8
  // Id 42 holds 300 two-byte characters, longer than the cut; id 43 holds exactly 255 characters.
  TAddedBlock added("TEST_LONG", MakeBlock({{42, longText}, {43, std::u16string(255, u'z')}}));
  TAdStringResource& reader = ErrorStringResource();
  reader.ChangeResource(MainInstance, "TEST_LONG");
  const std::string cut = ErrorText(42);
  // ErrorText ignores the sign of the code: -43 reads entry 43, as -3007 read entry 3007 earlier.
  const std::string exact = ErrorText(-43);
  // The error reader is switched back before checking, so later tests see the usual texts.
  reader.ChangeResource(MainInstance, "VORN_ERROR_STRINGS_ENGLISH");
  std::string expected;
  for (int i = 0; i < 255; ++i)
    expected += "\xC3\xA9";
  // The cut keeps 255 characters, which is 510 bytes, so the limit counts characters and no
  // two-byte character is split.
  EXPECT_EQ(cut, expected);
  EXPECT_EQ(exact, std::string(255, 'z'));
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(Utf8Prefix("abc", 2), "ab");
  EXPECT_EQ(Utf8Prefix("abc", 3), "abc");
  EXPECT_EQ(Utf8Prefix("abc", 10), "abc");
  // One character here takes three bytes, so a count of 1 keeps all three.
  EXPECT_EQ(Utf8Prefix("\xE4\xB8\xAD\xE6\x96\x87", 1), "\xE4\xB8\xAD");
  EXPECT_EQ(Utf8Prefix("", 0), "");
}

struct TCleanCase {
  const char* Raw;
  const char* Clean;
};

class CleanSystemTextOf : public testing::TestWithParam<TCleanCase> {};

TEST_P(CleanSystemTextOf, TurnsControlsIntoSingleSpaces) {
  // Runs of control characters and spaces collapse into one space ("a  \t b" gives "a b"), and a
  // trailing CR LF becomes one trailing space rather than being dropped.
  EXPECT_EQ(CleanSystemText(GetParam().Raw), GetParam().Clean);
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanSystemTextOf,
                         testing::Values(TCleanCase{"Access is denied.\r\n", "Access is denied. "},
                                         TCleanCase{"a\tb", "a b"}, TCleanCase{"a  \t b", "a b"},
                                         TCleanCase{"\r\n\r\n", " "}, TCleanCase{"plain", "plain"},
                                         TCleanCase{"", ""}),
                         [](const auto& info) { return NumberedName(info.index, info.param.Raw); });

TEST(SystemErrorText, IsTheCLibrarysDescriptionOrNothing) {
  EXPECT_EQ(SystemErrorText(2), "No such file or directory");
  // An unknown code such as 20000 gives an empty string.
  EXPECT_EQ(SystemErrorText(20000), "");
}

}  // namespace
