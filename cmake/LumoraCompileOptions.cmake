# Warnings and sanitizers for every target of the project (not for third-party code).
add_library(lumora_options INTERFACE)
target_compile_options(lumora_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_features(lumora_options INTERFACE cxx_std_20)

# The hardening Debian builds its own packages with: checked libc calls (which need an optimised
# build), stack canaries, and a relocation table resolved at start and then made read-only.
if(LUMORA_SANITIZER STREQUAL "")
    target_compile_options(lumora_options INTERFACE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>
        -fstack-protector-strong)
    target_link_options(lumora_options INTERFACE -Wl,-z,relro,-z,now)
endif()

if(LUMORA_SANITIZER STREQUAL "asan")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang 14 fails on coroutine frames ("Cannot represent a difference across sections")
        # with its function-type check, which GCC does not have anyway.
        add_compile_options(-fno-sanitize=function)
    endif()
elseif(LUMORA_SANITIZER STREQUAL "tsan")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT LUMORA_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown LUMORA_SANITIZER '${LUMORA_SANITIZER}'")
endif()
