# The restart tests in their two halves around a restart of the prefix: the reloads
# (RefusedDisableBeforeRestart), scripts/wine-cards --reboot, then what the restart
# left (RefusedDisableAfterRestart). Run by CTest with -DEMULATOR=, -DTESTS= (the
# device tests), -DWINE_CARDS=, -DDIR= (the folder of the prepared prefix) and
# -DWORK= (a scratch folder).
# run(<result variable> <what> command...): the command's output into a file, as a
# program that holds a channel outlives the tests until the restart.
function(run result what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE ${WORK}/restart.log
                  ERROR_FILE ${WORK}/restart.log)
  file(READ ${WORK}/restart.log out)
  if(rc EQUAL 0)
    message(STATUS "${out}")
    set(${result} "" PARENT_SCOPE)
  else()
    set(${result} "${what} failed (${rc}):\n${out}" PARENT_SCOPE)
  endif()
endfunction()
run(before "the reloads" ${EMULATOR} ${TESTS} --gtest_filter=Cases/RefusedDisableBeforeRestart.*)
# Whatever the reloads did, the restart ends the programs that hold channels.
run(restart "the restart" ${WINE_CARDS} --reboot ${DIR})
if(before OR restart)
  message(FATAL_ERROR "${before}${restart}")
endif()
run(after "the checks after the restart" ${EMULATOR} ${TESTS}
    --gtest_filter=Cases/RefusedDisableAfterRestart.*)
if(after)
  message(FATAL_ERROR "${after}")
endif()
