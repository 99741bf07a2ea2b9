# add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
# The seed corpus lives in fuzz/<name>/ by convention.
# With PROJECT_FUZZERS (clang) the target links libFuzzer (the preset instruments every library
# with -fsanitize=fuzzer-no-link, so coverage reaches inside them); otherwise it links a small replay
# main, and CTest runs it over the committed seed corpus as a "fuzz" test.
function(add_fuzz_target name)
  cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(PROJECT_FUZZERS)
    add_executable(${name} ${arg_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # ./dev test runs every program in this folder with the seeds of fuzz/<name>/.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  elseif(PROJECT_TESTS)
    add_executable(${name} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${arg_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz)
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS} project_warnings)
endfunction()
