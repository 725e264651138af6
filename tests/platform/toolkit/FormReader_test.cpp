// The form reader: building a form from its stored description.
#include "platform/toolkit/FormReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Messages.h"
#include "platform/toolkit/Forms.h"
#include "platform/toolkit/Headless.h"
#include "support/CaseNames.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

// Remembers, at AfterLoad, what it could see of its form.
class TProbe : public TComponent {
  TKV_CLASS(TProbe, TComponent)
 public:
  // Publishes the fields under the property names the stored description uses. Languages goes
  // through a getter and setter pair instead of a pointer, and Partner is a component reference
  // the reader fills in by the name written in the text.
  explicit TProbe(TComponent* owner) : TComponent(owner) {
    PublishStrings("Words", &words);
    PublishInteger(
        "Languages", [this] { return languages; }, [this](int v) { languages = v; });
    PublishStrings("CharSets", &charSets);
    PublishComponent("Partner", partner);
  }
  // Appends this probe's name to the shared order, then records what was settled at that moment:
  // whether the owner and the probe were still loading, how many components the owner had, and
  // where Partner pointed.
  void AfterLoad() override {
    order().push_back(Name());
    ownerLoading = Owner() != nullptr && Owner()->IsLoading();
    selfLoading = IsLoading();
    componentsAtLoad = Owner() != nullptr ? Owner()->ComponentCount() : 0;
    partnerAtLoad = partner;
  }
  // A function-local static shared by every probe and by TTestForm. It outlives each test, so
  // SetUp empties it.
  static std::vector<std::string>& order() {
    static std::vector<std::string> names;
    return names;
  }
  TStrings words;
  TStrings charSets;
  int languages = 2;
  TComponent* partner = nullptr;
  bool ownerLoading = false;
  bool selfLoading = false;
  int componentsAtLoad = 0;
  TComponent* partnerAtLoad = nullptr;
};

// The root class of the descriptions. Its published methods are what OnCreate and OnClick name in
// the text, and btnExit is published as a field so the reader points it at the button of that
// name.
class TTestForm : public TForm {
  TKV_CLASS(TTestForm, TForm)
 public:
  explicit TTestForm(TComponent* owner) : TForm(owner) {
    // Counts calls, so a test can see that a button's OnClick was bound to this form's method.
    PublishMethod<void(TObject*)>("ExitClick", [this](TObject*) { ++exitClicks; });
    PublishMethod<void(TObject*)>("FormCreate", [this](TObject*) { created = true; });
    PublishField("btnExit", btnExit);
  }
  void AfterLoad() override {
    TProbe::order().push_back(Name());
    loadingAtAfterLoad = IsLoading();
  }
  TButton* btnExit = nullptr;
  int exitClicks = 0;
  bool created = false;
  bool loadingAtAfterLoad = false;
};

class FormReaderTest : public ::testing::Test {
 protected:
  // Registers TProbe so the reader can build objects of that class from its name, and clears the
  // order list that the previous test filled.
  void SetUp() override {
    platform::ResetMessageLoopForTesting();
    platform::UseHeadlessBackend();
    platform::HeadlessBoxes().Reset();
    RegisterComponentClass<TProbe>();
    TProbe::order().clear();
  }
  void TearDown() override {
    // Every scripted box answer must have been used by the end of the test.
    EXPECT_EQ(platform::HeadlessBoxes().Pending(), 0);
    platform::ResetMessageLoopForTesting();
  }

  // The error text of reading a description into a fresh form.
  static std::string ErrorOf(const std::string& text, int* line = nullptr) {
    // Builds a fresh form for every call. An empty string comes back when the text reads without
    // error, so a caller looking for a fragment still fails. The line number is written only when
    // the reader throws EReadError; any other exception leaves the test.
    TTestForm form(nullptr);
    try {
      // Only EReadError is caught here.
      ReadStoredForm(form, text, "test.form");
    } catch (const EReadError& e) {
      if (line != nullptr) *line = e.Line();
      return e.what();
    }
    return "";
  }
};

// Covers nested objects, dotted property paths, sets in brackets, strings joined with + across
// lines, doubled quotes, # character codes, string lists in parentheses, collections in angle
// brackets, and a Partner reference to Timer1, which is declared further down. The leading // line
// shows that comments are skipped.
const char* const kForm = R"(// A small window.
object TestForm: TTestForm
  Left = 10
  Top = -4
  ClientWidth = 559
  ClientHeight = 349
  BorderStyle = bsDialog
  Position = poScreenCenter
  Caption = 'Program Installation System'
  Font.Name = 'MS Sans Serif'
  Font.Height = -11
  Font.Style = []
  OnCreate = FormCreate
  object Label3: TLabel
    Left = 72
    Caption = 'Program (Download / ' +
      'Installation) System'
    Font.Charset = CHINESEBIG5_CHARSET
    Font.Color = clBlue
    Font.Style = [fsBold]
    ParentFont = False
  end
  object btnExit: TButton
    Left = 452
    Caption = 'It''s '#$96E2#38283
    OnClick = ExitClick
  end
  object InfoMemo: TMemo
    WordWrap = False
    Lines.Strings = (
      'first'
      ''
      '軟件安裝糸統')
  end
  object StatusBar1: TStatusBar
    SimplePanel = True
    Panels = <
      item
        Width = 120
      end
      item
        Text = 'two'
      end>
  end
  object MultiLang1: TProbe
    Partner = Timer1
    Languages = 2
    CharSets = ('MS Sans Serif,1' 'MS Sans Serif,1')
    Words.Strings = ('%Form%' 'Program Installation System' '軟件安裝糸統')
  end
  object Timer1: TTimer
    Enabled = False
    Interval = 2000
  end
end
)";

TEST_F(FormReaderTest, BuildsTheFormByClassAndPropertyNames) {
  TTestForm form(nullptr);
  ReadStoredForm(form, kForm, "test.form");
  EXPECT_EQ(form.Name(), "TestForm");
  EXPECT_EQ(form.Left(), 10);
  EXPECT_EQ(form.Top(), -4);
  EXPECT_EQ(form.ClientWidth(), 559);
  EXPECT_EQ(form.BorderStyle(), bsDialog);
  EXPECT_EQ(form.Position(), poScreenCenter);
  EXPECT_EQ(form.Caption(), "Program Installation System");
  EXPECT_EQ(form.Font().Name(), "MS Sans Serif");
  // Six children: Label3, btnExit, InfoMemo, StatusBar1, MultiLang1 and Timer1. The reader makes
  // the form the owner of each.
  ASSERT_EQ(form.ComponentCount(), 6);

  auto* label = dynamic_cast<TLabel*>(form.FindComponent("Label3"));
  ASSERT_NE(label, nullptr);
  // An object nested inside the form's block also gets the form as its parent.
  EXPECT_EQ(label->Parent(), &form);
  // The two quoted pieces joined by + become one caption.
  EXPECT_EQ(label->Caption(), "Program (Download / Installation) System");
  EXPECT_EQ(label->Font().CharSet(), CHINESEBIG5_CHARSET);
  EXPECT_EQ(label->Font().Color(), clBlue);
  // A set with one member, [fsBold], compares equal to that member.
  EXPECT_EQ(label->Font().Style(), fsBold);
  EXPECT_FALSE(label->ParentFont());

  ASSERT_NE(form.btnExit, nullptr);
  // The doubled quote reads as a single quote, and the # codes that follow are appended to the
  // same string as UTF-8 bytes.
  EXPECT_EQ(form.btnExit->Caption(), "It's \xE9\x9B\xA2\xE9\x96\x8B");  // It's 離開
  // Clicking runs ExitClick, which shows that OnClick = ExitClick was bound to the form's
  // published method.
  form.btnExit->Click();
  EXPECT_EQ(form.exitClicks, 1);

  auto* memo = dynamic_cast<TMemo*>(form.FindComponent("InfoMemo"));
  ASSERT_NE(memo, nullptr);
  EXPECT_FALSE(memo->WordWrap());
  // The empty string in the list is kept as an empty line, not dropped.
  EXPECT_EQ(memo->Lines().Lines(), (std::vector<std::string>{"first", "", "軟件安裝糸統"}));

  auto* bar = dynamic_cast<TStatusBar*>(form.FindComponent("StatusBar1"));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->SimplePanel());
  ASSERT_EQ(bar->Panels().Count(), 2);
  // Each item…end block inside the angle brackets adds one panel, in the order written.
  EXPECT_EQ(bar->Panel(0)->Width(), 120);
  EXPECT_EQ(bar->Panel(1)->Text(), "two");

  auto* probe = dynamic_cast<TProbe*>(form.FindComponent("MultiLang1"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->languages, 2);
  EXPECT_EQ(probe->charSets.Lines(),
            (std::vector<std::string>{"MS Sans Serif,1", "MS Sans Serif,1"}));
  EXPECT_EQ(probe->words.Count(), 3);
  EXPECT_EQ(probe->words[2], "軟件安裝糸統");
  // A reference to a component read later is resolved.
  EXPECT_EQ(probe->partner, form.FindComponent("Timer1"));

  auto* timer = dynamic_cast<TTimer*>(form.FindComponent("Timer1"));
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->Enabled());
  EXPECT_EQ(timer->Interval(), 2000u);
  // Enabled = False keeps the timer stopped even though an interval is set.
  EXPECT_FALSE(timer->Running());
  // The reader alone does not run the creation handler.
  EXPECT_FALSE(form.created);
  // Loading state is cleared on the form and on its components once reading is over.
  EXPECT_FALSE(form.IsLoading());
  EXPECT_FALSE(probe->IsLoading());
}

TEST_F(FormReaderTest, AfterLoadRunsOnceEverythingIsReadWhileTheFormIsLoading) {
  const char* text = R"(object TestForm: TTestForm
  object First: TProbe
    Partner = Second
  end
  object Second: TProbe
  end
  object Third: TLabel
  end
end)";
  TTestForm form(nullptr);
  ReadStoredForm(form, text, "test.form");
  // AfterLoad runs for the children in declaration order and then for the form itself. Third is a
  // TLabel, which records nothing, so it does not appear in the list.
  EXPECT_EQ(TProbe::order(), (std::vector<std::string>{"First", "Second", "TestForm"}));
  auto* first = dynamic_cast<TProbe*>(form.FindComponent("First"));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->ownerLoading);
  EXPECT_TRUE(first->selfLoading);
  // Three, not one: First's AfterLoad waits until Second and Third have been created as well.
  EXPECT_EQ(first->componentsAtLoad, 3);  // the whole form was read
  // Partner names an object declared after First, yet it is already resolved when First's
  // AfterLoad runs.
  EXPECT_EQ(first->partnerAtLoad, form.FindComponent("Second"));
  EXPECT_TRUE(form.loadingAtAfterLoad);
  EXPECT_FALSE(form.IsLoading());
  EXPECT_FALSE(first->IsLoading());
}

TEST_F(FormReaderTest, ApplicationCreatesTheFormAndRunsItsCreationHandler) {
  TApplication app;
  // Unlike ReadStoredForm, CreateForm runs the OnCreate handler, FormCreate. It also makes the
  // application the form's owner and, here, its main form.
  auto* form = app.CreateForm<TTestForm>(kForm, "test.form");
  EXPECT_TRUE(form->created);
  EXPECT_EQ(app.MainForm(), form);
  EXPECT_EQ(form->Owner(), &app);
}

TEST_F(FormReaderTest, AFormThatFailsToLoadIsDestroyed) {
  TApplication app;
  // Bogus is not a property, so reading throws. The half-built form must then be gone from the
  // application's components and must not be left as its main form.
  EXPECT_THROW(app.CreateForm<TTestForm>("object X: TTestForm\n  Bogus = 1\nend", "bad.form"),
               EReadError);
  EXPECT_EQ(app.ComponentCount(), 0);
  EXPECT_EQ(app.MainForm(), nullptr);
}

// One refused description. Name titles the case, Line is the line the error must carry, counting
// from 1, and Says is a fragment the message must contain.
struct TBadForm {
  const char* Name;
  const char* Text;
  int Line;
  const char* Says;
};

class BadFormTest : public FormReaderTest, public ::testing::WithParamInterface<TBadForm> {};

// The line is checked twice: as EReadError::Line and inside the message as "test.form, line N:",
// where test.form is the name ErrorOf passes.
TEST_P(BadFormTest, IsRefusedNamingTheLine) {
  int line = 0;
  const std::string error = ErrorOf(GetParam().Text, &line);
  EXPECT_EQ(line, GetParam().Line) << error;
  EXPECT_NE(error.find("test.form, line " + std::to_string(GetParam().Line) + ":"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(GetParam().Says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadFormTest,
    ::testing::Values(
        TBadForm{"UnknownClass", "object F: TTestForm\n  object A: TNoSuch\n  end\nend", 2,
                 "class TNoSuch is not registered"},
        TBadForm{"WrongRootClass", "object F: TButton\nend", 1, "not a TButton"},
        TBadForm{"UnknownProperty", "object F: TTestForm\n\n  Colour = 1\nend", 3,
                 "no property Colour"},
        TBadForm{"BadInteger", "object F: TTestForm\n  Left = 'ten'\nend", 2, "'ten'"},
        TBadForm{"BadEnum", "object F: TTestForm\n  BorderStyle = bsRound\nend", 2, "bsRound"},
        TBadForm{"StringForInteger", "object F: TTestForm\n  Caption = Program\nend", 2,
                 "takes a string"},
        TBadForm{"ListExpected", "object F: TTestForm\n object M: TMemo\n  Lines = 'x'\n end\nend",
                 3, "list of strings"},
        TBadForm{"UnterminatedString", "object F: TTestForm\n  Caption = 'abc\nend", 2,
                 "unterminated string"},
        TBadForm{"MissingEnd", "object F: TTestForm\n  object B: TButton\n  end\n", 4,
                 "'end' of object F missing"},
        TBadForm{"DuplicateName",
                 "object F: TTestForm\n object B: TButton\n end\n object b: TLabel\n end\nend", 4,
                 "already exists"},
        TBadForm{"UnresolvedReference",
                 "object F: TTestForm\n object P: TProbe\n  Partner = Nobody\n end\nend", 3,
                 "Nobody not found"},
        TBadForm{"UnknownMethod",
                 "object F: TTestForm\n object B: TButton\n  OnClick = Nowhere\n end\nend", 3,
                 "Nowhere not found"},
        TBadForm{"TextAfterEnd", "object F: TTestForm\nend\nobject G: TTestForm\nend", 3,
                 "text after the end"},
        TBadForm{"StrayCharacter", "object F: TTestForm\n  Left = 1;\nend", 2,
                 "unexpected character ';'"},
        TBadForm{"BadCharacterCode", "object F: TTestForm\n  Caption = #$D800\nend", 2,
                 "surrogate"},
        TBadForm{"ObjectProperty", "object F: TTestForm\n  Font = 'x'\nend", 2, "is an object"},
        TBadForm{"MissingEquals", "object F: TTestForm\n  Left 1\nend", 2, "'=' expected"},
        TBadForm{"Empty", "", 1, "'object' expected"}),
    RowName());

TEST_F(FormReaderTest, CharacterCodesAreUnicodeWrittenAsUtf8) {
  TTestForm form(nullptr);
  // Quoted pieces and # codes written next to each other, with no +, join into one string. #13#10
  // give the carriage return and line feed. Every other code is written out as its UTF-8 sequence,
  // so one code can take several bytes.
  ReadStoredForm(form, "object F: TTestForm\n  Caption = 'a'#13#10#36575#$1F600'b'\nend", "t");
  EXPECT_EQ(form.Caption(),
            "a\r\n\xE8\xBB\x9F\xF0\x9F\x98\x80"
            "b");
}

}  // namespace
