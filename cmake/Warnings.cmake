# Warning flags applied to every target of this project.
add_library(korvanrt_warnings INTERFACE)
target_compile_options(korvanrt_warnings INTERFACE -Wall -Wextra)
# RapidJSON 1.1's member iterators declare comparison operators that C++20
# reverses; clang warns at every comparison of them in our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(korvanrt_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-ambiguous-reversed-operator>)
endif()
