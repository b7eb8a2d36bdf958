# AURIVOX_SANITIZER=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# AURIVOX_SANITIZER=thread with ThreadSanitizer. Each wants its own build tree.
#
# AURIVOX_FUZZING=ON (clang only, with AURIVOX_SANITIZER=address) adds libFuzzer's coverage
# instrumentation to the same objects and builds the fuzz targets of tests/fuzz. One tree then
# serves both the ASan+UBSan test run and the fuzzers: the test binaries link the sanitizer
# runtime, which carries no-op hooks for the coverage callbacks, and only the fuzz targets link
# libFuzzer itself (aurivox_add_fuzz_target below).
option (AURIVOX_FUZZING "Build the libFuzzer targets (clang, AURIVOX_SANITIZER=address)" OFF)

if (AURIVOX_FUZZING)
    if (NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message (FATAL_ERROR "AURIVOX_FUZZING needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-14")
    endif()
    if (NOT AURIVOX_SANITIZER STREQUAL "address")
        message (FATAL_ERROR "AURIVOX_FUZZING goes with AURIVOX_SANITIZER=address")
    endif()
endif()

# Line tables only (-g1; clang's -gline-tables-only): a sanitizer's report names function, file
# and line of every frame from them. Full debug information (-g), types and variables, is not
# needed for that, and made these trees' objects larger and their compiles and links slower.
if (CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set (AURIVOX_SANITIZER_DEBUG_INFO -gline-tables-only)
else()
    set (AURIVOX_SANITIZER_DEBUG_INFO -g1)
endif()

function (aurivox_apply_sanitizers target)
    if (AURIVOX_SANITIZER STREQUAL "address")
        set (flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined ${AURIVOX_SANITIZER_DEBUG_INFO})
    elseif (AURIVOX_SANITIZER STREQUAL "thread")
        set (flags -fsanitize=thread -fno-omit-frame-pointer ${AURIVOX_SANITIZER_DEBUG_INFO})
    elseif (AURIVOX_SANITIZER STREQUAL "")
        return()
    else()
        message (FATAL_ERROR "Unknown AURIVOX_SANITIZER '${AURIVOX_SANITIZER}'")
    endif()
    set (compile_flags ${flags})
    if (AURIVOX_FUZZING)
        list (APPEND compile_flags -fsanitize=fuzzer-no-link)
    endif()
    if (AURIVOX_SANITIZER STREQUAL "address" AND DEFINED JUCE_MODULES_DIR)
        # JUCE's own sources are compiled into the target: their UBSan reports are made
        # recoverable, so that tests/sanitizers/ubsan.supp can name the known ones (a suppression
        # cannot stop a non-recoverable check). halt_on_error=1 still fails on any other.
        file (GLOB juce_units "${JUCE_MODULES_DIR}/*/*.cpp")
        set_source_files_properties (${juce_units} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-fsanitize-recover=undefined")
    endif()
    # Debug paths relative to the checkout keep ccache hits across clones.
    target_compile_options (${target} PUBLIC ${compile_flags} "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")
    target_link_options (${target} PUBLIC ${flags})
endfunction()

# A libFuzzer executable over the shared code: it links libFuzzer's main, the rest comes
# through AurivoxFX's public sanitizer flags.
function (aurivox_add_fuzz_target target)
    add_executable (${target} ${ARGN})
    aurivox_link_shared_code (${target})
    target_link_options (${target} PRIVATE -fsanitize=fuzzer)
endfunction()

# The plug-in formats of an AddressSanitizer tree, for running them in a real host (Ardour,
# jalv) that is not itself instrumented: clang links its sanitizer runtime into executables
# only, so the bundles take the shared runtime instead, and the host is started with that
# runtime preloaded (scripts/daw-asan.sh). JUCE's LV2 helper loads the bundle at build time to
# write its manifest; it carries the runtime itself, so that the runtime comes first there too.
function (aurivox_make_formats_loadable_with_sanitizer)
    if (NOT AURIVOX_SANITIZER STREQUAL "address" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        return()
    endif()
    execute_process (COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                     OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component (runtime_dir "${runtime}" DIRECTORY)
    foreach (target ${ARGN})
        if (TARGET ${target})
            target_link_options (${target} PRIVATE -shared-libasan "-Wl,-rpath,${runtime_dir}")
        endif()
    endforeach()
    if (TARGET juce_lv2_helper)
        target_link_options (juce_lv2_helper PRIVATE -fsanitize=address -shared-libasan "-Wl,-rpath,${runtime_dir}")
        target_sources (juce_lv2_helper PRIVATE "${CMAKE_SOURCE_DIR}/cmake/Lv2HelperSanitizerOptions.cpp")
    endif()
endfunction()
