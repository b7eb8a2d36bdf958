# AURIVOX_SANITIZER=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# AURIVOX_SANITIZER=thread with ThreadSanitizer. Each wants its own build tree.
function (aurivox_apply_sanitizers target)
    if (AURIVOX_SANITIZER STREQUAL "address")
        set (flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g)
    elseif (AURIVOX_SANITIZER STREQUAL "thread")
        set (flags -fsanitize=thread -fno-omit-frame-pointer -g)
    elseif (AURIVOX_SANITIZER STREQUAL "")
        return()
    else()
        message (FATAL_ERROR "Unknown AURIVOX_SANITIZER '${AURIVOX_SANITIZER}'")
    endif()
    # Debug paths relative to the checkout keep ccache hits across clones.
    target_compile_options (${target} PUBLIC ${flags} "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")
    target_link_options (${target} PUBLIC ${flags})
endfunction()
