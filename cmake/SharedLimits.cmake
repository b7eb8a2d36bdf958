# The limits and folder names the plug-in shares with the model kit have one definition: the
# kit's shared_limits.json, which the kit reads and installs with itself. The C++ constants are
# generated from it (aurivox::shared in AurivoxSharedLimits.h); configuring again when it
# changes keeps the two in step.
set (AURIVOX_SHARED_LIMITS_FILE "${CMAKE_CURRENT_SOURCE_DIR}/python/aurivox_model/kit/shared_limits.json")
set (AURIVOX_GENERATED_INCLUDE_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated/include")
set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${AURIVOX_SHARED_LIMITS_FILE}")
file (READ "${AURIVOX_SHARED_LIMITS_FILE}" aurivox_shared_limits)

# Sets AURIVOX_SHARED_<KEY> from the file. The kit reads the same value with Python's JSON
# reader, so the type is checked too: a number written as a string would pass here and fail there.
function (aurivox_shared_value key type pattern)
    string (JSON found_type ERROR_VARIABLE error TYPE "${aurivox_shared_limits}" "${key}")
    if (NOT error)
        string (JSON value ERROR_VARIABLE error GET "${aurivox_shared_limits}" "${key}")
    endif()
    if (error OR NOT found_type STREQUAL type OR NOT value MATCHES "${pattern}")
        message (FATAL_ERROR "${AURIVOX_SHARED_LIMITS_FILE}: \"${key}\" must be a ${type} matching ${pattern}")
    endif()
    string (TOUPPER "${key}" name)
    set (AURIVOX_SHARED_${name} "${value}" PARENT_SCOPE)
endfunction()

foreach (key max_model_delay_samples max_model_bytes max_model_records max_json_bytes max_json_nesting_depth
             min_model_sample_rate max_model_sample_rate)
    aurivox_shared_value (${key} NUMBER "^[1-9][0-9]*$")
endforeach()
aurivox_shared_value (data_folder_path STRING "^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*$")
aurivox_shared_value (models_folder_name STRING "^[A-Za-z0-9_.-]+$")

configure_file (cmake/AurivoxSharedLimits.h.in "${AURIVOX_GENERATED_INCLUDE_DIR}/AurivoxSharedLimits.h" @ONLY)
