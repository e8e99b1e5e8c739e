# Toolchain for 32-bit x86 Linux on an x86-64 Debian host: the host's gcc in
# -m32 mode (g++-multilib) against the i386 multiarch libraries
# (zlib1g-dev:i386, libgtest-dev:i386). The binaries run natively.
#   cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# pkg-config, where a find module uses it, must see the i386 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The recursive mutex is header-only on POSIX, so the host's Boost headers
# serve and no i386 Boost library is needed.
set(IMINSP_BOOST_HEADER_ONLY ON CACHE BOOL "Use Boost header-only")
