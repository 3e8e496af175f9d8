list(APPEND VELMORA_CORE_SOURCES
    platform/win32/code_signature.cpp
    platform/win32/critical_section.cpp
    platform/win32/files.cpp
    platform/win32/library.cpp
    platform/message_box.cpp
    platform/win32/message_box.cpp
    platform/win32/module.cpp
    platform/win32/os_version.cpp
    platform/win32/registry.cpp
    platform/win32/system.cpp
    platform/win32/text_conversion.cpp
    platform/win32/sha256.cpp)

# The Installer's file-signature query is imported by ordinal, through an import library made
# from a .def file.
set(msi_def ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/msi_ordinal.def)
if(MSVC)
    set(msi_lib ${CMAKE_CURRENT_BINARY_DIR}/msi_ordinal.lib)
    velmora_msi_import_machine(msi_machine msi_extra)
    add_custom_command(OUTPUT ${msi_lib}
        COMMAND ${CMAKE_AR} /nologo /def:${msi_def} ${msi_extra} /out:${msi_lib}
                /machine:${msi_machine}
        DEPENDS ${msi_def})
else()
    set(msi_lib ${CMAKE_CURRENT_BINARY_DIR}/libmsi_ordinal.a)
    add_custom_command(OUTPUT ${msi_lib}
        COMMAND ${CMAKE_DLLTOOL} -d ${msi_def} -l ${msi_lib}
        DEPENDS ${msi_def})
endif()
add_custom_target(velmora_msi_ordinal_import DEPENDS ${msi_lib})
add_library(velmora_msi_ordinal INTERFACE)
target_link_libraries(velmora_msi_ordinal INTERFACE ${msi_lib})
add_dependencies(velmora_msi_ordinal velmora_msi_ordinal_import)

# System libraries the Win32 platform layer needs.
function(velmora_platform_link target)
    target_link_libraries(${target} PUBLIC velmora_msi_ordinal wintrust crypt32 advapi32 user32)
    target_link_libraries(${target} PUBLIC shell32 winmm)
    target_link_libraries(${target} PUBLIC bcrypt)
endfunction()
