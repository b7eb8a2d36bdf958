/*
 * Helpers that drive an AurivoxAudioProcessor as a host and the page would. prepare sets the bus
 * layout, the realtime flag and the rates before prepareToPlay; loadModel writes the model path as
 * a hidden value and then waits. All waiting pumps the message loop in 2 ms slices on the calling
 * thread, so posted calls and timers run there; waitUntilSettled polls isSettled and then drains
 * the posted calls the job left behind.
 */
#include "ProcessorHarness.h"
#include "ModelEngine.h"

#include <atomic>
#include <memory>
#include <thread>

namespace testing_support
{
    bool loadModelFile (ModelEngine& engine, const juce::File& file, std::string& error)
    {
        juce::MemoryBlock bytes;
        if (! file.loadFileAsData (bytes))
            bytes.reset();
        return engine.load (bytes, file.getFullPathName().toStdString(), error);
    }

    juce::File testModel (const juce::String& name)
    {
        return juce::File (AURIVOX_TEST_MODELS_DIR).getChildFile (name);
    }

    juce::String installModel (const juce::String& name)
    {
        const auto source = testModel (name);
        // EXPECT rather than ASSERT: gtest's ASSERT returns void, which a function returning a
        // name cannot do; a missing file then surfaces again when the model fails to load.
        EXPECT_TRUE (source.existsAsFile()) << "missing generated test model " << name;
        const auto target = modelFileFor (name);
        target.getParentDirectory().createDirectory();
        EXPECT_TRUE (source.copyFileTo (target));
        return name;
    }

    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    void deliverPostedMessages()
    {
        // Shared ownership keeps the flag alive if the wait times out and returns before the
        // posted call runs.
        auto delivered = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([delivered] { delivered->store (true); });
        waitUntil ([&] { return delivered->load(); }, 30000);
    }

    bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        // The condition is checked before the deadline, so one that already holds returns true
        // without pumping at all.
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            pumpMessages (2);
        }

        return true;
    }

    juce::ThreadPoolJob::JobStatus BlockingJob::runJob()
    {
        // Signalled first so a test knows the pool thread is taken before it queues work behind
        // it; the 30 s wait bounds the block if release never comes.
        started.signal();
        released.wait (30000);
        // jobHasFinished, so the pool does not run the job again.
        return jobHasFinished;
    }

    ProcessorHarness::ProcessorHarness() : processor (std::make_unique<AurivoxAudioProcessor>()) {}

    ProcessorHarness::~ProcessorHarness()
    {
        // Destroys the processor in the destructor body, before any member is torn down.
        processor.reset();
    }

    void ProcessorHarness::prepare (double rate, int size, bool realtime, int channels)
    {
        sampleRate = rate;
        blockSize = size;
        numChannels = channels;

        // Only mono or stereo: any channel count other than 1 selects stereo.
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        AurivoxAudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        processor->setBusesLayout (layout);

        // Set before prepareToPlay, so the processor is prepared already knowing its mode, rate
        // and block size.
        processor->setNonRealtime (! realtime);
        processor->setRateAndBufferSizeDetails (rate, size);
        processor->prepareToPlay (rate, size);
    }

    bool ProcessorHarness::loadModel (const juce::String& fileName, int timeoutMs)
    {
        processor->getParameterManager().setHiddenParameterValue (MODEL_PATH, fileName);
        return waitUntilSettled (timeoutMs);
    }

    bool ProcessorHarness::waitUntilSettled (int timeoutMs)
    {
        const auto settled = waitUntil ([this] { return processor->isSettled(); }, timeoutMs);

        // The job's hidden-value writes are carried over to the message thread: let them land.
        deliverPostedMessages();
        return settled;
    }

    juce::AudioBuffer<float> ProcessorHarness::process (const juce::AudioBuffer<float>& input)
    {
        juce::AudioBuffer<float> buffer (input);
        processor->processBlock (buffer, midi);
        return buffer;
    }

    void ProcessorHarness::setParameter (const juce::String& id, float plainValue)
    {
        auto* parameter = processor->parameters.getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        // The host works in 0..1: convertTo0to1 maps the plain value into that range before it is
        // set and announced.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    }

    juce::MemoryBlock stateBlockFromXml (const juce::String& xml)
    {
        juce::MemoryBlock block;
        const auto utf8 = xml.toStdString();
        // Both words are stored little-endian on any machine; the length counts the UTF-8 bytes
        // without the trailing NUL appended after them.
        const auto magic = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356);
        const auto length = juce::ByteOrder::swapIfBigEndian ((juce::uint32) utf8.size());
        block.append (&magic, 4);
        block.append (&length, 4);
        block.append (utf8.data(), utf8.size());
        block.append ("\0", 1);
        return block;
    }

    float testSignal (int channel, int index)
    {
        const auto t = (double) index;
        // Peaks stay within 0.3 + 0.2 = 0.5; channel 0 runs at 0.05 rad per sample, channel 1 at
        // 0.06, and the second term's phase shifts by one radian per channel.
        return (float) (0.3 * std::sin (t * (0.05 + 0.01 * channel)) + 0.2 * std::sin (t * 0.37 + channel));
    }

    void ProcessorHarness::processSilence (int count)
    {
        juce::AudioBuffer<float> buffer (numChannels, blockSize);

        for (int i = 0; i < count; ++i)
        {
            // processBlock writes its output into the buffer, so it is cleared again before each
            // block.
            buffer.clear();
            processor->processBlock (buffer, midi);
        }
    }

    juce::AudioBuffer<float> makeBuffer (int channels, int samples, const std::function<float (int, int)>& value)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, value (c, i));
        return buffer;
    }
}
