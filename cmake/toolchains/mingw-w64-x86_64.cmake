# 64-bit Windows with Debian's MinGW-w64 (the posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QORVA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QORVA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QORVA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QORVA_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QORVA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's own runtime (libstdc++, libgcc, winpthread) goes into every program, so an
# install folder needs no MinGW DLL beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
