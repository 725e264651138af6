// The component model: ownership, names, class tests, published properties
// by name, notifications and the class registry.
#include "platform/classes/Classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/toolkit/Controls.h"
#include "platform/toolkit/FormReader.h"
#include "platform/toolkit/Forms.h"
#include "support/CaseNames.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

// Records every notification it receives, and publishes a reference.
class TWatcher : public TComponent {
  TKV_CLASS(TWatcher, TComponent)
 public:
  // Publishes buddy as the component reference "Buddy" and OnPing as the event "OnPing", so the
  // tests can set both by name through SetStrProp and read them back through GetStrProp.
  explicit TWatcher(TComponent* owner) : TComponent(owner) {
    PublishComponent("Buddy", buddy);
    PublishEvent("OnPing", OnPing);
  }
  // One entry per notification received; Class is read at the moment of the notice, because the
  // same component can report another ClassName later (a plain new is announced as TComponent but
  // later reports TSpecialButton).
  struct TNote {
    TComponent* Component;
    TOperation Operation;
    std::string Class;  // the class the component showed then
  };
  // Calls the base first so the base handling of the notice is kept; only then is the note
  // recorded.
  void ComponentNotify(TComponent* component, TOperation operation) override {
    TComponent::ComponentNotify(component, operation);
    notes.push_back({component, operation, component->ClassName()});
  }
  std::vector<TNote> notes;
  // Starts null and goes back to null when the component it names is freed, as
  // ReferenceIsClearedWhenTheComponentGoes checks.
  TComponent* buddy = nullptr;
  TNotifyEvent OnPing;
};

// A minimal subclass of TButton defined here rather than in the toolkit, used for the class tests,
// for the construction announcements and for registration by name.
class TSpecialButton : public TButton {
  TKV_CLASS(TSpecialButton, TButton)
 public:
  explicit TSpecialButton(TComponent* owner) : TButton(owner) {}
};

// Components are kept in insertion order; freeing b shifts c from index 2 to index 1 and unlinks
// b, so its name is no longer found.
TEST(ComponentTest, OwnerKeepsOrderAndFreesItsComponents) {
  auto* root = new TComponent(nullptr);
  auto* a = new TComponent(root);
  auto* b = new TComponent(root);
  auto* c = new TComponent(root);
  a->SetName("A");
  b->SetName("B");
  c->SetName("C");
  ASSERT_EQ(root->ComponentCount(), 3);
  EXPECT_EQ(root->Components(0), a);
  EXPECT_EQ(root->Components(2), c);
  EXPECT_EQ(c->ComponentIndex(), 2);
  b->Free();
  ASSERT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(root->Components(1), c);
  EXPECT_EQ(root->FindComponent("B"), nullptr);
  root->Free();  // frees a and c; AddressSanitizer builds catch a leak or double free
}

// A lookup that differs only in letter case finds the component; a prefix of the name does not,
// and the empty name finds nothing.
TEST(ComponentTest, FindComponentIgnoresAsciiCaseOnly) {
  TComponent root(nullptr);
  auto* exit = new TComponent(&root);
  exit->SetName("btnExit");
  EXPECT_EQ(root.FindComponent("BTNEXIT"), exit);
  EXPECT_EQ(root.FindComponent("btnexit"), exit);
  EXPECT_EQ(root.FindComponent("btnExi"), nullptr);
  EXPECT_EQ(root.FindComponent(""), nullptr);
}

// SetName rejects a name that is taken under another case, one with a leading digit, and one with
// a space, each with EComponentError; a rejected name leaves the previous name (empty here) in
// place.
TEST(ComponentTest, NamesMustBeIdentifiersAndUniquePerOwner) {
  TComponent root(nullptr);
  auto* a = new TComponent(&root);
  auto* b = new TComponent(&root);
  a->SetName("Label1");
  EXPECT_THROW(b->SetName("LABEL1"), EComponentError);
  EXPECT_THROW(b->SetName("1abel"), EComponentError);
  EXPECT_THROW(b->SetName("a b"), EComponentError);
  EXPECT_EQ(b->Name(), "");
  b->SetName("Label2");
  EXPECT_EQ(b->Name(), "Label2");
}

// InheritsFrom matches the class itself and each ancestor up to TObject by name, ignoring case
// ("tbutton"). A sibling class, an unrelated class and the empty name do not match.
TEST(ComponentTest, ClassTestIsOrDerivesFrom) {
  TComponent root(nullptr);
  auto* button = new TSpecialButton(&root);
  EXPECT_EQ(button->ClassName(), "TSpecialButton");
  for (const char* name : {"TSpecialButton", "TButton", "tbutton", "TButtonControl", "TWinControl",
                           "TControl", "TComponent", "TPersistent", "TObject"})
    EXPECT_TRUE(button->InheritsFrom(name)) << name;
  for (const char* name : {"TBitBtn", "TLabel", "TForm", "TDBGrid", ""})
    EXPECT_FALSE(button->InheritsFrom(name)) << name;
  // TBitBtn derives from TButton, so the test holds one way only: a plain TButton does not inherit
  // from its own descendant.
  auto* bit = new TBitBtn(&root);
  EXPECT_TRUE(bit->InheritsFrom("TButton"));
  EXPECT_FALSE(TButton(nullptr).InheritsFrom("TBitBtn"));
}

// Each insertion notifies the owner and every component it already holds, but not the newcomer
// itself: first hears of second only, while owner hears of both.
TEST(ComponentTest, NotifiesOwnerAndOtherComponentsOfInsertAndRemoval) {
  TWatcher owner(nullptr);
  auto* first = new TWatcher(&owner);
  auto* second = new TComponent(&owner);
  // The owner heard of both insertions; the first component of the second.
  ASSERT_EQ(owner.notes.size(), 2u);
  EXPECT_EQ(owner.notes[0].Component, first);
  EXPECT_EQ(owner.notes[1].Component, second);
  EXPECT_EQ(owner.notes[1].Operation, TOperation::opInsert);
  ASSERT_EQ(first->notes.size(), 1u);
  EXPECT_EQ(first->notes[0].Component, second);
  EXPECT_EQ(first->notes[0].Operation, TOperation::opInsert);

  // Freeing announces opRemove to the remaining sibling and to the owner.
  second->Free();
  ASSERT_EQ(first->notes.size(), 2u);
  EXPECT_EQ(first->notes[1].Component, second);
  EXPECT_EQ(first->notes[1].Operation, TOperation::opRemove);
  EXPECT_EQ(owner.notes.back().Operation, TOperation::opRemove);

  // Moving a component to another owner is a removal here and an insertion
  // there.
  TWatcher other(nullptr);
  auto* moved = new TComponent(&owner);
  // InsertComponent into another owner takes the component out of its old owner (which hears
  // opRemove) and then adds it to the new one (which hears opInsert), and Owner() follows.
  other.InsertComponent(moved);
  EXPECT_EQ(moved->Owner(), &other);
  EXPECT_EQ(owner.notes.back().Operation, TOperation::opRemove);
  EXPECT_EQ(other.notes.back().Component, moved);
  EXPECT_EQ(other.notes.back().Operation, TOperation::opInsert);
}

// Made by NewComponent or by its registered factory, a component is
// announced once it is whole, so a rule may test its class; a plain new
// announces it from the base constructor.
TEST(ComponentTest, AComponentTheModelMakesIsAnnouncedFullyConstructed) {
  // Must come before FindComponentClass below, which would otherwise find nothing to dereference.
  RegisterComponentClass<TSpecialButton>();
  TWatcher owner(nullptr);
  auto* sibling = new TWatcher(&owner);
  auto* made = NewComponent<TSpecialButton>(&owner);
  TComponent* read = (*FindComponentClass("TSpecialButton"))(&owner);
  auto* plain = new TSpecialButton(&owner);
  auto* afterwards = NewComponent<TWatcher>(&owner);
  // Four notes, one per component made after sibling. The plain new is announced from the
  // TComponent base constructor, before the derived part exists, so its ClassName then reads
  // TComponent; NewComponent and the factory announce after construction, so those notes read the
  // real class.
  ASSERT_EQ(sibling->notes.size(), 4u);
  EXPECT_EQ(sibling->notes[0].Component, made);
  EXPECT_EQ(sibling->notes[0].Class, "TSpecialButton");
  EXPECT_EQ(sibling->notes[1].Component, read);
  EXPECT_EQ(sibling->notes[1].Class, "TSpecialButton");
  EXPECT_EQ(sibling->notes[2].Component, plain);
  EXPECT_EQ(sibling->notes[2].Class, "TComponent");
  EXPECT_EQ(sibling->notes[3].Component, afterwards);
  EXPECT_EQ(sibling->notes[3].Class, "TWatcher");
  // The owner hears all five insertions: sibling plus the four made after it.
  EXPECT_EQ(owner.notes.size(), 5u);
  EXPECT_EQ(owner.ComponentCount(), 5);
}

// A component reference is set by name, resolved among the owner's components ignoring case
// ("target" finds "Target"), and reads back as the target's own spelling. After the target is
// freed, the reference is null and reads as "". Naming a component that does not exist throws
// EPropertyError.
TEST(ComponentTest, ReferenceIsClearedWhenTheComponentGoes) {
  TComponent root(nullptr);
  auto* watcher = new TWatcher(&root);
  auto* target = new TComponent(&root);
  target->SetName("Target");
  ASSERT_TRUE(watcher->SetStrProp("Buddy", "target"));
  EXPECT_EQ(watcher->buddy, target);
  EXPECT_EQ(watcher->GetStrProp("Buddy"), "Target");
  EXPECT_EQ(watcher->GetObjectProp("Buddy"), target);
  target->Free();
  EXPECT_EQ(watcher->buddy, nullptr);
  EXPECT_EQ(watcher->GetStrProp("Buddy"), "");
  EXPECT_THROW(watcher->SetStrProp("Buddy", "Nobody"), EPropertyError);
}

// PublishField binds the variable when an owned component takes the matching name (ignoring case),
// not when it is created, so the unnamed button leaves it null. Freeing the component unbinds it,
// and a component whose class does not fit the field (a TLabel for a TButton*) never binds.
TEST(ComponentTest, PublishedFieldFollowsTheComponentOfItsName) {
  TComponent root(nullptr);
  TButton* btnExit = nullptr;
  root.PublishField("btnExit", btnExit);
  auto* button = new TButton(&root);
  EXPECT_EQ(btnExit, nullptr);
  button->SetName("BTNEXIT");
  EXPECT_EQ(btnExit, button);
  button->Free();
  EXPECT_EQ(btnExit, nullptr);
  // A component of another class does not bind.
  (new TLabel(&root))->SetName("btnExit");
  EXPECT_EQ(btnExit, nullptr);
}

// An event is set by the name of a method published on the owner, found ignoring case, and reads
// back as the text given ("watcherping"). An unknown name, or a method of another signature,
// throws; the empty string clears the event.
TEST(ComponentTest, EventsBindToPublishedMethodsOfTheOwner) {
  TComponent root(nullptr);
  int pings = 0;
  root.PublishMethod<void(TObject*)>("WatcherPing", [&](TObject*) { ++pings; });
  root.PublishMethod<void(int)>("WrongShape", [](int) {});
  auto* watcher = new TWatcher(&root);
  ASSERT_TRUE(watcher->SetStrProp("OnPing", "watcherping"));
  ASSERT_TRUE(watcher->OnPing);
  watcher->OnPing(watcher);
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(watcher->GetStrProp("OnPing"), "watcherping");
  EXPECT_THROW(watcher->SetStrProp("OnPing", "Missing"), EPropertyError);
  EXPECT_THROW(watcher->SetStrProp("OnPing", "WrongShape"), EPropertyError);
  watcher->SetStrProp("OnPing", "");
  EXPECT_FALSE(watcher->OnPing);
}

// ---------------------------------------------------------------------------

TEST(PropertyTest, MissingIsNotAnError) {
  TComponent root(nullptr);
  auto* timer = new TComponent(&root);
  EXPECT_FALSE(timer->HasProperty("Caption"));
  EXPECT_EQ(timer->GetStrProp("Caption"), std::nullopt);
  EXPECT_FALSE(timer->SetStrProp("Caption", "x"));
  EXPECT_EQ(timer->GetIntProp("Left"), std::nullopt);
  EXPECT_EQ(timer->GetStringsProp("Lines"), nullptr);
  EXPECT_EQ(timer->GetObjectProp("Font"), nullptr);
  EXPECT_FALSE(timer->HasProperty("Font.Name"));
}

// Property names ignore case. Integer text may carry a sign or a $ hex prefix ("$5A" is 5*16+10 =
// 90). A boolean written as "false" reads back as "False".
TEST(PropertyTest, ScalarPropertiesByNameIgnoringCase) {
  TComponent root(nullptr);
  auto* button = new TButton(&root);
  ASSERT_TRUE(button->SetStrProp("caption", "Exit"));
  EXPECT_EQ(button->Caption(), "Exit");
  EXPECT_EQ(button->GetStrProp("CAPTION"), "Exit");
  ASSERT_TRUE(button->SetIntProp("Left", 452));
  ASSERT_TRUE(button->SetStrProp("Top", "-12"));
  ASSERT_TRUE(button->SetStrProp("Width", "$5A"));
  EXPECT_EQ(button->Left(), 452);
  EXPECT_EQ(button->Top(), -12);
  EXPECT_EQ(button->Width(), 90);
  EXPECT_EQ(button->GetIntProp("Width"), 90);
  ASSERT_TRUE(button->SetStrProp("Visible", "false"));
  EXPECT_FALSE(button->Visible());
  EXPECT_EQ(button->GetBoolProp("Visible"), false);
  EXPECT_EQ(button->GetStrProp("Visible"), "False");
}

struct TBadValue {
  const char* Property;
  const char* Value;
};

class BadValueTest : public ::testing::TestWithParam<TBadValue> {};

// before holds the value read prior to the failing write, so the test proves that a rejected write
// changes nothing.
TEST_P(BadValueTest, RaisesAndLeavesTheValue) {
  TComponent root(nullptr);
  auto* memo = new TMemo(&root);
  const auto before = memo->GetStrProp(GetParam().Property);
  EXPECT_THROW(memo->SetStrProp(GetParam().Property, GetParam().Value), EPropertyError);
  EXPECT_EQ(memo->GetStrProp(GetParam().Property), before);
}

// Rows cover non-numeric text, trailing junk, empty text, and an integer too large for Left. They
// also cover a boolean word that is not accepted, an unknown enumerator, an unknown member of a
// set, set text without brackets, and an unknown colour name.
INSTANTIATE_TEST_SUITE_P(
    Values, BadValueTest,
    ::testing::Values(TBadValue{"Left", "abc"}, TBadValue{"Left", "12x"}, TBadValue{"Left", ""},
                      TBadValue{"Left", "99999999999"}, TBadValue{"ReadOnly", "yes"},
                      TBadValue{"ScrollBars", "ssDiagonal"},
                      TBadValue{"Font.Style", "[fsBold,fsWide]"}, TBadValue{"Font.Style", "fsBold"},
                      TBadValue{"Font.Color", "clPlaid"}),
    [](const auto& info) {
      return CaseName(std::string(info.param.Property) + " " + info.param.Value);
    });

// A string property published with a null setter is read-only: reading works, but writing throws
// instead of returning false, since false is reserved for a missing property.
TEST(PropertyTest, ReadOnlyPropertyRaises) {
  class TFixed : public TComponent {
   public:
    TFixed() : TComponent(nullptr) {
      PublishString(
          "Version", [] { return std::string("3.76"); }, nullptr);
    }
  } fixed;
  EXPECT_EQ(fixed.GetStrProp("Version"), "3.76");
  EXPECT_THROW(fixed.SetStrProp("Version", "4"), EPropertyError);
}

// A dotted path walks into the Font object. Sub-property names ignore case (Charset and CharSet).
// A charset constant is read back as its number, and set text written with spaces reads back
// without them. Reading the object property itself as a string throws, while a missing
// sub-property only returns false.
TEST(PropertyTest, FontSubPropertiesByPath) {
  TComponent root(nullptr);
  auto* label = new TLabel(&root);
  ASSERT_NE(label->GetObjectProp("Font"), nullptr);
  TPersistent* font = label->GetObjectProp("Font");
  EXPECT_TRUE(font->HasProperty("Name"));
  EXPECT_TRUE(font->HasProperty("CharSet"));
  ASSERT_TRUE(label->SetStrProp("Font.Name", "MS Sans Serif"));
  ASSERT_TRUE(label->SetStrProp("Font.Charset", "CHINESEBIG5_CHARSET"));
  EXPECT_EQ(label->GetStrProp("Font.CharSet"), "136");
  ASSERT_TRUE(label->SetStrProp("Font.Color", "clBlue"));
  EXPECT_EQ(label->Font().Color(), clBlue);
  ASSERT_TRUE(label->SetStrProp("Font.Style", "[fsBold, fsItalic]"));
  EXPECT_EQ(label->GetStrProp("Font.Style"), "[fsBold,fsItalic]");
  EXPECT_EQ(label->Font().Style(), fsBold | fsItalic);
  EXPECT_FALSE(label->HasProperty("Font.Missing"));
  EXPECT_FALSE(label->SetStrProp("Font.Missing", "x"));
  EXPECT_THROW(label->GetStrProp("Font"), EPropertyError);
}

// Both children follow the form's font while ParentFont holds. Changing any font attribute on the
// button (its height here) turns ParentFont off, so later form changes no longer reach it, and it
// keeps the name it had already taken on.
TEST(PropertyTest, ControlFollowsItsParentsFontUntilItsOwnIsSet) {
  TForm form(nullptr);
  auto* label = new TLabel(&form);
  auto* button = new TButton(&form);
  label->SetParent(&form);
  button->SetParent(&form);
  form.Font().SetName("Noto Sans");
  EXPECT_EQ(label->Font().Name(), "Noto Sans");
  button->Font().SetHeight(-15);
  EXPECT_FALSE(button->ParentFont());
  form.Font().SetName("Other");
  EXPECT_EQ(label->Font().Name(), "Other");
  EXPECT_EQ(button->Font().Name(), "Noto Sans");
}

// GetStringsProp returns the memo's own list, so an Add through it shows in Lines(). Writing the
// property as text replaces the lines, and reading it joins them with CRLF after every line, the
// last one included.
TEST(PropertyTest, StringListPropertyIsTheListItself) {
  TComponent root(nullptr);
  auto* memo = new TMemo(&root);
  TStrings* lines = memo->GetStringsProp("Lines");
  ASSERT_EQ(lines, &memo->Lines());
  lines->Add("one");
  EXPECT_EQ(memo->Lines().Count(), 1);
  ASSERT_TRUE(memo->SetStrProp("Lines", "a\r\nb"));
  EXPECT_EQ(memo->Lines().Count(), 2);
  EXPECT_EQ(memo->GetStrProp("Lines"), "a\r\nb\r\n");
}

// Which classes publish what: the memo has Lines and ReadOnly but neither Text nor Caption; the
// edits have Text. TFileListBox publishes no Items and is not a TListBox, unlike TListBox itself.
TEST(PropertyTest, MemoPublishesLinesAndReadOnlyButNotText) {
  TComponent root(nullptr);
  auto* memo = new TMemo(&root);
  auto* edit = new TEdit(&root);
  auto* mask = new TMaskEdit(&root);
  EXPECT_TRUE(memo->HasProperty("Lines"));
  EXPECT_TRUE(memo->HasProperty("ReadOnly"));
  EXPECT_FALSE(memo->HasProperty("Text"));
  EXPECT_FALSE(memo->HasProperty("Caption"));
  EXPECT_TRUE(edit->HasProperty("Text"));
  EXPECT_TRUE(edit->HasProperty("ReadOnly"));
  EXPECT_TRUE(mask->HasProperty("Text"));
  auto* list = new TFileListBox(&root);
  EXPECT_FALSE(list->HasProperty("Items"));
  EXPECT_FALSE(list->InheritsFrom("TListBox"));
  EXPECT_TRUE((new TListBox(&root))->HasProperty("Items"));
}

// Action exists on the button but not on the label; it is set by the name of an owned component,
// and Click then runs that action's OnExecute.
TEST(PropertyTest, ActionIsPublishedAndReportsWhetherSet) {
  TComponent root(nullptr);
  auto* button = new TButton(&root);
  auto* label = new TLabel(&root);
  auto* action = new TAction(&root);
  action->SetName("actGo");
  EXPECT_TRUE(button->HasProperty("Action"));
  EXPECT_FALSE(label->HasProperty("Action"));
  EXPECT_EQ(button->GetObjectProp("Action"), nullptr);
  ASSERT_TRUE(button->SetStrProp("Action", "actGo"));
  EXPECT_EQ(button->GetObjectProp("Action"), action);
  int executed = 0;
  action->OnExecute = [&](TObject*) { ++executed; };
  button->Click();
  EXPECT_EQ(executed, 1);
  // Only an action fits.
  EXPECT_THROW(button->SetComponentProp("Action", label), EPropertyError);
}

// The collection property is the bar's own Panels. An item added through it has properties of its
// own, and a new panel's Width reads 50.
TEST(PropertyTest, CollectionItemsHavePropertiesOfTheirOwn) {
  TComponent root(nullptr);
  auto* bar = new TStatusBar(&root);
  TCollection* panels = bar->GetCollectionProp("Panels");
  ASSERT_EQ(panels, &bar->Panels());
  TCollectionItem* panel = panels->Add();
  ASSERT_TRUE(panel->SetStrProp("Text", "Ready"));
  EXPECT_EQ(bar->Panel(0)->Text(), "Ready");
  EXPECT_EQ(panel->GetIntProp("Width"), 50);
}

// A holder whose setters leave a trace (and one changes what it is given), so
// a write by name shows whether it went through the setter.
enum TShade { shLight, shDark };

// Each setter records its property name in written before storing the value, and SetLabel wraps
// its value in brackets, so a read-back shows that a write by name went through the setter.
class TDial : public TComponent {
  TKV_CLASS(TDial, TComponent)
 public:
  TDial() : TComponent(nullptr) {
    PublishProperty("Label", this, &TDial::Label, &TDial::SetLabel);
    PublishProperty("Lit", this, &TDial::Lit, &TDial::SetLit);
    // The name map lets "lvFull" be written for 200.
    PublishProperty("Level", this, &TDial::Level, &TDial::SetLevel, {{"lvFull", 200}});
    PublishProperty("Count", this, &TDial::Count, &TDial::SetCount);
    PublishProperty("Mark", this, &TDial::Mark, &TDial::SetMark);
    // The enumerator names are listed in value order, shLight for 0 and shDark for 1.
    PublishProperty("Shade", this, &TDial::Shade, &TDial::SetShade, {"shLight", "shDark"});
  }
  const std::string& Label() const { return label_; }
  void SetLabel(const std::string& v) {
    Note("Label");
    label_ = "[" + v + "]";
  }
  bool Lit() const { return lit_; }
  void SetLit(bool v) {
    Note("Lit");
    lit_ = v;
  }
  std::uint8_t Level() const { return level_; }
  void SetLevel(std::uint8_t v) {
    Note("Level");
    level_ = v;
  }
  std::uint32_t Count() const { return count_; }
  void SetCount(std::uint32_t v) {
    Note("Count");
    count_ = v;
  }
  char Mark() const { return mark_; }
  void SetMark(char v) {
    Note("Mark");
    mark_ = v;
  }
  TShade Shade() const { return shade_; }
  void SetShade(TShade v) {
    Note("Shade");
    shade_ = v;
  }

  // Setter calls in order; it stays empty when a write is rejected, showing that the value is
  // checked before the setter runs.
  std::vector<std::string> written;

 private:
  void Note(const char* property) { written.push_back(property); }
  std::string label_;
  bool lit_ = false;
  // Defaults other than zero ('a' and 7), so a rejected write that did store something would show
  // in the read-back.
  std::uint8_t level_ = 7;
  std::uint32_t count_ = 0;
  char mark_ = 'a';
  TShade shade_ = shLight;
};

// Text is converted to the setter's own type. Booleans ignore case ("TRUE"), a mapped name gives
// its number, and $ hex works for unsigned types. Enumerator names ignore case ("shdark") and read
// back in their listed spelling.
TEST(PropertyTest, PropertyOfAGetterAndSetterIsWrittenThroughTheSetter) {
  TDial dial;
  ASSERT_TRUE(dial.SetStrProp("Label", "on"));
  EXPECT_EQ(dial.GetStrProp("Label"), "[on]");
  ASSERT_TRUE(dial.SetStrProp("Lit", "TRUE"));
  EXPECT_TRUE(dial.Lit());
  ASSERT_TRUE(dial.SetStrProp("Level", "lvFull"));
  EXPECT_EQ(dial.Level(), 200);
  ASSERT_TRUE(dial.SetStrProp("Count", "$10"));
  EXPECT_EQ(dial.Count(), 16u);
  // A character is a byte: it reads and writes 0 to 255, never negative.
  ASSERT_TRUE(dial.SetStrProp("Mark", "$FF"));
  EXPECT_EQ(dial.Mark(), '\xFF');
  // The char 0xFF reads back as 255, not as -1.
  EXPECT_EQ(dial.GetStrProp("Mark"), "255");
  ASSERT_TRUE(dial.SetStrProp("Shade", "shdark"));
  EXPECT_EQ(dial.Shade(), shDark);
  EXPECT_EQ(dial.GetStrProp("Shade"), "shDark");
  EXPECT_EQ(dial.written,
            (std::vector<std::string>{"Label", "Lit", "Level", "Count", "Mark", "Shade"}));
}

// Each value outside what the setter's type holds is rejected: 256 and -1 for the uint8_t Level,
// -1 for the uint32_t Count, 256 and -1 for the byte Mark, 2 for a two-value enumeration, and a
// name not in the map. The edges 255 and 2147483647 are accepted.
TEST(PropertyTest, IntegerTheSettersTypeCannotHoldRaisesAndLeavesTheValue) {
  const struct {
    const char* Property;
    const char* Value;
  } bad[] = {{"Level", "256"}, {"Level", "-1"}, {"Count", "-1"},    {"Mark", "256"},
             {"Mark", "-1"},   {"Shade", "2"},  {"Level", "lvHalf"}};
  for (const auto& [property, value] : bad) {
    SCOPED_TRACE(std::string(property) + " = " + value);
    // A fresh dial per row, so written and before reflect only that row.
    TDial dial;
    const auto before = dial.GetStrProp(property);
    EXPECT_THROW(dial.SetStrProp(property, value), EPropertyError);
    EXPECT_EQ(dial.GetStrProp(property), before);
    EXPECT_TRUE(dial.written.empty());
  }
  TDial dial;
  ASSERT_TRUE(dial.SetStrProp("Level", "255"));
  ASSERT_TRUE(dial.SetStrProp("Count", "2147483647"));
  EXPECT_EQ(dial.Level(), 255);
  EXPECT_EQ(dial.Count(), 2147483647u);
}

// ---------------------------------------------------------------------------

struct TSplitCase {
  const char* Name;
  std::string Text;
  std::vector<std::string> Lines;
};

class SplitTest : public ::testing::TestWithParam<TSplitCase> {};

// SetText cuts at CRLF, at a lone CR and at a lone LF. A break at the very end adds no empty line.
// LF followed by CR is two breaks ("a\n\rb" gives a, "", b), and CR CR LF is a lone CR then a
// CRLF. Other bytes, UTF-8 included, pass through untouched.
TEST_P(SplitTest, ReplacingTheTextCutsAtEveryKindOfLineBreak) {
  TStrings list;
  list.SetText(GetParam().Text);
  EXPECT_EQ(list.Lines(), GetParam().Lines);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, SplitTest,
    ::testing::Values(TSplitCase{"Empty", "", {}}, TSplitCase{"OneLine", "abc", {"abc"}},
                      TSplitCase{"CrLf", "a\r\nb", {"a", "b"}},
                      TSplitCase{"LoneCr", "a\rb", {"a", "b"}},
                      TSplitCase{"LoneLf", "a\nb", {"a", "b"}},
                      TSplitCase{"Mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
                      TSplitCase{"TrailingBreak", "a\r\n", {"a"}},
                      TSplitCase{"OnlyBreak", "\r\n", {""}},
                      TSplitCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                      TSplitCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
                      TSplitCase{"EmptyLines", "\n\n", {"", ""}},
                      TSplitCase{"Utf8", "軟件\r\n系統", {"軟件", "系統"}}),
    RowName());

// Text ends every line, empty ones and the last included, with CRLF. Because SetText drops the
// final break, SetText(Text()) gives back the same three lines.
TEST(StringsTest, TextEndsEveryLineWithCrLf) {
  TStrings list{"a", "", "b"};
  EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
  TStrings again;
  again.SetText(list.Text());
  EXPECT_EQ(again, list);
}

// Each single edit fires OnChange once. Trace: Add a, Insert b at 0, set index 1 to c, then Delete
// 0 leaves [c]. Inside BeginUpdate and EndUpdate the two Adds are held back and EndUpdate fires
// once, leaving [c, x, y]. Index 3 is then out of range, Insert at 5 is past the count and throws,
// and IndexOf ignores case, so "Y" finds "y" at 2.
TEST(StringsTest, ChangesAreAnnouncedOncePerUpdate) {
  TStrings list;
  int changes = 0;
  list.OnChange = [&] { ++changes; };
  list.Add("a");
  list.Insert(0, "b");
  list.SetStrings(1, "c");
  list.Delete(0);
  EXPECT_EQ(changes, 4);
  list.BeginUpdate();
  list.Add("x");
  list.Add("y");
  EXPECT_EQ(changes, 4);
  list.EndUpdate();
  EXPECT_EQ(changes, 5);
  EXPECT_THROW(list.Strings(3), EStringListError);
  EXPECT_THROW(list.Insert(5, "z"), EStringListError);
  EXPECT_EQ(list.IndexOf("Y"), 2);
}

// Lookup of a registered class ignores case, the factory makes the object with the given owner,
// and an unknown name gives null.
TEST(RegistryTest, CreatesRegisteredClassesByName) {
  RegisterToolkitClasses();
  const TComponentFactory* factory = FindComponentClass("tbutton");
  ASSERT_NE(factory, nullptr);
  TComponent root(nullptr);
  TComponent* made = (*factory)(&root);
  EXPECT_EQ(made->ClassName(), "TButton");
  EXPECT_EQ(made->Owner(), &root);
  EXPECT_EQ(FindComponentClass("TNoSuchThing"), nullptr);
  // A class of another folder registers itself by name.
  RegisterComponentClass<TSpecialButton>();
  const TComponentFactory* special = FindComponentClass("TSPECIALBUTTON");
  ASSERT_NE(special, nullptr);
  EXPECT_TRUE((*special)(&root)->InheritsFrom("TSpecialButton"));
}

}  // namespace
