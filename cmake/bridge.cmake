# The bridge executable: the entry program over the platform layer (combridge_platform), the
# console interpreter (combridge_console), the entry program's own parts (combridge_app) and the
# core. The port it opens when the command line names none (DEVICE_PORT_NAME) is compiled in;
# only the entry function takes it. Everything else that runs a bridge (scripts/run, the tests,
# the benchmark) runs this one and names its device port on the command line.
add_executable(combridge ${CMAKE_CURRENT_LIST_DIR}/../src/app/main.cpp)
target_link_libraries(combridge PRIVATE combridge_app combridge_console combridge_platform combridge_core)
target_compile_definitions(combridge PRIVATE DEVICE_PORT_NAME="${DEVICE_PORT_NAME}"
    COMBRIDGE_VERSION="${PROJECT_VERSION}")
combridge_warnings(combridge)
combridge_no_exceptions(combridge)
if(WIN32)
    target_link_options(combridge PRIVATE -static)
endif()
