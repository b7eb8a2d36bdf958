// Linked into JUCE's LV2 manifest helper in AddressSanitizer trees only. The helper loads the
// bundle, writes its manifest and exits without running a message loop, so callbacks the
// plug-in queued for that loop are still held at exit: not leaks of a running product.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
