# Compiles through ccache when it is installed (KORVANRT_CCACHE=OFF turns it
# off). Paths are hashed relative to the source tree, so every clone and
# build directory of the project shares one cache: a rebuild of a clean
# clone, or a second build type, recompiles only what changed.
option(KORVANRT_CCACHE "Compile through ccache when it is installed" ON)
if(KORVANRT_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KORVANRT_CCACHE_PROGRAM ccache)
  if(KORVANRT_CCACHE_PROGRAM)
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
                 ${KORVANRT_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
