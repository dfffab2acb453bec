# The built qvflash end to end over a description of emulated cards: list as JSON, an
# unattended upgrade with its log, a verify, and refusals with their exit statuses,
# under Wine for the cross build. Run by CTest with -DQVFLASH=, -DQVFTOOL=, -DEMULATOR=
# (may be empty) and -DWORK= (a scratch folder, emptied first).
include("${CMAKE_CURRENT_LIST_DIR}/qvflash_work.cmake")
file(WRITE "${WORK}/input.txt" "y\n")
set(QVFLASH_INPUT "${WORK}/input.txt")

run(0 "\\{\"name\": \"01-0 QV Quad HD\", \"key\": \"01-0\", [^\n]*\"installed\": \"1\\.5\", \"available\": \"1\\.6\", [^\n]*\"decision\": \"Upgrade required\"\\},\n  \\{\"name\": \"12-3 QV Duo\", [^\n]*\"available\": null,"
    list --json --packages packages)
run(2 "the input is not a terminal; give --yes" upgrade --packages packages --log run.log)
run(0 "result: 01-0 QV Quad HD: 16 Firmware installation successful\nresult: 12-3 QV Duo: 1 Can't find the firmware file\n"
    upgrade --yes --packages packages --log run.log)
file(STRINGS "${WORK}/run.log" log)
list(LENGTH log lines)
list(GET log 2 reloaded)
if(NOT lines EQUAL 3 OR NOT reloaded MATCHES "phase=reload channel=0 .* package=\"a\\.qvf\" version=1\\.6 region=factory attempts=1 .* status=16 ")
  message(FATAL_ERROR "unexpected run log:\n${log}")
endif()
run(0 "01-0 QV Quad HD: factory region against a\\.qvf 1\\.6\n.*01-0 QV Quad HD: match\n"
    verify --packages packages)
run(0 "\"installed\": \"1\\.6\", \"available\": \"1\\.6\"" list --json --packages packages)
run(2 "'5' is an index" verify --packages packages --channels 5)
run(2 "'05-0' matches no channel" verify --packages packages --channels 05-0)
run(0 "up to date: 2 channels" check --packages packages --expect-channels 2)
run(1 "missing: 1 channel \\(2 found of 3 expected\\)" check --packages packages --expect-channels 3)
run(2 "missing is not a folder" list --packages missing)
# A manifest pins the packages folder: qvftool's own manifest of it is accepted, a
# malformed one refused before any request.
execute_process(COMMAND ${EMULATOR} "${QVFTOOL}" manifest packages WORKING_DIRECTORY "${WORK}"
                OUTPUT_FILE "${WORK}/pinned.txt" RESULT_VARIABLE listed ERROR_QUIET)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "qvftool could not list the packages folder")
endif()
run(0 "01-0 QV Quad HD: match\n" verify --packages packages --manifest pinned.txt)
file(WRITE "${WORK}/bad.txt" "a.qvf\n")
run(2 "--manifest: bad\\.txt line 1: " verify --packages packages --manifest bad.txt)
