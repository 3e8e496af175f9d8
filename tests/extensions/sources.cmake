list(APPEND VELMORA_TEST_SOURCES
    extensions/gui_test.cpp
    extensions/params_test.cpp
    extensions/state_test.cpp
    extensions/value_text_test.cpp)
