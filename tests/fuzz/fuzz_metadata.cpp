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

    // Distinct starting values, so that a default taken for the wrong parameter shows.
    ModelEngine::MetadataDefaults current { 0.1f, 0.2f, 0.3f, 0.4f, -2.0f, -1.0f, 4.0f, 3.0f };

    const auto parsed = ModelEngine::parseMetadata (json, current);

    for (auto v : parsed)
        if (! std::isfinite (v))
            fail ("a default is not finite");

    const auto again = ModelEngine::parseMetadata (json, current);
    if (again != parsed)
        fail ("parsing the same text twice gave different defaults");

    // The model's own rate, read from the same text at load: none, or one within the bounds.
    const auto declaration = ModelEngine::parseModelSampleRate (json);
    if (declaration.rate != 0
        && (declaration.rate < ModelEngine::minModelSampleRate || declaration.rate > ModelEngine::maxModelSampleRate))
        fail ("a declared rate outside the bounds was taken");
    if (declaration.rate != 0 && declaration.problem.isNotEmpty())
        fail ("a rate was taken and refused at once");

    // What the page gets for it: the text with the session's rate, still readable.
    const auto withRate = ModelEngine::withSessionRate (json, 44100, true);
    (void) ModelEngine::parseMetadata (withRate, current);

    return 0;
}
