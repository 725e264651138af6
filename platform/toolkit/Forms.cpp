/*
 * Implements the form: the constructor publishes the properties a stored form can set,
 * LoadStoredForm reads one and raises OnCreate, and visibility drives the peers. SetVisible leads
 * to VisibleChanged, which calls Show to create peers or destroys them on hiding. showing_ records
 * whether peers exist, so Show creates them once per showing. Close asks OnClose, then hides the
 * form or ends the application.
 */
#include "platform/toolkit/Forms.h"

#include "platform/toolkit/FormReader.h"

TCustomForm::TCustomForm(TComponent* owner) : TWinControl(owner) {
  PublishCaption();
  PublishProperty("ClientWidth", this, &TCustomForm::ClientWidth, &TCustomForm::SetClientWidth);
  PublishProperty("ClientHeight", this, &TCustomForm::ClientHeight, &TCustomForm::SetClientHeight);
  PublishProperty(
      "BorderStyle", this, &TCustomForm::BorderStyle, &TCustomForm::SetBorderStyle,
      {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow", "bsSizeToolWin"});
  PublishProperty("Position", this, &TCustomForm::Position, &TCustomForm::SetPosition,
                  {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly",
                   "poScreenCenter", "poDesktopCenter", "poMainFormCenter", "poOwnerFormCenter"});
  // The set travels as an unsigned mask of TBorderIcon bits; the setter goes through
  // SetBorderIcons, so a change also calls Changed.
  PublishSet(
      "BorderIcons", {"biSystemMenu", "biMinimize", "biMaximize", "biHelp"},
      [this] { return borderIcons_; }, [this](unsigned v) { SetBorderIcons(v); });
  PublishStrings("Icon", &icon_);
  icon_.OnChange = [this] { Changed(); };
  // Stored with forms by some designers; kept, without effect here.
  PublishInteger(
      "PixelsPerInch", [this] { return pixelsPerInch_; }, [this](int v) { pixelsPerInch_ = v; });
  PublishInteger(
      "TextHeight", [this] { return textHeight_; }, [this](int v) { textHeight_ = v; });
  PublishBoolean(
      "OldCreateOrder", [this] { return oldCreateOrder_; },
      [this](bool v) { oldCreateOrder_ = v; });
  PublishBoolean(
      "Scaled", [this] { return scaled_; }, [this](bool v) { scaled_ = v; });
  PublishEvent("OnCreate", OnCreate);
  PublishEvent("OnDestroy", OnDestroy);
  PublishEvent("OnShow", OnShow);
  PublishEvent("OnClose", OnClose);
  // Forms start hidden; a stored Visible or a later Show turns them on.
  SetVisible(false);
}

TCustomForm::~TCustomForm() {
  // The controls go while the form is still whole; their widgets live inside
  // the form's.
  DestroyComponents();
  DestroyPeers();
}

void TCustomForm::SetBorderStyle(TFormBorderStyle v) {
  borderStyle_ = v;
  Changed();
}

void TCustomForm::SetPosition(TPosition v) {
  position_ = v;
  Changed();
}

void TCustomForm::SetBorderIcons(unsigned v) {
  borderIcons_ = v;
  Changed();
}

// While the reader runs, IsLoading holds, so VisibleChanged ignores a stored Visible. OnCreate
// therefore runs before any peer exists, and the form is shown only after it.
void TCustomForm::LoadStoredForm(const std::string& text, const std::string& sourceName) {
  ReadStoredForm(*this, text, sourceName);
  DoCreate();
  if (Visible()) Show();
}

// Entered twice for a hidden form: SetVisible(true) reaches VisibleChanged, which calls Show again
// with Visible now true; that inner call creates the peers and raises OnShow.
void TCustomForm::Show() {
  if (!Visible()) {
    SetVisible(true);  // shows through VisibleChanged
    return;
  }
  if (showing_) return;
  showing_ = true;
  CreatePeers();
  DoShow();
}

void TCustomForm::Hide() {
  SetVisible(false);
}

void TCustomForm::VisibleChanged() {
  if (IsLoading()) return;
  if (Visible()) {
    Show();
  } else if (showing_) {
    showing_ = false;
    DestroyPeers();
  }
}

void TCustomForm::Close() {
  TCloseAction action = caHide;
  DoClose(action);
  // caNone from the handler leaves the form as it is; every other action goes on.
  if (action == caNone) return;
  if (Application != nullptr && Application->MainForm() == this) {
    Application->Terminate();
    return;
  }
  // caFree hides as well: the form may be inside one of its own handlers,
  // so it stays until its owner frees it.
  Hide();
}

int TCustomForm::MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  return ::MessageBox(this, text, caption, flags);
}

void TCustomForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TCustomForm::DoDestroy() {
  if (OnDestroy) OnDestroy(this);
}

void TCustomForm::DoShow() {
  if (OnShow) OnShow(this);
}

void TCustomForm::DoClose(TCloseAction& action) {
  if (OnClose) OnClose(this, action);
}

void TCustomForm::BeforeDestruction() {
  DoDestroy();
}
