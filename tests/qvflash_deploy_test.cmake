# What a deployment engine runs, each step a process of its own over the same emulated
# cards: check, an upgrade without reload, a restart (the cards keep running what they
# booted), check again and a second upgrade that writes nothing, a power cycle, check.
# Run by CTest with -DQVFLASH=, -DQVFTOOL=, -DEMULATOR= (may be empty) and -DWORK= (a
# scratch folder, emptied first).
include("${CMAKE_CURRENT_LIST_DIR}/qvflash_work.cmake")
set(ENV{QVSIM_JOURNAL} "journal.log")
# written(<variable>): how many erase and write requests the journal holds.
function(written variable)
  set(n 0)
  if(EXISTS "${WORK}/journal.log")
    file(STRINGS "${WORK}/journal.log" requests REGEX " op=(erase|write) ")
    list(LENGTH requests n)
  endif()
  set(${variable} ${n} PARENT_SCOPE)
endfunction()
# result(<file> <regex>): the result document of a run.
function(result file pattern)
  file(READ "${WORK}/${file}" text)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${file} does not match '${pattern}':\n${text}")
  endif()
endfunction()

set(quad "01-0 QV Quad HD")
set(install upgrade --yes --no-reload --expect-channels 2 --packages packages --log run.log)
set(detect check --expect-channels 2 --packages packages)

run(1 "upgrade required: ${quad}\n" ${detect})
run(3010 "result: ${quad}: 17 " ${install} --result first.json)
result(first.json "\"command\": \"upgrade\", [^\n]*\"exitStatus\": 3010, \"pending\": \"powerCycle\", \"channels\": \\[\n  \\{\"name\": \"${quad}\", \"key\": \"01-0\", [^\n]*\"before\": \"1\\.5\", \"after\": \"1\\.5\", \"package\": \\{\"file\": \"a\\.qvf\", \"version\": \"1\\.6\", \"sha256\": \"[0-9a-f]+\"\\}, \"region\": \"factory\", \"attempts\": 1, \"status\": 17, [^\n]*\"staged\": false, \"powerCycle\": true, \"changed\": true\\}")
written(first)
if(first EQUAL 0)
  message(FATAL_ERROR "the first upgrade wrote nothing")
endif()

# A restart is no power cycle: the card still runs 1.5, and its new image waits.
run(3010 "staged, power cycle pending: ${quad}\n" ${detect})
run(3010 "result: ${quad}: 17 staged, power cycle pending\n" ${install} --result second.json)
result(second.json "\"name\": \"${quad}\", [^\n]*\"region\": null, \"attempts\": 0, \"status\": 17, [^\n]*\"staged\": true, \"powerCycle\": true, \"changed\": false\\}")
written(second)
if(NOT second EQUAL first)
  message(FATAL_ERROR "the second upgrade erased or wrote ${second} - ${first} times")
endif()

# The power cycle: every card boots from its flash, so nothing of a running state stays.
file(GLOB kept "${WORK}/*.running")
if(NOT kept)
  message(FATAL_ERROR "the cards keep no running state beside their images")
endif()
file(REMOVE ${kept})
run(0 "up to date: 2 channels\n" ${detect})
# The engine's next run finds nothing to do and touches nothing.
run(0 "result: ${quad}: 2 " ${install} --result third.json)
result(third.json "\"name\": \"${quad}\", [^\n]*\"before\": \"1\\.6\", \"after\": \"1\\.6\", [^\n]*\"region\": null, \"attempts\": 0, \"status\": 2, [^\n]*\"powerCycle\": false, \"changed\": false\\}")
written(third)
if(NOT third EQUAL first)
  message(FATAL_ERROR "the run after the power cycle erased or wrote")
endif()
