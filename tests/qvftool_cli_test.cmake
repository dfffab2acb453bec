# The built qvftool end to end: its own command line, files and exit statuses, under
# Wine for the cross build. Run by CTest with -DTOOL=, -DEMULATOR= (may be empty) and
# -DWORK= (a scratch folder, emptied first).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/body.bin" "firmware body")

# run(<expected status> <stdout regex> args...)
function(run expected pattern)
  execute_process(COMMAND ${EMULATOR} "${TOOL}" ${ARGN}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "qvftool ${ARGN}: status ${status}, expected ${expected}\n${out}${err}")
  endif()
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "qvftool ${ARGN}: output does not match '${pattern}':\n${out}${err}")
  endif()
endfunction()

run(0 "^out\\.qvf: written \\(198 bytes, 1 section\\)\n$"
    build -o out.qvf --product 0x0102 --rev A --variant 0 --version 1.5 --region 2
    --section Upgrade.X 0x10000 body.bin)
run(0 "^out\\.qvf: accepted product=0x0102 rev=A variant=0 version=1\\.5 region=2 sections=1\n$"
    check out.qvf)
run(1 "\nmissing\\.qvf: rejected \\(cannot open\\)\n$" check out.qvf missing.qvf)
run(0 "\n  0  Upgrade\\.X         0x00010000  13          0x0000052B  upgrade  no\n$" info out.qvf)
# The manifest of the folder: the package's SHA-256, as CMake computes it too.
file(SHA256 "${WORK}/out.qvf" digest)
run(0 "^${digest}  out\\.qvf\n$" manifest .)
run(2 "^$")
run(2 "^$" build -o x.qvf --product 0x10000 --rev A --variant 0 --version 1.5 --region 2)
run(1 "^$" build -o x.qvf --product 1 --rev A --variant 0 --version 1.5 --region 2
    --section S 0 missing.bin)
if(EXISTS "${WORK}/x.qvf")
  message(FATAL_ERROR "a refused build left x.qvf behind")
endif()

# Arguments beyond ASCII arrive whole (UTF-8 on the host). Wine's translation of a
# command line depends on its locale, so only the host build runs this.
if(NOT EMULATOR)
  file(WRITE "${WORK}/körper.bin" "x")
  run(0 "^paket-ä\\.qvf: written" build -o "paket-ä.qvf" --product 1 --rev A --variant 0
      --version 1.0 --region 2 --section S 0 "körper.bin")
  run(0 "^paket-ä\\.qvf: accepted " check "paket-ä.qvf")
endif()
