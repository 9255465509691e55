# Removes what the last "cmake --install" of this build folder put in place,
# as its install_manifest.txt lists it (the paths include DESTDIR), and then
# the project's own folders once they are empty. Shared folders (bin, lib,
# share/man/man1, ...) stay. Settings files made from the examples are not
# the install's and stay too.
#
#   cmake -P QkUninstall.cmake -DQK_MANIFEST=<build>/install_manifest.txt
if(NOT EXISTS "${QK_MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${QK_MANIFEST} is missing (cmake --install writes it)")
endif()
file(STRINGS "${QK_MANIFEST}" _files)
set(_folders "")
foreach(_file IN LISTS _files)
  if(EXISTS "${_file}" OR IS_SYMLINK "${_file}")
    message(STATUS "Removing: ${_file}")
    file(REMOVE "${_file}")
    if(EXISTS "${_file}" OR IS_SYMLINK "${_file}")
      message(FATAL_ERROR "Cannot remove ${_file}")
    endif()
  endif()
  # Every folder above the file that lies inside one of the project's own.
  get_filename_component(_folder "${_file}" DIRECTORY)
  while(_folder MATCHES "/(qktoken|qksim)[^/]*(/|$)")
    list(APPEND _folders "${_folder}")
    get_filename_component(_folder "${_folder}" DIRECTORY)
  endwhile()
endforeach()
# The project's folders (lib/qktoken, lib/cmake/qktoken, include/qksim,
# share/doc/qktoken/examples and the like), deepest first, each removed only
# when empty.
list(REMOVE_DUPLICATES _folders)
list(SORT _folders ORDER DESCENDING)
foreach(_folder IN LISTS _folders)
  if(IS_DIRECTORY "${_folder}")
    file(GLOB _left "${_folder}/*" "${_folder}/.*")
    if(NOT _left)
      message(STATUS "Removing folder: ${_folder}")
      file(REMOVE_RECURSE "${_folder}")
    endif()
  endif()
endforeach()
file(REMOVE "${QK_MANIFEST}")
