# qvflash.exe of the win build through its command line, over two channels of the
# emulated card driver in a prefix of its own: list, an upgrade without reload and its
# log, an upgrade with the reload and the default log, and what a run that is not
# elevated reports when the device installer refuses it. Run by CTest with
# -DQVFLASH=, -DQVFTOOL=, -DEMULATOR=, -DWINE_CARDS= and -DWORK=.
# A quad channel the package fits, and a card without a package.
set(CARDS "[Channel0]
ProductId = 0x0102
HardwareRev = A
HardwareVariant = 0
DriverVersion = 2.5.1234
BoardIndex = 1
ChannelIndex = 0
DeviceName = QV Quad HD
FlashBase = 0x100000
FlashSize = 0x100000
FlashImage = images/ch0.bin
Firmware = 1.5

[Channel1]
ProductId = 0x0300
HardwareRev = C
HardwareVariant = 0
DriverVersion = 2.5.1234
BoardIndex = 2
ChannelIndex = 0
DeviceName = QV Mono
FlashBase = 0x100000
FlashSize = 0x10000
Firmware = 2.0
")
include("${CMAKE_CURRENT_LIST_DIR}/qvflash_prefix.cmake")
# The cards keep running what they booted from one run to the next, whether the
# prefix ends between the runs or not: only a reload or a power cycle changes it.
# log(<file> <line count> <regex of the last line>)
function(log file count pattern)
  file(STRINGS "${file}" lines)
  list(LENGTH lines n)
  list(GET lines -1 last)
  if(NOT n EQUAL count OR NOT last MATCHES "${pattern}")
    message(FATAL_ERROR "unexpected log ${file}:\n${lines}")
  endif()
endfunction()

set(quad "01-0 QV Quad HD")
run(0 "\\{\"name\": \"01-0 QV Quad HD\", \"key\": \"01-0\", [^\n]*\"instanceId\": \"ROOT\\\\\\\\QVCARD\\\\\\\\0000\", \"installed\": \"1\\.5\", \"available\": \"1\\.6\", [^\n]*\"staged\": false, [^\n]*\"decision\": \"Upgrade required\"\\},\n  \\{\"name\": \"02-0 QV Mono\", [^\n]*\"available\": null,"
    list --json --packages .)
# Programmed but not reloaded: the channel runs its old firmware until a power cycle.
run(3010 "result: ${quad}: 17 [^\n]*\nresult: 02-0 QV Mono: 1 Can't find the firmware file\n"
    upgrade --yes --no-reload --packages . --log run.log)
log("${WORK}/program/run.log" 2 "phase=upgrade channel=1 .* status=1 ")
run(0 "\"installed\": \"1\\.5\", [^\n]*\"staged\": true" list --json --packages .)
run(3010 "staged, power cycle pending: ${quad}" check --packages .)
# The image is staged: nothing is written again, and the reload makes the card run it.
# Logged where administrators look first: the common application data folder.
run(0 "result: ${quad}: 16 Firmware installation successful\n" upgrade --yes --packages .)
log("${prefix}/drive_c/ProgramData/VEVuzudad/qvflash.log" 3
    "phase=reload channel=0 .* package=\"quad\\.qvf\" version=1\\.6 region=none attempts=0 .* status=16 ")
run(0 "\"installed\": \"1\\.6\", \"available\": \"1\\.6\"" list --json --packages .)
# Not elevated: Windows refuses every property change, the disable and the enable
# that would take it back; the card was never stopped.
set(ENV{QVCARDS_UNELEVATED} 1)
run(1 "result: ${quad}: 14 Error in enabling the device, shut-down required\n"
    upgrade --yes --force --packages . --log unelevated.log)
unset(ENV{QVCARDS_UNELEVATED})
log("${WORK}/program/unelevated.log" 3 "phase=reload channel=0 .* status=14 ")
run(0 "\"installed\": \"1\\.6\"" list --json --packages .)
# A drive the administrator substituted for a folder changes the name Windows gives a
# file there (Wine gives Q:\run.log for C:\logs\run.log): the log given by its C: path is
# the same file, and is written, not refused as leading elsewhere.
file(REMOVE_RECURSE "${prefix}/drive_c/logs")
file(MAKE_DIRECTORY "${prefix}/drive_c/logs")
file(REMOVE "${prefix}/dosdevices/q:")
file(CREATE_LINK "${prefix}/drive_c/logs" "${prefix}/dosdevices/q:" SYMBOLIC)
run(0 "result: ${quad}: 2 " upgrade --yes --packages . --log "C:\\logs\\run.log")
run(0 "result: ${quad}: 2 " upgrade --yes --packages . --log "Q:\\run.log")
log("${prefix}/drive_c/logs/run.log" 4 "phase=upgrade channel=1 ")
file(REMOVE "${prefix}/dosdevices/q:")
execute_process(COMMAND wineserver -k)
