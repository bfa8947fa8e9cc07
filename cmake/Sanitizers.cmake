if(KOVREL_SANITIZE AND KOVREL_TSAN)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
endif()
if(KOVREL_TSAN)
    # ThreadSanitizer does not model fences; asio's handler fences are
    # redundant with the scheduler's mutex, so they go in this tree.
    add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(KOVREL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
