// The model metadata parser with arbitrary bytes, as a model's get_metadata_json may return them.

#include "ModelEngine.h"
#include "Sandbox.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "==FUZZ== invariant broken: %s\n", what);
        std::abort();
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char*** argv)
{
    // Nothing here writes files, but no fuzz target runs with the real user's folders.
    testing_support::enterSandbox (*argv);
    static const auto owner = getpid();
    std::atexit ([] { if (getpid() == owner) testing_support::leaveSandbox(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // As readMetadata takes the model's text: arbitrary bytes, checked before they become a String.
    const auto json = ModelEngine::textFromModel (std::string (reinterpret_cast<const char*> (data), size));

    ModelEngine::MetadataDefaults current;
    current.p[0] = 0.1f;
    current.p[1] = 0.2f;
    current.p[2] = 0.3f;
    current.p[3] = 0.4f;
    current.dry = -1.0f;
    current.wet = -2.0f;
    current.inputGain = 3.0f;
    current.outputGain = 4.0f;

    const auto parsed = ModelEngine::parseMetadata (json, current);

    const float values[] { parsed.p[0], parsed.p[1], parsed.p[2], parsed.p[3],
                           parsed.dry, parsed.wet, parsed.inputGain, parsed.outputGain };
    for (auto v : values)
        if (! std::isfinite (v))
            fail ("a default is not finite");

    const auto again = ModelEngine::parseMetadata (json, current);
    if (std::memcmp (&again, &parsed, sizeof (parsed)) != 0)
        fail ("parsing the same text twice gave different defaults");

    return 0;
}
