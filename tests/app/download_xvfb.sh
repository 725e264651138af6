#!/usr/bin/env bash
# End-to-end test of a whole download run: the real program on a private
# Xvfb display against the bundled demo server on the port the demo build is
# aimed at. "Download File" is pressed with the mouse; the test waits for the
# install question, keeps screenshots of the status texts on the way and of
# the question, and then
#   no       answers No: the window stays, every file of the TKV1 edition
#            arrived byte for byte (Setup.exe as SetupTKV1.exe), and the
#            received files show in Memo1 and the file list;
#   yes      answers Yes: the program ends and the demo installer starts;
#   chinese  switches to Chinese first, keeps a shot of the login text too,
#            and checks as "no" does, with the window title before and after
#            the run.
#   download_xvfb.sh no|yes|chinese <program> <source folder> <screenshot folder>
#                    <account> <password> <port>
set -euo pipefail

source "$(dirname "$0")/xvfb_support.sh"

mode=$1 program=$2 source=$3 shots=$4 user=$5 password=$6 port=$7
case "$mode" in no | yes | chinese) ;; *) fail "unknown mode '$mode'" ;; esac
mkdir -p "$shots"
edition=$source/scripts/demo/Program_TKV1
target=$XDG_DATA_HOME/tkv-setup/drive_c/Program_TKV1

on_exit() { end_installers; }

# A slow line (256 bytes a second) keeps a progress text on the status bar
# for a few seconds.
start_demo_server "$source" "$user" "$password" "$port" --rate 256

start_xvfb
start_program "$program"

english='Program Installation System  (Updated on 2019/03/25)'
chinese='軟件安裝糸統'
wid=$(wait_for_title "$english")
drawn_screenshot "$wid" "${mode}_start.png" >/dev/null
start_shot=${mode}_start.png

if [ "$mode" = chinese ]; then
  # The language button sits at 494,16 (50 x 22).
  press "$wid" 519 27
  wait_for_title "$chinese" >/dev/null
  [ "$(window_title "$wid")" = "$chinese" ] || fail "title after the switch: '$(window_title "$wid")'"
  echo "title after the switch: '$chinese'"
  # The controls are repainted after the title changes.
  deadline=$((SECONDS + 30))
  while :; do
    screenshot "$wid" chinese_before.png >/dev/null
    differ=$(region_differs "$start_shot" chinese_before.png 0 0 559 349)
    [ "${differ%% *}" != 0 ] && break
    [ $SECONDS -lt $deadline ] || fail "the window did not repaint in Chinese"
    sleep 0.1
  done
  start_shot=chinese_before.png
fi

# The status bar is at 88,272 (457 x 19); Memo1 at 176,120 and the file
# list at 368,120 (140 and 177 x 137); "Download File" at 16,312 (90 x 25).
status_region=(88 272 457 19)
press "$wid" 61 324
echo "pressed Download File"

server_said() { grep -q -- "$1" "$work/server.log"; }

if [ "$mode" = chinese ]; then
  # Once the server has logged the account in, the status bar says so until
  # the next tick of the 5-second gate changes to the edition's folder.
  deadline_seconds=30 wait_until "the login" server_said "USER '$user' logged in"
  sleep 0.5
  screenshot "$wid" chinese_login.png
  server_said " CWD " && fail "the run changed folder before the login text was kept"
  differ=$(region_differs "$start_shot" chinese_login.png "${status_region[@]}")
  [ "${differ%% *}" != 0 ] || fail "the status bar did not change after the login"
fi

# A file is being fetched while its partial file holds some bytes: a
# progress event was handled for it. The shot counts only if the partial
# file is still there after it was taken.
watch_whole_files "$source/scripts/demo"
partial=$target/.tkv-setup:partial
partial_size() { [ -s "$partial" ] && stat -c %s "$partial" 2>/dev/null; }
deadline=$((SECONDS + 60))
while :; do
  if partial_size >/dev/null; then
    sleep 0.5
    screenshot "$wid" "${mode}_progress.png" >/dev/null
    if size=$(partial_size); then
      echo "screenshot: $shots/${mode}_progress.png (the partial file at $size bytes)"
      break
    fi
  fi
  alive || fail "the program ended during the run: $(cat "$work/program.out")"
  [ $SECONDS -lt $deadline ] || fail "no file was ever seen half received"
  sleep 0.05
done
differ=$(region_differs "$start_shot" "${mode}_progress.png" "${status_region[@]}")
[ "${differ%% *}" != 0 ] || fail "the status bar did not change during the fetch"

box=$(wait_for_question "${mode}_question.png")
screen_screenshot "$wid" "${mode}_question_window.png"

same_files() {
  local name local_name count=0
  for name in $(ls "$edition"); do
    local_name=$name
    [ "$name" = Setup.exe ] && local_name=SetupTKV1.exe
    cmp -s "$edition/$name" "$target/$local_name" || fail "$local_name differs from $name: $(cmp "$edition/$name" "$target/$local_name" 2>&1)"
    count=$((count + 1))
  done
  [ "$(ls -A "$target" | wc -l)" -eq "$count" ] || fail "other files in the target folder: $(ls -A "$target" | tr '\n' ' ')"
  no_incomplete_file_seen
  echo "every file arrived byte for byte in $target: $(ls "$target" | tr '\n' ' ')"
}

answer() { answer_question "$box" "$@"; }

if [ "$mode" = yes ]; then
  answer 0 Yes
  wait_for_exit "Yes"
  echo "Yes ended the program"
  same_files
  has_installer() { [ -n "$(windows_titled 'TKV1 Demo Installer')" ]; }
  wait_until "the demo installer's window" has_installer
  installer=$(windows_titled 'TKV1 Demo Installer' | head -n1)
  # xmessage draws black on white.
  drawn_screenshot "$installer" yes_installer.png 1
  grep -q "TKV1 demo installer started in $target" "$work/program.out" ||
    fail "the installer did not say it started in $target: $(cat "$work/program.out")"
  echo "the demo installer started in $target"
  exit 0
fi

answer 1 No
sleep 1
alive || fail "No ended the program: $(cat "$work/program.out")"
echo "No left the window open"
same_files

# The file list and Memo1 show what arrived once the window is repainted.
shown() {
  screenshot "$wid" "${mode}_after_no.png" >/dev/null
  differ=$(region_differs "$start_shot" "${mode}_after_no.png" 368 120 177 137)
  [ "${differ%% *}" != 0 ] || return 1
  differ=$(region_differs "$start_shot" "${mode}_after_no.png" 176 120 140 137)
  [ "${differ%% *}" != 0 ]
}
wait_until "the file list and Memo1 to change" shown
echo "screenshot: $shots/${mode}_after_no.png"

# Memo1's text, copied to the clipboard the way a user would: click into it,
# select all and copy.
press "$wid" 246 188
key ctrl+a ctrl+c
memo_text() { xclip -o -selection clipboard 2>/dev/null; }
memo_copied() { [ -n "$(memo_text)" ]; }
wait_until "Memo1's text on the clipboard" memo_copied
expected=$(ls "$edition" | sort)
got=$(memo_text | sort)
[ "$got" = "$expected" ] || fail "Memo1 shows '$(memo_text | tr '\n' '|')', expected the files '$(echo "$expected" | tr '\n' '|')'"
echo "Memo1 lists: $(memo_text | tr '\n' ' ')"

# The closed connection gives the window its saved caption back: the
# English one with the update date, also after a run in Chinese.
title=$(window_title "$wid")
[ "$title" = "$english" ] || fail "title after the run: '$title', expected '$english'"
echo "title after the run: '$title'"
