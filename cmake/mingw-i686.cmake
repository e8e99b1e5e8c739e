# Toolchain for 32-bit Windows with Debian's mingw-w64, posix thread variant
# (the win32 variant lacks std::mutex and friends). Everything links
# statically, so neither the plug-in nor the test programs need the
# compiler's runtime DLLs. Tests run under Wine (cmake/wine-run.sh).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(IMINSP_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${IMINSP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IMINSP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${IMINSP_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${IMINSP_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Libraries and headers of the target only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${IMINSP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz-mingw-w64-dev ships libz.a beside the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs run under Wine through this wrapper (own prefix, no display).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
