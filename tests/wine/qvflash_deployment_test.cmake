# What a deployment engine runs with qvflash.exe of the win build over the emulated
# card driver, in a prefix of its own: the detection rule, the install command without
# reload, the engine's restart (no power cycle: the cards keep running their old
# firmware), the rule again and the install run again (it writes nothing), then the
# power cycle, one card first. Run by CTest with -DQVFLASH=, -DQVFTOOL=, -DEMULATOR=,
# -DWINE_CARDS= and -DWORK=.
# Two quad channels of one board, both running 1.5 from blank flash.
set(channel "ProductId = 0x0102
HardwareRev = A
HardwareVariant = 0
DriverVersion = 2.5.1234
BoardIndex = 1
DeviceName = QV Quad HD
FlashBase = 0x100000
FlashSize = 0x100000
Firmware = 1.5
")
set(CARDS "[Channel0]
${channel}ChannelIndex = 0
FlashImage = images/ch0.bin

[Channel1]
${channel}ChannelIndex = 1
FlashImage = images/ch1.bin
")
set(journal "${WORK}/journal.txt")
set(JOURNAL "${journal}")
include("${CMAKE_CURRENT_LIST_DIR}/qvflash_prefix.cmake")
# cards(<expected status> <output regex> args...): scripts/wine-cards on the prefix.
function(cards expected pattern)
  execute_process(COMMAND ${WINE_CARDS} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL expected OR NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "wine-cards ${ARGN}: status ${status}, expected ${expected}, "
                        "output to match '${pattern}':\n${out}${err}")
  endif()
endfunction()
# running(<channel> <firmware> <boot>): what the card keeps beside its image.
function(running channel firmware boot)
  file(READ "${WORK}/images/ch${channel}.bin.running" state)
  if(NOT state MATCHES "\nProductId=0x0102\nHardwareVariant=0\nFirmware=${firmware}\nBoot=${boot}\n$")
    message(FATAL_ERROR "channel ${channel} keeps, not ${firmware} from ${boot}:\n${state}")
  endif()
endfunction()
# changes(<variable>): the erases and writes the driver has answered so far.
function(changes variable)
  file(STRINGS "${journal}" lines REGEX " op=(erase|write) ")
  list(LENGTH lines n)
  set(${variable} ${n} PARENT_SCOPE)
endfunction()

set(a "01-0 QV Quad HD")
set(b "01-1 QV Quad HD")
set(rule check --expect-channels 2 --packages .)
set(install upgrade --yes --no-reload --expect-channels 2 --packages .)

# The detection rule before the install, then the install command.
run(1 "^upgrade required: ${a}, ${b}\n$" ${rule})
running(0 "1\\.5" configured)
changes(before)
run(3010 "result: ${a}: 17 [^\n]*\nresult: ${b}: 17 [^\n]*\na power cycle is needed for "
    ${install} --log run.log)
changes(written)
if(NOT written GREATER before)
  message(FATAL_ERROR "the install wrote nothing (${before} erases and writes, then ${written})")
endif()

# The engine's restart is no power cycle: the cards still run 1.5, their 1.6 staged.
cards(0 "" --reboot "${WORK}/program")
running(0 "1\\.5" configured)
running(1 "1\\.5" configured)
run(0 "\"key\": \"01-0\", [^\n]*\"installed\": \"1\\.5\", [^\n]*\"staged\": true" list --json --packages .)
run(3010 "^staged, power cycle pending: ${a}, ${b}\n$" ${rule})
# The install run again finds its images in flash and writes nothing.
run(3010 "result: ${a}: 17 staged, power cycle pending\nresult: ${b}: 17 staged, power cycle pending\n"
    ${install} --log again.log)
changes(again)
if(NOT again EQUAL written)
  message(FATAL_ERROR "the second install erased or wrote (${written} before it, ${again} after)")
endif()

# A power cycle of one card: the other still waits for its own.
cards(2 "no channel is named '09-9'" --power-cycle "${WORK}/program" --channels 09-9)
run(3010 "^staged, power cycle pending: ${a}, ${b}\n$" ${rule})
cards(0 "power-cycle \\[Channel0\\] ROOT\\\\QVCARD\\\\0000 01-0\n" --power-cycle "${WORK}/program"
      --channels 01-0)
run(3010 "^staged, power cycle pending: ${b}\n$" ${rule})
running(0 "1\\.6" factory)
running(1 "1\\.5" configured)
# The power cycle of the machine: every card runs its new firmware.
cards(0 "\\[Channel0\\][^\n]*\n[^\n]*\\[Channel1\\]" --power-cycle "${WORK}/program")
run(0 "^up to date: 2 channels\n$" ${rule})
running(1 "1\\.6" factory)
changes(after)
if(NOT after EQUAL written)
  message(FATAL_ERROR "the power cycles erased or wrote (${written} before, ${after} after)")
endif()

# The same on a card that booted from its upgrade region, as one upgraded before does,
# with packages that have sections in both regions: 1.7 into its factory region, 1.8
# into its upgrade region (each brought up by a power cycle), then 1.9 staged there. The
# restart finds 1.9 staged, the install run again writes nothing and leaves the factory
# region (the copy the card falls back to) as it was.
foreach(version 1.7 1.8 1.9)
  file(MAKE_DIRECTORY "${WORK}/program/q${version}")
  execute_process(COMMAND ${EMULATOR} ./qvftool.exe build -o q${version}/quad.qvf --product 0x0102
                  --rev A --variant 0 --version ${version} --region 2 --section Factory.Main
                  0x110000 ../body.bin --section Upgrade.Main 0x180000 ../body.bin
                  WORKING_DIRECTORY "${WORK}/program" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qvftool could not build the ${version} package")
  endif()
endforeach()
set(one upgrade --yes --no-reload --channels 01-0 --log run.log)
foreach(version 1.7 1.8)
  run(3010 "result: ${a}: 17 " ${one} --packages q${version})
  cards(0 "" --power-cycle "${WORK}/program" --channels 01-0)
endforeach()
# The detection rule starts the prefix, and the card boots as the power cycle left it.
run(1 "^upgrade required: ${a}\n$" check --channels 01-0 --packages q1.9)
running(0 "1\\.8" upgrade)
# factory(<variable>): channel 0's factory header and section, as its image holds them.
function(factory variable)
  file(READ "${WORK}/images/ch0.bin" header LIMIT 4096 HEX)
  file(READ "${WORK}/images/ch0.bin" section OFFSET 65536 LIMIT 8000 HEX)
  set(${variable} "${header}${section}" PARENT_SCOPE)
endfunction()
factory(factory_before)
run(3010 "result: ${a}: 17 " ${one} --packages q1.9)
cards(0 "" --reboot "${WORK}/program")
running(0 "1\\.8" upgrade)
run(3010 "^staged, power cycle pending: ${a}\n$" check --channels 01-0 --packages q1.9)
changes(staged)
run(3010 "result: ${a}: 17 staged, power cycle pending\n" ${one} --packages q1.9)
changes(again)
if(NOT again EQUAL staged)
  message(FATAL_ERROR "the install run again erased or wrote (${staged} before it, ${again} after)")
endif()
factory(factory_after)
if(NOT factory_after STREQUAL factory_before)
  message(FATAL_ERROR "the factory region of a card booted from its upgrade region was rewritten")
endif()
cards(0 "" --power-cycle "${WORK}/program" --channels 01-0)
run(0 "^up to date: 1 channel\n$" check --channels 01-0 --packages q1.9)
running(0 "1\\.9" upgrade)
execute_process(COMMAND wineserver -k)
