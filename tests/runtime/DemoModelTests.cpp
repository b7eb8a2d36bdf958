/*
 * Checks the demo model built into the project against both processing paths, offline and real
 * time. For each path the test copies the model into the model folder and loads it, then checks
 * the published metadata and that the model adds no latency. It then renders a sine with the dry
 * signal removed at a low and a high value of P1. Both renders must be audible and finite, and the
 * higher setting must have the lower peak-to-RMS ratio.
 */
#include "ModelEngine.h"
#include "ProcessorHarness.h"

using namespace testing_support;

namespace
{
    // Returns the processed blocks joined into one buffer. The sine's phase restarts at zero on
    // each call, because the sample index counts from the call's first block.
    juce::AudioBuffer<float> renderSine (ProcessorHarness& harness, int blocks)
    {
        juce::AudioBuffer<float> all (2, blocks * harness.blockSize);
        for (int b = 0; b < blocks; ++b)
        {
            // The index b * blockSize + i keeps the 220 Hz sine continuous across blocks within
            // one call. The lambda ignores the channel, so both channels carry the same signal.
            auto block = makeBuffer (2, harness.blockSize, [&] (int, int i) { return 0.4f * (float) std::sin (juce::MathConstants<double>::twoPi * 220.0 * (b * harness.blockSize + i) / harness.sampleRate); });
            // processBlock works in place, so after this call the block holds the output that is
            // copied next.
            harness.processor->processBlock (block, harness.midi);
            for (int c = 0; c < 2; ++c)
                all.copyFrom (c, b * harness.blockSize, block, c, 0, harness.blockSize);
        }
        return all;
    }
}

TEST (ThreadedDemoModel, LoadsPreparesAndShapesTheSoundInBothPaths)
{
    const juce::File demo (AURIVOX_DEMO_MODEL);
    ASSERT_TRUE (demo.existsAsFile()) << "the build trains the demo model into " << demo.getFullPathName();
    modelFileFor ("tube-drive.pt").getParentDirectory().createDirectory();
    ASSERT_TRUE (demo.copyFileTo (modelFileFor ("tube-drive.pt")));

    for (const auto realtime : { false, true })
    {
        SCOPED_TRACE (realtime ? "real time" : "offline");
        ProcessorHarness harness;
        harness.prepare (48000.0, 512, realtime);
        ASSERT_TRUE (harness.loadModel ("tube-drive.pt"));

        EXPECT_TRUE (harness.processor->getEngine().loaded);
        EXPECT_EQ (harness.processor->getLatencySamples(), 0);
        const auto metadata = juce::JSON::parse (harness.processor->parameters.getHiddenParameterValue (MODEL_METADATA).toString());
        EXPECT_EQ (metadata["name"].toString(), "Tube Drive");
        EXPECT_TRUE (metadata["aurivox_parameters"]["p1"]["name"].toString().isNotEmpty());

        harness.setParameter (DRY_GAIN, 0.0f);
        harness.setParameter (P1, 0.2f);
        // These 40 blocks are thrown away so the parameter change can settle before measuring: 40
        // × 512 = 20,480 samples, about 0.43 s at 48 kHz.
        renderSine (harness, 40);
        const auto gentle = renderSine (harness, 20);

        harness.setParameter (P1, 0.9f);
        // This render is discarded for the same reason, giving the new P1 value 20 blocks to take
        // hold before the measured take.
        renderSine (harness, 20);
        const auto driven = renderSine (harness, 20);

        for (const auto* output : { &gentle, &driven })
        {
            EXPECT_GT (output->getRMSLevel (0, 0, output->getNumSamples()), 0.01f);
            for (int i = 0; i < output->getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (output->getSample (0, i)));
        }

        // More drive: a different, more saturated sound (the crest factor drops).
        const auto crest = [] (const juce::AudioBuffer<float>& b) { return b.getMagnitude (0, 0, b.getNumSamples()) / b.getRMSLevel (0, 0, b.getNumSamples()); };
        // A clean sine has a crest factor of √2 ≈ 1.414. Flattened peaks lower the magnitude
        // relative to the RMS, so the driven take must come out below the gentle one.
        EXPECT_LT (crest (driven), crest (gentle));
    }
}
