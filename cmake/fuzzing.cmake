# add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
# A fuzz target's entry point sits beside the unit it drives, named <unit>_fuzz.cpp; its seed
# corpus is the folder CORPUS (by convention fuzz/<name>/).
# With PROJECT_FUZZERS (clang) the target links libFuzzer (the preset instruments every library
# with -fsanitize=fuzzer-no-link, so coverage reaches inside them); otherwise it links a small replay
# main, and CTest runs it over the committed seed corpus as a "fuzz" test.
function(add_fuzz_target name)
  cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT arg_CORPUS OR NOT IS_DIRECTORY ${arg_CORPUS})
    message(FATAL_ERROR "fuzz target ${name}: CORPUS '${arg_CORPUS}' is not a folder")
  endif()
  foreach(source ${arg_SOURCES})
    get_filename_component(source_path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(source_dir ${source_path} DIRECTORY)
    if(NOT source MATCHES "_fuzz\\.cpp$" OR NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      message(WARNING "fuzz target ${name}: ${source} should be <unit>_fuzz.cpp beside its unit")
    endif()
  endforeach()
  if(PROJECT_FUZZERS)
    add_executable(${name} ${arg_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # ./dev test runs every program of this folder, each on a copy of the corpus named in the
    # file beside it, so it depends neither on where the source is nor on the program's name.
    set(dir ${CMAKE_BINARY_DIR}/fuzzers)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
    file(GENERATE OUTPUT ${dir}/$<TARGET_FILE_NAME:${name}>.corpus CONTENT "${arg_CORPUS}\n")
  elseif(PROJECT_TESTS)
    add_executable(${name} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${arg_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz)
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS} project_warnings)
endfunction()
