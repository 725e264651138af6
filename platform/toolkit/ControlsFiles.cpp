// The file list: reading a folder and matching file masks.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/Files.h"
#include "platform/toolkit/Controls.h"

namespace {

// Windows' wildcard match: '*' any run, '?' any one character, letters
// compared ignoring ASCII case.
bool MatchPattern(std::string_view name, std::string_view pattern) {
  // A greedy match with one point to go back to: starP is the last '*' seen, and starN is the name
  // position where that star currently stops. For "ab.txt" against "*.TXT", the star first takes
  // nothing, '.' fails against 'a', and the star grows one character at a time until n reaches the
  // dot; then "txt" matches ignoring case.
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starN = 0;
  // Only ASCII letters are folded; any other bytes, such as those of UTF-8 names, must be equal.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more name character, and matching restarts just
      // after that star.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  // Stars left at the end of the pattern match the empty rest, so "a*" matches "a".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool MatchOne(std::string_view name, std::string_view pattern) {
  // A folder in front of the pattern is not part of it.
  const std::size_t slash = pattern.find_last_of("\\/");
  if (slash != std::string_view::npos) pattern = pattern.substr(slash + 1);
  // An empty piece, as in "*.txt;;*.log" or left after a folder, matches nothing.
  if (pattern.empty()) return false;
  // "*.*" means every name, also one without a dot; so does "*".
  if (pattern == "*.*" || pattern == "*") return true;
  // "name." asks for a name without an extension.
  if (pattern.size() > 1 && pattern.back() == '.' && pattern[pattern.size() - 2] != '.') {
    // For "*." the pattern "*" is matched next, so exactly the names with no dot are accepted.
    if (name.find('.') != std::string_view::npos) return false;
    return MatchPattern(name, pattern.substr(0, pattern.size() - 1));
  }
  return MatchPattern(name, pattern);
}

}  // namespace

// Each ';'-separated piece is trimmed of spaces and tried in turn, and the first match wins, so
// "*.txt; *.log" accepts both extensions.
bool MatchesFileMask(std::string_view name, std::string_view mask) {
  while (true) {
    const std::size_t semi = mask.find(';');
    std::string_view one = mask.substr(0, semi);
    while (!one.empty() && one.front() == ' ')
      one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ')
      one.remove_suffix(1);
    if (MatchOne(name, one)) return true;
    if (semi == std::string_view::npos) return false;
    mask = mask.substr(semi + 1);
  }
}

TFileListBox::TFileListBox(TComponent* owner) : TCustomListBox(owner) {
  PublishProperty("Directory", this, &TFileListBox::Directory, &TFileListBox::SetDirectory);
  PublishProperty("Mask", this, &TFileListBox::Mask, &TFileListBox::SetMask);
}

void TFileListBox::SetDirectory(const std::string& v) {
  directory_ = v;
  if (!IsLoading()) Update();
}

void TFileListBox::SetMask(const std::string& v) {
  // An empty mask would match nothing, so it becomes "*.*", which matches every name.
  mask_ = v.empty() ? std::string("*.*") : v;
  if (!IsLoading()) Update();
}

std::string TFileListBox::NativeDirectory() const {
  // When no folder is set, the list shows the process's current directory.
  return directory_.empty() ? std::string(".") : platform::NativePath(directory_);
}

void TFileListBox::Update() {
  std::vector<std::string> names;
  const std::string folder = NativeDirectory();
  // A folder that cannot be opened leaves the list empty instead of failing.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // Names starting with a dot are skipped, which covers ".", ".." and hidden files.
      if (name.empty() || name[0] == '.') continue;
      struct stat st {};
      // stat follows links, so a link to a regular file is listed; folders, other kinds of entry
      // and entries stat cannot read are left out.
      if (::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (MatchesFileMask(name, mask_)) names.push_back(name);
    }
    ::closedir(dir);
  }
  // Names are ordered ignoring case; std::sort is not stable, so names that differ only in case
  // come in no set order.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
  TStrings list;
  for (const auto& n : names)
    list.Add(n);
  Items().Assign(list);
}
