# The bridge executable: the entry program over the platform layer (combridge_platform), the
# console interpreter (combridge_console), the entry program's own parts (combridge_app) and the
# core. The port it opens when the command line names none (DEVICE_PORT_NAME) is compiled in;
# only the entry function takes it. Everything else that runs a bridge (scripts/run, the tests,
# the benchmark) runs this one and names its device port on the command line.
add_executable(combridge ${CMAKE_CURRENT_LIST_DIR}/../src/app/main.cpp)
target_link_libraries(combridge PRIVATE combridge_app combridge_record combridge_console combridge_platform
    combridge_command_line combridge_core)
target_compile_definitions(combridge PRIVATE DEVICE_PORT_NAME="${DEVICE_PORT_NAME}"
    COMBRIDGE_VERSION="${PROJECT_VERSION}")
combridge_warnings(combridge)
combridge_no_exceptions(combridge)
if(WIN32)
    # -municode: the entry function is wmain, handed the command line in UTF-16 (main.cpp).
    target_link_options(combridge PRIVATE -static -municode)
endif()
if(WIN32)
    # The version Windows shows in the file's properties, and the manifest: it asks for no
    # elevation and names the Windows versions the program is built for (cmake/windows-resources.cmake).
    include(${CMAKE_CURRENT_LIST_DIR}/windows-resources.cmake)
    combridge_windows_resources(combridge "combridge: bridge between a serial device, a UDP controller and a console")
endif()
