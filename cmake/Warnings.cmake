# Every target of the project links this to get the same warnings.
add_library(kovrel_warnings INTERFACE)
target_compile_options(kovrel_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wcast-align -Wunused
    -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(KOVREL_WERROR)
    target_compile_options(kovrel_warnings INTERFACE -Werror)
endif()
