# Reuse object files across builds and build trees when ccache is installed.
#
# Its settings travel with the compiler command, so a build started by plain cmake or ninja
# caches as scripts/build.sh does:
#   base_dir   paths below the checkout are hashed relative to it (and hash_dir off), so a fresh
#              clone in another folder, as CI makes, reuses the objects of an earlier build;
#   sloppiness pch_defines,time_macros: needed to cache files compiled with a precompiled header
#              (cmake/PrecompiledHeaders.cmake). time_macros also lets juce_core.cpp hit, whose
#              __DATE__ and __TIME__ (JUCE's Time::getCompilationDate, which nothing here calls)
#              otherwise made ccache compile it again in every build;
#   depend     on a miss ccache takes the included files from the compiler's own dependency
#              file (-MD, which CMake always passes) instead of running the preprocessor first:
#              a full preprocessing pass over LibTorch and JUCE saved on every file of a cold build.
find_program (CCACHE_PROGRAM ccache)
if (CCACHE_PROGRAM)
    set (launcher /usr/bin/env
        "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros
        CCACHE_DEPEND=1
        "${CCACHE_PROGRAM}")
    set (CMAKE_C_COMPILER_LAUNCHER   ${launcher})
    set (CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
