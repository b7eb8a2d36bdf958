# Precompiled headers for the targets that compile many of our own files.
#
# Most files of the plug-in and its tests include LibTorch's <torch/script.h> and JUCE's audio and
# GUI modules (through PluginProcessor.h, ModelEngine.h): parsing them again in each such file
# was the larger part of compiling it. Only headers from outside this repository are
# precompiled, so that editing one of our own headers does not rebuild the header, and with it
# every object that uses it.
#
# The header costs about as much to build as three or four files of ours, so only the targets of
# many such files use one: the plug-in's shared code and the test executable. Each builds its
# own rather than reusing another's (REUSE_FROM): they differ in -fPIC/-fPIE, visibility and in
# how some definitions are quoted, and GCC then quietly parses the headers in full instead.
#
# GCC only by default. ccache caches GCC's header and the objects built with it across clones
# in different folders (cmake/Ccache.cmake). Clang writes the absolute paths of the build tree
# into its header, so every object built with it misses the cache in a clone elsewhere.
# scripts/test.sh still turns it on for its clang tree (AddressSanitizer and the fuzz targets):
# that tree builds in the background, and with an empty cache, where a whole run waited for it,
# the header halves the compile of each file that uses LibTorch (16 s to 7 s); with a full
# cache the misses cost the background build a few minutes that the main tests leave idle.
if (CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set (aurivox_precompile_default ON)
else()
    set (aurivox_precompile_default OFF)
endif()
option (AURIVOX_PRECOMPILE_HEADERS "Precompile LibTorch's and JUCE's headers for the targets of many files"
        ${aurivox_precompile_default})

set (AURIVOX_PRECOMPILED_HEADERS
    "$<$<COMPILE_LANGUAGE:CXX>:<torch/script.h$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<juce_audio_processors/juce_audio_processors.h$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<juce_dsp/juce_dsp.h$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<juce_gui_extra/juce_gui_extra.h$<ANGLE-R>>")

# Whether a file of ours reaches LibTorch through its includes, followed through our own
# headers. Memoised per file for the configure run.
set (AURIVOX_HEAVY_INCLUDE_REGEX "<(torch|ATen)/")
function (aurivox_reaches_heavy_headers file result)
    get_property (known GLOBAL PROPERTY "aurivox_heavy:${file}" SET)
    if (known)
        get_property (heavy GLOBAL PROPERTY "aurivox_heavy:${file}")
        set (${result} ${heavy} PARENT_SCOPE)
        return()
    endif()
    set_property (GLOBAL PROPERTY "aurivox_heavy:${file}" OFF)   # a cycle of includes ends here
    get_filename_component (dir "${file}" DIRECTORY)
    file (STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
    set (heavy OFF)
    foreach (line IN LISTS includes)
        if (line MATCHES "${AURIVOX_HEAVY_INCLUDE_REGEX}")
            set (heavy ON)
        elseif (line MATCHES "\"([^\"]+)\"")
            set (name "${CMAKE_MATCH_1}")
            foreach (base "${dir}" "${CMAKE_SOURCE_DIR}/Source" "${CMAKE_SOURCE_DIR}/tests/helpers")
                if (EXISTS "${base}/${name}")
                    aurivox_reaches_heavy_headers ("${base}/${name}" heavy)
                    break()
                endif()
            endforeach()
        endif()
        if (heavy)
            break()
        endif()
    endforeach()
    set_property (GLOBAL PROPERTY "aurivox_heavy:${file}" ${heavy})
    set (${result} ${heavy} PARENT_SCOPE)
endfunction()

# Run once the target has all its sources: its files that do not reach LibTorch compile without
# the header. GCC compiles the header's inline code again in every file that uses it, which at
# -O3 costs about as much as a file that does use LibTorch: a file that does not (a few seconds
# on its own, or JUCE alone) took ten times longer with the header.
function (aurivox_skip_precompiled_headers_for_light_files target)
    get_target_property (sources ${target} SOURCES)
    get_target_property (source_dir ${target} SOURCE_DIR)
    foreach (source IN LISTS sources)
        if (NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "^\\$<")
            continue()
        endif()
        get_filename_component (path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        if (EXISTS "${path}")
            aurivox_reaches_heavy_headers ("${path}" heavy)
            if (NOT heavy)
                set_source_files_properties ("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endif()
    endforeach()
endfunction()

# target [extra headers...]: the target's files that reach LibTorch compile with the header. JUCE's module files (and our own module's) set their configuration
# before including JUCE, and so keep including it themselves.
function (aurivox_precompile_headers target)
    if (NOT AURIVOX_PRECOMPILE_HEADERS)
        return()
    endif()
    set (extra)
    foreach (header ${ARGN})
        list (APPEND extra "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
    endforeach()
    target_precompile_headers (${target} PRIVATE ${AURIVOX_PRECOMPILED_HEADERS} ${extra})

    file (GLOB module_units
        "${JUCE_MODULES_DIR}/*/*.cpp"
        "${CMAKE_SOURCE_DIR}/modules/*/*.cpp")
    set_source_files_properties (${module_units} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    # A deferred call reads its arguments when it runs: the target's name goes in as text.
    cmake_language (EVAL CODE "cmake_language (DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL aurivox_skip_precompiled_headers_for_light_files [[${target}]])")

    if (CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # On a direct-mode miss, ccache's preprocessor pass then names the precompiled header
        # instead of expanding all of its text again.
        target_compile_options (${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    elseif (CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # Without it ccache cannot cache the header or the objects built with it.
        target_compile_options (${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
    endif()
endfunction()
