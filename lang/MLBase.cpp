/*
 * Implements the language table component: setters that keep the Words, Positions and CharSets
 * lists in step with the language count and the positions mode, and the switch that applies one
 * language. A switch runs the before event, then saves the owner's font and every position under
 * the language being left. It then sets the new number, applies that language's font, the owner's
 * position and the texts, and runs the after event. Texts are walked group by group: the owner's
 * caption is handled here and each named component is handed to TranslateComponent. A process-wide
 * list of instances and the last global language let SwitchAllLanguages reach every form and
 * AfterLoad bring newly read forms up to date.
 */
#include "lang/MLBase.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "platform/toolkit/Forms.h"

namespace {

// Shown by SetDefaultLanguage and by Switch when a language number is not below Languages.
const char kOutOfRangeText[] = "Value must not be higher than\rnumber of available languages.";
const char kNoLanguageText[] = "You have to provide at least 1 language.";
const char kDecreaseActiveText[] =
    "You are decreasing the number of languages.\rEntries for the removed language will be "
    "lost.\rThe currently displayed language will be deleted, too.\r\rDo you really want to "
    "continue?";
const char kDecreaseText[] =
    "You are decreasing the number of languages.\rEntries for the removed language will be "
    "lost.\r\rContinue?";
const char kDropPositionsText[] =
    "You are going to drop the positions.\rCurrently different values are stored for each "
    "language,\rDo you want to drop these values?";
const char kDropFormPositionsText[] =
    "You are going to drop the positions for the form.\rCurrently different values are stored "
    "for each language.\rDo you want to drop these values?";
const char kCancelledText[] = "Cancelled.";

const char kPositionProperties[4][7] = {"Left", "Top", "Width", "Height"};

// A function-local static is built on first call, so the list exists whenever any constructor
// reaches it, whatever the order of static initialisation.
std::vector<TBaseMultiLang*>& Registry() {
  static std::vector<TBaseMultiLang*> registry;
  return registry;
}

// The last number given to SwitchAllLanguages; AfterLoad switches every newly read component to
// it.
std::uint8_t globalLanguage = 0;

// Always yields at least one part: "" gives one empty part, and "a,,b" gives "a", "", "b"; Join
// with the same separator rebuilds the text exactly.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// A decimal integer with an optional minus sign and nothing else around it.
int DecimalInteger(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no plus sign or leading spaces and reports values beyond int as out of range,
  // so "+5", " 5" and "99999999999" all throw, as does "12a" through the stop check.
  auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end)
    throw platform::Exception("'" + text + "' is not a valid integer value");
  return value;
}

// A Positions line stores different places for the languages when any field
// after the first differs from the first.
bool HasDifferingValues(const std::string& line) {
  const std::vector<std::string> parts = Split(line, ',');
  for (std::size_t i = 2; i < parts.size(); ++i)
    if (parts[i] != parts[1]) return true;
  return false;
}

bool Confirmed(const char* text, TMsgDlgType type) {
  // Only a Yes answer counts; No or any other result refuses.
  return MessageDlg(text, type, {platform::IDYES, platform::IDNO}) == platform::IDYES;
}

}  // namespace

TBaseMultiLang::TBaseMultiLang(TComponent* owner) : TComponent(owner) {
  PublishProperty("About", this, &TBaseMultiLang::About, &TBaseMultiLang::SetAbout);
  PublishEvent("BeforeLanguageChange", BeforeLanguageChange);
  PublishEvent("AfterLanguageChanged", AfterLanguageChanged);
  PublishEvent("IdNotFoundError", IdNotFoundError);
  PublishProperty("DefaultLanguage", this, &TBaseMultiLang::DefaultLanguage,
                  &TBaseMultiLang::SetDefaultLanguage);
  PublishProperty("DefaultEnabled", this, &TBaseMultiLang::DefaultEnabled,
                  &TBaseMultiLang::SetDefaultEnabled);
  PublishProperty("Languages", this, &TBaseMultiLang::Languages, &TBaseMultiLang::SetLanguages);
  PublishProperty("ActiveLanguage", this, &TBaseMultiLang::ActiveLanguage,
                  &TBaseMultiLang::SetActiveLanguage);
  PublishProperty("TranslateEdits", this, &TBaseMultiLang::TranslateEdits,
                  &TBaseMultiLang::SetTranslateEdits, {"teNever", "teReadOnly", "teAlways"});
  PublishStrings("DoNot", &doNot_);
  PublishStrings("Words", &words_);
  PublishProperty("SwitchPositions", this, &TBaseMultiLang::SwitchPositions,
                  &TBaseMultiLang::SetSwitchPositions,
                  {"spNone", "spControlsOnly", "spFormAndControls"});
  PublishStrings("Positions", &positions_);
  PublishStrings("CharSets", &charSets_);
  // Appended last, so the registry lists instances in creation order.
  Registry().push_back(this);
}

TBaseMultiLang::~TBaseMultiLang() {
  auto& registry = Registry();
  // Removes every entry for this instance, which is how SwitchAllLanguages can tell that it is
  // gone.
  registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

void TBaseMultiLang::SetAbout(const std::string& value) {
  // Keeps at most the first five characters; About() returns its fixed text regardless.
  about_ = value.substr(0, 5);
}

void TBaseMultiLang::DoBeforeLanguageChange(std::uint8_t newLanguage, bool& allowIt) {
  if (BeforeLanguageChange) BeforeLanguageChange(this, newLanguage, allowIt);
}

void TBaseMultiLang::DoAfterLanguageChanged(std::uint8_t newLanguage) {
  if (AfterLanguageChanged) AfterLanguageChanged(this, newLanguage);
}

void TBaseMultiLang::AfterLoad() {
  TComponent::AfterLoad();
  // Runs the full switch to the program-wide language whatever ActiveLanguage was read; a
  // program-wide number not below Languages shows the out-of-range box instead.
  Switch(globalLanguage);
}

// ---------------------------------------------------------------------------
// Setters.

void TBaseMultiLang::SetActiveLanguage(std::uint8_t value) {
  // While the form is read its controls may not exist yet; AfterLoad applies
  // the program-wide language once they do.
  if (IsLoading()) {
    // Checked against the count read so far, which is 2 until Languages is read; an out-of-range
    // value is dropped silently.
    if (value < languages_) activeLanguage_ = value;
    return;
  }
  Switch(value);
}

void TBaseMultiLang::SetDefaultLanguage(std::uint8_t value) {
  if (IsLoading()) {
    // Languages may be read after this value; GroupText ignores a default
    // language out of range.
    defaultLanguage_ = value;
    return;
  }
  // Outside loading the default must name an existing language.
  if (value >= languages_) {
    MessageDlg(kOutOfRangeText, mtInformation, {platform::IDCANCEL});
    return;
  }
  // An unchanged default skips the switch; a changed one re-runs it for the active language so
  // empty texts pick up the new fallback.
  if (value == defaultLanguage_) return;
  defaultLanguage_ = value;
  Switch(activeLanguage_);
}

void TBaseMultiLang::SetDefaultEnabled(bool value) {
  if (value == defaultEnabled_) return;
  defaultEnabled_ = value;
  // Re-applies the active language so fallback texts appear or vanish at once; while loading,
  // AfterLoad does it.
  if (!IsLoading()) Switch(activeLanguage_);
}

void TBaseMultiLang::SetLanguages(std::uint8_t value) {
  const int oldCount = languages_;
  if (value == oldCount) return;
  if (value == 0) {
    // Groups of a key line alone would leave no language to show.
    if (!IsLoading()) MessageDlg(kNoLanguageText, mtInformation, {platform::IDOK});
    return;
  }
  if (value < oldCount) {
    if (IsLoading()) {
      // While loading nothing is asked and the Words lines are still reshaped below; only the
      // active number is pulled back into range.
      if (activeLanguage_ >= value) activeLanguage_ = 0;
    } else if (activeLanguage_ >= value) {
      if (!Confirmed(kDecreaseActiveText, mtConfirmation)) return;
      // Moves to the first language before its texts go, so the form shows no removed language;
      // this switch also stores positions under the language being removed.
      Switch(0);
      // A handler that refused the switch keeps the language it shows, and
      // with it every language.
      if (activeLanguage_ >= value) return;
    } else if (!Confirmed(kDecreaseText, mtConfirmation)) {
      return;
    }
  }

  // Groups are laid out by the old count; working from the last group to the
  // first keeps the start of every group still to do where it was.
  const int oldGroup = oldCount + 1;
  words_.BeginUpdate();
  // Start of the last group, full or not: with 2 languages (groups of 3) and 7 lines, (7 - 1) / 3
  // * 3 = 6, then 3 and 0.
  for (int start = (words_.Count() - 1) / oldGroup * oldGroup; start >= 0; start -= oldGroup) {
    if (value < oldCount) {
      for (int line = start + oldCount; line > start + value; --line)
        if (line < words_.Count()) words_.Delete(line);
    } else {
      // New languages get "?" lines at the group's end, or at the list's end for a short last
      // group: going from 2 to 3 languages, the group at 3 gets one line inserted at 6.
      const int at = std::min(start + oldGroup, words_.Count());
      for (int i = oldCount; i < value; ++i)
        words_.Insert(at, "?");
    }
  }
  // Positions and CharSets are not reshaped here; SaveCharSet and StorePosition extend their lines
  // on the next switch.
  languages_ = value;
  words_.EndUpdate();
}

void TBaseMultiLang::SetSwitchPositions(TSwitchPositions value) {
  if (value == switchPositions_) return;
  if (IsLoading()) {
    switchPositions_ = value;
    return;
  }
  if (value == spNone) {
    // Asks once for each line holding differing values, from the last line up; a single No keeps
    // every line and the old mode.
    for (int i = positions_.Count() - 1; i >= 0; --i) {
      if (HasDifferingValues(positions_[i]) && !Confirmed(kDropPositionsText, mtWarning)) {
        ShowMessage(kCancelledText);
        return;
      }
    }
    positions_.Clear();
  } else if (switchPositions_ == spFormAndControls && value == spControlsOnly) {
    for (int i = 0; i < positions_.Count(); ++i) {
      // Only the first form line is examined and dropped; any other change of mode leaves
      // Positions as it is.
      if (positions_[i].compare(0, 7, "%Form%,") != 0) continue;
      if (HasDifferingValues(positions_[i]) && !Confirmed(kDropFormPositionsText, mtWarning)) {
        ShowMessage(kCancelledText);
        return;
      }
      positions_.Delete(i);
      break;
    }
  }
  switchPositions_ = value;
}

// ---------------------------------------------------------------------------
// The switch.

void TBaseMultiLang::Switch(std::uint8_t value) {
  // Checked before any event runs, so an out-of-range number changes nothing.
  if (value >= languages_) {
    MessageDlg(kOutOfRangeText, mtInformation, {platform::IDCANCEL});
    return;
  }
  bool allowIt = true;
  DoBeforeLanguageChange(value, allowIt);
  if (!allowIt) return;

  // Font and positions are saved while activeLanguage_ still names the language being left, so
  // they land in its slot; setting the new number first would file them under the new language.
  SaveCharSet();
  TComponent* form = Owner();
  if (form != nullptr) {
    StorePosition(form);
    for (int i = 0; i < form->ComponentCount(); ++i)
      StorePosition(form->Components(i));
  }
  activeLanguage_ = value;
  ApplyCharSet();
  // Only the owner is moved back here. An exception from ApplyCharSet or RestorePosition leaves
  // the new activeLanguage_ set and AfterLanguageChanged not run.
  if (form != nullptr) RestorePosition(form);
  TranslateTexts();
  DoAfterLanguageChanged(activeLanguage_);
}

void TBaseMultiLang::TranslateTexts() {
  TComponent* form = Owner();
  int index = 0;
  try {
    while (index < words_.Count()) {
      const std::string key = words_[index];
      if (key == kFormKey) {
        // The caption changes only when the group has a line for the active language.
        if (form != nullptr && form->HasProperty("Caption") && HasText(index))
          form->SetStrProp("Caption", GroupText(index));
        index += GroupSize();
        continue;
      }
      // A key naming no component of the owner, or any key when there is no owner, skips one
      // group.
      TComponent* component = form != nullptr ? form->FindComponent(key) : nullptr;
      if (component == nullptr) {
        index += GroupSize();
        continue;
      }
      int next = index;
      try {
        TranslateComponent(component, next);
      } catch (const std::exception&) {
        next = index;
      }
      // A component that failed, or took no text at all, gives up its group
      // as a name of no component would: the walk always moves on.
      index = next > index ? next : index + GroupSize();
    }
  } catch (const std::exception&) {
    // A key that cannot be read or looked up ends the walk.
  }
}

bool TBaseMultiLang::HasText(int index) const {
  // False for a short last group: with the key at 3, active language 1 and 5 lines, 3 + 1 + 1 = 5
  // is not below 5.
  return index >= 0 && index + activeLanguage_ + 1 < words_.Count();
}

std::string TBaseMultiLang::GroupText(int index) const {
  const std::string& text = words_[index + activeLanguage_ + 1];
  if (text.empty() && defaultEnabled_ && defaultLanguage_ < languages_) {
    const int fallback = index + defaultLanguage_ + 1;
    if (fallback < words_.Count()) return words_[fallback];
  }
  return text;
}

// ---------------------------------------------------------------------------
// Character sets.

void TBaseMultiLang::SaveCharSet() {
  TComponent* form = Owner();
  // Needs an owner with both font properties; otherwise CharSets is left untouched.
  if (form == nullptr || !form->HasProperty("Font.Name") || !form->HasProperty("Font.CharSet"))
    return;
  const std::string line =
      *form->GetStrProp("Font.Name") + "," + std::to_string(*form->GetIntProp("Font.CharSet"));
  // Languages without a line yet get the current font, so after the first switch every language
  // has one.
  while (charSets_.Count() < languages_)
    charSets_.Add(line);
  charSets_.SetStrings(activeLanguage_, line);
}

void TBaseMultiLang::ApplyCharSet() {
  // A language without a stored line keeps the current font.
  if (activeLanguage_ >= charSets_.Count()) return;
  const std::string& line = charSets_[activeLanguage_];
  // The number follows the last comma: a font's name may hold commas, and
  // SaveCharSet writes it whole.
  const std::size_t comma = line.rfind(',');
  const std::string name = line.substr(0, comma);
  // For "A,B,204" the name is "A,B" and the set 204. Without a comma the whole line serves as both
  // name and number, so it must be a decimal integer or DecimalInteger throws; parsing comes
  // before the owner check.
  const int charSet =
      DecimalInteger(comma == std::string::npos ? line : line.substr(comma + 1, 999));
  TComponent* form = Owner();
  if (form == nullptr) return;
  form->SetStrProp("Font.Name", name);
  form->SetIntProp("Font.CharSet", charSet);
}

// ---------------------------------------------------------------------------
// Positions.

std::optional<std::string> TBaseMultiLang::PositionKey(TComponent* component) const {
  if (switchPositions_ == spNone) return std::nullopt;
  if (component == Owner()) {
    if (switchPositions_ == spControlsOnly) return std::nullopt;
    return std::string(kFormKey);
  }
  // An unnamed component could never be told apart from the others.
  if (component->Name().empty()) return std::nullopt;
  return LowerCase(component->Name());
}

int TBaseMultiLang::FindPosition(const std::string& key) const {
  // The comma keeps "edit1" from matching "edit10,..."; searching from the end makes the last of
  // duplicate lines win.
  const std::string prefix = key + ",";
  for (int i = positions_.Count() - 1; i >= 0; --i)
    if (positions_[i].compare(0, prefix.size(), prefix) == 0) return i;
  return -1;
}

void TBaseMultiLang::StorePosition(TComponent* component) {
  const std::optional<std::string> key = PositionKey(component);
  if (!key) return;
  std::vector<std::string> numbers;
  bool any = false;
  for (const char* property : kPositionProperties) {
    const std::optional<int> value = component->GetIntProp(property);
    // A property the component lacks leaves its number empty, so a control with only Left and Top
    // gives "10.20.."; with none of the four, nothing is recorded.
    any = any || value.has_value();
    numbers.push_back(value ? std::to_string(*value) : std::string());
  }
  if (!any) return;
  const std::string field = Join(numbers, '.');

  const int line = FindPosition(*key);
  if (line >= 0) {
    std::vector<std::string> parts = Split(positions_[line], ',');
    // Pads a line written for fewer languages so the active slot exists; extra fields from a
    // larger count are kept.
    if (parts.size() < static_cast<std::size_t>(languages_) + 1) parts.resize(languages_ + 1);
    parts[activeLanguage_ + 1] = field;
    positions_.SetStrings(line, Join(parts, ','));
    return;
  }
  std::string text = *key;
  // A new line copies the current place into every language, so switching to a language not yet
  // visited keeps the control where it is.
  for (int i = 0; i < languages_; ++i)
    text += "," + field;
  positions_.Add(text);
}

void TBaseMultiLang::RestorePosition(TComponent* component) {
  const std::optional<std::string> key = PositionKey(component);
  if (!key) return;
  const int line = FindPosition(*key);
  if (line < 0) return;
  const std::vector<std::string> parts = Split(positions_[line], ',');
  // A line with no field for the active language leaves the component where it is.
  if (parts.size() < static_cast<std::size_t>(activeLanguage_) + 2) return;
  const std::vector<std::string> numbers = Split(parts[activeLanguage_ + 1], '.');
  if (numbers.size() < 4)
    throw platform::Exception("The position of " + *key + " has fewer than four numbers");
  // A number is parsed only for a property the component has, so empty numbers written for missing
  // properties pass; an empty or non-decimal number for a present property throws.
  for (int i = 0; i < 4; ++i)
    if (component->HasProperty(kPositionProperties[i]))
      component->SetIntProp(kPositionProperties[i], DecimalInteger(numbers[i]));
}

// ---------------------------------------------------------------------------
// Program-wide state.

const std::vector<TBaseMultiLang*>& MultiLangRegistry() {
  return Registry();
}

std::uint8_t GlobalLanguage() {
  return globalLanguage;
}

void SwitchAllLanguages(std::uint8_t value) {
  // A handler may free a component while the others switch: go through a
  // copy and pass over the ones that are gone.
  const std::vector<TBaseMultiLang*> instances = Registry();
  for (TBaseMultiLang* instance : instances) {
    const auto& live = Registry();
    if (std::find(live.begin(), live.end(), instance) == live.end()) continue;
    // Components with too few languages keep theirs; one still loading only records the number,
    // and its AfterLoad later applies globalLanguage.
    if (instance->Languages() > value) instance->SetActiveLanguage(value);
  }
  // Recorded even when no component could take the number, so forms read later still try it.
  globalLanguage = value;
}
