#!/usr/bin/env bash
# End-to-end tests of where a run's files go, and of the rule that no file
# ever stands incomplete under its own name: the real program on a private
# Xvfb display against the bundled demo server on the demo build's port,
# serving a copy of the demo tree whose installers are padded to 3 KiB, so
# that at 256 bytes a second each one arrives over about 12 seconds. All
# along, a watcher checks that a file under the name of one of an edition's
# files in that edition's folder is exactly the served file. Each mode
# prints both edition folders before and after.
#   tkv       selects TKV and downloads, answers No: the TKV files are in
#             C:\Program_TKV, C:\Program_TKV1 holds none of them;
#   switch    downloads TKV1 (No), selects TKV, downloads again (No), selects
#             TKV1 and presses "Install Program": each edition's files are
#             in its own folder, and the TKV demo installer (the last run's)
#             starts in C:\Program_TKV;
#   during    downloads with TKV1 selected and selects TKV right after the
#             press, answers Yes: the run stays TKV1's, its files go into
#             C:\Program_TKV1 and the TKV1 demo installer starts there;
#   again     presses "Download File" again while Setup.exe arrives, answers
#             Yes: the installer is not deleted under the transfer, and the
#             TKV1 demo installer starts;
#   nofolder  a file stands where C:\Program_TKV would be: selecting TKV and
#             pressing "Download File" shows a warning box and no session
#             reaches the server;
#   exit, close, sigterm
#             while Setup.exe arrives, "Exit", the window's close box or
#             SIGTERM: the program ends, and neither the partial file nor a
#             SetupTKV1.exe is left;
#   sigkill   while Setup.exe arrives, SIGKILL: the hidden partial file is
#             left; the next start removes it.
#   files_xvfb.sh MODE <program> <source folder> <screenshot folder>
#                 <account> <password> <port>
set -euo pipefail

here=$(dirname "$0")
source "$here/xvfb_support.sh"

mode=$1 program=$2 source=$3 shots=$4 user=$5 password=$6 port=$7
case "$mode" in tkv | switch | during | again | nofolder | exit | close | sigterm | sigkill) ;; *) fail "unknown mode '$mode'" ;; esac
mkdir -p "$shots"
on_exit() { end_installers; }

root=$work/root
cp -r "$source/scripts/demo" "$root"
for edition in TKV TKV1; do
  setup=$root/Program_$edition/Setup.exe
  while [ "$(stat -c %s "$setup")" -lt 3072 ]; do
    echo "# padding that makes the demo installer arrive over several seconds ......." >>"$setup"
  done
done

if [ "$mode" = nofolder ]; then
  mkdir -p "$drive_c"
  echo "in the way" >"$drive_c/Program_TKV"
fi

start_demo_server "$source" "$user" "$password" "$port" --rate 256 --root "$root"
watch_whole_files "$root"
start_xvfb

title='Program Installation System  (Updated on 2019/03/25)'
start_window() {
  start_program "$program"
  wid=$(wait_for_title "$title")
  drawn_screenshot "$wid" "files_${mode}_$1.png" >/dev/null
}

# Places on the window: the radio buttons TKV1 at 16,64 and TKV at 208,64
# (153 x 17, the check circle at their left); "Download File" at 16,312,
# "Install Program" at 320,312 and "Exit" at 452,312 (90 x 25).
select_edition() {
  case $1 in
    TKV) press "$wid" 216 72 ;;
    TKV1) press "$wid" 24 72 ;;
  esac
}
download() { press "$wid" 61 324; }

# The files of edition $1's served folder, each under its local name, are
# all in its local folder, byte for byte, and nothing else is.
holds_edition() {
  local edition=$1 file name count=0 folder=$drive_c/Program_$1
  for file in "$root/Program_$edition"/*; do
    name=${file##*/}
    [ "$name" = Setup.exe ] && name=Setup$edition.exe
    cmp -s "$file" "$folder/$name" || fail "$folder/$name is not the served $file"
    count=$((count + 1))
  done
  [ "$(ls -A "$folder" | wc -l)" -eq "$count" ] || fail "other files in $folder: $(ls -A "$folder" | tr '\n' ' ')"
  echo "C:\\Program_$edition holds the $edition files, byte for byte"
}

# Answers the install question with button $1 (0 Yes, 1 No), named $2; $3
# tells the shots of several questions apart.
answer_with() {
  local box
  box=$(deadline_seconds=120 wait_for_question "files_${mode}_question$3.png")
  answer_question "$box" "$1" "$2"
}

# Runs a download of the edition selected and answers No.
run_and_answer_no() {
  download
  answer_with 1 No "$1"
}

# The demo installer of edition $1 shows its window and says it started in
# its edition's folder.
installer_started() {
  installer_title="$1 Demo Installer"
  has_installer() { [ -n "$(windows_titled "$installer_title")" ]; }
  wait_until "the $1 demo installer's window" has_installer
  grep -q "^$1 demo installer started in $drive_c/Program_$1\$" "$work/program.out" ||
    fail "the $1 installer did not start in C:\\Program_$1: $(cat "$work/program.out")"
  echo "the $1 demo installer started in $drive_c/Program_$1"
}

partial=.tkv-setup:partial
# The partial file of C:\Program_TKV1 holds the first $1 bytes or more of
# Setup.exe: the installer is arriving.
installer_arriving() {
  local file=$drive_c/Program_TKV1/$partial size
  size=$(stat -c %s "$file" 2>/dev/null) || return 1
  [ "$size" -ge "$1" ] && cmp -s -n "$size" "$file" "$root/Program_TKV1/Setup.exe"
}

start_window start
edition_folders "before"

case "$mode" in
  tkv)
    select_edition TKV
    run_and_answer_no ""
    edition_folders "after"
    holds_edition TKV
    [ -z "$(ls -A "$drive_c/Program_TKV1")" ] || fail "files in C:\\Program_TKV1: $(ls -A "$drive_c/Program_TKV1")"
    echo "C:\\Program_TKV1 stays empty"
    ;;
  switch)
    run_and_answer_no 1
    edition_folders "after the TKV1 run"
    holds_edition TKV1
    select_edition TKV
    run_and_answer_no 2
    edition_folders "after the TKV run"
    holds_edition TKV
    holds_edition TKV1
    # Install takes the last run's edition, whatever is selected now.
    select_edition TKV1
    press "$wid" 365 324
    wait_for_exit "Install Program"
    installer_started TKV
    ;;
  during)
    download
    sleep 0.5
    select_edition TKV
    echo "selected TKV after the press"
    answer_with 0 Yes ""
    wait_for_exit Yes
    edition_folders "after"
    [ ! -e "$drive_c/Program_TKV" ] || fail "C:\\Program_TKV was made"
    holds_edition TKV1
    installer_started TKV1
    ;;
  again)
    download
    deadline_seconds=90 wait_until "Setup.exe to arrive" installer_arriving 256
    edition_folders "while Setup.exe arrives"
    download
    echo "pressed Download File again"
    answer_with 0 Yes ""
    wait_for_exit Yes
    edition_folders "after"
    holds_edition TKV1
    installer_started TKV1
    ;;
  nofolder)
    select_edition TKV
    download
    warning=$(wait_for_title "TKV/TKV1 Setup")
    drawn_screenshot "$warning" files_nofolder_warning.png 4
    screen_screenshot "$wid" files_nofolder_window.png
    sleep 3
    if grep -q "session opened" "$work/server.log"; then
      fail "a session reached the server: $(cat "$work/server.log")"
    fi
    echo "the warning box is open and no session reached the server"
    press_ok "$warning" "TKV/TKV1 Setup"
    alive || fail "the program ended"
    edition_folders "after"
    [ -f "$drive_c/Program_TKV" ] || fail "C:\\Program_TKV changed"
    [ -z "$(ls -A "$drive_c/Program_TKV1")" ] || fail "files went elsewhere: $(ls -A "$drive_c/Program_TKV1")"
    echo "nothing was written anywhere"
    ;;
  exit | close | sigterm | sigkill)
    download
    deadline_seconds=90 wait_until "Setup.exe to arrive" installer_arriving 256
    screenshot "$wid" "files_${mode}_arriving.png"
    edition_folders "while Setup.exe arrives"
    [ ! -e "$drive_c/Program_TKV1/SetupTKV1.exe" ] || fail "SetupTKV1.exe stands while it arrives"
    case "$mode" in
      exit) press "$wid" 497 324 ;;
      close) /usr/bin/python3 "$here/close_box.py" "$wid" ;;
      sigterm) kill -TERM "$program_pid" ;;
      sigkill) kill -KILL "$program_pid" ;;
    esac
    wait_for_end "$mode"
    rc=$program_rc
    case "$mode" in
      exit | close) [ "$rc" -eq 0 ] || fail "the program ended with $rc after $mode" ;;
      sigterm) [ "$rc" -eq $((128 + 15)) ] || fail "the program ended with $rc, not by SIGTERM" ;;
      sigkill) [ "$rc" -eq $((128 + 9)) ] || fail "the program ended with $rc, not by SIGKILL" ;;
    esac
    echo "the program ended (status $rc) after $mode"
    edition_folders "after $mode"
    [ ! -e "$drive_c/Program_TKV1/SetupTKV1.exe" ] || fail "an incomplete SetupTKV1.exe was left"
    if [ "$mode" = sigkill ]; then
      [ -f "$drive_c/Program_TKV1/$partial" ] || fail "SIGKILL left no partial file: nothing was tested"
      start_window restart
      edition_folders "after the restart"
      [ ! -e "$drive_c/Program_TKV1/$partial" ] || fail "the restart left the partial file"
      echo "the restart removed the partial file"
    else
      [ ! -e "$drive_c/Program_TKV1/$partial" ] || fail "the partial file was left after $mode"
      echo "no partial file was left"
    fi
    ;;
esac
no_incomplete_file_seen
