# Installed programs and modules find libqktoken.so.1 in a private prefix
# (one outside the loader's own folders, e.g. $HOME/qk) without
# LD_LIBRARY_PATH: they carry the installed library folder as RUNPATH. In the
# loader's folders (prefix /usr, as in the Debian packages) they carry none.
# The build tree keeps CMake's build RUNPATH either way.
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _qk_libdir_is_system)
if(_qk_libdir_is_system EQUAL -1)
  set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
endif()
