#!/usr/bin/env bash
# The window's whole download run, timed, for scripts/bench: the real
# program (a demo build) on a private Xvfb display against the bundled demo
# server serving the demo tree given, on the port the build is aimed at.
# Each run starts the program, presses "Download File" with the mouse and
# prints on one line the seconds from the press until the install question's
# box exists and the program's CPU seconds (user and system) until then;
# then it answers No, checks that every file of the TKV1 edition arrived,
# and closes the window with "Exit".
#   window_run.sh <program> <source folder> <demo tree> <account> <password> <port> <runs>
set -euo pipefail

source "$(dirname "$0")/../tests/app/xvfb_support.sh"

program=$1 source=$2 tree=$3 user=$4 password=$5 port=$6 runs=$7
edition=$tree/Program_TKV1
shots=$work/shots
mkdir -p "$shots"
# The question's box is looked for every hundredth of a second, so the time
# to it is known that closely.
poll_seconds=0.01

start_demo_server "$source" "$user" "$password" "$port" --root "$tree"
start_xvfb

title='Program Installation System  (Updated on 2019/03/25)'
for ((run = 1; run <= runs; run++)); do
  # Every run starts with no received files, as a first run does.
  rm -rf "$XDG_DATA_HOME/tkv-setup"
  start_program "$program"
  wid=$(wait_for_title "$title")
  drawn_screenshot "$wid" start.png >/dev/null
  # "Download File" is at 16,312 (90 x 25).
  pressed=$(date +%s%N)
  press "$wid" 61 324
  box=$(deadline_seconds=60 wait_for_title Confirm)
  asked=$(date +%s%N)
  # utime and stime, the 14th and 15th fields, after the name in brackets.
  read -r -a stat <<<"$(sed 's/.*) //' "/proc/$program_pid/stat")"
  ms=$(((asked - pressed) / 1000000))
  cpu=$(((stat[11] + stat[12]) * 1000 / $(getconf CLK_TCK)))
  printf '%d.%03d %d.%03d\n' $((ms / 1000)) $((ms % 1000)) $((cpu / 1000)) $((cpu % 1000))
  press_box_button "$box" 1
  no_box() { [ -z "$(windows_titled Confirm)" ]; }
  wait_until "the question to close" no_box
  for served in "$edition"/*; do
    name=${served##*/} local_name=${served##*/}
    [ "$name" = Setup.exe ] && local_name=SetupTKV1.exe
    cmp -s "$served" "$XDG_DATA_HOME/tkv-setup/drive_c/Program_TKV1/$local_name" ||
      fail "$name did not arrive as it is served"
  done
  # "Exit" is at 452,312 (90 x 25).
  press "$wid" 497 324
  wait_for_exit "Exit"
done
