# Shell helpers of the end-to-end tests that drive the real program on a
# private Xvfb display. Sourced, not run. Sourcing makes a temporary folder
# ($work) that HOME and XDG_DATA_HOME point into, and an exit trap that
# first calls the test's own on_exit (when it defines one), then ends every
# process whose id is in $pids and removes the folder.
#   start_xvfb           starts Xvfb and exports DISPLAY
#   start_program PROG   starts the program, sets $program_pid
#   start_demo_server SOURCE USER PASSWORD PORT [OPTION...]
#                        starts the bundled demo server, sets $server_pid
#   wait_for_title T     waits for a window titled exactly T, prints its id
#   press_box_button BOX N   presses button N of a three-button message box
#   screenshot WID FILE  keeps a PNG of a window in $shots
#   screen_screenshot WID FILE   the same with the windows over it
#   wait_for_question SHOT       waits for the install question, prints its id
#   answer_question BOX N NAME   presses its button N, named NAME
#   press_ok BOX TITLE   presses OK in the one-button box BOX titled TITLE
#   end_installers       ends what still runs in $work (a started installer)
#   watch_whole_files SOURCE     checks the edition folders in the background
#   no_incomplete_file_seen      fails if that check ever saw a bad file
#   edition_folders      lists the files of both edition folders
# Every wait polls its condition with a deadline; wait_for_title polls every
# $poll_seconds (a tenth of a second by default).

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
pids=()
program_pid=
cleanup() {
  if declare -F on_exit >/dev/null; then on_exit || true; fi
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every file the program touches lands in the temporary folder.
export HOME=$work/home XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_DATA_HOME"

# In a sanitizer build, the font and X libraries keep caches until the
# process ends; they are not the program's leaks.
printf 'leak:libfontconfig.so\nleak:libX11.so\nleak:libXft.so\n' >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Waits until the command "$@" succeeds, polling every tenth of a second;
# false after $deadline_seconds (30 by default).
wait_until_quietly() {
  local deadline=$((SECONDS + ${deadline_seconds:-30}))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# The same, failing with the text of $what after the deadline.
wait_until() {
  local what=$1
  shift
  wait_until_quietly "$@" || fail "timed out waiting for $what"
}

# Xvfb picks a free display number itself and writes it to the pipe when it
# accepts connections.
start_xvfb() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  local deadline=$((SECONDS + 30))
  until [ -s "$work/display" ]; do
    [ $SECONDS -lt $deadline ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.1
  done
  DISPLAY=:$(head -n1 "$work/display")
  export DISPLAY
}

# Starts the demo server of the source folder $1 for the account $2 with the
# password $3 on the demo build's fixed port $4, with the further options
# given (--rate, --root), logging to $work/server.log. The port is fixed:
# one run at a time on this machine, also across build folders (CTest's
# resource lock covers one test run only), so a lock is taken first and
# held until the script ends. A port still held by a program outside the
# lock (a demo started by hand) is waited for.
start_demo_server() {
  local source=$1 user=$2 password=$3 port=$4 pid deadline
  shift 4
  exec 9>"${TMPDIR:-/tmp}/tkv-setup-demo-port-$port.lock"
  flock -w 120 9 || fail "port $port stayed locked by another test run"
  server_pid=
  rm -f "$work/port"
  deadline=$((SECONDS + 60))
  while [ -z "$server_pid" ]; do
    /usr/bin/python3 "$source/scripts/demo-server" --user "$user" --password "$password" \
      --port "$port" --ready-file "$work/port" "$@" 2>"$work/server.log" &
    pid=$!
    pids+=("$pid")
    until [ -s "$work/port" ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    if [ -s "$work/port" ]; then
      server_pid=$pid
    else
      [ $SECONDS -lt $deadline ] || fail "the demo server did not start: $(cat "$work/server.log")"
      sleep 1
    fi
  done
}

start_program() {
  "$1" >"$work/program.out" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}

alive() { kill -0 "$program_pid" 2>/dev/null; }

# FLTK writes the UTF-8 title into WM_NAME, which X declares as Latin-1;
# xdotool decodes it as Latin-1, so the name to search for is the UTF-8 text
# encoded once more.
x_name() { printf %s "$1" | iconv -f latin1 -t utf-8; }

# Prints the ids of the windows titled exactly $1 (nothing when there is
# none).
windows_titled() {
  local name
  name=$(x_name "$1")
  xdotool search --name "^$(printf %s "$name" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$" 2>/dev/null || true
}

# The title of window $1: getwindowname prints WM_NAME's bytes as they are,
# which is the UTF-8 text.
window_title() {
  xdotool getwindowname "$1"
}

# Waits until a window titled exactly $1 exists and prints its id.
wait_for_title() {
  local wid deadline=$((SECONDS + ${deadline_seconds:-30}))
  while :; do
    wid=$(windows_titled "$1" | head -n1)
    if [ -n "$wid" ]; then
      echo "$wid"
      return 0
    fi
    alive || fail "the program ended: $(cat "$work/program.out"); Xvfb: $(cat "$work/xvfb.log")"
    [ $SECONDS -lt $deadline ] || fail "no window titled '$1'; windows: $(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
    sleep "${poll_seconds:-0.1}"
  done
}

# Our message box with three buttons (Yes, No, Cancel) has them 84 x 28, 8
# apart, centred, 14 from the bottom: presses button $2 (0 is the leftmost)
# of box $1.
press_box_button() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  press "$1" $(((WIDTH - 268) / 2 + $2 * 92 + 42)) $((HEIGHT - 14 - 14))
}

screenshot() {
  xwd -silent -id "$1" | convert xwd:- "png:$shots/$2"
  [ -s "$shots/$2" ] || fail "no screenshot $2"
  echo "screenshot: $shots/$2"
}

# A shot of the screen where window $1 is, with the windows above it (a
# message box): a shot of the window alone leaves them out.
screen_screenshot() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xwd -silent -root | convert xwd:- -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "png:$shots/$2"
  [ -s "$shots/$2" ] || fail "no screenshot $2"
  echo "screenshot: $shots/$2"
}

# The title is set before the controls are first drawn: keeps taking the shot
# until it shows more than a handful of colours (a drawn window, not a blank
# one), or more than $3 colours for a window drawn in fewer.
drawn_screenshot() {
  local colours deadline=$((SECONDS + 30))
  while :; do
    screenshot "$1" "$2" >/dev/null
    colours=$(identify -format %k "$shots/$2")
    [ "$colours" -gt "${3:-16}" ] && break
    [ $SECONDS -lt $deadline ] || fail "the window was never drawn ($colours colours in $2)"
    sleep 0.1
  done
  echo "screenshot: $shots/$2"
}

# Compares a control's place (x y w h) in two screenshots: prints 0 when
# they look the same.
region_differs() {
  compare -metric AE "$shots/$1" "$shots/$2" -crop "$5x$6+$3+$4" null: 2>&1 || true
}

# Keys go to the window under the pointer (no window manager).
key() { xdotool key --delay 50 "$@"; }

# Clicks at x y of the client area of window $1.
press() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

# Waits until the program has ended after what $1 names; its exit status is
# then in $program_rc.
wait_for_end() {
  local deadline=$((SECONDS + 30))
  while alive; do
    [ $SECONDS -lt $deadline ] || fail "the program did not end after $1"
    sleep 0.1
  done
  set +e
  wait "$program_pid"
  program_rc=$?
  set -e
}

# Waits until the program has ended and checks its exit code is 0.
wait_for_exit() {
  wait_for_end "$1"
  [ "$program_rc" -eq 0 ] ||
    fail "the program ended with $program_rc after $1: $(cat "$work/program.out")"
}

# The question is our own box titled "Confirm", with Yes, No and Cancel.
# The box is mapped before it is drawn, and until then a shot of it shows
# whatever was on the screen there: it counts once its blue question mark
# icon (14,14, 40 x 40) is in it. Keeps the shot as $1 and prints the box's
# id.
wait_for_question() {
  local shot=$1
  question_box=$(deadline_seconds=${deadline_seconds:-60} wait_for_title Confirm)
  question_drawn() {
    screenshot "$question_box" "$shot" >/dev/null
    [ "$(convert "$shots/$shot" -format '%[pixel:p{20,20}]' info:)" = "srgb(64,128,224)" ]
  }
  wait_until "the question to be drawn" question_drawn
  echo "screenshot: $shots/$shot" >&2
  echo "$question_box"
}

# Runs the press "$@" (named $2) meant to close the box titled $1, and waits
# until no window has that title. Under CI's full load a click on a box just
# drawn has gone unanswered now and then; the user would click again, and so
# does this, once, saying so.
press_closing() {
  local closing_title=$1 name=$2
  shift 2
  closed() { [ -z "$(windows_titled "$closing_title")" ]; }
  "$@"
  if ! deadline_seconds=10 wait_until_quietly closed; then
    echo "'$closing_title' was still open 10 s after $name: $name pressed again"
    "$@"
    wait_until "'$closing_title' to close after $name" closed
  fi
}

# Presses button $2 of the question $1, named $3, and waits until it closes.
answer_question() {
  press_closing Confirm "$3" press_box_button "$1" "$2"
}

# Presses OK, the one button of the message box $1 titled $2 (84 x 28,
# centred, 14 above the bottom edge), once the box is on the screen, and
# waits until it closes.
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
press_ok() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  wait_until "'$2' to be shown" viewable "$1"
  eval "$(xdotool getwindowgeometry --shell "$1")"
  press_closing "$2" OK press "$1" $((WIDTH / 2)) $((HEIGHT - 28))
}

# The installer the program starts runs detached, in the target folder, and
# outlives the program: whatever still runs in our folder is ours to end.
end_installers() {
  local link pid ours=() deadline=$((SECONDS + 10))
  for link in /proc/[0-9]*/cwd; do
    pid=${link#/proc/}
    pid=${pid%/cwd}
    case "$(readlink "$link" 2>/dev/null)" in
      "$work" | "$work"/*) ours+=("$pid") ;;
    esac
  done
  for pid in "${ours[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${ours[@]}"; do
    while [ -d "/proc/$pid" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  done
}

# The folders the program keeps the editions' files in.
drive_c=$XDG_DATA_HOME/tkv-setup/drive_c

# Checks both edition folders every 20 ms until the script ends: a file
# under the name of one of that edition's files in the served tree $1
# ("Setup.exe" under the edition's installer name) holds exactly that
# file's bytes. Whatever else it sees goes to $work/incomplete.
watch_whole_files() {
  local source=$1
  (
    local edition folder file name rc
    while :; do
      for edition in TKV TKV1; do
        folder=$drive_c/Program_$edition
        [ -d "$folder" ] || continue
        for file in "$source/Program_$edition"/*; do
          name=${file##*/}
          [ "$name" = Setup.exe ] && name=Setup$edition.exe
          [ -f "$folder/$name" ] || continue
          rc=0
          cmp -s "$file" "$folder/$name" || rc=$?
          # 2 is a file deleted while it was read, not a wrong one.
          if [ "$rc" = 1 ]; then
            echo "$folder/$name: $(stat -c %s "$folder/$name" 2>/dev/null) bytes, not those of $file" >>"$work/incomplete"
          fi
        done
      done
      sleep 0.02
    done
  ) &
  pids+=($!)
}

no_incomplete_file_seen() {
  [ ! -s "$work/incomplete" ] || fail "a file under its own name was not the served one: $(head -n3 "$work/incomplete")"
  echo "no file under its own name was ever other than whole"
}

# Prints the files of both edition folders, hidden ones too, with their
# sizes, under the heading $1.
edition_folders() {
  local edition folder files
  echo "$1:"
  for edition in TKV TKV1; do
    folder=$drive_c/Program_$edition
    if [ -d "$folder" ]; then
      files=$(find "$folder" -mindepth 1 -maxdepth 1 -printf '%f (%s)\n' | sort | tr '\n' ' ')
      echo "  C:\\Program_$edition: ${files:-(empty)}"
    elif [ -e "$folder" ]; then
      echo "  C:\\Program_$edition: a file, not a folder"
    else
      echo "  C:\\Program_$edition: (none)"
    fi
  done
}
