# A prefix of the test's own for qvflash.exe over the emulated card driver: the cards
# of CARDS (a description's text; images under images/), qvflash.exe and qvftool.exe in
# its program folder with quad.qvf (1.6 into the factory region of product 0x0102
# rev A), and run() there. Set by the including script: QVFLASH, QVFTOOL, EMULATOR,
# WINE_CARDS, WORK, CARDS and, for the driver's request journal, JOURNAL. Sets
# `prefix`. The prefix is kept from run to run, the rest is made afresh.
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
# The default log's folder lives in the kept prefix: each run makes it afresh, so it
# counts only its own lines and meets the folder as qvflash makes it.
file(REMOVE_RECURSE "${WORK}/program/.wineprefix/drive_c/ProgramData/VEVuzudad")
file(MAKE_DIRECTORY "${WORK}/program" "${WORK}/images")
file(COPY "${QVFLASH}" "${QVFTOOL}" DESTINATION "${WORK}/program")
string(REPEAT "firmware" 8192 body)
file(WRITE "${WORK}/body.bin" "${body}")
file(WRITE "${WORK}/cards.ini" "${CARDS}")
if(JOURNAL)
  set(ENV{QVSIM_JOURNAL} "${JOURNAL}")
endif()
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

# The program runs from its folder, beside the packages.
set(QVFLASH "./qvflash.exe")
set(QVFLASH_HOME "${WORK}/program")
include("${CMAKE_CURRENT_LIST_DIR}/../qvflash_run.cmake")
