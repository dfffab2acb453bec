# The restart tests in their two halves around a restart of the prefix: the reloads
# (RefusedDisableBeforeRestart), scripts/wine-cards --reboot, then what the restart
# left (RefusedDisableAfterRestart). Run by CTest with -DEMULATOR=, -DTESTS= (the
# device tests), -DWINE_CARDS=, -DDIR= (the folder of the prepared prefix) and
# -DWORK= (a scratch folder).
function(run what)
  # Into a file: a program that holds a channel outlives the tests until the restart.
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE ${WORK}/restart.log
                  ERROR_FILE ${WORK}/restart.log)
  file(READ ${WORK}/restart.log out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()
run("the reloads" ${EMULATOR} ${TESTS} --gtest_filter=Cases/RefusedDisableBeforeRestart.*)
run("the restart" ${WINE_CARDS} --reboot ${DIR})
run("the checks after the restart" ${EMULATOR} ${TESTS}
    --gtest_filter=Cases/RefusedDisableAfterRestart.*)
