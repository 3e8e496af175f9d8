# The ARM64X deliverable with MSVC: one image that carries ARM64 code (for native ARM64 hosts)
# and ARM64EC code (for x64 and ARM64EC hosts). MSVC makes it in two builds of the same sources:
#
#   native  (preset msvc-arm64x-native, platform ARM64): compiles everything for ARM64 and, while
#           linking the module, records every input of the link (/LINKREPROFULLPATHRSP).
#   hybrid  (preset msvc-arm64x, platform ARM64EC): compiles for ARM64EC and links the module
#           with /machine:arm64x, adding the ARM64 objects and libraries the native build
#           recorded. The msi.dll ordinal import library is made as a hybrid library for both.
#
# VELMORA_ARM64X_STAGE selects the build; VELMORA_ARM64X_NATIVE_DIR names the native build tree.
set(VELMORA_ARM64X_STAGE "" CACHE STRING "ARM64X build with MSVC: native (ARM64) or hybrid (ARM64EC)")
set(VELMORA_ARM64X_NATIVE_DIR "" CACHE PATH "The native (ARM64) build tree of an ARM64X build")

# The machine of the msi.dll import library: X64, ARM64, or a hybrid ARM64X library.
function(velmora_msi_import_machine out_machine out_extra)
    set(extra "")
    if(VELMORA_ARM64X_STAGE STREQUAL "native")
        set(machine ARM64)
    elseif(VELMORA_ARM64X_STAGE STREQUAL "hybrid")
        set(machine ARM64X)
        set(extra "/defArm64Native:${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/msi_ordinal.def")
    elseif(CMAKE_GENERATOR_PLATFORM MATCHES "ARM64EC")
        set(machine ARM64EC)
    else()
        set(machine X64)
    endif()
    set(${out_machine} ${machine} PARENT_SCOPE)
    set(${out_extra} "${extra}" PARENT_SCOPE)
endfunction()

# Records (native) or adds (hybrid) the ARM64 inputs of the module's link.
function(velmora_arm64x_module target)
    set(record ${CMAKE_BINARY_DIR}/arm64x/${target}.rsp)
    if(VELMORA_ARM64X_STAGE STREQUAL "native")
        file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/arm64x/repro)
        target_link_options(${target} PRIVATE "/LINKREPRO:${CMAKE_BINARY_DIR}/arm64x/repro"
                            "/LINKREPROFULLPATHRSP:${record}")
    elseif(VELMORA_ARM64X_STAGE STREQUAL "hybrid")
        set(native_record ${VELMORA_ARM64X_NATIVE_DIR}/arm64x/${target}.rsp)
        if(NOT EXISTS ${native_record})
            message(FATAL_ERROR "ARM64X: build the native half first (preset "
                                "msvc-arm64x-native); ${native_record} is missing")
        endif()
        # The record lists one quoted path a line: the ARM64 objects and static libraries.
        file(STRINGS ${native_record} lines REGEX "\\.(obj|lib)\"?$")
        set(inputs "")
        foreach(line IN LISTS lines)
            string(REPLACE "\"" "" path "${line}")
            list(APPEND inputs "${path}")
        endforeach()
        target_link_options(${target} PRIVATE /machine:arm64x ${inputs})
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${native_record})
    endif()
endfunction()
