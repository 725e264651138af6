// The stored-form reader on any text: a description it cannot read is
// refused with EReadError naming a line of the text, never with another
// failure, and the window read so far can still be freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lang/MLang.h"
#include "platform/Messages.h"
#include "platform/toolkit/FormReader.h"
#include "platform/toolkit/Forms.h"
#include "platform/toolkit/Headless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    platform::UseHeadlessBackend();
    RegisterComponentClass<TMultiLang>();
    return true;
  }();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (const char c : text)
    if (c == '\n') ++lines;
  {
    TForm form(nullptr);
    try {
      ReadStoredForm(form, text, "fuzz.form");
    } catch (const EReadError& e) {
      if (e.Line() < 1 || e.Line() > lines) std::abort();
    }
  }
  platform::HeadlessBoxes().Reset();
  platform::ResetMessageLoopForTesting();
  return 0;
}
