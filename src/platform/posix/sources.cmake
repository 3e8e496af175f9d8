list(APPEND VELMORA_CORE_SOURCES
    platform/posix/code_signature.cpp
    platform/posix/critical_section.cpp
    platform/posix/files.cpp
    platform/posix/library.cpp
    platform/message_box.cpp
    platform/posix/message_box.cpp
    platform/posix/module.cpp
    platform/posix/os_version.cpp
    platform/posix/registry.cpp
    platform/posix/registry_file.cpp
    platform/posix/system.cpp
    platform/posix/text_conversion.cpp
    platform/posix/sha256.cpp)

# System libraries the POSIX platform layer needs.
function(velmora_platform_link target)
    find_package(Threads REQUIRED)
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    target_link_libraries(${target} PUBLIC OpenSSL::Crypto)
    target_link_libraries(${target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
    if(VELMORA_TRUST_ANCHORS_PATH)
        target_compile_definitions(${target} PRIVATE
            "VELMORA_TRUST_ANCHORS_FILE=\"${VELMORA_TRUST_ANCHORS_PATH}\"")
    endif()
    target_compile_definitions(${target} PRIVATE
        "VELMORA_INSTALLED_TRUST_ANCHORS_FILE=\"${VELMORA_INSTALLED_TRUST_ANCHORS}\"")
endfunction()
