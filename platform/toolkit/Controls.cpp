/*
 * Implements the toolkit's font, base control, container control and concrete widget classes. Each
 * constructor publishes its properties by name, with tables of constant or enum names, so stored
 * forms can read and write them. Setters keep the value in the object and call Changed(), which
 * only reaches the platform peer when one exists; peers are built parent first once the parent has
 * one, and destroyed children first. Font changes flow down to children that follow ParentFont.
 * List-like controls watch their item lists to re-sort and to drop a selected index that no longer
 * fits.
 */
#include "platform/toolkit/Controls.h"

#include <algorithm>

#include "platform/toolkit/Forms.h"

namespace {

// Built on the first call and shared by every Font and control Color property, so the table exists
// whenever a constructor publishes one.
const std::vector<std::pair<std::string, int>>& ColorConstants() {
  static const std::vector<std::pair<std::string, int>> constants = {
      {"clBlack", clBlack},    {"clMaroon", clMaroon},   {"clGreen", clGreen},
      {"clOlive", clOlive},    {"clNavy", clNavy},       {"clPurple", clPurple},
      {"clTeal", clTeal},      {"clGray", clGray},       {"clSilver", clSilver},
      {"clRed", clRed},        {"clLime", clLime},       {"clYellow", clYellow},
      {"clBlue", clBlue},      {"clFuchsia", clFuchsia}, {"clAqua", clAqua},
      {"clWhite", clWhite},    {"clWindow", clWindow},   {"clWindowText", clWindowText},
      {"clBtnFace", clBtnFace}};
  return constants;
}

// Name table for the Font's CharSet property, built once on the first call in the same way as the
// colour table.
const std::vector<std::pair<std::string, int>>& CharSetConstants() {
  static const std::vector<std::pair<std::string, int>> constants = {
      {"ANSI_CHARSET", ANSI_CHARSET},
      {"DEFAULT_CHARSET", DEFAULT_CHARSET},
      {"SYMBOL_CHARSET", SYMBOL_CHARSET},
      {"SHIFTJIS_CHARSET", SHIFTJIS_CHARSET},
      {"HANGEUL_CHARSET", HANGEUL_CHARSET},
      {"GB2312_CHARSET", GB2312_CHARSET},
      {"CHINESEBIG5_CHARSET", CHINESEBIG5_CHARSET},
      {"OEM_CHARSET", OEM_CHARSET}};
  return constants;
}

// Name lists for enum properties: Alignment uses the first, and the SortType of tree and list
// views uses the second.
const std::vector<std::string> kAlignments = {"taLeftJustify", "taRightJustify", "taCenter"};
const std::vector<std::string> kSortTypes = {"stNone", "stData", "stText", "stBoth"};

// Compares lowercased copies, so "apple" sorts before "Banana"; used by the string-list, tree-node
// and list-item sorts.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return LowerCase(a) < LowerCase(b);
}

// Sorts a list in place when asked, guarding against the change notice that
// the sort itself causes.
void SortStrings(TStrings& list, bool& sorting) {
  // Writing the sorted lines back fires the list's OnChange, which calls ItemsChanged and so comes
  // back here; the flag stops that re-entry.
  if (sorting) return;
  std::vector<std::string> lines = list.Lines();
  // A stable sort keeps entries that differ only in case, such as "b" and "B", in their current
  // order.
  std::stable_sort(lines.begin(), lines.end(), LessIgnoringCase);
  // An already sorted list is left untouched, so no change notice is fired for it.
  if (lines == list.Lines()) return;
  // While the flag is set, each nested ItemsChanged returns at once, and the outer call refreshes
  // the control once at the end.
  sorting = true;
  list.BeginUpdate();
  // Writes back index by index into the same list object; the count does not change, so lines has
  // one entry per index.
  for (int i = 0; i < list.Count(); ++i)
    list.SetStrings(i, lines[static_cast<std::size_t>(i)]);
  list.EndUpdate();
  sorting = false;
}

}  // namespace

// The low byte of the input ends up as the high byte of the result, e.g. 0x0000FF becomes
// 0xFF0000. Values with the top bit set are looked up by their low byte instead.
std::uint32_t ColorToRgb(TColor color) {
  const auto c = static_cast<std::uint32_t>(color);
  // For ordinary colours the top byte is dropped before the swap.
  std::uint32_t bgr = c & 0xFFFFFFu;
  if ((c & 0x80000000u) != 0) {
    // Only window, window text and button face have their own values; any other index with the top
    // bit becomes mid grey 0x808080.
    switch (c & 0xFFu) {
      case 0x05:
        bgr = 0xFFFFFF;
        break;  // window
      case 0x08:
        bgr = 0x000000;
        break;  // window text
      case 0x0F:
        bgr = 0xD8D8D8;
        break;  // button face
      default:
        bgr = 0x808080;
        break;
    }
  }
  return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

// ---------------------------------------------------------------------------

TFont::TFont() {
  PublishProperty("Name", this, &TFont::Name, &TFont::SetName);
  PublishProperty("CharSet", this, &TFont::CharSet, &TFont::SetCharSet, CharSetConstants());
  PublishProperty("Height", this, &TFont::Height, &TFont::SetHeight);
  PublishProperty("Size", this, &TFont::Size, &TFont::SetSize);
  PublishProperty("Color", this, &TFont::Color, &TFont::SetColor, ColorConstants());
  // Style is a bitmask set, so it is read and written through lambdas over style_ rather than
  // member pointers.
  PublishSet(
      "Style", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"}, [this] { return style_; },
      [this](unsigned v) { SetStyle(v); });
}

void TFont::SetName(const std::string& name) {
  // Returning on an equal value keeps OnChange quiet, so setting a control's font to the same name
  // does not end its ParentFont link.
  if (name == name_) return;
  name_ = name;
  Changed();
}

void TFont::SetCharSet(int charSet) {
  if (charSet == charSet_) return;
  charSet_ = charSet;
  Changed();
}

void TFont::SetHeight(int height) {
  if (height == height_) return;
  height_ = height;
  Changed();
}

int TFont::Size() const {
  // A negative height is in pixels at 96 per inch, e.g. height -16 gives 16*72/96 = 12 points.
  return -height_ * 72 / 96;
}

void TFont::SetSize(int size) {
  // Size 12 gives -12*96/72 = -16; integer division truncates toward zero for sizes that do not
  // divide evenly.
  SetHeight(-size * 96 / 72);
}

void TFont::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Changed();
}

void TFont::SetStyle(unsigned style) {
  if (style == style_) return;
  style_ = style;
  Changed();
}

int TFont::PixelHeight() const {
  // A negative height is taken as pixels directly; a positive one is scaled by three quarters,
  // e.g. 20 gives 15.
  return height_ < 0 ? -height_ : height_ * 3 / 4;
}

// Self-assignment returns early; otherwise all five fields are copied and Changed fires once, even
// when nothing differed.
void TFont::Assign(const TFont& other) {
  if (&other == this) return;
  name_ = other.name_;
  charSet_ = other.charSet_;
  height_ = other.height_;
  color_ = other.color_;
  style_ = other.style_;
  Changed();
}

void TFont::Changed() {
  if (OnChange) OnChange();
}

// ---------------------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner) {
  PublishProperty("Left", this, &TControl::Left, &TControl::SetLeft);
  PublishProperty("Top", this, &TControl::Top, &TControl::SetTop);
  PublishProperty("Width", this, &TControl::Width, &TControl::SetWidth);
  PublishProperty("Height", this, &TControl::Height, &TControl::SetHeight);
  PublishProperty("Visible", this, &TControl::Visible, &TControl::SetVisible);
  PublishProperty("Enabled", this, &TControl::Enabled, &TControl::SetEnabled);
  PublishProperty("Hint", this, &TControl::Hint, &TControl::SetHint);
  PublishProperty("ShowHint", this, &TControl::ShowHint, &TControl::SetShowHint);
  PublishProperty("Color", this, &TControl::Color, &TControl::SetColor, ColorConstants());
  PublishObject("Font", &font_);
  PublishProperty("ParentFont", this, &TControl::ParentFont, &TControl::SetParentFont);
  PublishEvent("OnClick", OnClick);
  // A font set on the control itself stops it following its parent's.
  font_.OnChange = [this] {
    if (!copyingFont_) parentFont_ = false;
    Changed();
    // Each child's Assign fires its own OnChange, so the new font walks down the whole subtree of
    // ParentFont children.
    if (auto* self = dynamic_cast<TWinControl*>(this))
      for (TControl* child : self->controls_)
        child->ParentFontChanged();
  };
}

TControl::~TControl() {
  // The peer goes before the control leaves its parent, and leaving stops the parent's lists
  // holding a dangling pointer.
  peer_.reset();
  if (parent_ != nullptr) parent_->RemoveChild(this);
}

void TControl::PublishCaption() {
  PublishProperty("Caption", this, &TControl::Caption, &TControl::SetCaption);
}

void TControl::PublishAction() {
  PublishComponent("Action", action_);
}

void TControl::PublishTabOrder() {
  // Called from derived constructors' bodies, where the dynamic type is already the derived class,
  // so window controls cast through.
  auto* self = dynamic_cast<TWinControl*>(this);
  PublishProperty("TabOrder", self, &TWinControl::TabOrder, &TWinControl::SetTabOrder);
  PublishProperty("TabStop", self, &TWinControl::TabStop, &TWinControl::SetTabStop);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // All four values change together and send only one update to the peer.
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed();
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  Changed();
  // The peer is updated before the VisibleChanged hook runs.
  VisibleChanged();
}

void TControl::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  Changed();
}

void TControl::SetHint(const std::string& v) {
  if (v == hint_) return;
  hint_ = v;
  Changed();
}

void TControl::SetShowHint(bool v) {
  if (v == showHint_) return;
  showHint_ = v;
  Changed();
}

void TControl::SetColor(TColor v) {
  if (v == color_) return;
  color_ = v;
  Changed();
}

void TControl::SetParentFont(bool v) {
  // No equality check: setting true always copies the parent's font at once, while false keeps the
  // font as it stands.
  parentFont_ = v;
  if (v) ParentFontChanged();
}

void TControl::ParentFontChanged() {
  if (!parentFont_ || parent_ == nullptr) return;
  // Without this flag, Assign's OnChange would set parentFont_ back to false straight away.
  copyingFont_ = true;
  font_.Assign(parent_->Font());
  copyingFont_ = false;
}

void TControl::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed();
}

void TControl::SetParent(TWinControl* parent) {
  // Re-setting the same parent does nothing, so peers are not rebuilt needlessly.
  if (parent == parent_) return;
  if (parent == this) throw EComponentError("A control cannot be its own parent");
  // Peers go first because the widget lives inside the old parent's widget. After joining, peers
  // come back only if the new parent already has one; otherwise its own CreatePeers builds them
  // later.
  DestroyPeers();
  if (parent_ != nullptr) parent_->RemoveChild(this);
  parent_ = parent;
  if (parent_ != nullptr) {
    parent_->AddChild(this);
    ParentFontChanged();
    if (parent_->Peer() != nullptr) CreatePeers();
  }
}

TCustomForm* TControl::ParentForm() const {
  // The search starts with the control itself, so a form returns itself; a chain with no form
  // gives null.
  const TControl* c = this;
  while (c != nullptr) {
    if (auto* form = dynamic_cast<const TCustomForm*>(c)) return const_cast<TCustomForm*>(form);
    c = c->parent_;
  }
  return nullptr;
}

void TControl::Click() {
  DoClick();
}

void TControl::DoClick() {
  // An OnClick handler takes precedence, and the action runs only when there is no handler.
  if (OnClick) {
    OnClick(this);
  } else if (action_ != nullptr) {
    action_->Execute();
  }
}

void TControl::Invalidate() {
  Changed();
}

void TControl::Changed() {
  // With no peer, values are only kept in the object; CreatePeers pushes them later through
  // Changed.
  if (peer_ != nullptr) peer_->Update();
}

void TControl::TextChanged() {
  // A separate, lighter path for text-only updates, used by the status bar's simple text.
  if (peer_ != nullptr) peer_->TextChanged();
}

void TControl::MakePeer() {
  // Only one peer is ever made; a second call keeps the existing one.
  if (peer_ == nullptr) peer_ = platform::ToolkitBackend().CreatePeer(*this);
}

void TControl::CreatePeers() {
  MakePeer();
  // A new peer is sent the control's current state straight away.
  Changed();
}

void TControl::DestroyPeers() {
  peer_.reset();
}

// ---------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  // Children's widgets live inside this control's widget: they go first.
  const std::vector<TControl*> children = controls_;
  // Children are not deleted here; clearing their parent_ stops their later destructors calling
  // RemoveChild on this object.
  for (TControl* child : children) {
    child->DestroyPeers();
    child->parent_ = nullptr;
  }
  controls_.clear();
  tabOrder_.clear();
}

TControl* TWinControl::Controls(int index) const {
  // Throws a list error for an out-of-range index, e.g. index 3 with three children.
  if (index < 0 || index >= ControlCount())
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  return controls_[static_cast<std::size_t>(index)];
}

void TWinControl::AddChild(TControl* control) {
  controls_.push_back(control);
  // Only window controls join the tab order, appended at the end, so graphic controls never get a
  // tab place.
  if (auto* win = dynamic_cast<TWinControl*>(control)) tabOrder_.push_back(win);
}

void TWinControl::RemoveChild(TControl* control) {
  // Removes every copy of the pointer; a control that is not present leaves both lists unchanged.
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
  tabOrder_.erase(std::remove(tabOrder_.begin(), tabOrder_.end(), control), tabOrder_.end());
}

int TWinControl::TabOrder() const {
  // -1 means there is no parent or the control is not in the parent's tab list.
  if (Parent() == nullptr) return -1;
  const auto& list = Parent()->tabOrder_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TWinControl::SetTabOrder(int order) {
  if (Parent() == nullptr) return;
  auto& list = Parent()->tabOrder_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // The control is removed first and the place clamped to the rest, so order 10 among three
  // siblings lands last at 3 and a negative order lands first.
  int at = std::clamp(order, 0, static_cast<int>(list.size()));
  if (IsLoading()) {
    // A stored form gives each control its final place before the siblings
    // that come later exist: keep the siblings sorted by the places asked.
    storedTabOrder_ = order;
    at = 0;
    // Example with stored orders 2, 0, 1 arriving in that sequence: A, then B before A, then C
    // between them, giving B, C, A. Equal orders go after those already placed.
    while (at < static_cast<int>(list.size()) && list[at]->storedTabOrder_ <= order)
      ++at;
  }
  list.insert(list.begin() + at, this);
}

std::vector<TWinControl*> TWinControl::TabList() const {
  // Returns a copy, so callers can change it without touching the parent's list.
  return tabOrder_;
}

void TWinControl::CreatePeers() {
  TControl::CreatePeers();
  // Parent peer first, so each child's widget has a container to join.
  for (TControl* child : controls_)
    child->CreatePeers();
}

void TWinControl::DestroyPeers() {
  for (TControl* child : controls_)
    child->DestroyPeers();
  TControl::DestroyPeers();
}

// ---------------------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {
  PublishCaption();
  PublishProperty("AutoSize", this, &TLabel::AutoSize, &TLabel::SetAutoSize);
  PublishProperty("WordWrap", this, &TLabel::WordWrap, &TLabel::SetWordWrap);
  PublishProperty("Transparent", this, &TLabel::Transparent, &TLabel::SetTransparent);
  PublishProperty("Alignment", this, &TLabel::Alignment, &TLabel::SetAlignment, kAlignments);
}

// Label, button and edit setters have no equality check, so every call updates the peer.
void TLabel::SetAutoSize(bool v) {
  autoSize_ = v;
  Changed();
}

void TLabel::SetWordWrap(bool v) {
  wordWrap_ = v;
  Changed();
}

void TLabel::SetTransparent(bool v) {
  transparent_ = v;
  Changed();
}

void TLabel::SetAlignment(TAlignment v) {
  alignment_ = v;
  Changed();
}

// ---------------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TButtonControl(owner) {
  PublishCaption();
  PublishAction();
  PublishTabOrder();
  PublishProperty("Default", this, &TButton::Default, &TButton::SetDefault);
  PublishProperty("Cancel", this, &TButton::Cancel, &TButton::SetCancel);
  PublishProperty("ModalResult", this, &TButton::ModalResult, &TButton::SetModalResult);
}

void TButton::SetDefault(bool v) {
  default_ = v;
  Changed();
}

void TButton::SetCancel(bool v) {
  // Only stored; no update is sent to the peer.
  cancel_ = v;
}

TBitBtn::TBitBtn(TComponent* owner) : TButton(owner) {
  PublishStrings("Glyph", &glyph_);
  // The glyph is kept as strings, and any edit to it redraws the button.
  glyph_.OnChange = [this] { Changed(); };
}

TRadioButton::TRadioButton(TComponent* owner) : TButtonControl(owner) {
  PublishCaption();
  PublishAction();
  PublishTabOrder();
  PublishProperty("Checked", this, &TRadioButton::Checked, &TRadioButton::SetChecked);
}

void TRadioButton::SetChecked(bool v) {
  // The early return matters: siblings are unchecked with false, which never cascades further.
  if (v == checked_) return;
  checked_ = v;
  // Checking one radio button unchecks the other radio buttons with the same parent; unchecking
  // touches no siblings.
  if (v && Parent() != nullptr) {
    for (int i = 0; i < Parent()->ControlCount(); ++i) {
      auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i));
      if (other != nullptr && other != this) other->SetChecked(false);
    }
  }
  Changed();
}

void TRadioButton::UserClick() {
  // The state changes before Click, so OnClick or the action already sees the new value.
  SetChecked(true);
  Click();
}

TCheckBox::TCheckBox(TComponent* owner) : TButtonControl(owner) {
  PublishCaption();
  PublishAction();
  PublishTabOrder();
  PublishProperty("Checked", this, &TCheckBox::Checked, &TCheckBox::SetChecked);
}

void TCheckBox::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  Changed();
}

void TCheckBox::UserClick() {
  // Toggles the state, then runs the click handling, so handlers see the new value.
  SetChecked(!checked_);
  Click();
}

// ---------------------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* owner) : TWinControl(owner) {
  PublishTabOrder();
  PublishProperty("ReadOnly", this, &TCustomEdit::ReadOnly, &TCustomEdit::SetReadOnly);
  PublishProperty("MaxLength", this, &TCustomEdit::MaxLength, &TCustomEdit::SetMaxLength);
  PublishEvent("OnChange", OnChange);
}

void TCustomEdit::SetText(const std::string& v) {
  if (v == text_) return;
  text_ = v;
  Changed();
  // The peer is updated before OnChange runs; setting equal text fires neither.
  DoChange();
}

void TCustomEdit::SetReadOnly(bool v) {
  readOnly_ = v;
  Changed();
}

void TCustomEdit::DoChange() {
  if (OnChange) OnChange(this);
}

void TCustomEdit::PublishText() {
  // Only the single-line edits publish Text; the memo publishes Lines instead.
  PublishProperty("Text", this, &TCustomEdit::Text, &TCustomEdit::SetText);
}

TEdit::TEdit(TComponent* owner) : TCustomEdit(owner) {
  PublishText();
}

TMaskEdit::TMaskEdit(TComponent* owner) : TCustomEdit(owner) {
  PublishText();
  PublishProperty("EditMask", this, &TMaskEdit::EditMask, &TMaskEdit::SetEditMask);
}

TCustomMemo::TCustomMemo(TComponent* owner) : TCustomEdit(owner) {
  PublishStrings("Lines", &lines_);
  PublishProperty("WordWrap", this, &TCustomMemo::WordWrap, &TCustomMemo::SetWordWrap);
  PublishProperty("ScrollBars", this, &TCustomMemo::ScrollBars, &TCustomMemo::SetScrollBars,
                  {"ssNone", "ssHorizontal", "ssVertical", "ssBoth"});
  lines_.OnChange = [this] {
    // Text typed by the user is already shown.
    if (!fromUser_) Changed();
    DoChange();
  };
}

void TCustomMemo::SetWordWrap(bool v) {
  wordWrap_ = v;
  Changed();
}

void TCustomMemo::SetScrollBars(TScrollStyle v) {
  scrollBars_ = v;
  Changed();
}

void TCustomMemo::UserSetText(const std::string& v) {
  fromUser_ = true;
  try {
    lines_.SetText(v);
  } catch (...) {
    // The flag is cleared before rethrowing, so later programmatic changes are still sent to the
    // peer.
    fromUser_ = false;
    throw;
  }
  fromUser_ = false;
}

// ---------------------------------------------------------------------------

TCustomListBox::TCustomListBox(TComponent* owner) : TWinControl(owner) {
  PublishTabOrder();
  PublishProperty("ItemIndex", this, &TCustomListBox::ItemIndex, &TCustomListBox::SetItemIndex);
  PublishProperty("Sorted", this, &TCustomListBox::Sorted, &TCustomListBox::SetSorted);
  items_.OnChange = [this] { ItemsChanged(); };
}

void TCustomListBox::ItemsChanged() {
  // Sorting re-enters this method through the list's OnChange; those nested calls return at the
  // next line, and the outer call finishes the work once.
  if (sorted_) SortStrings(items_, sorting_);
  if (sorting_) return;
  // The index keeps its position, not its string: after the list shrinks to three, index 4 becomes
  // -1, and after a sort it may point at another item.
  if (itemIndex_ >= items_.Count()) itemIndex_ = -1;
  Changed();
}

void TCustomListBox::SetItemIndex(int v) {
  // Any out-of-range value, including -2, becomes -1, meaning no selection.
  itemIndex_ = (v >= 0 && v < items_.Count()) ? v : -1;
  Changed();
}

void TCustomListBox::SetSorted(bool v) {
  sorted_ = v;
  // Turning sorting on sorts at once; turning it off keeps the current order.
  ItemsChanged();
}

void TCustomListBox::UserSelect(int index) {
  // Sets the index without Changed, then runs the click handling.
  itemIndex_ = (index >= 0 && index < items_.Count()) ? index : -1;
  Click();
}

TListBox::TListBox(TComponent* owner) : TCustomListBox(owner) {
  // Only this subclass publishes the items for stored forms.
  PublishStrings("Items", &Items());
}

// ---------------------------------------------------------------------------

TComboBox::TComboBox(TComponent* owner) : TWinControl(owner) {
  PublishTabOrder();
  PublishStrings("Items", &items_);
  PublishProperty("ItemIndex", this, &TComboBox::ItemIndex, &TComboBox::SetItemIndex);
  PublishProperty("Text", this, &TComboBox::Text, &TComboBox::SetText);
  PublishProperty(
      "Style", this, &TComboBox::Style, &TComboBox::SetStyle,
      {"csDropDown", "csSimple", "csDropDownList", "csOwnerDrawFixed", "csOwnerDrawVariable"});
  PublishProperty("Sorted", this, &TComboBox::Sorted, &TComboBox::SetSorted);
  PublishEvent("OnChange", OnChange);
  items_.OnChange = [this] { ItemsChanged(); };
}

void TComboBox::ItemsChanged() {
  if (sorted_) SortStrings(items_, sorting_);
  if (sorting_) return;
  if (itemIndex_ >= items_.Count()) itemIndex_ = -1;
  // The edit part shows the selected item.
  if (itemIndex_ >= 0) text_ = items_[itemIndex_];
  Changed();
}

void TComboBox::SetItemIndex(int v) {
  itemIndex_ = (v >= 0 && v < items_.Count()) ? v : -1;
  // No selection clears the text.
  text_ = itemIndex_ >= 0 ? items_[itemIndex_] : std::string();
  Changed();
}

void TComboBox::SetText(const std::string& v) {
  text_ = v;
  const int at = items_.IndexOf(v);
  // The index is set only for an exact match; text not in the list keeps the typed text and gives
  // -1.
  itemIndex_ = (at >= 0 && items_[at] == v) ? at : -1;
  Changed();
}

void TComboBox::SetStyle(TComboBoxStyle v) {
  style_ = v;
  Changed();
}

void TComboBox::SetSorted(bool v) {
  sorted_ = v;
  ItemsChanged();
}

void TComboBox::UserSelect(int index) {
  SetItemIndex(index);
  // OnChange fires only for user selection, not for programmatic SetItemIndex.
  if (OnChange) OnChange(this);
}

TRadioGroup::TRadioGroup(TComponent* owner) : TWinControl(owner) {
  PublishCaption();
  PublishTabOrder();
  PublishStrings("Items", &items_);
  PublishProperty("ItemIndex", this, &TRadioGroup::ItemIndex, &TRadioGroup::SetItemIndex);
  PublishProperty("Columns", this, &TRadioGroup::Columns, &TRadioGroup::SetColumns);
  items_.OnChange = [this] {
    // An index past the end is dropped to -1 when items change.
    if (itemIndex_ >= items_.Count()) itemIndex_ = -1;
    Changed();
  };
}

void TRadioGroup::SetItemIndex(int v) {
  itemIndex_ = (v >= 0 && v < items_.Count()) ? v : -1;
  Changed();
}

void TRadioGroup::SetColumns(int v) {
  // Zero or negative counts become one column.
  columns_ = std::max(1, v);
  Changed();
}

// ---------------------------------------------------------------------------

TTextItem::TTextItem(TCollection* collection) : TCollectionItem(collection) {
  PublishProperty("Text", this, &TTextItem::Text, &TTextItem::SetText);
  PublishProperty("Width", this, &TTextItem::Width, &TTextItem::SetWidth);
}

void TTextItem::SetText(const std::string& v) {
  text_ = v;
  Changed();
}

void TTextItem::SetWidth(int v) {
  width_ = v;
  Changed();
}

TStatusBar::TStatusBar(TComponent* owner)
    : TWinControl(owner),
      panels_([](TCollection* c) { return std::make_unique<TStatusPanel>(c); }) {
  PublishProperty("SimplePanel", this, &TStatusBar::SimplePanel, &TStatusBar::SetSimplePanel);
  PublishProperty("SimpleText", this, &TStatusBar::SimpleText, &TStatusBar::SetSimpleText);
  PublishCollection("Panels", &panels_);
  panels_.OnChange = [this] { Changed(); };
}

void TStatusBar::SetSimplePanel(bool v) {
  simplePanel_ = v;
  Changed();
}

// The text changes with every block of a download: the peer may draw it at
// the screen's rate.
void TStatusBar::SetSimpleText(const std::string& v) {
  simpleText_ = v;
  // No equality check, so repeating the same text still reaches the peer.
  TextChanged();
}

TImage::TImage(TComponent* owner) : TGraphicControl(owner) {
  PublishStrings("Picture", &picture_);
  PublishProperty("Stretch", this, &TImage::Stretch, &TImage::SetStretch);
  PublishProperty("Center", this, &TImage::Center, &TImage::SetCenter);
  picture_.OnChange = [this] { Changed(); };
}

void TImage::SetStretch(bool v) {
  stretch_ = v;
  Changed();
}

void TImage::SetCenter(bool v) {
  center_ = v;
  Changed();
}

// ---------------------------------------------------------------------------

TAction::TAction(TComponent* owner) : TComponent(owner) {
  PublishProperty("Caption", this, &TAction::Caption, &TAction::SetCaption);
  PublishProperty("Hint", this, &TAction::Hint, &TAction::SetHint);
  PublishEvent("OnExecute", OnExecute);
}

bool TAction::Execute() {
  // Returns whether a handler ran; with no OnExecute nothing happens.
  if (!OnExecute) return false;
  OnExecute(this);
  return true;
}

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) {
  PublishProperty("Caption", this, &TMenuItem::Caption, &TMenuItem::SetCaption);
  PublishProperty("Hint", this, &TMenuItem::Hint, &TMenuItem::SetHint);
  PublishProperty("Checked", this, &TMenuItem::Checked, &TMenuItem::SetChecked);
  PublishProperty("Enabled", this, &TMenuItem::Enabled, &TMenuItem::SetEnabled);
  PublishComponent("Action", action_);
  PublishEvent("OnClick", OnClick);
}

void TMenuItem::Click() {
  // Same rule as controls: OnClick first, the action only when there is no handler.
  if (OnClick) {
    OnClick(this);
  } else if (action_ != nullptr) {
    action_->Execute();
  }
}

// ---------------------------------------------------------------------------

void TTreeNode::SetText(const std::string& v) {
  text_ = v;
  // Going through the owner re-sorts the tree and rebuilds the flat index list.
  if (owner_ != nullptr) owner_->NodeChanged();
}

int TTreeNode::Level() const {
  int level = 0;
  // Counts ancestors, so roots are level 0 and their children level 1.
  for (const TTreeNode* p = parent_; p != nullptr; p = p->parent_)
    ++level;
  return level;
}

TTreeNode* TTreeNodes::Item(int index) const {
  if (index < 0 || index >= Count())
    throw EStringListError("Tree node index out of bounds (" + std::to_string(index) + ")");
  // Indexes the flattened pre-order list, not the roots.
  return flat_[static_cast<std::size_t>(index)];
}

TTreeNode* TTreeNodes::Add(TTreeNode* parent, const std::string& text) {
  auto node = std::make_unique<TTreeNode>();
  node->owner_ = this;
  node->parent_ = parent;
  node->text_ = text;
  TTreeNode* raw = node.get();
  // nodes_ owns every node at any depth; roots_ and children_ hold raw pointers into it. Each Add
  // rebuilds the whole flat order.
  nodes_.push_back(std::move(node));
  (parent != nullptr ? parent->children_ : roots_).push_back(raw);
  NodeChanged();
  return raw;
}

void TTreeNodes::Clear() {
  roots_.clear();
  flat_.clear();
  nodes_.clear();
  // No reorder is needed once empty, so only the callback runs.
  if (changed_) changed_();
}

void TTreeNodes::SetSorted(bool sorted) {
  sorted_ = sorted;
  NodeChanged();
}

void TTreeNodes::Reorder() {
  auto byText = [](const TTreeNode* a, const TTreeNode* b) {
    return LessIgnoringCase(a->text_, b->text_);
  };
  flat_.clear();
  // std::function lets the lambda call itself. Sorting happens in place, so the sibling order
  // lasts; nodes are listed parent before children.
  std::function<void(std::vector<TTreeNode*>&)> walk = [&](std::vector<TTreeNode*>& level) {
    if (sorted_) std::stable_sort(level.begin(), level.end(), byText);
    for (TTreeNode* n : level) {
      flat_.push_back(n);
      walk(n->children_);
    }
  };
  walk(roots_);
}

void TTreeNodes::NodeChanged() {
  Reorder();
  if (changed_) changed_();
}

TTreeView::TTreeView(TComponent* owner) : TWinControl(owner), items_([this] { Changed(); }) {
  PublishTabOrder();
  PublishProperty("SortType", this, &TTreeView::SortType, &TTreeView::SetSortType, kSortTypes);
  PublishProperty("ReadOnly", this, &TTreeView::ReadOnly, &TTreeView::SetReadOnly);
}

void TTreeView::SetSortType(TSortType v) {
  sortType_ = v;
  // Only stText and stBoth sort nodes by text.
  items_.SetSorted(v == stText || v == stBoth);
}

TListColumn::TListColumn(TCollection* collection) : TCollectionItem(collection) {
  PublishProperty("Caption", this, &TListColumn::Caption, &TListColumn::SetCaption);
  PublishProperty("Width", this, &TListColumn::Width, &TListColumn::SetWidth);
}

void TListColumn::SetCaption(const std::string& v) {
  caption_ = v;
  Changed();
}

void TListColumn::SetWidth(int v) {
  width_ = v;
  Changed();
}

TListItem::TListItem(std::function<void()> changed) : changed_(std::move(changed)) {
  // Sub-item edits raise the same callback as caption changes.
  subItems_.OnChange = [this] {
    if (changed_) changed_();
  };
}

void TListItem::SetCaption(const std::string& v) {
  caption_ = v;
  if (changed_) changed_();
}

TListView::TListView(TComponent* owner)
    : TWinControl(owner),
      columns_([](TCollection* c) { return std::make_unique<TListColumn>(c); }) {
  PublishTabOrder();
  PublishCollection("Columns", &columns_);
  PublishProperty("SortType", this, &TListView::SortType, &TListView::SetSortType, kSortTypes);
  PublishProperty("ReadOnly", this, &TListView::ReadOnly, &TListView::SetReadOnly);
  columns_.OnChange = [this] { Changed(); };
}

TListItem* TListView::AddItem(const std::string& caption) {
  items_.push_back(std::make_unique<TListItem>([this] { ItemsChanged(); }));
  TListItem* item = items_.back().get();
  // The caption is set after insertion, so this may sort the list; the returned pointer stays
  // valid because items sit behind unique_ptr.
  item->SetCaption(caption);
  return item;
}

void TListView::ClearItems() {
  items_.clear();
  Changed();
}

void TListView::SetSortType(TSortType v) {
  sortType_ = v;
  ItemsChanged();
}

void TListView::ItemsChanged() {
  // Guards against the sort raising change notices.
  if (sorting_) return;
  // Items are sorted by caption only for stText and stBoth; stable, so equal captions keep their
  // order.
  if (sortType_ == stText || sortType_ == stBoth) {
    sorting_ = true;
    std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
      return LessIgnoringCase(a->Caption(), b->Caption());
    });
    sorting_ = false;
  }
  Changed();
}

THeaderControl::THeaderControl(TComponent* owner)
    : TWinControl(owner),
      sections_([](TCollection* c) { return std::make_unique<THeaderSection>(c); }) {
  PublishCollection("Sections", &sections_);
  sections_.OnChange = [this] { Changed(); };
}

TTabControl::TTabControl(TComponent* owner) : TWinControl(owner) {
  PublishTabOrder();
  PublishStrings("Tabs", &tabs_);
  PublishProperty("TabIndex", this, &TTabControl::TabIndex, &TTabControl::SetTabIndex);
  tabs_.OnChange = [this] {
    // Drops the tab index to -1 once the tabs no longer reach it.
    if (tabIndex_ >= tabs_.Count()) tabIndex_ = -1;
    Changed();
  };
}

void TTabControl::SetTabIndex(int v) {
  tabIndex_ = (v >= 0 && v < tabs_.Count()) ? v : -1;
  Changed();
}

// ---------------------------------------------------------------------------

TOpenDialog::TOpenDialog(TComponent* owner) : TCommonDialog(owner) {
  // Dialog settings are only published and kept here.
  PublishProperty("Title", this, &TOpenDialog::Title, &TOpenDialog::SetTitle);
  PublishProperty("Filter", this, &TOpenDialog::Filter, &TOpenDialog::SetFilter);
  PublishProperty("FilterIndex", this, &TOpenDialog::FilterIndex, &TOpenDialog::SetFilterIndex);
  PublishProperty("FileName", this, &TOpenDialog::FileName, &TOpenDialog::SetFileName);
  PublishProperty("InitialDir", this, &TOpenDialog::InitialDir, &TOpenDialog::SetInitialDir);
  PublishProperty("DefaultExt", this, &TOpenDialog::DefaultExt, &TOpenDialog::SetDefaultExt);
}
