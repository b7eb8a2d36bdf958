# Model files are generated, never committed: the test models from tests/models and the
# demo model that the kit trains. Both are rebuilt when their scripts change.
set (AURIVOX_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python interpreter with torch (Debian's python3-torch)")
set (AURIVOX_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")
set (AURIVOX_DEMO_MODEL "${CMAKE_BINARY_DIR}/models/tube-drive.pt")

file (GLOB_RECURSE AURIVOX_KIT_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/python/aurivox_model/*.py"
                                                     "${CMAKE_CURRENT_SOURCE_DIR}/python/aurivox_model/*.json")
file (GLOB AURIVOX_TEST_MODEL_SCRIPTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/models/*.py")

# AURIVOX_MODELS_FROM names another build tree of this checkout whose models this tree uses as
# they are: scripts/test.sh points its sanitizer trees at the main tree, so the demo model is
# trained and the test models written once per run instead of once per tree. Building this
# tree's model targets brings that tree's models up to date first (no work when its own build
# already did).
set (AURIVOX_MODELS_FROM "" CACHE PATH "Build tree whose test and demo models this tree uses (empty: its own)")
if (AURIVOX_MODELS_FROM)
    set (AURIVOX_TEST_MODELS_DIR "${AURIVOX_MODELS_FROM}/test-models")
    set (AURIVOX_DEMO_MODEL "${AURIVOX_MODELS_FROM}/models/tube-drive.pt")
    add_custom_target (AurivoxFX_ModelsFrom
        COMMAND "${CMAKE_COMMAND}" --build "${AURIVOX_MODELS_FROM}" --target AurivoxFX_TestModels AurivoxFX_DemoModel
        COMMENT "Bringing the models of ${AURIVOX_MODELS_FROM} up to date"
        VERBATIM)
    add_custom_target (AurivoxFX_TestModels)
    add_custom_target (AurivoxFX_DemoModel)
    add_dependencies (AurivoxFX_TestModels AurivoxFX_ModelsFrom)
    add_dependencies (AurivoxFX_DemoModel AurivoxFX_ModelsFrom)
    return()
endif()

add_custom_command (
    OUTPUT  "${AURIVOX_TEST_MODELS_DIR}/models.stamp"
    COMMAND "${AURIVOX_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/models/make_test_models.py" --out "${AURIVOX_TEST_MODELS_DIR}"
    # The kit's .nam fixtures with their reference outputs, for the native engine's agreement tests.
    COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/python"
            "${AURIVOX_PYTHON}" -m aurivox_model.nam.fixtures "${AURIVOX_TEST_MODELS_DIR}/nam"
    COMMAND "${CMAKE_COMMAND}" -E touch "${AURIVOX_TEST_MODELS_DIR}/models.stamp"
    DEPENDS ${AURIVOX_TEST_MODEL_SCRIPTS} ${AURIVOX_KIT_SOURCES}
    COMMENT "Generating test models"
    VERBATIM)

add_custom_command (
    OUTPUT  "${AURIVOX_DEMO_MODEL}"
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tools/aurivox-model" demo --out "${AURIVOX_DEMO_MODEL}"
    DEPENDS ${AURIVOX_KIT_SOURCES} "${CMAKE_CURRENT_SOURCE_DIR}/tools/aurivox-model"
    COMMENT "Training the demo model"
    VERBATIM)

add_custom_target (AurivoxFX_TestModels DEPENDS "${AURIVOX_TEST_MODELS_DIR}/models.stamp")
add_custom_target (AurivoxFX_DemoModel  DEPENDS "${AURIVOX_DEMO_MODEL}")
