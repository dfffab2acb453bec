# The scratch folder of the qvflash tests over the simulated platform: emptied, with
# two channels of two card kinds (one on board 12) and a package for the first in
# packages/, and run() in it. Set by the including script: QVFLASH, QVFTOOL, EMULATOR
# (may be empty) and WORK.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/packages")
string(REPEAT "firmware" 1000 body)
file(WRITE "${WORK}/body.bin" "${body}")
file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/two_cards.ini" "${WORK}/cards.ini")
# Relative to the working folder, so the same text serves the host and Wine.
set(ENV{QVSIM_CARDS} "cards.ini")

execute_process(COMMAND ${EMULATOR} "${QVFTOOL}" build -o packages/a.qvf --product 0x0102
                --rev A --variant 0 --version 1.6 --region 1 --section Factory.Main 0x110000 body.bin
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE built OUTPUT_QUIET ERROR_QUIET)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "qvftool could not build the package")
endif()
set(QVFLASH_HOME "${WORK}")
include("${CMAKE_CURRENT_LIST_DIR}/qvflash_run.cmake")
