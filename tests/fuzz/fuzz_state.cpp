// setStateInformation with arbitrary bytes, as a host hands back whatever it saved (or
// whatever a damaged project file holds). After each input the state tree must still be the
// plug-in's tree and the state must survive its own save and restore.

#include "FuzzSupport.h"

#include <juce_events/juce_events.h>

namespace
{
    std::unique_ptr<AurivoxAudioProcessor> processor;

    void shutdown()
    {
        processor.reset();
    }
}

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    fuzzing::initialise (argc, argv);
    processor = std::make_unique<AurivoxAudioProcessor>();
    fuzzing::settle (*processor);
    fuzzing::shutDownAtExit (shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    // Each restore schedules an engine update, which replaces any waiting one; settling
    // after each input keeps exactly one in flight and lets its posted writes land.
    processor->setStateInformation (data, (int) size);
    fuzzing::settle (*processor);
    fuzzing::checkStateTree (*processor);

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    const auto before = processor->parameters.copyState();

    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    fuzzing::settle (*processor);
    fuzzing::checkStateTree (*processor);

    if (! processor->parameters.copyState().isEquivalentTo (before))
        fuzzing::fail ("a saved state does not restore to itself:\n" + before.toXmlString()
                       + "\nafter:\n" + processor->parameters.state.toXmlString());

    return 0;
}
