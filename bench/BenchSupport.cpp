#include "BenchSupport.h"
#include "SharedConstants.h"

#include <juce_events/juce_events.h>

namespace bench_support
{
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        }
        return true;
    }

    void installModel (const juce::File& source, const juce::String& name)
    {
        const auto target = modelFileFor (name);
        target.getParentDirectory().createDirectory();
        source.copyFileTo (target);
    }

    bool isSettled (AurivoxAudioProcessor& processor)
    {
        return processor.updatePool->getNumJobs() == 0 && ! processor.preparing && ! processor.resetPending;
    }

    std::unique_ptr<AurivoxAudioProcessor> makeProcessor (int blockSize, const juce::String& modelName, bool realtime)
    {
        auto processor = std::make_unique<AurivoxAudioProcessor>();
        processor->setNonRealtime (! realtime);
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);

        if (modelName.isNotEmpty())
            processor->parameters.setHiddenParameterValue (MODEL_PATH, modelName);

        waitUntil ([&] { return isSettled (*processor); });
        return processor;
    }

    juce::AudioBuffer<float> noise (int numSamples)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        juce::Random random (42);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (c, i, random.nextFloat() - 0.5f);
        return buffer;
    }

    juce::AudioBuffer<float> sine (int numSamples, double frequency, float amplitude)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        for (int i = 0; i < numSamples; ++i)
        {
            const auto value = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);
            buffer.setSample (0, i, value);
            buffer.setSample (1, i, value);
        }
        return buffer;
    }

    juce::File testModel (const char* name) { return juce::File (AURIVOX_TEST_MODELS_DIR).getChildFile (name); }
    juce::File demoModel()                  { return juce::File (AURIVOX_DEMO_MODEL); }
}
