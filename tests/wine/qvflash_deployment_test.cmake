# What a deployment engine runs with qvflash.exe of the win build over the emulated
# card driver, in a prefix of its own: the detection rule, the install command without
# reload, the engine's restart (no power cycle: the cards keep running their old
# firmware), the rule again and the install run again (it writes nothing), then the
# power cycle, one card first. Run by CTest with -DQVFLASH=, -DQVFTOOL=, -DEMULATOR=,
# -DWINE_CARDS= and -DWORK= (its prefix is kept from run to run, the rest is made
# afresh).
# A run that failed may have left its programs in the prefix: they end first.
if(EXISTS "${WORK}/program/.wineprefix")
  set(ENV{WINEPREFIX} "${WORK}/program/.wineprefix")
  execute_process(COMMAND wineserver -k OUTPUT_QUIET ERROR_QUIET)
endif()
file(GLOB old LIST_DIRECTORIES true "${WORK}/*" "${WORK}/program/*")
list(FILTER old EXCLUDE REGEX "/program(/\\.wineprefix)?$")
if(old)
  file(REMOVE_RECURSE ${old})
endif()
file(MAKE_DIRECTORY "${WORK}/program" "${WORK}/images")
file(COPY "${QVFLASH}" "${QVFTOOL}" DESTINATION "${WORK}/program")
string(REPEAT "firmware" 8192 body)
file(WRITE "${WORK}/body.bin" "${body}")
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
file(WRITE "${WORK}/cards.ini" "[Channel0]
${channel}ChannelIndex = 0
FlashImage = images/ch0.bin

[Channel1]
${channel}ChannelIndex = 1
FlashImage = images/ch1.bin
")
set(journal "${WORK}/journal.txt")
set(ENV{QVSIM_JOURNAL} "${journal}")
execute_process(COMMAND ${WINE_CARDS} "${WORK}/cards.ini" "${WORK}/program"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
unset(ENV{QVSIM_JOURNAL})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wine-cards failed:\n${out}${err}")
endif()
string(REGEX MATCH "[^\n]+\n?$" prefix "${out}")
string(STRIP "${prefix}" prefix)
set(ENV{WINEPREFIX} "${prefix}")

execute_process(COMMAND ${EMULATOR} ./qvftool.exe build -o quad.qvf --product 0x0102 --rev A
                --variant 0 --version 1.6 --region 1 --section Factory.Main 0x110000 ../body.bin
                WORKING_DIRECTORY "${WORK}/program" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qvftool could not build the package")
endif()

# run(<expected status> <output regex> args...), in the folder of the programs.
function(run expected pattern)
  execute_process(COMMAND ${EMULATOR} ./qvflash.exe ${ARGN} WORKING_DIRECTORY "${WORK}/program"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}${err}")
  # Wine hands the process's exit code to its Unix caller in 8 bits: 3010 is 194.
  math(EXPR expected "${expected} % 256")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "qvflash ${ARGN}: status ${status}, expected ${expected}\n${out}")
  endif()
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "qvflash ${ARGN}: output does not match '${pattern}':\n${out}")
  endif()
endfunction()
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
execute_process(COMMAND wineserver -k)
