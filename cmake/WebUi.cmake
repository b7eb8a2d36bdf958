# Builds the page project in ui/ with npm into one folder, then copies it to where each
# format looks for "Resources/public": beside the Standalone executable, inside the VST3
# bundle's Contents, and inside the LV2 bundle.
set (AURIVOX_UI_OUT_DIR "${CMAKE_BINARY_DIR}/ui/public")

if (AURIVOX_BUILD_UI AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/ui/package.json")
    find_program (NPM_PROGRAM npm REQUIRED)
    file (GLOB_RECURSE AURIVOX_UI_SOURCES CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/ui/src/*"
        "${CMAKE_CURRENT_SOURCE_DIR}/ui/index.html"
        "${CMAKE_CURRENT_SOURCE_DIR}/ui/*.ts"
        "${CMAKE_CURRENT_SOURCE_DIR}/ui/*.json")
    list (FILTER AURIVOX_UI_SOURCES EXCLUDE REGEX "/node_modules/|/dist/|/test-results/")

    add_custom_command (
        OUTPUT  "${CMAKE_BINARY_DIR}/ui/npm-ci.stamp"
        COMMAND "${NPM_PROGRAM}" ci --no-audit --no-fund --loglevel=error
        COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/ui/npm-ci.stamp"
        DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/ui/package-lock.json"
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/ui"
        COMMENT "Installing the page's npm packages"
        VERBATIM)

    add_custom_command (
        OUTPUT  "${AURIVOX_UI_OUT_DIR}/index.html"
        COMMAND "${CMAKE_COMMAND}" -E env "AURIVOX_UI_OUT_DIR=${AURIVOX_UI_OUT_DIR}" "${NPM_PROGRAM}" run build --silent
        DEPENDS "${CMAKE_BINARY_DIR}/ui/npm-ci.stamp" ${AURIVOX_UI_SOURCES}
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/ui"
        COMMENT "Building the page"
        VERBATIM)
else()
    # Without npm the product still gets a page that says what is missing.
    add_custom_command (
        OUTPUT  "${AURIVOX_UI_OUT_DIR}/index.html"
        COMMAND "${CMAKE_COMMAND}" -E copy_directory "${CMAKE_CURRENT_SOURCE_DIR}/cmake/fallback-page" "${AURIVOX_UI_OUT_DIR}"
        DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/fallback-page/index.html"
        VERBATIM)
endif()

add_custom_target (AurivoxFX_UI ALL DEPENDS "${AURIVOX_UI_OUT_DIR}/index.html")

get_target_property (AURIVOX_ARTEFACTS_DIR AurivoxFX ARCHIVE_OUTPUT_DIRECTORY)

# Copied after each link of the format (which may lay its bundle out anew), and again whenever
# the page alone changes, so that no format keeps a stale copy.
function (aurivox_install_page format_target resources_dir)
    add_dependencies (${format_target} AurivoxFX_UI)
    set (copy_page
        COMMAND "${CMAKE_COMMAND}" -E rm -rf "${resources_dir}/public"
        COMMAND "${CMAKE_COMMAND}" -E copy_directory "${AURIVOX_UI_OUT_DIR}" "${resources_dir}/public")
    add_custom_command (TARGET ${format_target} POST_BUILD ${copy_page} VERBATIM)

    set (stamp "${CMAKE_BINARY_DIR}/ui/${format_target}-page.stamp")
    add_custom_command (OUTPUT "${stamp}" ${copy_page}
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS "${AURIVOX_UI_OUT_DIR}/index.html"
        VERBATIM)
    add_custom_target (${format_target}_Page ALL DEPENDS "${stamp}")
    add_dependencies (${format_target}_Page ${format_target})
endfunction()

aurivox_install_page (AurivoxFX_Standalone "${AURIVOX_ARTEFACTS_DIR}/Standalone/Resources")
aurivox_install_page (AurivoxFX_VST3       "${AURIVOX_ARTEFACTS_DIR}/VST3/Aurivox FX.vst3/Contents/Resources")
aurivox_install_page (AurivoxFX_LV2        "${AURIVOX_ARTEFACTS_DIR}/LV2/Aurivox FX.lv2/Resources")
