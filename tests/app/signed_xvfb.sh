#!/usr/bin/env bash
# End-to-end test of a run whose installer was altered after the vendor
# signed it: the demo program with the demo key compiled in, on a private
# Xvfb display, against the demo server serving a copy of the demo tree in
# which the TKV1 installer has one line more. After "Download File" the
# warning box "Verification failed" names the installer, no install question
# follows, the received installer is gone and the files that verified stay;
# OK leaves the window open, and "Install Program" then says that the
# required files are not complete and ends the program without starting
# anything.
#   signed_xvfb.sh <program> <source folder> <screenshot folder>
#                  <account> <password> <port>
set -euo pipefail

source "$(dirname "$0")/xvfb_support.sh"

program=$1 source=$2 shots=$3 user=$4 password=$5 port=$6
mkdir -p "$shots"
tree=$work/tree
cp -r "$source/scripts/demo" "$tree"
printf 'echo altered\n' >>"$tree/Program_TKV1/Setup.exe"
target=$XDG_DATA_HOME/tkv-setup/drive_c/Program_TKV1

start_demo_server "$source" "$user" "$password" "$port" --root "$tree"
start_xvfb
start_program "$program"

wid=$(wait_for_title 'Program Installation System  (Updated on 2019/03/25)')
drawn_screenshot "$wid" altered_start.png >/dev/null
# "Download File" sits at 16,312 (90 x 25).
press "$wid" 61 324
echo "pressed Download File"

box=$(deadline_seconds=90 wait_for_title 'Verification failed')
sleep 0.5
screen_screenshot "$wid" altered_warning.png
[ -z "$(windows_titled Confirm)" ] || fail "the install question was asked"
[ ! -e "$target/SetupTKV1.exe" ] || fail "the altered installer was left in $target"
for name in Data.bin ReadMe.txt SHA256SUMS SHA256SUMS.minisig; do
  cmp -s "$tree/Program_TKV1/$name" "$target/$name" || fail "$name did not arrive whole"
done
echo "the installer is gone; the files that verified stayed: $(ls "$target" | tr '\n' ' ')"

press_ok "$box" 'Verification failed'
sleep 1
alive || fail "the program ended after the warning: $(cat "$work/program.out")"
[ -z "$(windows_titled Confirm)" ] || fail "the install question followed the warning"
echo "OK closed the warning; no question followed"

# "Install Program" sits at 320,312 (90 x 25).
press "$wid" 365 324
message=$(wait_for_title 'TKV/TKV1 Setup')
sleep 0.5
screen_screenshot "$wid" altered_install.png
press_ok "$message" 'TKV/TKV1 Setup'
wait_for_exit "Install Program"
grep -q "demo installer started" "$work/program.out" && fail "an installer was started"
echo "Install Program started nothing and ended the program"
