// The toolkit's own classes, registered for stored forms.
#include "platform/toolkit/Controls.h"
#include "platform/toolkit/FormReader.h"
#include "platform/toolkit/Forms.h"

// Calls RegisterComponentClass once for each of twenty-five component types, in a fixed order. The
// list covers TComponent and TForm, the text, button, list, tree and list-view controls, the
// status bar, image, timer, action and menu item, and the open and save dialogs. It has no
// parameters or return value and no other logic.
void RegisterToolkitClasses() {
  RegisterComponentClass<TComponent>();
  RegisterComponentClass<TForm>();
  RegisterComponentClass<TLabel>();
  RegisterComponentClass<TButton>();
  RegisterComponentClass<TBitBtn>();
  RegisterComponentClass<TRadioButton>();
  RegisterComponentClass<TCheckBox>();
  RegisterComponentClass<TEdit>();
  RegisterComponentClass<TMaskEdit>();
  RegisterComponentClass<TMemo>();
  RegisterComponentClass<TListBox>();
  RegisterComponentClass<TFileListBox>();
  RegisterComponentClass<TComboBox>();
  RegisterComponentClass<TRadioGroup>();
  RegisterComponentClass<TStatusBar>();
  RegisterComponentClass<TImage>();
  RegisterComponentClass<TTimer>();
  RegisterComponentClass<TAction>();
  RegisterComponentClass<TMenuItem>();
  RegisterComponentClass<TTreeView>();
  RegisterComponentClass<TListView>();
  RegisterComponentClass<THeaderControl>();
  RegisterComponentClass<TTabControl>();
  RegisterComponentClass<TOpenDialog>();
  RegisterComponentClass<TSaveDialog>();
}
