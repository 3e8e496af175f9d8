list(APPEND VELMORA_CORE_SOURCES
    platform/win32/critical_section.cpp
    platform/win32/files.cpp
    platform/win32/library.cpp
    platform/win32/system.cpp
    platform/win32/text_conversion.cpp
    platform/win32/sha256.cpp)

# System libraries the Win32 platform layer needs.
function(velmora_platform_link target)
    target_link_libraries(${target} PUBLIC shell32 winmm)
    target_link_libraries(${target} PUBLIC bcrypt)
endfunction()
