#include "platform/Files.h"

#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  // No HOME (a bare service environment): the account's home from passwd.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

bool IsFolder(const std::string& native) {
  struct stat info {};
  return stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string DataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid and ignored, as the base-directory rules ask.
  std::string base = (xdg != nullptr && xdg[0] == '/') ? xdg : HomeFolder() + "/.local/share";
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  return (base == "/" ? "" : base) + "/tkv-setup";
}

std::string NativePath(const std::string& name) {
  std::string path = name;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  bool drive =
      path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) != 0;
  if (!drive) return path;
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  std::string rest = path.substr(2);
  std::string folder = DataFolder() + "/drive_" + letter;
  if (rest.empty()) return folder;
  return folder + (rest[0] == '/' ? "" : "/") + rest;
}

std::string GetModuleFileName() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProgramFolder() {
  std::string path = GetModuleFileName();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    std::string current = GetCurrentDirectory();
    return current == "/" ? current : current + "/";
  }
  return path.substr(0, slash + 1);
}

std::string GetCurrentDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool SetCurrentDirectory(const std::string& folder) {
  std::string native = NativePath(folder);
  return !native.empty() && chdir(native.c_str()) == 0;
}

bool ForceDirectories(const std::string& folder) {
  std::string native = NativePath(folder);
  if (native.empty()) return false;
  // Each prefix that ends before a separator is a parent to make first.
  for (std::size_t at = native.find('/', 1); at != std::string::npos;
       at = native.find('/', at + 1)) {
    if (native[at - 1] == '/') continue;
    std::string parent = native.substr(0, at);
    if (mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(native.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return IsFolder(native);
}

bool DirectoryExists(const std::string& folder) {
  std::string native = NativePath(folder);
  return !native.empty() && IsFolder(native);
}

bool FileExists(const std::string& fileName) {
  std::string native = NativePath(fileName);
  struct stat info {};
  return !native.empty() && stat(native.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DeleteFile(const std::string& fileName) {
  std::string native = NativePath(fileName);
  struct stat info {};
  if (native.empty() || lstat(native.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  return unlink(native.c_str()) == 0;
}

int RenameFile(const std::string& oldName, const std::string& newName) {
  const std::string from = NativePath(oldName);
  const std::string to = NativePath(newName);
  if (from.empty() || to.empty()) return RunTimeError(ENOENT);
  struct stat info {};
  // rename(2) would also move a folder; this renames files only.
  if (lstat(from.c_str(), &info) != 0) return RunTimeError(errno);
  if (S_ISDIR(info.st_mode)) return RunTimeError(EISDIR);
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : RunTimeError(errno);
}

namespace {

// The file RemoveFileOnSignal names, in one of two slots: the name is
// written into the slot not in use and only then published, so a handler
// never reads a slot while it is written. Both are fixed buffers, as a
// handler may not allocate.
char doomedSlots[2][PATH_MAX];
std::atomic<int> doomedSlot{-1};
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void RemoveDoomedFileAndEnd(int signal) {
  const int slot = doomedSlot.exchange(-1);
  if (slot >= 0) unlink(doomedSlots[slot]);
  // The program then ends as the signal would have ended it, so whoever
  // sent it sees the signal in the exit status.
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void InstallEndingHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int number : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveDoomedFileAndEnd;
    sigemptyset(&action.sa_mask);
    // The other ending signals wait while the file is removed.
    for (const int other : kEndingSignals)
      sigaddset(&action.sa_mask, other);
    sigaction(number, &action, nullptr);
  }
}

}  // namespace

void RemoveFileOnSignal(const std::string& fileName) {
  if (fileName.empty()) {
    doomedSlot.store(-1);
    return;
  }
  std::string native = NativePath(fileName);
  if (native.front() != '/') {
    const std::string current = GetCurrentDirectory();
    native = (current == "/" ? "" : current) + "/" + native;
  }
  InstallEndingHandlers();
  const int slot = doomedSlot.load() == 0 ? 1 : 0;
  if (native.size() >= sizeof doomedSlots[slot]) {
    // No file of so long a name can be opened, so none is left behind.
    doomedSlot.store(-1);
    return;
  }
  doomedSlot.store(-1);
  std::memcpy(doomedSlots[slot], native.c_str(), native.size() + 1);
  doomedSlot.store(slot);
}

int RunTimeError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return 101;
    case EROFS:
      return 150;
    case EIO:
      return 160;
    default:
      return 5;
  }
}

}  // namespace platform
