# The built qvsim end to end over a description file: the scan's record lines, an
# upgrade without and with reload, the scans afterwards (each run of qvsim meets the
# cards running what the last one left them running), the power cycle by name, and the
# exit statuses. Run by CTest with -DQVSIM=, -DQVFTOOL= and -DWORK= (a scratch folder,
# emptied first).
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

# package(<folder> <version>): the first card's package into a folder of its own.
function(package folder version)
  file(MAKE_DIRECTORY "${WORK}/${folder}")
  execute_process(COMMAND "${QVFTOOL}" build -o "${WORK}/${folder}/a.qvf" --product 0x0102 --rev A
                  --variant 0 --version ${version} --region 1 --section Factory.Main 0x110000
                  "${WORK}/body.bin" RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "qvftool could not build the package")
  endif()
endfunction()
package(packages 1.6)
package(packages-1.7 1.7)

run(0 "^index=0 product=0x0102 rev=A variant=0 firmware=1\\.5 driver=2\\.5\\.1234 region=0 board=1 channel=0 name=QV Quad HD\nindex=1 product=0x0204 rev=B variant=1 firmware=1\\.4 driver=2\\.6\\.7 region=0 board=12 channel=3 name=QV Duo\n$"
    scan)
file(STRINGS "${WORK}/ch0.bin.running" kept)
if(NOT kept MATCHES "ProductId=0x0102;HardwareVariant=0;Firmware=1\\.5;Boot=configured$")
  message(FATAL_ERROR "the first boot was kept as '${kept}'")
endif()
# Programmed without a reload, the card runs its old firmware in the next run too.
run(0 "^phase=upgrade index=0 status=17 [^\n]*text=Shut-down required\n" upgrade --packages "${WORK}/packages")
run(0 "^index=0 [^\n]* firmware=1\\.5 " scan)
run(0 "^phase=upgrade index=0 status=8 percent=100 retry=0 text=Verified\nphase=upgrade index=1 status=1 percent=0 retry=0 text=Can't find the firmware file\nphase=reload index=0 status=16 percent=100 retry=0 text=Firmware installation successful\nphase=reload index=1 status=1 percent=0 retry=0 text=Can't find the firmware file\n$"
    upgrade --reload --packages "${WORK}/packages")
run(0 "^index=0 [^\n]* firmware=1\\.6 [^\n]* region=1 " scan)
run(0 "phase=upgrade index=0 status=2 [^\n]*text=Product is up to date with latest firmware\n"
    upgrade --packages "${WORK}/packages")
run(0 "phase=upgrade index=0 status=17 " upgrade --force --packages "${WORK}/packages")
run(0 "^index=0 [^\n]* firmware=1\\.6 " scan)

# 1.7 staged without a reload: only a power cycle of that card brings it up.
run(0 "^phase=upgrade index=0 status=17 " upgrade --packages "${WORK}/packages-1.7")
run(0 "^index=0 [^\n]* firmware=1\\.6 " scan)
# Names that match nothing refuse the whole list, before any card is touched.
foreach(names "01-0,01-1" "01-0,1-0" "01-0," "QVSIM" "01-0,,12-3")
  run(2 "^qvsim: power-cycle: no channel is named '[^']*'\n$" power-cycle --channels "${names}")
endforeach()
run(0 "^index=0 [^\n]* firmware=1\\.6 " scan)
run(0 "^power-cycle \\[Channel1\\] 12-3 firmware=1\\.4 boot=configured\n$"
    power-cycle --channels 12-3)
run(0 "^index=0 [^\n]* firmware=1\\.6 " scan)
# By instance id in any case, and named twice: cycled once.
run(0 "^power-cycle \\[Channel0\\] 01-0 firmware=1\\.7 boot=factory\n$"
    power-cycle --channels "qvsim\\capture&prod_0102&var_00\\01&00&0000,01-0")
run(0 "^index=0 [^\n]* firmware=1\\.7 [^\n]* region=1 " scan)
run(0 "^power-cycle \\[Channel0\\] 01-0 firmware=1\\.7 boot=factory\npower-cycle \\[Channel1\\] 12-3 firmware=1\\.4 boot=configured\n$"
    power-cycle)
file(STRINGS "${WORK}/journal.log" journal)
list(GET journal 0 first)
if(NOT first STREQUAL "ch=0 op=open ok=1")
  message(FATAL_ERROR "the journal begins with '${first}'")
endif()

run(2 "usage: qvsim" bogus)
run(2 "needs --packages" upgrade --reload)
run(2 "is not a folder" upgrade --packages "${WORK}/missing")
run(2 "power-cycle takes only --channels NAMES\nusage: qvsim" power-cycle --channels)
run(2 "power-cycle takes only --channels NAMES\nusage: qvsim" power-cycle 01-0)

# A damaged running state stops every command with its file and line.
file(WRITE "${WORK}/ch1.bin.running" "ProductId=0x0204\nHardwareVariant=1\nFirmware=1.4\nBoot=flash\n")
run(2 "^qvsim: [^\n]*ch1\\.bin\\.running:4: Boot: not factory, upgrade or configured\n$" scan)
run(2 "ch1\\.bin\\.running:4: Boot: " power-cycle)

# Two channels on one board and channel: their name is refused, their ids are not. A
# filter of another maker has no list name, only its instance id.
file(WRITE "${WORK}/twice.ini" "")
foreach(n 0 1)
  file(APPEND "${WORK}/twice.ini" "[Channel${n}]\nProductId=0x0102\nHardwareRev=A\nHardwareVariant=0\n"
       "DriverVersion=2.5.1234\nBoardIndex=1\nChannelIndex=0\nDeviceName=QV Quad HD\n"
       "FlashBase=0x100000\nFlashSize=0x100000\nFlashImage=twice${n}.bin\nFirmware=1.5\n"
       "InstanceId=QVSIM\\TWICE\\${n}\n")
endforeach()
file(APPEND "${WORK}/twice.ini" "[Channel2]\nOtherMaker=1\n")
set(ENV{QVSIM_CARDS} "${WORK}/twice.ini")
run(2 "^qvsim: power-cycle: '01-0' names 2 channels \\(\\[Channel0\\], \\[Channel1\\]\\); name one by its instance id\n$"
    power-cycle --channels "QVSIM\\TWICE\\1,01-0")
run(2 "^qvsim: power-cycle: no channel is named ''\n$" power-cycle --channels "QVSIM\\TWICE\\1,")
run(0 "^power-cycle \\[Channel1\\] 01-0 firmware=1\\.5 boot=configured\npower-cycle \\[Channel2\\] QVSIM\\\\WEBCAM\\\\0002 firmware=0\\.0 boot=configured\n$"
    power-cycle --channels "QVSIM\\WEBCAM\\0002,QVSIM\\TWICE\\1")

file(WRITE "${WORK}/bad.ini" "[Channel0]\nProductId=zz\n")
set(ENV{QVSIM_CARDS} "${WORK}/bad.ini")
run(2 "bad\\.ini:2: ProductId: \"zz\" is not a number" scan)
