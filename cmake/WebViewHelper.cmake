# The page's browser on Linux: aurivox-webview, a small WebKitGTK program the plug-in starts
# and embeds (see modules/velmarin_browser_integration/helper/WebViewHelper.cpp). It is copied
# beside each format's "public" page folder, where BrowserComponent looks for it.
if (NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

find_package (PkgConfig REQUIRED)
pkg_check_modules (AURIVOX_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.0 gtk+-3.0)

add_executable (AurivoxWebView modules/velmarin_browser_integration/helper/WebViewHelper.cpp)
set_target_properties (AurivoxWebView PROPERTIES OUTPUT_NAME aurivox-webview)
target_link_libraries (AurivoxWebView PRIVATE PkgConfig::AURIVOX_WEBKIT)
target_compile_options (AurivoxWebView PRIVATE -Wall -Wextra)

function (aurivox_install_webview format_target resources_dir)
    add_dependencies (${format_target} AurivoxWebView)
    add_custom_command (TARGET ${format_target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:AurivoxWebView>" "${resources_dir}/aurivox-webview"
        VERBATIM)
endfunction()

aurivox_install_webview (AurivoxFX_Standalone "${AURIVOX_ARTEFACTS_DIR}/Standalone/Resources")
aurivox_install_webview (AurivoxFX_VST3       "${AURIVOX_ARTEFACTS_DIR}/VST3/Aurivox FX.vst3/Contents/Resources")
aurivox_install_webview (AurivoxFX_LV2        "${AURIVOX_ARTEFACTS_DIR}/LV2/Aurivox FX.lv2/Resources")
