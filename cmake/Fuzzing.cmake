# KORVANRT_FUZZ instruments the whole build for libFuzzer's coverage feedback;
# fuzz/ then links each target with libFuzzer's driver.
if(KORVANRT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVANRT_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
