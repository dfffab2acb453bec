# The built qvsim end to end over a description file: the scan's record lines, an
# upgrade with reload, the scan afterwards, and the exit statuses. Run by CTest with
# -DQVSIM=, -DQVFTOOL= and -DWORK= (a scratch folder, emptied first).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/packages")
string(REPEAT "firmware" 1000 body)
file(WRITE "${WORK}/body.bin" "${body}")
# Two channels of two card kinds, one of them on board 12.
file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/two_cards.ini" "${WORK}/cards.ini")
set(ENV{QVSIM_CARDS} "${WORK}/cards.ini")
set(ENV{QVSIM_JOURNAL} "${WORK}/journal.log")

# run(<expected status> <output regex> args...)
function(run expected pattern)
  execute_process(COMMAND "${QVSIM}" ${ARGN} WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "qvsim ${ARGN}: status ${status}, expected ${expected}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "qvsim ${ARGN}: output does not match '${pattern}':\n${out}${err}")
  endif()
endfunction()

execute_process(COMMAND "${QVFTOOL}" build -o "${WORK}/packages/a.qvf" --product 0x0102 --rev A
                --variant 0 --version 1.6 --region 1 --section Factory.Main 0x110000 "${WORK}/body.bin"
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "qvftool could not build the package")
endif()

run(0 "^index=0 product=0x0102 rev=A variant=0 firmware=1\\.5 driver=2\\.5\\.1234 region=0 board=1 channel=0 name=QV Quad HD\nindex=1 product=0x0204 rev=B variant=1 firmware=1\\.4 driver=2\\.6\\.7 region=0 board=12 channel=3 name=QV Duo\n$"
    scan)
run(0 "^phase=upgrade index=0 status=8 percent=100 retry=0 text=Verified\nphase=upgrade index=1 status=1 percent=0 retry=0 text=Can't find the firmware file\nphase=reload index=0 status=16 percent=100 retry=0 text=Firmware installation successful\nphase=reload index=1 status=1 percent=0 retry=0 text=Can't find the firmware file\n$"
    upgrade --reload --packages "${WORK}/packages")
run(0 "^index=0 [^\n]* firmware=1\\.6 [^\n]* region=1 " scan)
run(0 "phase=upgrade index=0 status=2 [^\n]*text=Product is up to date with latest firmware\n"
    upgrade --packages "${WORK}/packages")
run(0 "phase=upgrade index=0 status=8 " upgrade --force --packages "${WORK}/packages")
file(STRINGS "${WORK}/journal.log" journal)
list(GET journal 0 first)
if(NOT first STREQUAL "ch=0 op=open ok=1")
  message(FATAL_ERROR "the journal begins with '${first}'")
endif()

run(2 "usage: qvsim" bogus)
run(2 "needs --packages" upgrade --reload)
run(2 "is not a folder" upgrade --packages "${WORK}/missing")
file(WRITE "${WORK}/bad.ini" "[Channel0]\nProductId=zz\n")
set(ENV{QVSIM_CARDS} "${WORK}/bad.ini")
run(2 "bad\\.ini:2: ProductId: \"zz\" is not a number" scan)
