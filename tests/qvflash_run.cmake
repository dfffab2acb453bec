# run(<expected status> <output regex> args...): one qvflash command line, its output
# and standard error together (without carriage returns) matched against the regex.
# Set by the including script: QVFLASH (the program), EMULATOR (may be empty),
# QVFLASH_HOME (the folder it runs in) and, for an answer on standard input,
# QVFLASH_INPUT (a file; never a terminal).
function(run expected pattern)
  set(input)
  if(QVFLASH_INPUT)
    set(input INPUT_FILE "${QVFLASH_INPUT}")
  endif()
  execute_process(COMMAND ${EMULATOR} "${QVFLASH}" ${ARGN} WORKING_DIRECTORY "${QVFLASH_HOME}"
                  ${input} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}${err}")
  # A Unix parent sees the exit code in 8 bits, from Wine too: 3010 is 194.
  math(EXPR expected "${expected} % 256")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "qvflash ${ARGN}: status ${status}, expected ${expected}\n${out}")
  endif()
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "qvflash ${ARGN}: output does not match '${pattern}':\n${out}")
  endif()
endfunction()
