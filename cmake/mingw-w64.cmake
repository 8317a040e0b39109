# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler (the posix threading variant,
# package g++-mingw-w64-x86-64-posix). The programs run on a Windows machine with nothing else
# installed; here, CTest runs them under wine.
#
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(COMBRIDGE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${COMBRIDGE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${COMBRIDGE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${COMBRIDGE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${COMBRIDGE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its own C++ runtime, GCC support library and threading library, so
# no MinGW DLL has to be found next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest (and test discovery) start the Windows programs through wine. WINEPREFIX and WINEDEBUG
# come from the environment of the run.
find_program(COMBRIDGE_WINE wine)
if(COMBRIDGE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${COMBRIDGE_WINE})
endif()
