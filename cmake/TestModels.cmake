# Model files are generated, never committed: the test models from tests/models and the
# demo model that the kit trains. Both are rebuilt when their scripts change.
set (AURIVOX_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python interpreter with torch (Debian's python3-torch)")
set (AURIVOX_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")
set (AURIVOX_DEMO_MODEL "${CMAKE_BINARY_DIR}/models/tube-drive.pt")

file (GLOB_RECURSE AURIVOX_KIT_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/python/aurivox_model/*.py"
                                                     "${CMAKE_CURRENT_SOURCE_DIR}/python/aurivox_model/*.json")
file (GLOB AURIVOX_TEST_MODEL_SCRIPTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/models/*.py")

add_custom_command (
    OUTPUT  "${AURIVOX_TEST_MODELS_DIR}/models.stamp"
    COMMAND "${AURIVOX_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/models/make_test_models.py" --out "${AURIVOX_TEST_MODELS_DIR}"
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
