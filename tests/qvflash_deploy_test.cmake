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

# The same sequence on a card that booted from its upgrade region, as one upgraded
# before does, with a package that has sections in both regions: its new image goes to
# the upgrade region, is found there after the restart, and the factory region (the
# copy the card falls back to) is never rewritten for it.
set(duo "12-3 QV Duo")
foreach(version 1.5 1.6 1.7)
  file(MAKE_DIRECTORY "${WORK}/duo-${version}")
  execute_process(COMMAND ${EMULATOR} "${QVFTOOL}" build -o duo-${version}/d.qvf --product 0x0204
                  --rev B --variant 1 --version ${version} --region 2 --section Factory.Main 0x10000
                  body.bin --section Upgrade.Main 0x80000 body.bin
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE built OUTPUT_QUIET ERROR_QUIET)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "qvftool could not build the ${version} package")
  endif()
endforeach()
set(duo_install upgrade --yes --channels 12-3 --log run.log)
# 1.5 into the factory region and booted; then 1.6 into the upgrade region, booted from
# there.
run(0 "result: ${duo}: 16 " ${duo_install} --packages duo-1.5)
run(0 "result: ${duo}: 16 " ${duo_install} --packages duo-1.6)
file(READ "${WORK}/ch1.bin.running" state)
if(NOT state MATCHES "Firmware=1\\.6\nBoot=upgrade\n")
  message(FATAL_ERROR "the duo does not run 1.6 from its upgrade region:\n${state}")
endif()
# factory(<variable>): the duo's factory header and section, as its image holds them.
function(factory variable)
  file(READ "${WORK}/ch1.bin" header OFFSET 0 LIMIT 4096 HEX)
  file(READ "${WORK}/ch1.bin" section OFFSET 65536 LIMIT 8000 HEX)
  set(${variable} "${header}${section}" PARENT_SCOPE)
endfunction()
factory(factory_before)

set(duo_detect check --channels 12-3 --packages duo-1.7)
run(1 "upgrade required: ${duo}\n" ${duo_detect})
run(3010 "result: ${duo}: 17 " ${duo_install} --no-reload --packages duo-1.7 --result duo.json)
result(duo.json "\"name\": \"${duo}\", [^\n]*\"region\": \"upgrade\", \"attempts\": 1, \"status\": 17, ")
# The restart: the card still runs 1.6 from its upgrade region, 1.7 waits there.
run(3010 "staged, power cycle pending: ${duo}\n" ${duo_detect})
run(0 "12-3 QV Duo +2\\.6\\.7 +B +1\\.6 +1\\.7 +0 +yes " list --channels 12-3 --packages duo-1.7)
written(before_second)
run(3010 "result: ${duo}: 17 staged, power cycle pending\n" ${duo_install} --no-reload
    --packages duo-1.7 --result duo-again.json)
result(duo-again.json "\"name\": \"${duo}\", [^\n]*\"staged\": true, \"powerCycle\": true, \"changed\": false\\}")
written(after_second)
if(NOT after_second EQUAL before_second)
  message(FATAL_ERROR "the second upgrade of the duo erased or wrote")
endif()
factory(factory_after)
if(NOT factory_after STREQUAL factory_before)
  message(FATAL_ERROR "the duo's factory region was rewritten")
endif()
# The power cycle brings 1.7 up.
file(REMOVE "${WORK}/ch1.bin.running")
run(0 "up to date: 1 channel\n" ${duo_detect})
