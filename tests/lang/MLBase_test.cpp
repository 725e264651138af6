// The language table component: the switch, its setters and their boxes,
// character sets, positions, and the program-wide switch.
#include <gtest/gtest.h>

#include <memory>

#include "LangFixture.h"
#include "platform/toolkit/Controls.h"
#include "platform/toolkit/FormReader.h"

namespace {

using platform::HeadlessBoxes;
using platform::IDCANCEL;
using platform::IDNO;
using platform::IDOK;
using platform::IDYES;

// Text of the information box shown when a language number is not below Languages. Both the
// setters and the end of loading show it.
const char kOutOfRange[] = "Value must not be higher than\rnumber of available languages.";

// The downloader's table: eight groups of English and Traditional Chinese.
const std::vector<std::string> kDownloaderWords = {"%Form%",
                                                   "Program Installation System",
                                                   "軟件安裝糸統",
                                                   "btnExit",
                                                   "Exit",
                                                   "離開",
                                                   "Label1",
                                                   "Status:",
                                                   "工作狀態:",
                                                   "Label3",
                                                   "Program (Download / Installation) System",
                                                   "軟件 (下載 / 安裝) 系統",
                                                   "Label4",
                                                   "Files List",
                                                   "檔案列表",
                                                   "Label5",
                                                   "Received Files",
                                                   "成功下載之檔案",
                                                   "btnInstall",
                                                   "Install Program",
                                                   "安裝軟件",
                                                   "btnFileDownload",
                                                   "Download File",
                                                   "下載檔案"};

// Builds a TStrings one Add at a time, so the downloader table can be handed to SetWords.
TStrings Strings(const std::vector<std::string>& lines) {
  TStrings s;
  for (const std::string& line : lines)
    s.Add(line);
  return s;
}

// Checks one headless box in a single call; the buttons are compared as the exact ordered list.
void ExpectBox(const platform::TShownBox& box, const std::string& text, TMsgDlgType type,
               std::vector<int> buttons) {
  EXPECT_EQ(box.Text, text);
  EXPECT_EQ(box.Type, type);
  EXPECT_EQ(box.Buttons, buttons);
}

using MLBaseTest = LangTest;

// About ignores the value written to it and keeps reporting its own, through both the getter and
// the published property.
TEST_F(MLBaseTest, DefaultsAndAbout) {
  EXPECT_EQ(lang_->Languages(), 2);
  EXPECT_EQ(lang_->ActiveLanguage(), 0);
  EXPECT_EQ(lang_->DefaultLanguage(), 0);
  EXPECT_FALSE(lang_->DefaultEnabled());
  EXPECT_EQ(lang_->TranslateEdits(), teReadOnly);
  EXPECT_EQ(lang_->SwitchPositions(), spNone);
  lang_->SetAbout("9.99 beta");
  EXPECT_EQ(lang_->About(), "3.76");
  EXPECT_EQ(lang_->GetStrProp("About"), "3.76");
}

// With two languages, 2 is one past the last. The box is answered with Cancel, and neither the
// active language, the caption nor BeforeLanguageChange is touched, so the range check comes
// before the event.
TEST_F(MLBaseTest, LanguageOutOfRangeShowsTheInformationBoxAndChangesNothing) {
  Words({"%Form%", "A", "B"});
  bool before = false;
  lang_->BeforeLanguageChange = [&](TObject*, std::uint8_t, bool&) { before = true; };
  HeadlessBoxes().Answer(IDCANCEL);
  lang_->SetActiveLanguage(2);
  ASSERT_EQ(Boxes().size(), 1u);
  ExpectBox(Boxes()[0], kOutOfRange, mtInformation, {IDCANCEL});
  EXPECT_EQ(lang_->ActiveLanguage(), 0);
  EXPECT_EQ(form_->Caption(), "Form");
  EXPECT_FALSE(before);
}

// Setting the language already active still runs the full switch: language 0's text "A" is applied
// and AfterLanguageChanged fires once with 0.
TEST_F(MLBaseTest, SwitchRunsInFullForTheLanguageAlreadyActive) {
  Words({"%Form%", "A", "B"});
  int after = 0;
  lang_->AfterLanguageChanged = [&](TObject* sender, std::uint8_t language) {
    EXPECT_EQ(sender, lang_);
    EXPECT_EQ(language, 0);
    ++after;
  };
  lang_->SetActiveLanguage(0);
  EXPECT_EQ(form_->Caption(), "A");
  EXPECT_EQ(after, 1);
}

TEST_F(MLBaseTest, RefusedSwitchLeavesEverythingAlone) {
  auto* label = Add<TLabel>("Label1");
  label->SetCaption("old");
  label->SetBounds(1, 2, 3, 4);
  Words({"Label1", "new", "neu"});
  lang_->SetSwitchPositions(spControlsOnly);
  lang_->SetCharSets(TStrings{"Arial,0", "Courier,2"});
  bool after = false;
  // Clearing allowIt stops the switch before texts, fonts, positions or char sets are touched, and
  // AfterLanguageChanged is not raised.
  lang_->BeforeLanguageChange = [&](TObject*, std::uint8_t language, bool& allowIt) {
    EXPECT_EQ(language, 1);
    allowIt = false;
  };
  lang_->AfterLanguageChanged = [&](TObject*, std::uint8_t) { after = true; };
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(lang_->ActiveLanguage(), 0);
  EXPECT_EQ(label->Caption(), "old");
  // The form's starting font is still in place, because language 1's CharSets line was never
  // applied.
  EXPECT_EQ(form_->Font().Name(), "MS Sans Serif");
  EXPECT_EQ(lang_->Positions().Count(), 0);
  EXPECT_EQ(Lines(lang_->CharSets()), (std::vector<std::string>{"Arial,0", "Courier,2"}));
  EXPECT_FALSE(after);
}

// With no Words at all, both events are still raised and language 1's CharSets line is applied,
// giving the font name and the integer char set after the comma.
TEST_F(MLBaseTest, EmptyWordsListChangesOnlyTheFontAndStillRunsTheEvents) {
  lang_->SetCharSets(TStrings{"MS Sans Serif,1", "Noto Sans CJK TC,136"});
  int events = 0;
  lang_->BeforeLanguageChange = [&](TObject*, std::uint8_t, bool&) { ++events; };
  lang_->AfterLanguageChanged = [&](TObject*, std::uint8_t) { ++events; };
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(form_->Caption(), "Form");
  EXPECT_EQ(form_->Font().Name(), "Noto Sans CJK TC");
  EXPECT_EQ(form_->Font().CharSet(), 136);
}

TEST_F(MLBaseTest, CharSetsArePaddedWhenLeavingALanguageAndRecordTheFontLeft) {
  lang_->SetLanguages(3);
  lang_->SetCharSets(TStrings{"Arial,0"});
  // Leaving language 0 records the font in use for it and fills up the list.
  lang_->SetActiveLanguage(2);
  // Only one line was given for three languages. Leaving language 0 writes the font in use, MS
  // Sans Serif with char set 1, over the Arial line and pads the list to three. Language 2's
  // padded line then keeps that font.
  EXPECT_EQ(Lines(lang_->CharSets()),
            (std::vector<std::string>{"MS Sans Serif,1", "MS Sans Serif,1", "MS Sans Serif,1"}));
  EXPECT_EQ(form_->Font().Name(), "MS Sans Serif");
  // The font is changed while language 2 is shown. Leaving 2 stores it at index 2, and language
  // 0's line brings MS Sans Serif with char set 1 back.
  form_->Font().SetName("Noto Sans CJK TC");
  form_->Font().SetCharSet(136);
  lang_->SetActiveLanguage(0);
  EXPECT_EQ(lang_->CharSets()[2], "Noto Sans CJK TC,136");
  EXPECT_EQ(form_->Font().Name(), "MS Sans Serif");
  EXPECT_EQ(form_->Font().CharSet(), 1);
}

TEST_F(MLBaseTest, FormWithoutAFontRecordsNoCharSetAndLanguageWithoutALineKeepsTheFont) {
  // The owner is a plain component: it publishes neither a font nor a caption.
  Owned<TComponent> owner(new TComponent(nullptr));
  auto* lang = new TMultiLang(owner.get());
  lang->SetCharSets(TStrings{"Arial,0"});
  // The owner has no font, so the one-line CharSets list is neither overwritten nor padded, yet
  // the active language still becomes 1.
  lang->SetActiveLanguage(1);
  EXPECT_EQ(lang->CharSets().Count(), 1);
  EXPECT_EQ(lang->ActiveLanguage(), 1);
  owner.reset();
}

// "x1" is not an integer, so the switch throws. By then the active language is already 1 and the
// positions are recorded, but the label keeps "old": the char set step runs after the positions
// and before any text.
TEST_F(MLBaseTest, CharSetThatIsNotAnIntegerFailsTheSwitchBeforeAnyText) {
  auto* label = Add<TLabel>("Label1");
  label->SetCaption("old");
  Words({"Label1", "new", "neu"});
  lang_->SetSwitchPositions(spControlsOnly);
  lang_->SetCharSets(TStrings{"MS Sans Serif,1", "Arial,x1"});
  EXPECT_THROW(lang_->SetActiveLanguage(1), platform::Exception);
  EXPECT_EQ(lang_->ActiveLanguage(), 1);
  EXPECT_EQ(label->Caption(), "old");
  EXPECT_EQ(lang_->Positions().Count(), 1);
}

// A font name containing a comma is stored as "MS Sans S,erif,1" and read back whole, with 1 as
// the char set.
TEST_F(MLBaseTest, FontNameWithACommaComesBackWhole) {
  form_->Font().SetName("MS Sans S,erif");
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(Lines(lang_->CharSets()),
            (std::vector<std::string>{"MS Sans S,erif,1", "MS Sans S,erif,1"}));
  form_->Font().SetName("Arial");
  lang_->SetActiveLanguage(0);
  EXPECT_EQ(form_->Font().Name(), "MS Sans S,erif");
  EXPECT_EQ(form_->Font().CharSet(), 1);
}

// With DefaultEnabled off, language 1's empty text is applied as it stands and empties the
// caption.
TEST_F(MLBaseTest, FormCaptionGroupWithEmptyTextFollowsDefaultEnabled) {
  Words({"%Form%", "Title", ""});
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(form_->Caption(), "");
  // Changing the setting runs the switch again at once.
  lang_->SetDefaultEnabled(true);
  EXPECT_EQ(form_->Caption(), "Title");
}

// Language 2's text is empty, so with DefaultEnabled the default language fills in: first language
// 0's "zero", then language 1's "one" once SetDefaultLanguage(1) runs the switch again.
TEST_F(MLBaseTest, DefaultLanguageChoosesTheFallbackAndIsCheckedAgainstLanguages) {
  lang_->SetLanguages(3);
  Words({"%Form%", "zero", "one", ""});
  lang_->SetDefaultEnabled(true);
  lang_->SetActiveLanguage(2);
  EXPECT_EQ(form_->Caption(), "zero");
  lang_->SetDefaultLanguage(1);
  EXPECT_EQ(form_->Caption(), "one");

  // 3 is not below Languages, so the setter shows the out-of-range box and DefaultLanguage stays
  // 1.
  HeadlessBoxes().Answer(IDCANCEL);
  lang_->SetDefaultLanguage(3);
  ASSERT_EQ(Boxes().size(), 1u);
  ExpectBox(Boxes()[0], kOutOfRange, mtInformation, {IDCANCEL});
  EXPECT_EQ(lang_->DefaultLanguage(), 1);
}

// Zero languages is refused with an OK box, and Languages keeps its default of 2.
TEST_F(MLBaseTest, NoLanguageAtAllIsRefused) {
  HeadlessBoxes().Answer(IDOK);
  lang_->SetLanguages(0);
  ASSERT_EQ(Boxes().size(), 1u);
  ExpectBox(Boxes()[0], "You have to provide at least 1 language.", mtInformation, {IDOK});
  EXPECT_EQ(lang_->Languages(), 2);
}

// Going from two to three languages appends "?" to every group. Each three-line group becomes
// four, 8 groups go from 24 to 32 lines, and the keys sit at 0, 4, 8 and so on.
TEST_F(MLBaseTest, ThirdLanguageAddsAQuestionMarkToEveryGroupAndGoesAgainOnYes) {
  lang_->SetWords(Strings(kDownloaderWords));
  lang_->SetLanguages(3);
  ASSERT_EQ(lang_->Words().Count(), 32);
  for (int group = 0; group < 8; ++group) {
    EXPECT_EQ(lang_->Words()[group * 4], kDownloaderWords[group * 3]);
    EXPECT_EQ(lang_->Words()[group * 4 + 2], kDownloaderWords[group * 3 + 2]);
    EXPECT_EQ(lang_->Words()[group * 4 + 3], "?");
  }

  // Lowering the count asks first; answering No leaves both Languages and Words as they were.
  HeadlessBoxes().Answer(IDNO);
  lang_->SetLanguages(2);
  EXPECT_EQ(lang_->Languages(), 3);
  EXPECT_EQ(lang_->Words().Count(), 32);

  // Yes removes each group's last text and gives back the original 24 lines exactly. Both
  // questions have the shorter text, because the shown language 0 survives.
  HeadlessBoxes().Answer(IDYES);
  lang_->SetLanguages(2);
  ASSERT_EQ(Boxes().size(), 2u);
  for (const auto& box : Boxes())
    ExpectBox(box,
              "You are decreasing the number of languages.\rEntries for the removed language "
              "will be lost.\r\rContinue?",
              mtConfirmation, {IDYES, IDNO});
  EXPECT_EQ(lang_->Languages(), 2);
  EXPECT_EQ(Lines(lang_->Words()), kDownloaderWords);
}

// Language 1 is shown when it is removed, so the question gains a line about it. On Yes the
// component switches to language 0 and drops the texts, leaving 8 groups of 2, so the second key
// "btnExit" lands at index 2.
TEST_F(MLBaseTest, RemovingTheShownLanguageAsksMoreAndSwitchesToTheFirstLanguage) {
  lang_->SetWords(Strings(kDownloaderWords));
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(form_->Caption(), "軟件安裝糸統");
  HeadlessBoxes().Answer(IDYES);
  lang_->SetLanguages(1);
  ASSERT_EQ(Boxes().size(), 1u);
  ExpectBox(Boxes()[0],
            "You are decreasing the number of languages.\rEntries for the removed language will "
            "be lost.\rThe currently displayed language will be deleted, too.\r\rDo you really "
            "want to continue?",
            mtConfirmation, {IDYES, IDNO});
  EXPECT_EQ(lang_->ActiveLanguage(), 0);
  EXPECT_EQ(form_->Caption(), "Program Installation System");
  EXPECT_EQ(lang_->Words().Count(), 16);
  EXPECT_EQ(lang_->Words()[2], "btnExit");
}

// Vetoing the switch back to language 0 cancels the whole decrease even after Yes: Languages, the
// active language and all 24 lines stay.
TEST_F(MLBaseTest, RefusedSwitchToTheFirstLanguageKeepsEveryLanguage) {
  lang_->SetWords(Strings(kDownloaderWords));
  lang_->SetActiveLanguage(1);
  lang_->BeforeLanguageChange = [](TObject*, std::uint8_t, bool& allowIt) { allowIt = false; };
  HeadlessBoxes().Answer(IDYES);
  lang_->SetLanguages(1);
  EXPECT_EQ(lang_->Languages(), 2);
  EXPECT_EQ(lang_->ActiveLanguage(), 1);
  EXPECT_EQ(lang_->Words().Count(), 24);
}

// While csLoading is set, lowering Languages asks nothing and trims each group to the new count,
// so "c" is dropped.
TEST_F(MLBaseTest, WhileLoadingFewerLanguagesAreTakenWithoutQuestions) {
  lang_->SetComponentState(csLoading, true);
  lang_->SetLanguages(3);
  lang_->SetWords(TStrings{"%Form%", "a", "b", "c"});
  lang_->SetLanguages(2);
  lang_->SetComponentState(csLoading, false);
  EXPECT_EQ(lang_->Languages(), 2);
  EXPECT_EQ(Lines(lang_->Words()), (std::vector<std::string>{"%Form%", "a", "b"}));
  EXPECT_TRUE(Boxes().empty());
}

// With spControlsOnly, each control gets a line of its lower-cased name and one
// left.top.width.height field per language. Leaving language 0 fills both fields from the current
// bounds, for example 16.120.140.137.
TEST_F(MLBaseTest, PositionsAreRecordedAndRestoredPerLanguage) {
  auto* label = Add<TLabel>("Label1");
  auto* other = Add<TLabel>("Label2");
  label->SetBounds(16, 120, 140, 137);
  other->SetBounds(1, 1, 10, 10);
  Words({"Label1", "a", "b"});
  lang_->SetSwitchPositions(spControlsOnly);
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(Lines(lang_->Positions()),
            (std::vector<std::string>{"label1,16.120.140.137,16.120.140.137",
                                      "label2,1.1.10.10,1.1.10.10"}));
  // Bounds changed while language 1 is shown are stored in the second field when it is left. Going
  // back to 0 restores the first field, but only for controls that have a Words group.
  label->SetBounds(30, 40, 50, 60);
  other->SetBounds(2, 2, 20, 20);
  lang_->SetActiveLanguage(0);
  EXPECT_EQ(label->Left(), 16);
  EXPECT_EQ(label->Height(), 137);
  // Label2 has no group: its place is recorded but never put back.
  EXPECT_EQ(other->Left(), 2);
  EXPECT_EQ(lang_->Positions()[1], "label2,1.1.10.10,2.2.20.20");
  // Coming back to 1 restores the bounds stored when 1 was left.
  lang_->SetActiveLanguage(1);
  EXPECT_EQ(label->Left(), 30);
  EXPECT_EQ(label->Top(), 40);
  EXPECT_EQ(label->Width(), 50);
  EXPECT_EQ(label->Height(), 60);
}

// Only spFormAndControls gives the form a "%Form%" line, ahead of the control lines, recorded and
// restored the same way.
TEST_F(MLBaseTest, FormPositionIsSwitchedOnlyWithFormAndControls) {
  form_->SetBounds(10, 20, 559, 349);
  lang_->SetSwitchPositions(spFormAndControls);
  lang_->SetActiveLanguage(1);
  ASSERT_GE(lang_->Positions().Count(), 1);
  EXPECT_EQ(lang_->Positions()[0], "%Form%,10.20.559.349,10.20.559.349");
  form_->SetBounds(50, 60, 600, 400);
  lang_->SetActiveLanguage(0);
  EXPECT_EQ(form_->Left(), 10);
  EXPECT_EQ(form_->Width(), 559);

  // A field the form cannot read ends the switch with an error.
  lang_->Positions().SetStrings(0, "%Form%,10.20.559.349,1.2");
  EXPECT_THROW(lang_->SetActiveLanguage(1), platform::Exception);
}

// The two lines hold different bounds for each language, so turning positions off warns. No brings
// a second box, "Cancelled.", answered with OK, and leaves both the setting and the lines alone.
TEST_F(MLBaseTest, DroppingDifferingPositionsAsksAndNoCancels) {
  lang_->SetSwitchPositions(spControlsOnly);
  lang_->SetPositions(TStrings{"label1,1.1.1.1,1.1.1.1", "label2,1.1.1.1,2.2.2.2"});
  HeadlessBoxes().Answer(IDNO);
  HeadlessBoxes().Answer(IDOK);
  lang_->SetSwitchPositions(spNone);
  ASSERT_EQ(Boxes().size(), 2u);
  ExpectBox(Boxes()[0],
            "You are going to drop the positions.\rCurrently different values are stored for "
            "each language,\rDo you want to drop these values?",
            mtWarning, {IDYES, IDNO});
  EXPECT_EQ(Boxes()[1].Text, "Cancelled.");
  EXPECT_EQ(lang_->SwitchPositions(), spControlsOnly);
  EXPECT_EQ(lang_->Positions().Count(), 2);

  // Yes drops every position line and the new setting takes effect.
  HeadlessBoxes().Answer(IDYES);
  lang_->SetSwitchPositions(spNone);
  EXPECT_EQ(lang_->SwitchPositions(), spNone);
  EXPECT_EQ(lang_->Positions().Count(), 0);
}

// The form's two fields are equal, so going to spControlsOnly drops the "%Form%" line without a
// question and keeps the control line.
TEST_F(MLBaseTest, ControlsOnlyDropsTheFormLine) {
  lang_->SetSwitchPositions(spFormAndControls);
  lang_->SetPositions(TStrings{"label1,1.1.1.1,2.2.2.2", "%Form%,1.1.1.1,1.1.1.1"});
  lang_->SetSwitchPositions(spControlsOnly);
  EXPECT_EQ(Lines(lang_->Positions()), (std::vector<std::string>{"label1,1.1.1.1,2.2.2.2"}));

  lang_->SetSwitchPositions(spFormAndControls);
  // Now the form's fields differ, so the same change brings the form's warning. No keeps the
  // setting and both lines.
  lang_->Positions().Add("%Form%,1.1.1.1,5.5.5.5");
  HeadlessBoxes().Answer(IDNO);
  HeadlessBoxes().Answer(IDOK);
  lang_->SetSwitchPositions(spControlsOnly);
  ASSERT_EQ(Boxes().size(), 2u);
  ExpectBox(Boxes()[0],
            "You are going to drop the positions for the form.\rCurrently different values are "
            "stored for each language.\rDo you want to drop these values?",
            mtWarning, {IDYES, IDNO});
  EXPECT_EQ(lang_->SwitchPositions(), spFormAndControls);
  EXPECT_EQ(lang_->Positions().Count(), 2);
}

// ---------------------------------------------------------------------------
// Program-wide state.

TEST_F(MLBaseTest, RegistryListsLiveInstancesInOrderOfCreation) {
  // A second instance is appended after lang_; freeing it removes only its own entry, and lang_
  // keeps its place.
  auto* second = new TMultiLang(form_);
  ASSERT_EQ(MultiLangRegistry().size(), 2u);
  EXPECT_EQ(MultiLangRegistry()[0], lang_);
  EXPECT_EQ(MultiLangRegistry()[1], second);
  second->Free();
  ASSERT_EQ(MultiLangRegistry().size(), 1u);
  EXPECT_EQ(MultiLangRegistry()[0], lang_);
}

// Stored form text with a LANGUAGES placeholder. Label1's group has four texts whatever count
// replaces the placeholder.
const char kStoredForm[] = R"(object Form9: TForm
  Caption = 'Form'
  object Label1: TLabel
    Caption = 'old'
  end
  object MultiLang9: TMultiLang
    Languages = LANGUAGES
    Words.Strings = (
      'Label1'
      'zero'
      'one'
      'two'
      'three')
  end
end
)";

std::string StoredForm(int languages) {
  std::string text = kStoredForm;
  // Replaces the nine letters of the placeholder, so StoredForm(4) gives "Languages = 4".
  text.replace(text.find("LANGUAGES"), 9, std::to_string(languages));
  return text;
}

// SwitchAllLanguages(3) changes only instances with more than three languages. lang_, with four,
// shows "three"; otherLang, with two, stays at 0 and shows no box.
TEST_F(MLBaseTest, SwitchAllLanguagesPassesOverInstancesWithTooFewLanguages) {
  auto* mine = Add<TLabel>("Label1");
  mine->SetCaption("mine");
  lang_->SetLanguages(4);
  Words({"Label1", "zero", "one", "two", "three"});
  Owned<TForm> other(new TForm(nullptr));
  auto* otherLabel = new TLabel(other.get());
  otherLabel->SetName("Label1");
  otherLabel->SetCaption("other");
  auto* otherLang = new TMultiLang(other.get());
  otherLang->SetWords(TStrings{"Label1", "zero", "one"});

  SwitchAllLanguages(3);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(GlobalLanguage(), 3);
  EXPECT_EQ(lang_->ActiveLanguage(), 3);
  EXPECT_EQ(mine->Caption(), "three");
  EXPECT_EQ(otherLang->ActiveLanguage(), 0);
  EXPECT_EQ(otherLabel->Caption(), "other");

  // A form read now comes up in the program-wide language, if it has it.
  Owned<TForm> later(new TForm(nullptr));
  // A form read after the program-wide switch comes up in language 3, because its component has
  // four languages.
  ReadStoredForm(*later, StoredForm(4), "four languages");
  EXPECT_EQ(static_cast<TLabel*>(later->FindComponent("Label1"))->Caption(), "three");

  Owned<TForm> tooFew(new TForm(nullptr));
  // With two languages, the switch to 3 at the end of loading shows the out-of-range box, answered
  // with Cancel, and the label keeps its stored "old".
  HeadlessBoxes().Answer(IDCANCEL);
  ReadStoredForm(*tooFew, StoredForm(2), "two languages");
  ASSERT_EQ(Boxes().size(), 1u);
  ExpectBox(Boxes()[0], kOutOfRange, mtInformation, {IDCANCEL});
  EXPECT_EQ(static_cast<TLabel*>(tooFew->FindComponent("Label1"))->Caption(), "old");

  // Every live instance has language 1, so this reaches lang_, otherLang and the two-language form
  // read above.
  SwitchAllLanguages(1);
  EXPECT_EQ(otherLabel->Caption(), "one");
  EXPECT_EQ(mine->Caption(), "one");
  EXPECT_EQ(static_cast<TLabel*>(tooFew->FindComponent("Label1"))->Caption(), "one");
}

// SetUp put the program-wide language back to 0, so reading the form applies language 0's "zero".
TEST_F(MLBaseTest, FormReadInTheDefaultLanguageAppliesItsTexts) {
  Owned<TForm> read(new TForm(nullptr));
  ReadStoredForm(*read, StoredForm(2), "two languages");
  EXPECT_EQ(static_cast<TLabel*>(read->FindComponent("Label1"))->Caption(), "zero");
  // Words was read after Languages, so every group is still whole.
  auto* lang = static_cast<TMultiLang*>(read->FindComponent("MultiLang9"));
  EXPECT_EQ(lang->Words().Count(), 5);
}

// Settings are held until loading ends. DefaultLanguage 2 is taken before Languages 3 without a
// box, and the program-wide language 0 overrides the stored ActiveLanguage 1.
TEST_F(MLBaseTest, StoredSettingsAreTakenInAnyOrderAndTheProgramLanguageWins) {
  // DefaultLanguage is read before Languages, ActiveLanguage before Words.
  const char text[] = R"(object Form9: TForm
  object Label1: TLabel
  end
  object MultiLang9: TMultiLang
    DefaultLanguage = 2
    DefaultEnabled = True
    Languages = 3
    ActiveLanguage = 1
    Words.Strings = (
      'Label1'
      'zero'
      ''
      'two')
  end
end
)";
  Owned<TForm> read(new TForm(nullptr));
  ReadStoredForm(*read, text, "stored settings");
  auto* lang = static_cast<TMultiLang*>(read->FindComponent("MultiLang9"));
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(lang->DefaultLanguage(), 2);
  EXPECT_EQ(lang->ActiveLanguage(), 0);
  EXPECT_EQ(static_cast<TLabel*>(read->FindComponent("Label1"))->Caption(), "zero");
  // Language 1's text is empty and DefaultEnabled is on, so language 2's "two" is shown.
  SwitchAllLanguages(1);
  EXPECT_EQ(static_cast<TLabel*>(read->FindComponent("Label1"))->Caption(), "two");
}

TEST_F(MLBaseTest, StoredCharSetThatIsNotAnIntegerIsAnErrorOfTheTextAtItsObject) {
  // The switch to the program-wide language at the end of loading reads
  // language 1's line.
  SwitchAllLanguages(1);
  const char text[] = R"(object Form9: TForm
  object Label1: TLabel
  end
  object MultiLang9: TMultiLang
    Languages = 2
    CharSets.Strings = (
      'MS Sans Serif,1'
      'Serif,x1')
  end
end
)";
  Owned<TForm> read(new TForm(nullptr));
  try {
    ReadStoredForm(*read, text, "bad char set");
    // Reached only if reading did not throw.
    ADD_FAILURE() << "the form was read";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Line(), 4);
    EXPECT_NE(std::string(e.what()).find("bad char set, line 4: object MultiLang9: 'x1'"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
