# Runs PROGRAM and checks its exact standard output (EXPECTED + LF), an empty standard error
# and exit status 0. MODE: plain, args (ignored arguments) or stdin_closed.
if(MODE STREQUAL "args")
  set(command ${PROGRAM} "Rua das Flores" --help -x)
elseif(MODE STREQUAL "stdin_closed")
  # The shell closes descriptor 0 before the program starts.
  set(command sh -c "exec \"$0\" <&-" ${PROGRAM})
else()
  set(command ${PROGRAM})
endif()
execute_process(COMMAND ${command}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(want "${EXPECTED}\n")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status: expected 0, got '${status}'")
endif()
if(NOT out STREQUAL want)
  string(HEX "${out}" out_hex)
  string(HEX "${want}" want_hex)
  message(FATAL_ERROR "stdout: expected bytes ${want_hex}, got ${out_hex}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "stderr: expected nothing, got '${err}'")
endif()
