// Name mapping, the program's own path, the current directory and the
// folder and file services.
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/CaseNames.h"
#include "support/TempFolder.h"

using namespace platform;

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

// Each row pairs a name with the native path that NativePath must give for it.
struct MappingCase {
  const char* name;
  const char* native;  // "@" stands for the data folder
};

class DriveMappingTest : public TempFolderTest,
                         public ::testing::WithParamInterface<MappingCase> {};

// XDG_DATA_HOME is set, so the data folder is /srv/xdg/tkv-setup.
TEST_P(DriveMappingTest, MapsTheNameOntoANativePath) {
  setenv("XDG_DATA_HOME", "/srv/xdg", 1);
  std::string expected = GetParam().native;
  // rfind at position 0 tests for a leading '@', which is replaced by the data folder; for example
  // "@/drive_c/Program_TKV1" becomes "/srv/xdg/tkv-setup/drive_c/Program_TKV1".
  if (expected.rfind('@', 0) == 0) expected = "/srv/xdg/tkv-setup" + expected.substr(1);
  EXPECT_EQ(NativePath(GetParam().name), expected);
}

// These rows cover upper- and lower-case drive letters, mixed separators, a bare drive, a
// drive-relative name and a second drive. Native absolute paths stay as they are, relative names
// only get their backslashes turned into slashes, the empty name stays empty, and a digit before
// the colon is not taken as a drive.
INSTANTIATE_TEST_SUITE_P(
    Names, DriveMappingTest,
    ::testing::Values(MappingCase{"C:\\Program_TKV1", "@/drive_c/Program_TKV1"},
                      MappingCase{"C:\\Program_TKV\\", "@/drive_c/Program_TKV/"},
                      MappingCase{"c:\\Program_TKV1\\SetupTKV1.exe",
                                  "@/drive_c/Program_TKV1/SetupTKV1.exe"},
                      MappingCase{"C:/mixed\\separators/x", "@/drive_c/mixed/separators/x"},
                      MappingCase{"C:", "@/drive_c"}, MappingCase{"C:x.txt", "@/drive_c/x.txt"},
                      MappingCase{"D:\\data", "@/drive_d/data"},
                      MappingCase{"/tmp/native path", "/tmp/native path"},
                      MappingCase{"SetupTKV1.exe", "SetupTKV1.exe"},
                      MappingCase{"sub\\VORN.TRC", "sub/VORN.TRC"}, MappingCase{"..\\up", "../up"},
                      MappingCase{"", ""}, MappingCase{"1:\\not a drive", "1:/not a drive"}),
    RowName());

struct DataFolderCase {
  // Each of these fields is either set or unset in the environment before the call.
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  const char* expected;
};

class DataFolderTest : public TempFolderTest,
                       public ::testing::WithParamInterface<DataFolderCase> {};

TEST_P(DataFolderTest, FollowsTheBaseDirectoryRules) {
  const DataFolderCase& c = GetParam();
  if (c.xdg) {
    setenv("XDG_DATA_HOME", c.xdg, 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  if (c.home) {
    setenv("HOME", c.home, 1);
  } else {
    unsetenv("HOME");
  }
  // A null expected value means the home folder comes from the user database, so only the suffix
  // can be checked.
  if (c.expected) {
    EXPECT_EQ(DataFolder(), c.expected);
  } else {
    // Without HOME the account's home folder from the user database.
    EXPECT_EQ(DataFolder().rfind("/.local/share/tkv-setup"),
              DataFolder().size() - std::string("/.local/share/tkv-setup").size());
  }
}

// These rows show a trailing slash being dropped, an empty or relative XDG_DATA_HOME falling back
// to HOME, and "/" giving "/tkv-setup".
INSTANTIATE_TEST_SUITE_P(
    Environments, DataFolderTest,
    ::testing::Values(DataFolderCase{"/x/data", "/home/u", "/x/data/tkv-setup"},
                      DataFolderCase{"/x/data/", "/home/u", "/x/data/tkv-setup"},
                      DataFolderCase{nullptr, "/home/u", "/home/u/.local/share/tkv-setup"},
                      DataFolderCase{"", "/home/u", "/home/u/.local/share/tkv-setup"},
                      DataFolderCase{"relative", "/home/u", "/home/u/.local/share/tkv-setup"},
                      DataFolderCase{"/", "/home/u", "/tkv-setup"},
                      DataFolderCase{nullptr, nullptr, nullptr}),
    [](const auto& info) {
      const DataFolderCase& c = info.param;
      // Builds each test's name from its index and its two environment values.
      return NumberedName(info.index, std::string("xdg ") + (c.xdg ? c.xdg : "unset") + " home " +
                                          (c.home ? c.home : "unset"));
    });

using FilesTest = TempFolderTest;

TEST_F(FilesTest, TheProgramsOwnPathAndFolderAreNativeAndAbsolute) {
  std::string path = GetModuleFileName();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // The name after the last slash is the test executable's own name.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_platform");
  std::string folder = ProgramFolder();
  EXPECT_EQ(folder.back(), '/');
  // rfind at position 0 holds only when the path starts with the folder.
  EXPECT_EQ(path.rfind(folder, 0), 0u);
  EXPECT_TRUE(DirectoryExists(folder));
}

TEST_F(FilesTest, ForceDirectoriesMakesTheMissingParentsOfADriveFolder) {
  EXPECT_FALSE(DirectoryExists("C:\\Program_TKV1"));
  // Drive C maps under the temporary folder's data/tkv-setup/drive_c, and every missing level is
  // created.
  ASSERT_TRUE(ForceDirectories("C:\\Program_TKV1\\deeper\\still"));
  EXPECT_TRUE(DirectoryExists(Folder() + "/data/tkv-setup/drive_c/Program_TKV1/deeper/still"));
  EXPECT_TRUE(ForceDirectories("C:\\Program_TKV1\\"));  // already there
  // Doubled and trailing separators are accepted in relative names.
  EXPECT_TRUE(ForceDirectories("rel//a/b/"));
  EXPECT_TRUE(DirectoryExists(Folder() + "/rel/a/b"));

  // A plain file in the way makes each of these calls fail: naming the file itself, naming a path
  // below it, and the empty name.
  WriteFile("plain", "x");
  EXPECT_FALSE(ForceDirectories("plain"));
  EXPECT_FALSE(ForceDirectories("plain\\below"));
  EXPECT_FALSE(ForceDirectories(""));
}

TEST_F(FilesTest, ForceDirectoriesFailsWhereItMayNotWrite) {
  // Root ignores the permission bits, so the failure could not happen and the test is skipped.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  ASSERT_TRUE(ForceDirectories("locked"));
  // 0500 allows reading and entering the folder but not writing to it; 0700 afterwards restores
  // write access.
  chmod("locked", 0500);
  EXPECT_FALSE(ForceDirectories("locked\\inner"));
  chmod("locked", 0700);
}

TEST_F(FilesTest, TheCurrentDirectoryCanBeAMappedFolder) {
  EXPECT_EQ(GetCurrentDirectory(), Folder());
  // A mapped folder that does not exist is refused, and the current directory stays where it was.
  EXPECT_FALSE(SetCurrentDirectory("C:\\Program_TKV"));
  EXPECT_EQ(GetCurrentDirectory(), Folder());
  ASSERT_TRUE(ForceDirectories("C:\\Program_TKV"));
  // A trailing backslash is accepted, and the directory reported afterwards has no trailing slash.
  ASSERT_TRUE(SetCurrentDirectory("C:\\Program_TKV\\"));
  EXPECT_EQ(GetCurrentDirectory(), Folder() + "/data/tkv-setup/drive_c/Program_TKV");

  // Relative names now name files of that folder.
  WriteFile("SetupTKV.exe", "x");
  // The relative name written just before lands in the new current directory.
  EXPECT_TRUE(FileExists(NativePath("C:\\Program_TKV\\SetupTKV.exe")));
  ASSERT_TRUE(SetCurrentDirectory("/"));
  EXPECT_EQ(GetCurrentDirectory(), "/");
}

TEST_F(FilesTest, FilesAreTestedAndDeletedButFoldersAreNot) {
  WriteFile("SetupTKV1.exe", "MZ");
  ASSERT_TRUE(ForceDirectories("folder"));
  EXPECT_TRUE(FileExists("SetupTKV1.exe"));
  EXPECT_FALSE(FileExists("setuptkv1.exe"));  // names are case-sensitive
  EXPECT_FALSE(FileExists("folder"));
  EXPECT_FALSE(FileExists("missing"));

  // DeleteFile refuses folders, and the folder stays in place.
  EXPECT_FALSE(DeleteFile("folder"));
  EXPECT_TRUE(DirectoryExists("folder"));
  EXPECT_TRUE(DeleteFile("SetupTKV1.exe"));
  EXPECT_FALSE(FileExists("SetupTKV1.exe"));
  EXPECT_FALSE(DeleteFile("SetupTKV1.exe"));

  ASSERT_TRUE(ForceDirectories("C:\\Program_TKV1"));
  WriteFile(NativePath("C:\\Program_TKV1\\a.txt"), "x");
  EXPECT_TRUE(FileExists("C:\\Program_TKV1\\a.txt"));
  // A lower-case drive letter with mixed separators still names the same file.
  EXPECT_TRUE(DeleteFile("c:/Program_TKV1\\a.txt"));
  EXPECT_FALSE(FileExists("C:\\Program_TKV1\\a.txt"));
}

TEST_F(FilesTest, RenameReplacesAFileButNeverMovesOrReplacesAFolder) {
  ASSERT_TRUE(ForceDirectories("C:\\Program_TKV1"));
  WriteFile(NativePath("C:\\Program_TKV1\\new"), "whole");
  WriteFile(NativePath("C:\\Program_TKV1\\SetupTKV1.exe"), "older and longer");
  // The shorter content replaces the longer file whole, with no tail of the older data left
  // behind.
  EXPECT_EQ(RenameFile("C:\\Program_TKV1\\new", "C:\\Program_TKV1\\SetupTKV1.exe"), 0);
  EXPECT_EQ(ReadFile(NativePath("C:\\Program_TKV1\\SetupTKV1.exe")), "whole");
  EXPECT_FALSE(FileExists("C:\\Program_TKV1\\new"));

  // 3 is returned for a missing source and 5 when either side is a folder; nothing is created or
  // moved on failure.
  EXPECT_EQ(RenameFile("missing", "other"), 3) << "Path not found";
  EXPECT_FALSE(FileExists("other"));
  ASSERT_TRUE(ForceDirectories("folder"));
  WriteFile("file", "x");
  EXPECT_EQ(RenameFile("file", "folder"), 5) << "File access denied";
  EXPECT_EQ(RenameFile("folder", "moved"), 5);
  EXPECT_TRUE(DirectoryExists("folder"));
  EXPECT_EQ(ReadFile("file"), "x");
}

// A child process sets the file and is ended by the signal; the parent sees
// the file gone and the signal in the child's status.
struct SignalCase {
  const char* name;
  int signal;
  bool setFile;  // false: a file was set and then cleared
};

class RemoveFileOnSignalTest : public TempFolderTest,
                               public ::testing::WithParamInterface<SignalCase> {};

TEST_P(RemoveFileOnSignalTest, TheSetFileGoesAndTheSignalStillEndsTheProgram) {
  const SignalCase c = GetParam();
  ASSERT_TRUE(ForceDirectories("C:\\Program_TKV1"));
  const std::string partial = NativePath("C:\\Program_TKV1\\.partial");
  const std::string other = NativePath("C:\\Program_TKV1\\kept");
  WriteFile(partial, "half");
  WriteFile(other, "whole");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child registers a relative name and then moves to "/", so removal can only find the file
  // if the name was stored as an absolute path. In the clear case, "kept" is registered and then
  // the empty name clears it.
  if (child == 0) {
    // The relative name is made absolute before the directory changes.
    if (!SetCurrentDirectory("C:\\Program_TKV1")) _exit(2);
    RemoveFileOnSignal(c.setFile ? ".partial" : "kept");
    if (!c.setFile) RemoveFileOnSignal("");
    if (!SetCurrentDirectory("/")) _exit(2);
    // The byte tells the parent that registration is done, so the signal cannot arrive before it.
    // Exit code 2 marks a failed setup step, which then fails the WIFSIGNALED check.
    if (write(ready[1], "r", 1) != 1) _exit(2);
    for (;;)
      pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // The child must end by the signal itself, not exit normally, so its status must show the same
  // signal number.
  kill(child, c.signal);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), c.signal);
  // The partial file survives only in the case where its registration was cleared.
  EXPECT_EQ(access(partial.c_str(), F_OK) == 0, !c.setFile);
  EXPECT_EQ(ReadFile(other), "whole") << "only the set file goes";
}

INSTANTIATE_TEST_SUITE_P(Signals, RemoveFileOnSignalTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM, true},
                                           SignalCase{"Int", SIGINT, true},
                                           SignalCase{"Hup", SIGHUP, true},
                                           SignalCase{"TermAfterClear", SIGTERM, false}),
                         RowName());

}  // namespace
