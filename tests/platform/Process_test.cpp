// WinExec: name resolution, the kinds of program, detachment, arguments
// and errors; the splitting of command lines.
#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "support/CaseNames.h"
#include "support/TempFolder.h"

using namespace platform;

namespace {

class WinExecTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    TempFolderTest::TearDown();
  }

  // Puts folder in front of the PATH, or makes it the whole PATH.
  void UsePath(const std::string& folder, bool alone) {
    std::string path = alone ? folder : folder + ":" + savedPath_;
    setenv("PATH", path.c_str(), 1);
  }

  // A script that writes its arguments, one a line, and facts about its
  // process into Folder()/name.out, the file appearing complete at once.
  void WriteScript(const std::string& file, const std::string& extra = "") {
    std::string out = Folder() + "/" + file + ".out";
    std::string body = "printf '%s\\n' \"$@\"" + (extra.empty() ? "" : "; " + extra);
    WriteFile(file, "#!/bin/sh\n{ " + body + "; } > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                        out + "'\n");
  }

  // The written file, once it is there; "" when it never came.
  std::string WaitForOutput(const std::string& file) {
    std::string out = Folder() + "/" + file + ".out";
    std::int64_t end = QueryPerformanceCounter() + 20 * 1000000000LL;
    while (!FileExists(out)) {
      if (QueryPerformanceCounter() > end) return "";
      Sleep(10);
    }
    return ReadFile(out);
  }

  std::string savedPath_;

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
};

TEST_F(WinExecTest, AScriptInTheCurrentDirectoryRunsWithItsArguments) {
  WriteScript("SetupTKV1");
  chmod("SetupTKV1", 0644);  // as a download leaves it
  ASSERT_GE(WinExec("SetupTKV1 first \"two words\" C:\\x", SW_SHOW), 32u);
  EXPECT_EQ(Lines(WaitForOutput("SetupTKV1")),
            (std::vector<std::string>{"first", "two words", "C:\\x"}));
  struct stat info {};
  ASSERT_EQ(stat("SetupTKV1", &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
}

TEST_F(WinExecTest, ANameFoundOnlyWithExeRuns) {
  WriteScript("SetupTKV.exe");
  ASSERT_GE(WinExec("SetupTKV", SW_SHOW), 32u);
  EXPECT_EQ(WaitForOutput("SetupTKV.exe"), "\n");  // printf of no arguments: one empty line
}

TEST_F(WinExecTest, ADriveNameResolvesIntoTheDataFolder) {
  ASSERT_TRUE(ForceDirectories("C:\\Program_TKV1"));
  ASSERT_TRUE(SetCurrentDirectory("C:\\Program_TKV1"));
  WriteScript("SetupTKV1.exe");
  ASSERT_GE(WinExec("C:\\Program_TKV1\\SetupTKV1 go", SW_SHOW), 32u);
  EXPECT_EQ(WaitForOutput("SetupTKV1.exe"), "go\n");
}

TEST_F(WinExecTest, TheProgramIsDetachedAndGetsNoneOfOurDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  WriteScript("probe",
              "read -r stat < /proc/$$/stat; echo \"$stat\"; "
              "if [ -e /proc/$$/fd/" +
                  std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi");
  ASSERT_GE(WinExec("probe", SW_HIDE), 32u);
  std::vector<std::string> lines = Lines(WaitForOutput("probe"));
  close(leaked);
  ASSERT_EQ(lines.size(), 3u);  // the empty argument line, stat, the fd
  // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
  std::istringstream stat(lines[1].substr(lines[1].rfind(')') + 2));
  std::string state;
  long ppid = 0;
  long group = 0;
  long session = 0;
  stat >> state >> ppid >> group >> session;
  EXPECT_NE(ppid, static_cast<long>(getpid()));
  EXPECT_NE(session, static_cast<long>(getsid(0)));
  EXPECT_EQ(lines[2], "closed");
}

TEST_F(WinExecTest, LeavesNoDescriptorOfItsOwnOpenHere) {
  auto openDescriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  };
  WriteScript("quick");
  WriteFile("text", "no program");
  std::size_t before = openDescriptors();
  EXPECT_GE(WinExec("quick", SW_SHOW), 32u);
  EXPECT_EQ(WinExec("text", SW_SHOW), ERROR_BAD_FORMAT);
  EXPECT_EQ(WinExec("missing", SW_SHOW), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(openDescriptors(), before);
  WaitForOutput("quick");
}

// A Windows program of the given kind: 64-bit (PE32+) or 32-bit (PE32).
std::string WindowsProgram(bool is64) {
  std::string image(0x40, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3c] = 0x40;  // where the PE header starts
  std::string file(20, '\0');
  file[0] = is64 ? '\x64' : '\x4c';  // machine: x86-64 or i386
  file[1] = is64 ? '\x86' : '\x01';
  file[16] = is64 ? '\xf0' : '\xe0';  // size of the optional header
  std::string optional(is64 ? 0xf0 : 0xe0, '\0');
  optional[0] = 0x0b;
  optional[1] = is64 ? 0x02 : 0x01;
  return image + std::string("PE\0\0", 4) + file + optional;
}

// A stand-in wine installation, by its layout.
enum class Wine {
  kNone,
  kWith32BitLoader,  // Debian's wine and wine32: the script beside lib/wine/wine
  k64BitOnly,        // Debian's wine and wine64 alone: lib/wine/wine64 only
  kWoW64,            // a 64-bit loader with the 32-bit Windows libraries
};

struct WineCase {
  const char* what;
  Wine wine;
  bool program64;
  bool starts;
};

class WinExecWineTest : public WinExecTest, public ::testing::WithParamInterface<WineCase> {
 protected:
  // Makes the installation under Folder()/wine and puts a link to its
  // script, as Debian's alternatives do, into a folder in front of the PATH
  // (the script needs the system's tools). Without wine that folder is the
  // whole PATH, whatever wine this machine has.
  void Install(Wine wine) {
    ASSERT_TRUE(ForceDirectories("path"));
    UsePath(Folder() + "/path", wine == Wine::kNone);
    if (wine == Wine::kNone) return;
    ASSERT_TRUE(ForceDirectories("wine/bin"));
    ASSERT_TRUE(ForceDirectories("wine/lib/wine"));
    WriteScript("wine/bin/wine-stable");
    chmod("wine/bin/wine-stable", 0755);
    ASSERT_EQ(symlink((Folder() + "/wine/bin/wine-stable").c_str(), "path/wine"), 0);
    // The loaders are never run: their ELF headers are what tells them apart.
    WriteFile("wine/lib/wine/wine64", "\177ELF\2\1\1");
    if (wine == Wine::kWith32BitLoader) WriteFile("wine/lib/wine/wine", "\177ELF\1\1\1");
    if (wine == Wine::kWoW64) {
      ASSERT_TRUE(ForceDirectories("wine/lib/wine/i386-windows"));
      WriteFile("wine/lib/wine/i386-windows/ntdll.dll", "MZ");
    }
  }
};

TEST_P(WinExecWineTest, StartsAWindowsProgramOnlyThroughAWineThatRunsIt) {
  const WineCase& c = GetParam();
  Install(c.wine);
  WriteFile("SetupTKV1.exe", WindowsProgram(c.program64));
  std::uint32_t result = WinExec("SetupTKV1 /S", SW_SHOW);
  if (c.starts) {
    ASSERT_EQ(result, WINEXEC_STARTED);
    EXPECT_EQ(Lines(WaitForOutput("wine/bin/wine-stable")),
              (std::vector<std::string>{"./SetupTKV1.exe", "/S"}));
  } else {
    EXPECT_EQ(result, ERROR_BAD_FORMAT);
    // An error is returned before any process is made, so nothing can
    // write the output later; the pause only makes a fault visible.
    Sleep(200);
    EXPECT_FALSE(FileExists("wine/bin/wine-stable.out"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installations, WinExecWineTest,
    ::testing::Values(
        WineCase{"32-bit, wine with its 32-bit loader", Wine::kWith32BitLoader, false, true},
        WineCase{"32-bit, 64-bit-only wine", Wine::k64BitOnly, false, false},
        WineCase{"32-bit, WoW64 wine", Wine::kWoW64, false, true},
        WineCase{"64-bit, 64-bit-only wine", Wine::k64BitOnly, true, true},
        WineCase{"64-bit, wine with its 32-bit loader", Wine::kWith32BitLoader, true, true},
        WineCase{"32-bit, no wine", Wine::kNone, false, false},
        WineCase{"64-bit, no wine", Wine::kNone, true, false}),
    [](const auto& info) { return CaseName(info.param.what); });

struct FailureCase {
  const char* what;
  const char* commandLine;
  const char* file;     // written before the call, nullptr for none
  const char* content;  // of the file
  std::uint32_t expected;
};

class WinExecFailureTest : public WinExecTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WinExecFailureTest, ReportsAnErrorBelow32) {
  const FailureCase& c = GetParam();
  if (c.file) WriteFile(c.file, c.content);
  ASSERT_TRUE(ForceDirectories("Folder"));
  UsePath(Folder() + "/nobin", true);  // no wine, whatever this machine has
  EXPECT_EQ(WinExec(c.commandLine, SW_SHOW), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinExecFailureTest,
    ::testing::Values(
        FailureCase{"missing", "SetupTKV1", nullptr, "", ERROR_FILE_NOT_FOUND},
        FailureCase{"empty", "   ", nullptr, "", ERROR_FILE_NOT_FOUND},
        FailureCase{"a folder, no .exe", "Folder", nullptr, "", ERROR_FILE_NOT_FOUND},
        FailureCase{"missing folder", "nowhere\\SetupTKV1", nullptr, "", ERROR_PATH_NOT_FOUND},
        FailureCase{"no .exe.exe", "Only.exe", "Only.exe.exe", "#!/bin/sh\n", ERROR_FILE_NOT_FOUND},
        FailureCase{"text", "notes.txt", "notes.txt", "just words\n", ERROR_BAD_FORMAT},
        FailureCase{"empty file", "nothing", "nothing", "", ERROR_BAD_FORMAT},
        FailureCase{"missing interpreter", "broken", "broken", "#!/nonexistent/sh\n",
                    ERROR_FILE_NOT_FOUND},
        FailureCase{"windows", "SetupTKV", "SetupTKV.exe", "MZ\x90", ERROR_BAD_FORMAT}),
    [](const auto& info) { return CaseName(info.param.what); });

struct SplitCase {
  const char* commandLine;
  std::vector<std::string> words;
};

class CommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineTest, SplitsAsTheOriginalPlatformDoes) {
  EXPECT_EQ(CommandLineToArgv(GetParam().commandLine), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(SplitCase{"SetupTKV1", {"SetupTKV1"}}, SplitCase{"", {}},
                      SplitCase{" \t ", {}}, SplitCase{"  prog   a  b ", {"prog", "a", "b"}},
                      SplitCase{"\"C:\\Program Files\\x.exe\" arg",
                                {"C:\\Program Files\\x.exe", "arg"}},
                      SplitCase{"C:\\dir\\prog.exe", {"C:\\dir\\prog.exe"}},
                      SplitCase{"p \"a b\" c", {"p", "a b", "c"}},
                      SplitCase{"p a\"b c\"d", {"p", "ab cd"}}, SplitCase{"p \"\"", {"p", ""}},
                      SplitCase{"p a\\\\b", {"p", "a\\\\b"}}, SplitCase{"p a\\\"b", {"p", "a\"b"}},
                      SplitCase{"p a\\\\\"b c\"", {"p", "a\\b c"}},
                      SplitCase{"p a\\\\\\\"b", {"p", "a\\\"b"}},
                      SplitCase{"p \"unclosed arg", {"p", "unclosed arg"}},
                      SplitCase{"p trailing\\", {"p", "trailing\\"}}),
    [](const auto& info) { return NumberedName(info.index, info.param.commandLine); });

}  // namespace
