# Warning flags shared by every target of ours; linked privately so they never leak to users.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall
  -Wextra
  -Wpedantic
  -Wshadow               # a local hiding another is nearly always a mistake
  -Wconversion           # silent narrowing of lengths and code points
  -Wsign-conversion      # not implied by -Wconversion on GCC
  -Wold-style-cast       # casts must say what they do
  -Wnon-virtual-dtor
  -Woverloaded-virtual
  -Wimplicit-fallthrough # switch cases over token and state kinds
  -Wformat=2
  -Wundef
  -Wcast-qual
)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(project_warnings INTERFACE
    -Wduplicated-cond
    -Wduplicated-branches
    -Wlogical-op
    -Wuseless-cast
  )
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # GCC 12 reports false positives here, so only clang checks it.
  target_compile_options(project_warnings INTERFACE -Wnull-dereference)
endif()
if(PROJECT_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
