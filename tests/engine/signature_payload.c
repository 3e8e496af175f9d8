/* A small library for the signature tests to sign: its bytes are what the signatures cover. */
#if defined(_WIN32)
#define PAYLOAD_EXPORT __declspec(dllexport)
#else
#define PAYLOAD_EXPORT __attribute__((visibility("default")))
#endif

PAYLOAD_EXPORT int signature_payload_value(void) { return 0x5A17; }
