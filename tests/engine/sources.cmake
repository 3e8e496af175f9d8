list(APPEND VELMORA_TEST_SOURCES
    engine/digest_test.cpp
    engine/engine_location_test.cpp
    engine/kept_check_test.cpp
    engine/protocol_test.c
    engine/protocol_test.cpp
    engine/registry_fixture.cpp
    engine/signature_check_test.cpp
    engine/signature_files_test.cpp
    engine/wrapper_end_to_end_test.cpp
    engine/wrapper_file_test.cpp
    engine/wrapper_load_test.cpp
    engine/wrapper_test.cpp)
if(NOT WIN32)
    # The registry stand-in's file format.
    list(APPEND VELMORA_TEST_SOURCES engine/registry_file_test.cpp)
endif()
