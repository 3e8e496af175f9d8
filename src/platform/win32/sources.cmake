list(APPEND VELMORA_CORE_SOURCES
    platform/win32/critical_section.cpp
    platform/win32/library.cpp)

# System libraries the Win32 platform layer needs.
function(velmora_platform_link target)
endfunction()
