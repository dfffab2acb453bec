# scripts/wine-cards refuses a description the emulated driver cannot serve, naming
# the file, the line and the key, and leaves the prepared prefix as it was.
set(cases
  "ProductId = 0x10000|3: ProductId: \"0x10000\" is not a number"
  "Faults = read:flip@1|3: Faults: the emulated driver has no such fault for read"
  "Faults = open:fail@1|3: Faults: Wine opens a device without waiting"
  "InstanceId = ROOT\\\\X\\\\0|3: InstanceId: Windows names the device itself"
  "Faults = erase:fail@p0.5|3: Faults: the emulated driver counts occurrences")
set(base "[Channel0]\nProductId = 0x0102\nHardwareRev = A\nHardwareVariant = 0\nDriverVersion = 1.2.3\nBoardIndex = 1\nChannelIndex = 0\nDeviceName = X\nFlashBase = 0\nFlashSize = 4096\nFirmware = 1.0\n")
# One server for all the cases, ended with the test, instead of one start-up each.
execute_process(COMMAND sh -c "wineserver -p3 </dev/null >/dev/null 2>&1")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 line)
  list(GET parts 1 expected)
  string(REGEX MATCH "^[A-Za-z]+" key "${line}")
  string(REGEX REPLACE "${key} = [^\n]*\n" "" text "${base}")
  string(REPLACE "[Channel0]\n" "[Channel0]\n; line 2\n${line}\n" text "${text}")
  file(WRITE ${WORK}/bad.ini "${text}")
  execute_process(COMMAND ${WINE_CARDS} ${WORK}/bad.ini ${DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "accepted: ${line}")
  endif()
  if(NOT err MATCHES "${WORK}/bad.ini:${expected}")
    message(FATAL_ERROR "for \"${line}\" the message was:\n${err}")
  endif()
endforeach()
# A running state kept beside the image that the driver could not boot from: damaged,
# or another card's.
foreach(case IN ITEMS "0x0102|sideways|4: Boot: not factory, upgrade or configured"
                      "0x0300|upgrade|1: ProductId: 0x0300 is another card's")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 product)
  list(GET parts 1 boot)
  list(GET parts 2 expected)
  file(WRITE ${WORK}/bad.ini "${base}FlashImage = bad.bin\n")
  file(WRITE ${WORK}/bad.bin.running "ProductId=${product}\nHardwareVariant=0\nFirmware=1.6\nBoot=${boot}\n")
  execute_process(COMMAND ${WINE_CARDS} ${WORK}/bad.ini ${DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE ${WORK}/bad.bin.running)
  if(rc EQUAL 0 OR NOT err MATCHES "${WORK}/bad.bin.running:${expected}")
    message(FATAL_ERROR "for a running state of ${product} booted from ${boot}: status ${rc}:\n${err}")
  endif()
endforeach()
# Nothing was installed: the prepared channels are all still there.
execute_process(COMMAND wine reg query "HKLM\\System\\CurrentControlSet\\Enum\\ROOT\\QVCARD\\0005\\Device Parameters" /v Channel
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a refused description changed the prefix")
endif()
execute_process(COMMAND wineserver -w)
