# Runs PROGRAM and checks its exact standard output (EXPECTED + LF), an empty standard error
# and exit status 0. MODE: plain, args (ignored arguments) or stdin_closed. PROGRAM may be a
# list: an emulator and its arguments before the program.
if(MODE STREQUAL "args")
  set(command ${PROGRAM} "Rua das Flores" --help -x)
elseif(MODE STREQUAL "stdin_closed")
  # The shell closes descriptor 0 before the program starts.
  set(command sh -c "exec \"$0\" \"$@\" <&-" ${PROGRAM})
else()
  set(command ${PROGRAM})
endif()
# Through files, read as hex: captured output would drop the CR of a CR LF.
set(out_file ${CMAKE_CURRENT_BINARY_DIR}/cli_test.${MODE}.out)
set(err_file ${CMAKE_CURRENT_BINARY_DIR}/cli_test.${MODE}.err)
execute_process(COMMAND ${command}
                RESULT_VARIABLE status OUTPUT_FILE ${out_file} ERROR_FILE ${err_file})
file(READ ${out_file} out_hex HEX)
file(READ ${err_file} err)
string(HEX "${EXPECTED}\n" want_hex)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status: expected 0, got '${status}'")
endif()
if(NOT out_hex STREQUAL want_hex)
  message(FATAL_ERROR "stdout: expected bytes ${want_hex}, got ${out_hex}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "stderr: expected nothing, got '${err}'")
endif()
