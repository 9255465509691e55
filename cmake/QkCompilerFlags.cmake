# Warnings, hardening and sanitizers shared by every target of the project.

set(QK_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Werror)
set(QK_HARDENING -fstack-protector-strong)

add_compile_options(${QK_WARNINGS} ${QK_HARDENING})
# _FORTIFY_SOURCE needs optimisation; sanitizer builds run at -O1 so keep it there too.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)

if(QK_SANITIZE AND QK_TSAN)
  message(FATAL_ERROR "QK_SANITIZE and QK_TSAN cannot be combined")
endif()
if(QK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Environment that a program needs to run under the sanitizer runtime when the
# simulator's interposer is preloaded into it (the runtime must come first).
set(QK_SANITIZER_PRELOAD "")
if(QK_SANITIZE)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE QK_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
elseif(QK_TSAN)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE QK_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
