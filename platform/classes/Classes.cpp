/*
 * Implements the component model declared in Classes.h: ASCII case-insensitive text helpers,
 * class-name inheritance tests, string lists with batched change notices, published properties and
 * collections, and the owner tree of components with its notices and class registry. Each
 * published property is a TPropertyInfo of closures whose Get and Set speak text, so the typed
 * accessors (GetIntProp, SetBoolProp and the rest) convert through that text form after Resolve
 * follows a dotted path. Components keep raw pointers to what they own and free them in their
 * destructor. A file-wide flag set by TInsertNoticeScope is taken by the next TComponent
 * constructor, which holds back that component's insertion notice until Announce sends it.
 */
#include "platform/classes/Classes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace {

// Only A to Z change; every other byte, UTF-8 sequences included, is returned as it is.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A letter or underscore first, then letters, digits and underscores: "Button1" passes, "1Button"
// and "" fail. SetName checks empty names apart, since they are allowed.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Decimal with an optional sign, or "$" followed by hexadecimal digits.
std::optional<int> ParseInteger(std::string_view text) {
  // Only spaces are trimmed here; a tab or line break makes the text fail.
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // The sign comes before the "$", so "-$10" reads as -16.
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long value = 0;
  // Parsed into long long so that values just beyond int32 can be checked below; digits must reach
  // the very end, so "12x" gives nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) value = -value;
  // Hexadecimal from $80000000 to $FFFFFFFF reads as a 32-bit two's-complement value: "$FFFFFFFF"
  // gives -1 and "$80000000" gives INT32_MIN.
  if (base == 16 && value > 0x7fffffffLL && value <= 0xffffffffLL) value -= 0x100000000LL;
  // Decimal text has no such wrap: "4294967295" is out of range and rejected.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// A function-local static, so RegisterComponentClass called from another file's static initializer
// still finds the map already constructed.
std::map<std::string, TComponentFactory>& ClassRegistry() {
  static std::map<std::string, TComponentFactory> registry;
  return registry;
}

}  // namespace

// Different lengths never match; otherwise bytes are compared after lowering ASCII letters only.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = LowerAscii(c);
  return out;
}

// ---------------------------------------------------------------------------

const TClassInfo& TObject::StaticClassInfo() {
  static const TClassInfo info{"TObject", nullptr};
  return info;
}

// Walks the parent chain that TKV_CLASS builds, so a TButton answers true for "TButton", for each
// ancestor up to "tobject", in any case.
bool TObject::InheritsFrom(std::string_view className) const {
  for (const TClassInfo* c = &ClassInfo(); c != nullptr; c = c->Parent)
    if (SameText(c->Name, className)) return true;
  return false;
}

// ---------------------------------------------------------------------------

TStrings::TStrings(std::initializer_list<std::string> lines) : lines_(lines) {}

// Goes through Assign, so self-assignment does nothing and OnChange fires; OnChange and the update
// state of this list are kept, not copied.
TStrings& TStrings::operator=(const TStrings& other) {
  Assign(other);
  return *this;
}

// allowEnd lets Insert take Count(): with 3 lines Insert accepts 0 to 3 while Strings accepts 0 to
// 2; on an empty list only Insert(0) passes.
void TStrings::CheckIndex(int index, bool allowEnd) const {
  const int limit = allowEnd ? Count() : Count() - 1;
  if (index < 0 || index > limit)
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStrings::Strings(int index) const {
  CheckIndex(index, false);
  return lines_[static_cast<std::size_t>(index)];
}

void TStrings::SetStrings(int index, const std::string& line) {
  CheckIndex(index, false);
  lines_[static_cast<std::size_t>(index)] = line;
  Changed();
}

int TStrings::Add(const std::string& line) {
  lines_.push_back(line);
  Changed();
  return Count() - 1;
}

void TStrings::Insert(int index, const std::string& line) {
  CheckIndex(index, true);
  lines_.insert(lines_.begin() + index, line);
  Changed();
}

void TStrings::Delete(int index) {
  CheckIndex(index, false);
  lines_.erase(lines_.begin() + index);
  Changed();
}

// An already empty list sends no change notice.
void TStrings::Clear() {
  if (lines_.empty()) return;
  lines_.clear();
  Changed();
}

int TStrings::IndexOf(std::string_view s) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(lines_[static_cast<std::size_t>(i)], s)) return i;
  return -1;
}

// Copies the lines only, and fires Changed even when they were already equal.
void TStrings::Assign(const TStrings& other) {
  if (&other == this) return;
  lines_ = other.lines_;
  Changed();
}

// An empty list gives ""; the lines "a" and "b" give "a\r\nb\r\n", which SetText turns back into
// the same two lines.
std::string TStrings::Text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// Builds the new lines apart and swaps them in, so Changed runs once. Trace: "a\r\n\nb" gives "a",
// "" and "b"; "a\n" gives just "a"; "" gives an empty list and still notifies.
void TStrings::SetText(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF is a single break; a CR followed by anything else is a break of its own.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  // Text after the last break is the last line, though it has no break.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  lines_ = std::move(lines);
  Changed();
}

void TStrings::BeginUpdate() {
  ++updateCount_;
}

// An EndUpdate without a matching BeginUpdate is ignored. Only the outermost EndUpdate notifies,
// and only when something changed inside the bracket.
void TStrings::EndUpdate() {
  if (updateCount_ > 0 && --updateCount_ == 0 && changedInUpdate_) {
    changedInUpdate_ = false;
    if (OnChange) OnChange();
  }
}

// Within a BeginUpdate bracket the change is only recorded, for EndUpdate to report once.
void TStrings::Changed() {
  if (updateCount_ > 0) {
    changedInUpdate_ = true;
    return;
  }
  if (OnChange) OnChange();
}

// ---------------------------------------------------------------------------

void TPersistent::Publish(TPropertyInfo info) {
  // A name published again is replaced at its place, so a descendant's redefinition keeps the
  // ancestor's position in PropertyNames.
  for (auto& p : properties_) {
    if (SameText(p.Name, info.Name)) {
      p = std::move(info);
      return;
    }
  }
  properties_.push_back(std::move(info));
}

void TPersistent::PublishString(const std::string& name, std::function<std::string()> get,
                                std::function<void(const std::string&)> set) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkString;
  info.Get = std::move(get);
  info.Set = std::move(set);
  Publish(std::move(info));
}

void TPersistent::PublishInteger(const std::string& name, std::function<int()> get,
                                 std::function<void(int)> set,
                                 std::vector<std::pair<std::string, int>> constants) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkInteger;
  info.Get = [get] { return std::to_string(get()); };
  // Without a setter Set stays empty, and SetStrProp raises EPropertyError for this read-only
  // property.
  if (set) {
    info.Set = [set, constants, name](const std::string& text) {
      // Named constants are tried first and ignore case; only then is the text parsed as a number.
      for (const auto& [constantName, value] : constants) {
        if (SameText(constantName, text)) {
          set(value);
          return;
        }
      }
      auto value = ParseInteger(text);
      if (!value) throw EPropertyError("'" + text + "' is not a valid value for " + name);
      set(*value);
    };
  }
  Publish(std::move(info));
}

void TPersistent::PublishBoolean(const std::string& name, std::function<bool()> get,
                                 std::function<void(bool)> set) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkBoolean;
  info.Get = [get] { return std::string(get() ? "True" : "False"); };
  if (set) {
    info.Set = [set, name](const std::string& text) {
      if (SameText(text, "True")) {
        set(true);
      } else if (SameText(text, "False")) {
        set(false);
      } else {
        throw EPropertyError("'" + text + "' is not a valid value for " + name);
      }
    };
  }
  Publish(std::move(info));
}

void TPersistent::PublishEnumeration(const std::string& name, std::vector<std::string> names,
                                     std::function<int()> get, std::function<void(int)> set) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkEnumeration;
  // A value without a name reads as its number: 5 with three names reads "5", which the setter
  // then refuses, as it takes names only.
  info.Get = [get, names] {
    const int v = get();
    return (v >= 0 && v < static_cast<int>(names.size())) ? names[static_cast<std::size_t>(v)]
                                                          : std::to_string(v);
  };
  if (set) {
    info.Set = [set, names, name](const std::string& text) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (SameText(names[i], text)) {
          set(static_cast<int>(i));
          return;
        }
      }
      throw EPropertyError("'" + text + "' is not a valid value for " + name);
    };
  }
  Publish(std::move(info));
}

void TPersistent::PublishSet(const std::string& name, std::vector<std::string> names,
                             std::function<unsigned()> get, std::function<void(unsigned)> set) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkSet;
  // Only the first 32 names have bits. Value 5 with names a, b, c reads "[a,c]"; value 0 reads
  // "[]".
  info.Get = [get, names] {
    const unsigned v = get();
    std::string out = "[";
    for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
      if ((v & (1u << i)) == 0) continue;
      if (out.size() > 1) out += ",";
      out += names[i];
    }
    return out + "]";
  };
  if (set) {
    // Trace with names a, b, c: " [ a , c ] " is trimmed to "a , c", the elements "a" and "c" set
    // bits 0 and 2, and the setter gets 5. "[]" gives 0; text without brackets, or an unknown
    // element, raises.
    info.Set = [set, names, name](const std::string& text) {
      std::string_view s = text;
      auto trim = [](std::string_view v) {
        while (!v.empty() && v.front() == ' ')
          v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ')
          v.remove_suffix(1);
        return v;
      };
      s = trim(s);
      if (s.size() < 2 || s.front() != '[' || s.back() != ']')
        throw EPropertyError("'" + text + "' is not a valid value for " + name);
      s = s.substr(1, s.size() - 2);
      unsigned bits = 0;
      while (!trim(s).empty()) {
        const std::size_t comma = s.find(',');
        const std::string_view element = trim(s.substr(0, comma));
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        bool found = false;
        for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
          // No break: when the same name stands twice, the bits of both are set.
          if (SameText(names[i], element)) {
            bits |= 1u << i;
            found = true;
          }
        }
        if (!found)
          throw EPropertyError("'" + std::string(element) + "' is not a valid value for " + name);
      }
      set(bits);
    };
  }
  Publish(std::move(info));
}

// The closures keep the raw pointer, so the list must live as long as this holder; Set replaces
// its lines through SetText.
void TPersistent::PublishStrings(const std::string& name, TStrings* list) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkStrings;
  info.Strings = [list] { return list; };
  info.Get = [list] { return list->Text(); };
  info.Set = [list](const std::string& text) { list->SetText(text); };
  Publish(std::move(info));
}

// No Get or Set: GetStrProp raises for this property and SetStrProp calls it read-only.
void TPersistent::PublishObject(const std::string& name, TPersistent* object) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkObject;
  info.Object = [object] { return object; };
  Publish(std::move(info));
}

void TPersistent::PublishCollection(const std::string& name, TCollection* collection) {
  TPropertyInfo info;
  info.Name = name;
  info.Kind = TPropertyKind::pkCollection;
  info.Collection = [collection] { return collection; };
  Publish(std::move(info));
}

// Trace "Font.Name": head "Font" is found as pkObject, holder becomes Font's object, and the loop
// looks up "Name" there. A dotted path through a component reference, a missing object or a
// non-object gives nullptr.
const TPropertyInfo* TPersistent::Resolve(std::string_view path) const {
  const TPersistent* holder = this;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string_view head = path.substr(0, dot);
    const TPropertyInfo* found = nullptr;
    for (const auto& p : holder->properties_) {
      if (SameText(p.Name, head)) {
        found = &p;
        break;
      }
    }
    if (found == nullptr || dot == std::string_view::npos) return found;
    if (found->Kind != TPropertyKind::pkObject) return nullptr;
    holder = found->Object();
    if (holder == nullptr) return nullptr;
    path = path.substr(dot + 1);
  }
}

const TPropertyInfo* TPersistent::FindProperty(std::string_view path) const {
  return Resolve(path);
}

std::vector<std::string> TPersistent::PropertyNames() const {
  std::vector<std::string> names;
  for (const auto& p : properties_)
    names.push_back(p.Name);
  return names;
}

std::optional<std::string> TPersistent::GetStrProp(std::string_view path) const {
  const TPropertyInfo* p = Resolve(path);
  if (p == nullptr) return std::nullopt;
  // Found but without a text form (object or collection) raises rather than reporting it missing.
  if (!p->Get) throw EPropertyError("Property " + p->Name + " has no text value");
  return p->Get();
}

bool TPersistent::SetStrProp(std::string_view path, const std::string& value) {
  const TPropertyInfo* p = Resolve(path);
  if (p == nullptr) return false;
  if (!p->Set) throw EPropertyError("Property " + p->Name + " is read-only");
  p->Set(value);
  return true;
}

// Reads through the text form, so an enumeration property reading "ftBinary" raises here instead
// of giving its index.
std::optional<int> TPersistent::GetIntProp(std::string_view path) const {
  auto text = GetStrProp(path);
  if (!text) return std::nullopt;
  auto value = ParseInteger(*text);
  if (!value) throw EPropertyError("Property " + std::string(path) + " is not an integer");
  return value;
}

bool TPersistent::SetIntProp(std::string_view path, int value) {
  return SetStrProp(path, std::to_string(value));
}

// Only pkBoolean properties qualify; their getter always yields "True" or "False".
std::optional<bool> TPersistent::GetBoolProp(std::string_view path) const {
  const TPropertyInfo* p = Resolve(path);
  if (p == nullptr) return std::nullopt;
  if (p->Kind != TPropertyKind::pkBoolean)
    throw EPropertyError("Property " + p->Name + " is not a Boolean");
  return p->Get() == "True";
}

bool TPersistent::SetBoolProp(std::string_view path, bool value) {
  return SetStrProp(path, value ? "True" : "False");
}

TStrings* TPersistent::GetStringsProp(std::string_view path) const {
  const TPropertyInfo* p = Resolve(path);
  return (p != nullptr && p->Strings) ? p->Strings() : nullptr;
}

TPersistent* TPersistent::GetObjectProp(std::string_view path) const {
  const TPropertyInfo* p = Resolve(path);
  return (p != nullptr && p->Object) ? p->Object() : nullptr;
}

TCollection* TPersistent::GetCollectionProp(std::string_view path) const {
  const TPropertyInfo* p = Resolve(path);
  return (p != nullptr && p->Collection) ? p->Collection() : nullptr;
}

// Only pkComponent properties have SetComponent; any other found property raises.
bool TPersistent::SetComponentProp(std::string_view path, TComponent* value) {
  const TPropertyInfo* p = Resolve(path);
  if (p == nullptr) return false;
  if (!p->SetComponent) throw EPropertyError("Property " + p->Name + " is not a reference");
  p->SetComponent(value);
  return true;
}

// ---------------------------------------------------------------------------

int TCollectionItem::Index() const {
  // A linear search by pointer; -1 when the item is not in its collection's list.
  for (int i = 0; i < collection_->Count(); ++i)
    if (collection_->Items(i) == this) return i;
  return -1;
}

void TCollectionItem::Changed() {
  if (collection_ != nullptr) collection_->Changed();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<std::size_t>(index)].get();
}

// The factory gets this collection, so the new item can reach it; Changed runs after the item is
// in the list.
TCollectionItem* TCollection::Add() {
  items_.push_back(factory_(this));
  Changed();
  return items_.back().get();
}

void TCollection::Delete(int index) {
  // Called only for its range check, which throws before anything is erased.
  Items(index);
  items_.erase(items_.begin() + index);
  Changed();
}

void TCollection::Clear() {
  if (items_.empty()) return;
  items_.clear();
  Changed();
}

void TCollection::Changed() {
  if (OnChange) OnChange();
}

// ---------------------------------------------------------------------------

namespace {
// Set by a TInsertNoticeScope for the next component constructed; that
// component's base constructor takes it.
bool g_holdNextInsertNotice = false;
}  // namespace

// Keeps the earlier flag so that a nested scope gives back the outer one's state when it ends.
TInsertNoticeScope::TInsertNoticeScope() : previous_(g_holdNextInsertNotice) {
  g_holdNextInsertNotice = true;
}

TInsertNoticeScope::~TInsertNoticeScope() {
  g_holdNextInsertNotice = previous_;
}

// The flag is restored first, so it is cleared even when the factory constructed no component with
// an owner. Only a component that really held its notice is announced, through its owner's Notify.
void TInsertNoticeScope::Announce(TComponent* component) {
  g_holdNextInsertNotice = previous_;
  if (component == nullptr || !component->insertNoticeHeld_) return;
  component->insertNoticeHeld_ = false;
  if (component->owner_ != nullptr) component->owner_->Notify(component, TOperation::opInsert);
}

TComponent::TComponent(TComponent* owner) {
  // Published first, so Name leads each component's property list.
  PublishProperty("Name", this, &TComponent::Name, &TComponent::SetName);
  // Only the component the scope was opened for holds its notice: taken
  // here, before its derived constructors can make components of their own.
  const bool hold = std::exchange(g_holdNextInsertNotice, false);
  // Without an owner the flag is consumed all the same, and nothing is held.
  if (owner != nullptr) {
    insertNoticeHeld_ = hold;
    owner->InsertComponent(this);
  }
}

TComponent::~TComponent() {
  // Marked before the owned components go, so notices about them skip this half-destroyed owner;
  // leaving the owner afterwards sends the owner and siblings opRemove.
  state_.Include(csDestroying);
  DestroyComponents();
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

// BeforeDestruction runs at most once, and never for a component already destroying; delete this
// requires a heap-allocated component.
void TComponent::Free() {
  if (!state_.Contains(csDestroying)) {
    state_.Include(csDestroying);
    BeforeDestruction();
  }
  delete this;
}

void TComponent::SetName(const std::string& name) {
  // An empty name is allowed and skips the duplicate check.
  if (name == name_) return;
  if (!name.empty() && !IsIdentifier(name))
    throw EComponentError("'" + name + "' is not a valid component name");
  if (owner_ != nullptr && !name.empty()) {
    TComponent* other = owner_->FindComponent(name);
    if (other != nullptr && other != this)
      throw EComponentError("A component named " + name + " already exists");
  }
  // Unbinds the owner's field under the old name and binds under the new: renaming "Button1" to
  // "OK" clears the field for button1 and sets the one for ok.
  if (owner_ != nullptr) owner_->BindFields(this, false);
  name_ = name;
  if (owner_ != nullptr) owner_->BindFields(this, true);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount())
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  return components_[static_cast<std::size_t>(index)];
}

int TComponent::ComponentIndex() const {
  if (owner_ == nullptr) return -1;
  auto it = std::find(owner_->components_.begin(), owner_->components_.end(), this);
  return static_cast<int>(it - owner_->components_.begin());
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  // Inserting into the present owner does nothing. The name is checked before leaving the old
  // owner, so a clash leaves the component where it was.
  if (component == nullptr || component->owner_ == this) return;
  if (!component->name_.empty()) {
    if (FindComponent(component->name_) != nullptr)
      throw EComponentError("A component named " + component->name_ + " already exists");
  }
  if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  BindFields(component, true);
  // A held notice is skipped here; Announce sends it once construction is over.
  if (!component->insertNoticeHeld_) Notify(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  // A component this owner does not hold is ignored.
  if (it == components_.end()) return;
  components_.erase(it);
  BindFields(component, false);
  component->owner_ = nullptr;
  // Taken out before it was announced: the owner's components never hear
  // of it being inserted.
  component->insertNoticeHeld_ = false;
  // The removal is always announced, even for a component whose insertion notice was never sent.
  Notify(component, TOperation::opRemove);
}

void TComponent::DestroyComponents() {
  // Each Free ends in RemoveComponent, which shrinks the list, so the loop ends; owned components
  // go last first.
  while (!components_.empty())
    components_.back()->Free();
}

void TComponent::SetComponentState(TComponentStateItem item, bool on) {
  if (on) {
    state_.Include(item);
  } else {
    state_.Exclude(item);
  }
}

void TComponent::Notify(TComponent* component, TOperation operation) {
  // Components under destruction have lost their derived parts; they are
  // not told.
  if (!state_.Contains(csDestroying)) ComponentNotify(component, operation);
  // A copy: a handler may free or insert components.
  const std::vector<TComponent*> others = components_;
  for (TComponent* c : others) {
    if (c == component) continue;
    // Components removed by an earlier handler are skipped, as are those being destroyed.
    if (std::find(components_.begin(), components_.end(), c) == components_.end()) continue;
    if (c->state_.Contains(csDestroying)) continue;
    c->ComponentNotify(component, operation);
  }
}

void TComponent::ComponentNotify(TComponent* component, TOperation operation) {
  if (operation != TOperation::opRemove) return;
  // Clears each published pkComponent reference that points at the removed component;
  // SetComponent(nullptr) always succeeds.
  for (const std::string& name : PropertyNames()) {
    const TPropertyInfo* p = FindProperty(name);
    if (p != nullptr && p->Kind == TPropertyKind::pkComponent && p->Object() == component)
      p->SetComponent(nullptr);
  }
}

void TComponent::BindFields(TComponent* component, bool bind) {
  // Fields are keyed by the lower-cased name; the bound setter casts, so a component of another
  // class sets the field to nullptr.
  if (component->name_.empty()) return;
  auto it = fields_.find(LowerCase(component->name_));
  if (it != fields_.end()) it->second(bind ? component : nullptr);
}

TComponent* TComponent::ResolveReference(std::string_view name) const {
  // Order: this component's own name, then what it owns, then its owner's name and the owner's
  // components, and on up the chain.
  for (const TComponent* scope = this; scope != nullptr; scope = scope->owner_) {
    if (SameText(scope->name_, name)) return const_cast<TComponent*>(scope);
    if (TComponent* c = scope->FindComponent(name)) return c;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

void RegisterComponentClass(const std::string& className, TComponentFactory factory) {
  // Keyed by the lower-cased name, so a later registration replaces the earlier one; the wrapper
  // holds the insertion notice until the factory returns.
  ClassRegistry()[LowerCase(className)] = [factory = std::move(factory)](TComponent* owner) {
    TInsertNoticeScope scope;
    TComponent* component = factory(owner);
    scope.Announce(component);
    return component;
  };
}

const TComponentFactory* FindComponentClass(std::string_view className) {
  // A pointer into the registry's map, or nullptr when no class has that name.
  auto it = ClassRegistry().find(LowerCase(className));
  return it != ClassRegistry().end() ? &it->second : nullptr;
}
