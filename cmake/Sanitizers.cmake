# KORVANRT_SANITIZE selects the sanitizers of the whole build.
if(KORVANRT_SANITIZE)
  add_compile_options(-fsanitize=${KORVANRT_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KORVANRT_SANITIZE})
  # clang reports inside system headers that gcc builds suppress at run time;
  # its ignore list exempts them when compiling, whatever the environment.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KORVANRT_SANITIZE MATCHES "undefined")
    add_compile_options(-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/sanitizer-ignorelist.txt)
  endif()
endif()
