// What the model library reads from disk, written by anyone: a .nam file's text, and the cache
// file in the data folder (which a person or another program may have changed). Neither may
// crash or read out of bounds, and what the cache keeps of any text must read back the same.

#include <velmarin_browser_integration/velmarin_browser_integration.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using velmarin::BrowserIntegration::ModelLibrary;
using velmarin::BrowserIntegration::ModelMetadataCache;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*> (data);

    if (const auto description = ModelLibrary::describeNamText (text, size, 200))
    {
        std::string json;
        description->appendJson (json);
        if (! juce::JSON::parse (juce::String::fromUTF8 (json.data(), (int) json.size())).isObject())
        {
            std::fprintf (stderr, "==FUZZ== a summary is not a JSON object: %s\n", json.c_str());
            std::abort();
        }
    }

    ModelMetadataCache cache { juce::File() };
    cache.loadText (text, size);
    const auto written = cache.toText();

    ModelMetadataCache again { juce::File() };
    again.loadText (written.data(), written.size());
    if (again.toText() != written)
    {
        std::fprintf (stderr, "==FUZZ== the cache does not read back what it wrote:\n%s\n", written.c_str());
        std::abort();
    }

    return 0;
}
