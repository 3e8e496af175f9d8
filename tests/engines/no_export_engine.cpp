// A library that loads but lacks the engine's export.

#if defined(_WIN32)
extern "C" __declspec(dllexport) int not_the_engine(void) { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int not_the_engine(void) { return 0; }
#endif
