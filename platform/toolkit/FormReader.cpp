/*
 * Builds a component tree from the stored form text. TLexer turns the text into tokens with one
 * token of lookahead and tracks the line of each. TFormReader parses objects recursively: the
 * outer object is the given root, and each nested one is created from its registered class, owned
 * by the root and given a parent. Property values are assigned as they are read, except references
 * to components and methods, which are saved and assigned once every object exists. AfterLoad then
 * runs on each read component and last on the root, and every error becomes an EReadError carrying
 * the source name and line.
 */
#include "platform/toolkit/FormReader.h"

#include <cstdint>
#include <vector>

#include "platform/toolkit/Controls.h"

namespace {

enum class TTokenKind { tkIdent, tkString, tkNumber, tkSymbol, tkEnd };

struct TToken {
  TTokenKind Kind = TTokenKind::tkEnd;
  std::string Text;  // identifier, decoded string, number as written, symbol
  // The line the token starts on, counted after the blanks and comments before it.
  int Line = 0;
};

bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Encodes one code point as UTF-8 in 1 to 4 bytes; for example 0x4E2D becomes E4 B8 AD. Callers
// pass only values up to 0x10FFFF that are not surrogates.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class TLexer {
 public:
  TLexer(std::string_view text, const std::string& source) : text_(text), source_(source) {}

  // The message reads "source, line N: message", and the line is also kept in the exception.
  [[noreturn]] void Fail(int line, const std::string& message) const {
    throw EReadError(source_ + ", line " + std::to_string(line) + ": " + message, line);
  }

  // Lexes at most one token ahead. The returned reference is to peek_, whose contents change at
  // the first Peek after a Next.
  const TToken& Peek() {
    if (!havePeek_) {
      peek_ = Lex();
      havePeek_ = true;
    }
    return peek_;
  }

  // Returns a copy, so the token stays valid after further reading.
  TToken Next() {
    Peek();
    havePeek_ = false;
    return peek_;
  }

 private:
  // A newline inside a // comment is not consumed by the inner loop, so the outer loop still
  // counts it.
  void SkipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n')
          ++pos_;
      } else {
        break;
      }
    }
  }

  TToken Lex() {
    SkipBlanks();
    TToken t;
    t.Line = line_;
    // At the end of the text every call returns a tkEnd token.
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // Dots are allowed inside names so that dotted property paths such as Font.Name lex as one
    // identifier.
    if (IsIdentStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() &&
             (IsIdentStart(text_[pos_]) || IsDigit(text_[pos_]) || text_[pos_] == '.'))
        ++pos_;
      t.Kind = TTokenKind::tkIdent;
      t.Text = std::string(text_.substr(start, pos_ - start));
      if (t.Text.back() == '.') Fail(line_, "a name may not end with '.': " + t.Text);
      return t;
    }
    // A string starts with a quote or with a '#' character code; LexString then reads every
    // adjacent part.
    if (c == '\'' || c == '#') {
      t.Kind = TTokenKind::tkString;
      t.Text = LexString();
      return t;
    }
    // A number is decimal, '$' hex, or either one with a '-' directly in front; a '-' followed by
    // anything else is an unexpected character.
    if (IsDigit(c) || c == '$' ||
        (c == '-' && pos_ + 1 < text_.size() &&
         (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '$'))) {
      const std::size_t start = pos_;
      if (c == '-') ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '$') {
        ++pos_;
        const std::size_t digits = pos_;
        while (pos_ < text_.size() && IsHexDigit(text_[pos_]))
          ++pos_;
        if (pos_ == digits) Fail(line_, "hexadecimal digits expected after '$'");
      } else {
        while (pos_ < text_.size() && IsDigit(text_[pos_]))
          ++pos_;
        // A fraction is taken only when a digit follows the dot, so "12." gives the number 12 and
        // then fails on the '.'.
        if (pos_ + 1 < text_.size() && text_[pos_] == '.' && IsDigit(text_[pos_ + 1])) {
          ++pos_;
          while (pos_ < text_.size() && IsDigit(text_[pos_]))
            ++pos_;
        }
      }
      // A letter right after a number, as in "12px" or "$1G", is an error, and the message
      // includes that letter.
      if (pos_ < text_.size() && IsIdentStart(text_[pos_]))
        Fail(line_,
             "malformed number '" + std::string(text_.substr(start, pos_ - start + 1)) + "'");
      t.Kind = TTokenKind::tkNumber;
      t.Text = std::string(text_.substr(start, pos_ - start));
      return t;
    }
    static const std::string symbols = "=:()[]<>,+";
    if (symbols.find(c) != std::string::npos) {
      ++pos_;
      t.Kind = TTokenKind::tkSymbol;
      t.Text = std::string(1, c);
      return t;
    }
    // Fail never returns, so this path needs no return value.
    Fail(line_, std::string("unexpected character '") + c + "'");
  }

  // Quoted parts ('' stands for one quote) and character codes (#13, #$4E2D,
  // a Unicode code point written as UTF-8), written next to each other.
  std::string LexString() {
    // The loop stops at the first character that starts neither a quoted part nor a code, so
    // 'a'#13#10'b' gives 'a', CR, LF and 'b' as one string.
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\'') {
        ++pos_;
        while (true) {
          // A quoted part may not run past its line; longer text is joined with '+' in ReadValue.
          if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r')
            Fail(line_, "unterminated string");
          if (text_[pos_] == '\'') {
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
              out += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          out += text_[pos_++];
        }
      } else if (c == '#') {
        ++pos_;
        std::uint32_t cp = 0;
        const bool hex = pos_ < text_.size() && text_[pos_] == '$';
        if (hex) ++pos_;
        const std::size_t digits = pos_;
        while (pos_ < text_.size() && (hex ? IsHexDigit(text_[pos_]) : IsDigit(text_[pos_]))) {
          const char d = text_[pos_++];
          const std::uint32_t v = IsDigit(d) ? static_cast<std::uint32_t>(d - '0')
                                             : static_cast<std::uint32_t>((d | 0x20) - 'a' + 10);
          cp = cp * (hex ? 16 : 10) + v;
          // Checked after each digit, so cp stays at most 0x10FFFF and the next cp * 16 + 15
          // cannot overflow 32 bits.
          if (cp > 0x10FFFF) Fail(line_, "character code out of range");
        }
        if (pos_ == digits) Fail(line_, "character code expected after '#'");
        // Surrogate code points are refused because they have no UTF-8 encoding of their own.
        if (cp >= 0xD800 && cp <= 0xDFFF) Fail(line_, "character code is a surrogate");
        AppendUtf8(out, cp);
      } else {
        break;
      }
    }
    return out;
  }

  // text_ is a view and source_ a reference, so the caller's text and source name must outlive the
  // lexer; ReadStoredForm passes its own arguments.
  std::string_view text_;
  const std::string& source_;
  std::size_t pos_ = 0;
  int line_ = 1;
  TToken peek_;
  bool havePeek_ = false;
};

// A value as written, before it meets its property.
struct TValue;
// Path may be dotted, and Line is where the property name stands, used for errors found later.
struct TAssignment {
  std::string Path;
  std::vector<TValue> Values;  // exactly one
  int Line = 0;
};
struct TValue {
  enum TKind { vkString, vkNumber, vkIdent, vkSet, vkList, vkCollection } Kind = vkString;
  // A set is stored rebuilt with no spaces, so [ a , b ] is kept as "[a,b]".
  std::string Text;                             // string, number, ident, set as "[a,b]"
  std::vector<std::string> Lines;               // list
  std::vector<std::vector<TAssignment>> Items;  // collection
  int Line = 0;
};

// A component made by the reader, with the line of its object.
struct TLoaded {
  TComponent* Component;
  int Line;
};

// A reference assignment saved until every object exists, so that a name may refer to an object
// that appears later in the text. Holder may be the root, a read component or a collection item,
// and it must still exist when Read assigns the saved entries.
struct TFixup {
  TPersistent* Holder;
  std::string Path;
  std::string Text;
  int Line;
};

class TFormReader {
 public:
  TFormReader(TComponent& root, std::string_view text, const std::string& source)
      : root_(root), lex_(text, source) {}

  void Read() {
    // The guard is created first so that its destructor clears the loading states whether Read
    // ends normally or by an exception.
    TLoadingGuard guard(*this);
    ReadObject(nullptr);
    // Only one top-level object is allowed; any token after its 'end' is an error.
    const TToken trailing = lex_.Peek();
    if (trailing.Kind != TTokenKind::tkEnd)
      lex_.Fail(trailing.Line, "text after the end of the form: '" + trailing.Text + "'");
    // Saved references are assigned before any AfterLoad, so every component sees its references
    // already set.
    for (const TFixup& f : fixups_)
      Assign(*f.Holder, f.Path, f.Text, f.Line);
    for (const TLoaded& l : loaded_)
      AfterLoad(*l.Component, l.Line);
    AfterLoad(root_, rootLine_);
  }

 private:
  // Keeps every read component (and the root) in the loading state while
  // the form is read and loaded, and takes it away at the end, also after an
  // error.
  struct TLoadingGuard {
    explicit TLoadingGuard(TFormReader& r) : reader(r) {
      // Only the root is marked here; each created component is marked in ReadObject and listed in
      // loaded_, so the destructor clears it as well.
      reader.root_.SetComponentState(csLoading, true);
      reader.root_.SetComponentState(csReading, true);
    }
    ~TLoadingGuard() {
      for (const TLoaded& l : reader.loaded_) {
        l.Component->SetComponentState(csLoading, false);
        l.Component->SetComponentState(csReading, false);
      }
      reader.root_.SetComponentState(csLoading, false);
      reader.root_.SetComponentState(csReading, false);
    }
    TFormReader& reader;
  };

  // A component checks its settings together once they are all read (a
  // language component switches to its language); what it refuses then is
  // an error of the text, named by the line of the component's object.
  void AfterLoad(TComponent& component, int line) {
    // EReadError passes through unchanged; any other exception, such as a timer that cannot be
    // started, is reported at the line of that component's 'object'.
    try {
      component.AfterLoad();
    } catch (const EReadError&) {
      throw;
    } catch (const std::exception& e) {
      lex_.Fail(line, "object " + component.Name() + ": " + e.what());
    }
  }

  TToken Expect(TTokenKind kind, const std::string& what) {
    TToken t = lex_.Next();
    if (t.Kind != kind) lex_.Fail(t.Line, what + " expected" + Found(t));
    return t;
  }

  void ExpectSymbol(const std::string& symbol) {
    TToken t = lex_.Next();
    if (t.Kind != TTokenKind::tkSymbol || t.Text != symbol)
      lex_.Fail(t.Line, "'" + symbol + "' expected" + Found(t));
  }

  static std::string Found(const TToken& t) {
    // A string token shows no text in the message, because its text is already decoded.
    if (t.Kind == TTokenKind::tkEnd) return ", found the end of the text";
    if (t.Kind == TTokenKind::tkString) return ", found a string";
    return ", found '" + t.Text + "'";
  }

  static bool IsKeyword(const TToken& t, std::string_view word) {
    // SameText makes the keywords object, end and item match in any letter case.
    return t.Kind == TTokenKind::tkIdent && SameText(t.Text, word);
  }

  // object Name: TClass  (properties and nested objects)  end
  void ReadObject(TWinControl* enclosing) {
    const TToken head = lex_.Next();
    if (!IsKeyword(head, "object")) lex_.Fail(head.Line, "'object' expected" + Found(head));
    const TToken name = Expect(TTokenKind::tkIdent, "a component name");
    ExpectSymbol(":");
    const TToken cls = Expect(TTokenKind::tkIdent, "a class name");

    TComponent* component = nullptr;
    // rootRead_ is needed because nested objects can also get a null enclosing control when the
    // root is not windowed; only the first object becomes the root.
    if (enclosing == nullptr && !rootRead_) {
      rootRead_ = true;
      rootLine_ = head.Line;
      if (!root_.InheritsFrom(cls.Text))
        lex_.Fail(cls.Line, "the form is a " + root_.ClassName() + ", not a " + cls.Text);
      component = &root_;
      SetName(*component, name);
    } else {
      const TComponentFactory* factory = FindComponentClass(cls.Text);
      if (factory == nullptr) lex_.Fail(cls.Line, "class " + cls.Text + " is not registered");
      // The factory is called with the root as owner, so the root owns every created component,
      // also when reading fails later.
      component = (*factory)(&root_);
      component->SetComponentState(csLoading, true);
      component->SetComponentState(csReading, true);
      // The component is listed at once, before SetName can throw, so the guard still clears its
      // loading state.
      loaded_.push_back({component, head.Line});
      SetName(*component, name);
      // Only controls get a parent, and only when there is an enclosing windowed control.
      if (auto* control = dynamic_cast<TControl*>(component); control != nullptr && enclosing)
        control->SetParent(enclosing);
    }

    // container is null for a component that is not windowed.
    auto* container = dynamic_cast<TWinControl*>(component);
    while (true) {
      const TToken& t = lex_.Peek();
      if (t.Kind == TTokenKind::tkEnd)
        lex_.Fail(t.Line, "'end' of object " + name.Text + " missing at the end of the text");
      if (IsKeyword(t, "end")) {
        lex_.Next();
        return;
      }
      if (IsKeyword(t, "object")) {
        if (container == nullptr) {
          // An object nested inside a component that is not windowed is placed on that component's
          // enclosing control, or on the root if the root is windowed.
          ReadObject(enclosing != nullptr ? enclosing : dynamic_cast<TWinControl*>(&root_));
        } else {
          ReadObject(container);
        }
        continue;
      }
      // Anything else must be an assignment, applied at once in the order written.
      TAssignment a = ReadAssignment();
      Apply(*component, a);
    }
  }

  void SetName(TComponent& component, const TToken& name) {
    try {
      component.SetName(name.Text);
    } catch (const platform::Exception& e) {
      // A name the component refuses becomes a read error at the name's line.
      lex_.Fail(name.Line, e.Message());
    }
  }

  TAssignment ReadAssignment() {
    TAssignment a;
    const TToken path = Expect(TTokenKind::tkIdent, "a property name, 'object' or 'end'");
    a.Path = path.Text;
    a.Line = path.Line;
    ExpectSymbol("=");
    a.Values.push_back(ReadValue());
    return a;
  }

  TValue ReadValue() {
    TToken t = lex_.Next();
    TValue v;
    v.Line = t.Line;
    switch (t.Kind) {
      case TTokenKind::tkString:
        v.Kind = TValue::vkString;
        v.Text = t.Text;
        // 'long' + 'text' continues a string on the next line.
        while (lex_.Peek().Kind == TTokenKind::tkSymbol && lex_.Peek().Text == "+") {
          lex_.Next();
          v.Text += Expect(TTokenKind::tkString, "a string after '+'").Text;
        }
        return v;
      case TTokenKind::tkNumber:
        v.Kind = TValue::vkNumber;
        v.Text = t.Text;
        return v;
      case TTokenKind::tkIdent:
        v.Kind = TValue::vkIdent;
        v.Text = t.Text;
        return v;
      case TTokenKind::tkSymbol:
        // '(' starts a list of strings, '[' a set and '<' a collection; any other symbol is not a
        // value.
        if (t.Text == "(") return ReadList(v);
        if (t.Text == "[") return ReadSet(v);
        if (t.Text == "<") return ReadCollection(v);
        break;
      case TTokenKind::tkEnd:
        break;
    }
    lex_.Fail(t.Line, "a value expected" + Found(t));
  }

  // ( 'line' 'line' ... )
  TValue ReadList(TValue v) {
    v.Kind = TValue::vkList;
    while (true) {
      const TToken& t = lex_.Peek();
      if (t.Kind == TTokenKind::tkSymbol && t.Text == ")") {
        lex_.Next();
        return v;
      }
      // An empty list () is allowed; each line is read by ReadValue, so a single line can also be
      // joined with '+'.
      if (t.Kind != TTokenKind::tkString)
        lex_.Fail(t.Line, "a string or ')' expected in the list" + Found(t));
      TValue line = ReadValue();
      v.Lines.push_back(line.Text);
    }
  }

  // [ name, name ]
  TValue ReadSet(TValue v) {
    v.Kind = TValue::vkSet;
    v.Text = "[";
    bool first = true;
    while (true) {
      TToken t = lex_.Next();
      // ']' right after '[' gives the empty set; after a ',' it fails as a missing element, so
      // [a,] is refused.
      if (t.Kind == TTokenKind::tkSymbol && t.Text == "]" && first) break;
      if (t.Kind != TTokenKind::tkIdent) lex_.Fail(t.Line, "a set element expected" + Found(t));
      if (!first) v.Text += ",";
      v.Text += t.Text;
      first = false;
      TToken sep = lex_.Next();
      if (sep.Kind == TTokenKind::tkSymbol && sep.Text == "]") break;
      if (sep.Kind != TTokenKind::tkSymbol || sep.Text != ",")
        lex_.Fail(sep.Line, "',' or ']' expected in the set" + Found(sep));
    }
    v.Text += "]";
    return v;
  }

  // < item Name = value ... end  item ... end >
  TValue ReadCollection(TValue v) {
    v.Kind = TValue::vkCollection;
    while (true) {
      TToken t = lex_.Next();
      if (t.Kind == TTokenKind::tkSymbol && t.Text == ">") return v;
      if (!IsKeyword(t, "item")) lex_.Fail(t.Line, "'item' or '>' expected" + Found(t));
      std::vector<TAssignment> item;
      // An item's assignments run until its 'end'; their values may themselves be collections,
      // read through ReadValue.
      while (!IsKeyword(lex_.Peek(), "end")) {
        if (lex_.Peek().Kind == TTokenKind::tkEnd)
          lex_.Fail(lex_.Peek().Line, "'end' of the item missing");
        item.push_back(ReadAssignment());
      }
      // Consumes the item's 'end'.
      lex_.Next();
      v.Items.push_back(std::move(item));
    }
  }

  void Apply(TPersistent& holder, const TAssignment& a) {
    std::string path = a.Path;
    const TPropertyInfo* p = holder.FindProperty(path);
    // "Lines.Strings" names the list itself.
    if (p == nullptr && path.size() > 8 && SameText(path.substr(path.size() - 8), ".Strings")) {
      const TPropertyInfo* list = holder.FindProperty(path.substr(0, path.size() - 8));
      if (list != nullptr && list->Kind == TPropertyKind::pkStrings) {
        path.resize(path.size() - 8);
        p = list;
      }
    }
    // The message uses the path as written, including any ".Strings" ending.
    if (p == nullptr) lex_.Fail(a.Line, holder.ClassName() + " has no property " + a.Path);
    const TValue& v = a.Values.front();
    try {
      switch (p->Kind) {
        case TPropertyKind::pkStrings: {
          if (v.Kind != TValue::vkList)
            lex_.Fail(v.Line, "property " + a.Path + " takes a list of strings in ( )");
          TStrings lines;
          for (const auto& line : v.Lines)
            lines.Add(line);
          p->Strings()->Assign(lines);
          return;
        }
        case TPropertyKind::pkCollection: {
          if (v.Kind != TValue::vkCollection)
            lex_.Fail(v.Line, "property " + a.Path + " takes a collection in < >");
          TCollection* collection = p->Collection();
          // Existing items are cleared first, so the text's items replace them, and the
          // assignments of each item are applied to it right after it is added.
          collection->Clear();
          for (const auto& item : v.Items) {
            TCollectionItem* added = collection->Add();
            for (const auto& assignment : item)
              Apply(*added, assignment);
          }
          return;
        }
        case TPropertyKind::pkObject:
          // Fail never returns, so this case does not fall into the next one.
          lex_.Fail(v.Line, "property " + a.Path + " is an object; set its properties instead");
        case TPropertyKind::pkComponent:
        case TPropertyKind::pkMethod:
          if (v.Kind != TValue::vkIdent) lex_.Fail(v.Line, "property " + a.Path + " takes a name");
          // The name is saved as text and assigned after parsing, so OnClick may name a handler or
          // a component defined further down.
          fixups_.push_back({&holder, path, v.Text, v.Line});
          return;
        case TPropertyKind::pkString:
          // A number is accepted for a string property and assigned as written, so Caption = 12
          // gives "12".
          if (v.Kind != TValue::vkString && v.Kind != TValue::vkNumber)
            lex_.Fail(v.Line, "property " + a.Path + " takes a string");
          break;
        case TPropertyKind::pkSet:
          if (v.Kind != TValue::vkSet)
            lex_.Fail(v.Line, "property " + a.Path + " takes a set in [ ]");
          break;
        case TPropertyKind::pkInteger:
        case TPropertyKind::pkBoolean:
        case TPropertyKind::pkEnumeration:
          // The value is checked only for shape here; SetStrProp converts the text to the
          // property's type.
          if (v.Kind != TValue::vkNumber && v.Kind != TValue::vkIdent && v.Kind != TValue::vkString)
            lex_.Fail(v.Line, "property " + a.Path + " takes a single value");
          break;
      }
    } catch (const EReadError&) {
      throw;
    } catch (const platform::Exception& e) {
      lex_.Fail(v.Line, e.Message());
    }
    // Reached only for the simple kinds, which break out of the switch; every other case returns
    // or fails.
    Assign(holder, path, v.Text, v.Line);
  }

  void Assign(TPersistent& holder, const std::string& path, const std::string& text, int line) {
    try {
      // Every assignment, whether direct or saved for later, goes through this one text-based
      // setter.
      holder.SetStrProp(path, text);
    } catch (const EReadError&) {
      throw;
    } catch (const std::exception& e) {
      lex_.Fail(line, e.what());
    }
  }

  TComponent& root_;
  TLexer lex_;
  bool rootRead_ = false;
  // Components in the order they were created, which is also the order of their AfterLoad calls.
  std::vector<TLoaded> loaded_;
  // The line of the root's 'object', used for errors raised by the root's AfterLoad.
  int rootLine_ = 0;
  std::vector<TFixup> fixups_;
};

}  // namespace

void ReadStoredForm(TComponent& root, std::string_view text, const std::string& sourceName) {
  // Once only, so that a class a program registers later under a toolkit
  // class's name keeps its own factory.
  static const bool registered = [] {
    // A function-local static is initialised once, even when several threads call at the same
    // time.
    RegisterToolkitClasses();
    return true;
  }();
  (void)registered;
  // The reader is temporary; any EReadError goes on to the caller after the guard has cleared the
  // loading states.
  TFormReader(root, text, sourceName).Read();
}
