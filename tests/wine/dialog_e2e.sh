#!/usr/bin/env bash
# The Windows program over emulated capture cards, in a real window under Wine, driven
# with real input (xdotool) and read from outside (dialog_probe.exe reads the list view
# through its own messages; the flash images and the request journal are files).
#
#   dialog_e2e.sh test PROGRAM PROBE QVFTOOL WORK   five channels in every situation, one
#                                                   whole run, every outcome checked
#   dialog_e2e.sh demo PROGRAM PROBE QVFTOOL WORK   two boards of four channels, one whole
#                                                   run with Reload ticked, screenshots,
#                                                   each channel's outcome
#   dialog_e2e.sh look PROGRAM PROBE QVFTOOL WORK   the demo's channels as the window opens:
#                                                   the rows' images checked, a screenshot
#   dialog_e2e.sh show PROGRAM PROBE QVFTOOL WORK   the demo folder, and the program on this
#                                                   display for the user to drive
#   dialog_e2e.sh product PROGRAM PROBE QVFTOOL WORK
#                                                   VEVuzudad.exe itself over the emulated
#                                                   card driver: four channels upgraded,
#                                                   reloaded, restarted and listed again;
#                                                   again, and the computer powered off;
#                                                   closed during a run that hangs
#
# PROGRAM is VEVuzudad-sim.exe (VEVuzudad.exe for product), PROBE dialog_probe.exe and
# QVFTOOL qvftool.exe of the same build. WORK is emptied first, but for the Wine prefix
# it keeps (product mode has one of its own). QV_DPI sets the screen's dots per inch
# (96 unless set). Without a DISPLAY the window opens under Xvfb, on a Wine desktop
# that draws the windows' frames, and the screenshots land in WORK/shots.
set -euo pipefail

mode=$1 program=$2 probe=$3 qvftool=$4 work=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_run="$root/scripts/wine-run"
export WINEDEBUG=-all

dpi=${QV_DPI:-96}
mkdir -p "$work"
find "$work" -mindepth 1 -maxdepth 1 ! -name .wineprefix -exec rm -rf {} +
mkdir -p "$work/program" "$work/shots"
exe=$(basename "$program")
cp "$program" "$work/program/"
cp "$probe" "$qvftool" "$work/"
cd "$work"

fail() {
  echo "dialog_e2e: $*" >&2
  exit 1
}

# ---- the Wine prefix ----
# A prefix of the run's own, so that its server and its programs end with the run, before
# the X server they draw on. Without a display the window opens under Xvfb, which has no
# window manager: a Wine desktop as large as the screen then draws the frames.
headless=0
[[ -z ${DISPLAY:-} ]] && headless=1
width=$((1280 * dpi / 96)) height=$((800 * dpi / 96))
prepare_prefix() { # while none of the prefix's programs runs
  [[ -f $WINEPREFIX/system.reg ]] || wineboot -i >/dev/null 2>&1
  # Wine's own fonts, where its font search looks: the frames draw their buttons in Marlett.
  cp -n /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  {
    printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n"LogPixels"=dword:%08x\n\n' "$dpi"
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n'
    if ((headless)); then
      printf '"Desktop"="Default"\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n'
      printf '"Default"="%dx%d"\n' "$width" "$height"
    else
      printf '"Desktop"=-\n'
    fi
  } >prefix.reg
  "$wine_run" regedit /S prefix.reg >/dev/null 2>&1
  # The settings hold for the programs of the next server.
  wineserver -w
}
if [[ $mode != product ]]; then
  export WINEPREFIX="$work/.wineprefix"
  prepare_prefix
fi

# ---- packages and cards ----
base=$((0x100000))
size=$((0x100000))
body() { head -c "$2" /dev/urandom >"$1"; } # NAME BYTES
tool() { "$wine_run" ./qvftool.exe "$@" >/dev/null; }

body factory.bin 65536
body upgrade.bin 524288 # big enough to watch: a second or two at flash speed
body duo.bin 524288
# Quad: factory and upgrade images, region 2 (a card that runs its upgrade region can
# be re-installed safely). Duo: one factory image, region 1.
tool build -o program/quad-a.qvf --product 0x0102 --rev A --variant 0 --version 1.6 --region 2 \
  --section Factory.Main 0x110000 factory.bin --section Upgrade.Main 0x140000 upgrade.bin
tool build -o program/duo-b.qvf --product 0x0204 --rev B --variant 1 --version 1.6 --region 1 \
  --section Factory.Main 0x110000 duo.bin
# The header copy of the 1.5 upgrade image a quad channel runs from.
tool build -o quad-running.qvf --product 0x0102 --rev A --variant 0 --version 1.5 --region 2

erased() { head -c "$size" /dev/zero | tr '\0' '\377' >"$1"; }
put() { dd if="$2" of="$1" bs=1 seek="$3" conv=notrunc status=none; } # IMAGE FILE OFFSET

card() { # N product rev variant firmware board channel name [extra lines]
  printf '[Channel%s]\nProductId=%s\nHardwareRev=%s\nHardwareVariant=%s\nFirmware=%s\n' "$1" "$2" "$3" "$4" "$5"
  printf 'BoardIndex=%s\nChannelIndex=%s\nDeviceName=%s\nDriverVersion=2.5.1234\n' "$6" "$7" "$8"
  printf 'FlashBase=0x%X\nFlashSize=0x%X\nFlashImage=channel%s.bin\nTiming=1\nPending=1\n' $base $size "$1"
  shift 8
  for line in "$@"; do printf '%s\n' "$line"; done
}

if [[ $mode == test ]]; then
  # Into the upgrade region; into the factory region; up to date; no package; failing writes.
  {
    card 0 0x0102 A 0 1.5 1 0 "QV Quad HD"
    card 1 0x0204 B 1 1.4 1 1 "QV Duo SDI"
    card 2 0x0204 B 1 1.6 1 2 "QV Duo SDI"
    card 3 0x0300 C 0 2.0 2 0 "QV Mono"
    card 4 0x0204 B 1 1.4 2 1 "QV Duo SDI" "Faults=write:fail@*"
  } >program/qvsim.ini
  channels=5
elif [[ $mode == product ]]; then
  # Two safe re-installs into the upgrade region, two into the factory region; and a
  # card whose writes hang, without a package until the last run.
  {
    card 0 0x0102 A 0 1.5 1 0 "QV Quad HD"
    card 1 0x0102 A 0 1.5 1 1 "QV Quad HD"
    card 2 0x0204 B 1 1.4 2 0 "QV Duo SDI"
    card 3 0x0204 B 1 1.4 2 1 "QV Duo SDI"
    card 4 0x0103 A 0 1.5 3 0 "QV Quad 4K" "Faults=write:hang@*"
  } >program/qvsim.ini
  channels=5
  tool build -o mono-a.qvf --product 0x0103 --rev A --variant 0 --version 1.6 --region 2 \
    --section Upgrade.Main 0x140000 upgrade.bin
  tool build -o mono-running.qvf --product 0x0103 --rev A --variant 0 --version 1.5 --region 2
else
  {
    for c in 0 1 2 3; do card $c 0x0102 A 0 1.5 1 $c "QV Quad HD"; done
    card 4 0x0204 B 1 1.4 2 0 "QV Duo SDI"
    card 5 0x0204 B 1 1.4 2 1 "QV Duo SDI"
    card 6 0x0204 B 1 1.6 2 2 "QV Duo SDI"
    card 7 0x0204 B 1 1.4 2 3 "QV Duo SDI" "Faults=write:fail@3"
  } >program/qvsim.ini
  channels=8
fi
for ((c = 0; c < channels; c++)); do erased "program/channel$c.bin"; done
# The quad channels run their 1.5 upgrade image.
for c in $(grep -B1 'ProductId=0x0102' program/qvsim.ini | grep -o 'Channel[0-9]*' | tr -d Channel); do
  put "program/channel$c.bin" quad-running.qvf 4096
done
[[ $mode == product ]] && put program/channel4.bin mono-running.qvf 4096
cp program/channel*.bin "$work/" # the images before the run

# ---- the window ----
xvfb=""
cleanup() {
  # The prefix's programs (the desktop among them) and its server end first, so that
  # none of them is left drawing on the X server as it goes.
  if [[ -n ${WINEPREFIX:-} ]]; then
    if [[ -n ${app:-} ]]; then
      wineserver -k 2>/dev/null || true
      wait "$app" 2>/dev/null || true
    fi
    timeout 60 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
  fi
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
}
trap cleanup EXIT
if ((headless)); then
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 "${width}x${height}x24" -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=":$n"
    break
  done
  sleep 1
fi

probe() { "$wine_run" ./dialog_probe.exe "$@" | tr -d '\r'; }
# The screen cut to the program's windows (what differs from the desktop's colour), as a
# small PNG.
shot() {
  import -window root screen.png 2>/dev/null || return 0
  local desktop
  desktop=$(convert screen.png -format "%[pixel:p{$((width - 1)),$((height - 1))}]" info:)
  convert screen.png -bordercolor "$desktop" -border 1 -trim +repage -strip \
    -define png:compression-level=9 "$work/shots/$1.png"
}

if [[ $mode == product ]]; then
  # A prefix of its own with the emulated card driver serving the description's
  # channels; the probe runs there too, to see the program's windows.
  : >program/journal.log
  WINEPREFIX=$(QVSIM_JOURNAL=$work/program/journal.log "$root/scripts/wine-cards" \
    program/qvsim.ini program | tail -n 1)
  export WINEPREFIX
fi
(cd program && QVSIM_JOURNAL=journal.log exec "$wine_run" "./$exe" 2>wine.log) &
app=$!

if [[ $mode == show ]]; then
  echo "== the program runs on $DISPLAY over the cards of $work/program/qvsim.ini; close it to end"
  wait "$app" || true
  exit 0
fi

probe wait 60 || fail "the dialog did not open"
sleep 1
if ((headless)) && [[ $mode != product ]]; then
  # Wine's desktop shows a window that opened on it as active only once it is clicked:
  # the desktop first, then the window's caption, as a user would.
  xdotool mousemove $((width - 2)) $((height - 2)) click 1
  xdotool mousemove --window "$(xdotool search --name ' in need of upgrading$' | head -1)" 120 12 click 1
  sleep 0.5
fi
shot opened
probe list >list-opened.txt

# Controls: "ID enabled checked x y"; click one where it is on the screen.
control() { probe controls | awk -v id="$1" '$1 == id'; }
click() {
  read -r _ _ _ x y <<<"$(control "$1")"
  xdotool mousemove "$x" "$y" click 1
  sleep 0.5
}
wait_box() { # TEXT SECONDS: waits for a message box that contains TEXT
  for ((i = 0; i < $2 * 2; i++)); do
    probe box >box.txt
    grep -qF "$1" box.txt && return 0
    sleep 0.5
  done
  return 1
}
answer() { # ID: clicks that button of the box last waited for (6 Yes, 1 OK) until it goes
  read -r _ _ x y <<<"$(awk -v id="$1" '$1 == "button" && $2 == id' box.txt)"
  [[ -n ${x:-} ]] || fail "the box has no button $1: $(cat box.txt)"
  local text
  text=$(head -1 box.txt)
  for ((i = 0; i < 10; i++)); do
    # A box that has only just appeared may not take the first click yet.
    xdotool mousemove "$x" "$y" click 1
    sleep 0.5
    probe box >box-now.txt
    grep -qF "$text" box-now.txt || return 0
  done
  fail "the box stayed after its button $1 was clicked"
}

ended() { # waits for the program to end after Alt+F4
  xdotool key alt+F4
  for ((i = 0; i < 40; i++)); do kill -0 "$app" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$app" 2>/dev/null && fail "the program did not end on Alt+F4"
  app=""
}
watch() { # PATTERN SECONDS SHOT: waits until a line of the list matches, then photographs it
  for ((i = 0; i < $2 * 2; i++)); do
    probe list >list-now.txt
    grep -qE "$1" list-now.txt && { shot "$3"; return 0; }
    sleep 0.25
  done
  return 1
}
run_ended() { # SECONDS: waits until the run has given the controls back
  for ((i = 0; i < $1 * 2; i++)); do
    [[ $(control 1002 | cut -d' ' -f2) == 1 ]] && return 0
    sleep 0.5
  done
  return 1
}

# The first row's image as the screen shows it: the bitmap's first picture, 32 pixels at
# 96 DPI and as many more as the DPI is higher, its black left transparent.
check_image() {
  local x y w h background want=$((32 * dpi / 96))
  read -r x y w h background <<<"$(probe image)"
  [[ $w == "$want" ]] || fail "the rows' images are ${w:-no} pixels wide at $dpi DPI, not $want"
  import -window root -crop "${want}x${want}+$x+$((y + (h - want) / 2))" +repage image-shown.png
  convert "$root/app/res/channel.bmp" -crop 32x32+0+0 +repage -scale "${want}x${want}" \
    -fill "$background" -opaque black image-drawn.png
  local differ
  differ=$(compare -metric AE image-shown.png image-drawn.png null: 2>&1) || true
  [[ $differ == 0 ]] ||
    fail "the first row's image differs from the bitmap in ${differ} pixels (image-shown.png, image-drawn.png)"
}

if [[ $mode == product ]]; then
  [[ $(head -1 list-opened.txt) == "Quoravel Firmware Upgrade Utility - 5 channels, 4 in need of upgrading" ]] ||
    fail "caption: $(head -1 list-opened.txt)"
  [[ $(sed -n 4p list-opened.txt) == "02-0 QV Duo SDI | 2.5.1234 | B | 1.4 | 1.6 | Upgrade required" ]] ||
    fail "row 2: $(sed -n 4p list-opened.txt)"
  # Reload box ticked: programmed, reloaded, restarted, and listed again.
  click 1001
  wait_box "CAUTION!!!" 10 || fail "no confirmation after Upgrade"
  answer 6
  run_ended 240 || fail "the run did not end"
  probe list >list-end.txt
  shot listed-again
  ended
  for c in 0 1 2 3; do
    row=$(sed -n "$((c + 2))p" list-end.txt | awk -F' [|] ' '{ print $4 " " $6 }')
    [[ $row == "1.6 Product is up to date with latest firmware"* ]] || fail "row $c after the run: $row"
    [[ $(grep -c "^ch=$c op=reload .*ok=1" program/journal.log) == 1 ]] || fail "channel $c: no reload"
  done
  hq=$(od -An -tu2 -j10 -N2 program/quad-a.qvf | tr -d ' ')
  hd=$(od -An -tu2 -j10 -N2 program/duo-b.qvf | tr -d ' ')
  for c in 0 1; do
    cmp -s -n "$hq" -i 4096:0 "program/channel$c.bin" program/quad-a.qvf || fail "channel $c: upgrade header"
    cmp -s -n 524288 -i $((0x40000)):$((hq + 65536)) "program/channel$c.bin" program/quad-a.qvf ||
      fail "channel $c: Upgrade.Main"
  done
  for c in 2 3; do
    cmp -s -n "$hd" -i 0:0 "program/channel$c.bin" program/duo-b.qvf || fail "channel $c: factory header"
    cmp -s -n 524288 -i $((0x10000)):"$hd" "program/channel$c.bin" program/duo-b.qvf ||
      fail "channel $c: Factory.Main"
  done

  # Again with Force and without reload: the run ends asking for a power cycle; its OK
  # asks Windows to power off (Wine ends the prefix's session, and the program with it).
  : >program/journal.log
  wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /d user32.ExitWindowsEx /f >/dev/null
  (cd program && QVSIM_JOURNAL=journal.log WINEDEBUG=+relay exec "$wine_run" "./$exe" 2>wine-off.log) &
  app=$!
  probe wait 60 || fail "the dialog did not open again"
  sleep 1
  click 1002
  click 1003
  click 1001
  wait_box "CAUTION!!!" 10 || fail "no confirmation after Upgrade"
  answer 6
  wait_box "A power cycle is required" 240 || fail "the run did not end with the power-cycle prompt"
  answer 1
  for ((i = 0; i < 60; i++)); do kill -0 "$app" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$app" 2>/dev/null && fail "the program did not end with the session"
  app=""
  grep -q "Call user32.ExitWindowsEx(0000000c,00000000)" program/wine-off.log ||
    fail "no power-off request (EWX_POWEROFF | EWX_FORCE, reason 0)"
  wineserver -w # the session ends whole before the computer comes back
  # and the cards with it: each boots what its flash now holds.
  "$root/scripts/wine-cards" --power-cycle program >/dev/null
  wine reg delete 'HKCU\Software\Wine\Debug' /v RelayInclude /f >/dev/null
  for c in 0 1 2 3; do
    grep -q "^ch=$c op=write .*ok=1" program/journal.log || fail "channel $c was not programmed again"
  done

  # The card whose writes hang gets its package: its run (an upgrade region only)
  # never ends, the close box asks, and on Yes the program ends at once, its workers
  # still waiting; the driver sees the hung write end with the program's handle.
  cp mono-a.qvf program/
  rm program/duo-b.qvf
  : >program/journal.log
  (cd program && QVSIM_JOURNAL=journal.log exec "$wine_run" "./$exe" 2>wine-close.log) &
  app=$!
  probe wait 60 || fail "the dialog did not open a third time"
  sleep 1
  [[ $(head -1 <(probe list)) == "Quoravel Firmware Upgrade Utility - 5 channels, 1 in need of upgrading" ]] ||
    fail "caption before the hung run: $(probe list | head -1)"
  click 1001
  wait_box "CAUTION!!!" 10 || fail "no confirmation after Upgrade"
  answer 6
  for ((i = 0; i < 60; i++)); do
    grep -q "^ch=4 op=erase .*ok=1" program/journal.log && break
    sleep 0.5
  done
  xdotool key alt+F4
  wait_box "Confirm if you really wish to exit?" 10 || fail "no confirmation for the close box during the run"
  answer 6
  for ((i = 0; i < 20; i++)); do kill -0 "$app" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$app" 2>/dev/null && fail "the program did not end during its run"
  wait "$app" || fail "the program ended with status $?"
  app=""
  grep -q "^ch=4 op=write .*ok=0" program/journal.log || fail "the hung write did not end with the program"
  grep -q "^ch=[0-3] op=\(erase\|write\)" program/journal.log && fail "an up-to-date channel was programmed"
  echo "dialog_e2e: VEVuzudad.exe over the emulated driver: upgraded, reloaded, listed again; powered off; closed during a run"
  exit 0
fi

if [[ $mode == look ]]; then
  check_image
  ended
  echo "dialog_e2e: at $dpi DPI the rows' images are $((32 * dpi / 96)) pixels, drawn from the bitmap"
  exit 0
fi

if [[ $mode == demo ]]; then
  echo "== opened: $(head -1 list-opened.txt)"
  # Reload ticked, as the dialog opens: verified, reloaded, restarted, listed again.
  click 1001
  wait_box "CAUTION!!!" 10 || fail "no confirmation after Upgrade"
  answer 6 # Yes
  echo "== Upgrade, Yes: every channel is erased, written and verified; 02-3 fails a write once"
  watch '^02-3 .* [|] [(]Retry_1[)] ' 120 during || fail "02-3 did not try again"
  echo "== 02-3 tries again; then each programmed card reloads its firmware and is restarted"
  watch ' [|] (Disabling|Enabling) the device$' 240 restart || fail "no device was restarted"
  run_ended 240 || fail "the run did not end"
  probe list >list-end.txt
  shot listed-again
  ended
  echo "== listed again (screenshots in $work/shots):"
  tail -n +2 list-end.txt | awk -F' [|] ' '{ printf "%-18s %-4s %s\n", $1, $4, $6 }'
  tail -n +2 list-end.txt | awk -F' [|] ' '$4 != "1.6" { bad = 1 } END { exit bad }' ||
    fail "not every channel runs 1.6 after the run"
  exit 0
fi

check_image
# Reload box cleared, so the verified channels end needing a power cycle.
click 1003
[[ $(control 1003 | cut -d' ' -f3) == 0 ]] || fail "the Reload box did not clear"
click 1001
wait_box "CAUTION!!!" 10 || fail "no confirmation after Upgrade"
answer 6 # Yes
# Watch the list until the run shows its progress, and photograph it then.
for ((i = 0; i < 40; i++)); do
  probe list >list-during.txt
  grep -qE ' [.][.][.] [0-9]+%$' list-during.txt && break
  sleep 0.25
done
shot during
wait_box "A power cycle is required" 240 || fail "the run did not end with the power-cycle prompt"
probe list >list-end.txt
shot prompt
answer 1 # OK: power the computer off
sleep 2
shot after
grep -q "op=poweroff flags=0xc reason=0 ok=1" program/journal.log || fail "no power-off request after OK"
probe list >/dev/null || fail "the dialog closed after OK"

# The dialog is idle: the close box (Alt+F4) ends it.
ended

# ---- what the run left ----
status() { sed -n "$(($1 + 2))p" list-end.txt | awk -F' [|] ' '{ print $6 }'; }
same() { # IMAGE ADDRESS FILE OFFSET LENGTH: the image holds the file's bytes at ADDRESS
  cmp -s -n "$5" -i "$(($2 - base)):$4" "$1" "$3"
}
header_size() { od -An -tu2 -j10 -N2 "$1" | tr -d ' '; }

expect_rows() { # FILE then one status per channel
  local file=$1
  shift
  local i=0
  for want in "$@"; do
    got=$(sed -n "$((i + 2))p" "$file" | awk -F' [|] ' '{ print $6 }')
    [[ $got == "$want" ]] || fail "$file row $i: '$got', expected '$want'"
    i=$((i + 1))
  done
}
[[ $(head -1 list-opened.txt) == "Quoravel Firmware Upgrade Utility - 5 channels, 3 in need of upgrading" ]] ||
  fail "caption: $(head -1 list-opened.txt)"
[[ $(sed -n 2p list-opened.txt) == "01-0 QV Quad HD | 2.5.1234 | A | 1.5 | 1.6 | Upgrade required, and can be safely re-installed" ]] ||
  fail "row 0: $(sed -n 2p list-opened.txt)"
expect_rows list-opened.txt "Upgrade required, and can be safely re-installed" "Upgrade required" \
  "Product is up to date with latest firmware" "Can't find the firmware file" "Upgrade required"
grep -qE '^01-0 .* [|] (Erasing firmware|Writing|Verifying firmware) [.][.][.] [0-9]+%$' list-during.txt ||
  fail "no progress during the run: $(sed -n 2p list-during.txt)"
expect_rows list-end.txt "Shut-down required" "Shut-down required" \
  "Product is up to date with latest firmware" "Can't find the firmware file" "Error in writing"

# Channel 0 was written in its upgrade region only; channel 1 in its factory region.
hq=$(header_size program/quad-a.qvf)
hd=$(header_size program/duo-b.qvf)
same program/channel0.bin $((base + 4096)) program/quad-a.qvf 0 "$hq" || fail "channel 0: upgrade header"
same program/channel0.bin $((0x140000)) program/quad-a.qvf $((hq + 65536)) 524288 || fail "channel 0: Upgrade.Main"
same program/channel0.bin "$base" channel0.bin 0 4096 || fail "channel 0: the factory region was touched"
same program/channel0.bin $((0x110000)) channel0.bin $((0x10000)) 65536 || fail "channel 0: Factory.Main was written"
same program/channel1.bin "$base" program/duo-b.qvf 0 "$hd" || fail "channel 1: factory header"
same program/channel1.bin $((0x110000)) program/duo-b.qvf "$hd" 524288 || fail "channel 1: Factory.Main"
cmp -s program/channel2.bin channel2.bin || fail "channel 2 is up to date but was written"
cmp -s program/channel3.bin channel3.bin || fail "channel 3 has no package but was written"

# The factory region's header is erased first and written last.
grep '^ch=1 ' program/journal.log | grep -E 'op=(erase|write)' >ch1.txt
[[ $(head -1 ch1.txt) == "ch=1 op=erase addr=0x100000 len=$hd ok=1" ]] || fail "channel 1 first: $(head -1 ch1.txt)"
[[ $(tail -1 ch1.txt) == "ch=1 op=write addr=0x100000 len=$hd ok=1" ]] || fail "channel 1 last: $(tail -1 ch1.txt)"
grep -q '^ch=4 op=write.* ok=0' program/journal.log || fail "channel 4 never failed a write"
[[ $(grep -c 'op=poweroff' program/journal.log) == 1 ]] || fail "power-off asked more than once"
echo "dialog_e2e: 5 channels: opened, upgraded, prompted, powered off, closed; images and journal as expected"
