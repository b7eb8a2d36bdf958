/*
 * Tests the signal chain one block at a time through a harness that plays the model by hand. Each
 * block is opened with beginBlock, queued with queueBlock, drained from the offline input queues
 * through a plain function into the output queues, and closed with finishBlock. The cases check
 * five things: the dry path is the input scaled by the dry gain and delayed by the model delay;
 * non-finite model output is silenced and counted; a fade-out ends in silence and sets fadedOut; a
 * closed stream plays nothing; and a render starts at full level while live playback fades in.
 */
#include "ParameterManager.h"
#include "SignalChain.h"
#include "StubProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

using testing_support::StubProcessor;

namespace
{
    /** A signal chain with its own parameters and buffers, and a model stand-in that moves the
        queued input to the output queues by hand: no threads, no model. */
    struct Chain
    {
        // Every harness begins with a fade-in requested, which is what lets the last test tell
        // live playback, which fades in, from a render, which does not.
        explicit Chain (double rate = 48000.0)
        {
            chain.prepare (rate);
            flags.fadeRequest = FadeRequest::fadeIn;
        }

        // Takes the value in plain units, converts it to the 0..1 range setValueNotifyingHost
        // expects, and raises parametersChanged in the flags handed to the next block.
        void set (const char* id, float plainValue)
        {
            auto* parameter = parameters.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
            flags.parametersChanged = true;
        }

        /** One block through the chain, with `model` turning each queued input sample into output. */
        juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, bool rendering,
                                          const std::function<float (float)>& model, int modelDelay = 0)
        {
            // Works on a copy, so the caller's input is left as it was.
            auto buffer = input;
            SignalChain::Channels channels;
            const auto n = buffer.getNumSamples();

            // When beginBlock returns false, the copy goes back as it stands and nothing is queued
            // or drained.
            if (! chain.beginBlock (buffer, buffer.getNumChannels(), flags, rendering, channels))
                return buffer;

            chain.queueBlock (channels, n, buffers.offline, buffers.dryDelays, modelDelay, flags);

            // Exactly two channel queues are drained every block, n samples each, with model
            // applied to every sample in place; this stands in for a stereo model that returns one
            // output sample per input sample.
            for (size_t c = 0; c < 2; ++c)
            {
                std::vector<float> samples ((size_t) n);
                buffers.offline.input[c]->read (samples.data(), n);
                for (auto& sample : samples)
                    sample = model (sample);
                buffers.offline.output[c]->write (samples.data(), n);
            }

            for (auto& queue : buffers.offline.params)
                queue->reset();

            // The count finishBlock returns is kept for the tests; the NaN test expects 128 for
            // two channels of 64 samples.
            lastNonFinite = chain.finishBlock (channels, n, buffers.offline.outputHolds (n), buffers.offline, flags);
            return buffer;
        }

        StubProcessor processor;
        // Built on the stub processor with ParameterManager's layout and no undo manager.
        juce::AudioProcessorValueTreeState parameters { processor, nullptr, "state", ParameterManager::createParameterLayout() };
        // Built from parameters, which must be declared above it because members are initialised
        // in declaration order.
        SignalChain chain { parameters };
        StreamFlags flags;
        StreamBuffers buffers;
        int lastNonFinite = 0;
    };

    // Sample i of a block starting at offset is 0.001 * (offset + i + 1), halved and negated on
    // the second channel. With offset 64, sample 0 is 0.065 on channel 0 and -0.0325 on channel 1.
    // No sample is zero, so a delayed zero can be told from input.
    juce::AudioBuffer<float> ramp (int channels, int n, int offset = 0)
    {
        juce::AudioBuffer<float> b (channels, n);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                b.setSample (c, i, 0.001f * (float) (offset + i + 1) * (c == 0 ? 1.0f : -0.5f));
        return b;
    }

    // A model that outputs only zeros, so with the wet gain at zero only the dry path is heard.
    float silence (float) { return 0.0f; }
}

TEST (SignalChain, DryPathIsTheInputAtTheDryGainDelayedByTheModelsDelay)
{
    struct Case
    {
        const char* name;
        int channels, delay, block;
        float dryGain;
    };
    // The cases cover a delay of zero, a delay inside one block, a mono delay longer than a block,
    // and a block size the delay does not divide.
    const Case cases[] {
        { "stereo, no delay", 2, 0, 64, 0.5f },
        { "stereo, a delay within a block", 2, 7, 64, 1.0f },
        { "mono, a delay longer than a block", 1, 100, 64, 0.25f },
        { "stereo, blocks of an odd size", 2, 33, 37, 0.75f },
    };

    for (const auto& c : cases)
    {
        Chain chain;
        // With the wet gain at zero and a silent model, the output is the dry path alone.
        chain.set ("wet_gain", 0.0f);
        chain.set ("dry_gain", c.dryGain);

        // Six blocks carry even the 100-sample delay well past the first 64-sample block.
        for (int b = 0; b < 6; ++b)
        {
            const auto out = chain.process (ramp (c.channels, c.block, b * c.block), true, silence, c.delay);

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < c.block; ++i)
                {
                    // With one channel the one heard is the second pass over the same samples.
                    const auto index = b * c.block + i - c.delay;
                    // The expected sample is the ramp value at index, or zero while the delay has
                    // not yet passed. With delay 7 and block 64, block 0 sample 3 gives index -4
                    // and expects 0. Sample 10 gives index 3 and expects dryGain * 0.004 on
                    // channel 0.
                    const auto expected = index < 0 ? 0.0f : c.dryGain * 0.001f * (float) (index + 1) * (ch == 0 ? 1.0f : -0.5f);
                    ASSERT_NEAR (out.getSample (ch, i), expected, 1.0e-6f) << c.name << ", block " << b << ", sample " << i;
                }
        }
    }
}

TEST (SignalChain, ModelOutputThatIsNoNumberIsSilencedCountedAndKeptOutOfTheFilter)
{
    Chain chain;
    // With the dry gain at zero, only what the model gives reaches the output.
    chain.set ("dry_gain", 0.0f);

    // Every model sample is NaN, so both channels of 64 samples count: 2 * 64 = 128.
    const auto nan = chain.process (ramp (2, 64), true, [] (float) { return std::numeric_limits<float>::quiet_NaN(); });
    EXPECT_EQ (chain.lastNonFinite, 128) << "both channels' samples";
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (nan.getSample (1, i), 0.0f);

    // The filter's memory took none of it: a model that recovers is heard at once.
    const auto after = chain.process (ramp (2, 64), true, [] (float x) { return x; });
    // Once the model returns finite samples, the count drops back to zero in the very next block.
    EXPECT_EQ (chain.lastNonFinite, 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE (std::isfinite (after.getSample (0, i)));
    // The last identity sample, a ramp value of 0.064 before gains, must be clearly above zero;
    // this shows the output was not left at silence.
    EXPECT_GT (std::abs (after.getSample (0, 63)), 0.01f);
}

TEST (SignalChain, AFadeOutEndsInSilenceAndTheFlagThatSaysSo)
{
    Chain chain;
    // One live block first, so the fade-out starts from a playing stream rather than a fresh one.
    chain.process (ramp (2, 512), false, [] (float x) { return x; });
    ASSERT_FALSE (chain.flags.fadedOut);

    chain.flags.fadeRequest = FadeRequest::fadeOut;
    int blocks = 0;
    // Bounded at 100 blocks, so a flag that never rises fails the test instead of hanging it.
    while (! chain.flags.fadedOut && blocks < 100)
    {
        chain.process (ramp (2, 512), false, [] (float x) { return x; });
        ++blocks;
    }

    // A fade of 0.2 s at 48 kHz is 9600 samples; 9600 / 512 = 18.75, so the flag is first seen
    // after the 19th block.
    EXPECT_EQ (blocks, 19) << "0.2 s at 48 kHz in blocks of 512";
    // Once faded out, even a ramp through the identity model must come out as exact silence.
    const auto silent = chain.process (ramp (2, 512), false, [] (float x) { return x; });
    EXPECT_EQ (silent.getMagnitude (0, 512), 0.0f) << "faded out: the block is silence";
}

TEST (SignalChain, NothingIsQueuedOrHeardWhileTheStreamIsClosed)
{
    struct Case
    {
        const char* name;
        bool preparing, resetPending;
    };
    const Case cases[] {
        { "model closed for reconfiguration", true, false },
        { "stream reset pending", false, true },
    };

    for (const auto& c : cases)
    {
        // A fresh chain for each case, with just one of the two closing flags raised.
        Chain chain;
        chain.flags.preparing = c.preparing;
        chain.flags.resetPending = c.resetPending;

        const auto out = chain.process (ramp (2, 64), false, [] (float x) { return x; });
        EXPECT_EQ (out.getMagnitude (0, 64), 0.0f) << c.name;
        EXPECT_EQ (chain.buffers.offline.input[0]->size_approx(), 0u) << c.name;
    }
}

TEST (SignalChain, ARenderStartsAtFullLevelWhileLivePlayingFadesIn)
{
    // Both modes run on a fresh chain, each with the constructor's fade-in request in place.
    for (const auto rendering : { true, false })
    {
        Chain chain;
        chain.set ("dry_gain", 0.0f);
        // A constant model output of 0.5 with 6 dB of output gain: the rendered first sample
        // should be 0.5 times the gain decibelsToGain gives for 6 dB.
        chain.set ("output_gain", 6.0f);

        const auto out = chain.process (ramp (2, 64), rendering, [] (float) { return 0.5f; });
        const auto first = out.getSample (0, 0);

        if (rendering)
            EXPECT_NEAR (first, 0.5f * SignalChain::decibelsToGain (6.0f), 0.01f) << "the first sample at the set level";
        else
            EXPECT_LT (std::abs (first), 0.01f) << "live, the effect fades in from silence";
    }
}
