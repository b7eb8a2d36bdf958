// A model made for one rate, played in sessions at others: the plug-in converts the model's
// audio to its own rate and back, so that it sounds as at its own rate. The model here is a
// low-pass FIR whose taps are fixed in samples (fir_lowpass_48k.pt, made for 48 kHz): at any
// other rate its corner and its delay would move, which the output would show.
#include "ModelEngine.h"
#include "AudioThread.h"
#include "ProcessorHarness.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <iterator>
#include <thread>

using namespace testing_support;

namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;

    /** Tones across the band, each a whole number of cycles in any 0.1 s: over a whole number of
        tenths, each one's amplitude and phase are measured exactly at every rate. */
    constexpr double toneFrequencies[] { 110.0, 1000.0, 2500.0, 5000.0, 9000.0, 15000.0, 19000.0 };
    constexpr double toneAmplitude = 0.1;

    float tonesAt (double seconds)
    {
        double value = 0.0;
        for (size_t i = 0; i < std::size (toneFrequencies); ++i)
            value += toneAmplitude * std::sin (twoPi * toneFrequencies[i] * seconds + 0.7 * (double) i);
        return (float) value;
    }

    struct Take
    {
        std::vector<std::complex<double>> tones;   // each tone's amplitude and phase in the output
        int latency = 0;
        bool resampled = false;
        int lateBlocks = 0;   // in the measured window
    };

    /** Plays the tones for `seconds` through the harness's model (at `rate`, in blocks of
        `block`) and measures the tones in the output's last 0.2 s, its time counted back by the
        latency the plug-in reports. Live, blocks come at the pace of real time, as a host's do:
        the inference job has a block's time for each, whatever else the machine runs. */
    Take measure (ProcessorHarness& harness, double rate, int block, double seconds = 0.8)
    {
        const auto live = ! harness.processor->isNonRealtime();
        const auto blockTime = std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (block / rate));
        auto next = std::chrono::steady_clock::now();
        const auto process = [&] (const juce::AudioBuffer<float>& input) {
            auto result = harness.process (input);
            next += blockTime;
            if (live)
                std::this_thread::sleep_until (next);
            return result;
        };

        const auto silence = makeBuffer (2, block, [] (int, int) { return 0.0f; });
        for (int i = 0; i < (int) (0.3 * rate) / block + 1; ++i)   // a fade-in
            process (silence);

        // Blocks late before the measured window are reported latency, which the measurement
        // takes off; one inside it is a gap in the tones.
        const auto total = (int) std::lround (seconds * rate);
        const auto window = (int) std::lround (0.2 * rate);
        auto lateBefore = 0;
        std::vector<float> output;
        for (int position = 0; position < total; position += block)
        {
            if (position <= total - window && position + block > total - window)
                lateBefore = (int) harness.processor->getDiagnostics().lateBlockCount.load();

            const auto result = process (makeBuffer (2, block, [&] (int, int i) { return tonesAt ((position + i) / rate); }));
            output.insert (output.end(), result.getReadPointer (0), result.getReadPointer (0) + block);
        }

        Take take;
        take.latency = harness.processor->getLatencySamples();
        take.resampled = harness.processor->getEngine().isResampling();
        take.lateBlocks = (int) harness.processor->getDiagnostics().lateBlockCount.load() - lateBefore;

        const auto start = (int) output.size() - window;
        for (const auto frequency : toneFrequencies)
        {
            std::complex<double> sum;
            for (int i = start; i < (int) output.size(); ++i)
                sum += (double) output[(size_t) i] * std::polar (1.0, -twoPi * frequency * (i - take.latency) / rate);
            take.tones.push_back (2.0 * sum / (double) window);
        }
        return take;
    }

    /** fir_lowpass_48k.pt in a session at `rate`, live or offline, wet only. */
    void start (ProcessorHarness& harness, double rate, int block, bool realtime)
    {
        installModel ("fir_lowpass_48k.pt");
        harness.prepare (rate, block, realtime);
        EXPECT_TRUE (harness.loadModel ("fir_lowpass_48k.pt"));
        harness.setParameter (WET_GAIN, 1.0f);
        harness.setParameter (DRY_GAIN, 0.0f);
        EXPECT_TRUE (harness.waitUntilSettled());
    }

    /** A take with no late block in its measured window. A core stalled on a shared machine
        makes a live block late now and then, a gap in the tones; the conversion is what is
        measured here, so such a take is played again (up to three takes). */
    Take measureOnTime (ProcessorHarness& harness, double rate, int block)
    {
        auto take = measure (harness, rate, block);
        for (int retake = 0; retake < 2 && take.lateBlocks > 0; ++retake)
            take = measure (harness, rate, block);
        return take;
    }

    Take play (double rate, int block, bool realtime)
    {
        ProcessorHarness harness;
        start (harness, rate, block, realtime);
        return measureOnTime (harness, rate, block);
    }

    /** The largest difference of a tone from the reference's, against the loudest tone. */
    double worstToneDifferenceDb (const Take& take, const Take& reference)
    {
        double worst = 0.0, loudest = 0.0;
        for (size_t i = 0; i < take.tones.size(); ++i)
        {
            worst = std::max (worst, std::abs (take.tones[i] - reference.tones[i]));
            loudest = std::max (loudest, std::abs (reference.tones[i]));
        }
        return 20.0 * std::log10 (worst / loudest);
    }
}

// At 44.1, 88.2 and 96 kHz the model sounds as it does at 48 kHz: every tone from 110 Hz to
// 19 kHz comes out with the amplitude and phase it has at 48 kHz, within -60 dB, once the
// reported latency is taken off; offline and live.
TEST (ThreadedModelSampleRate, AModelSoundsAtEverySessionRateAsAtItsOwn)
{
    // The reference is the offline render at 48 kHz, the model's own rate, where nothing is
    // converted and no block can be late.
    const auto reference = play (48000.0, 256, false);
    EXPECT_FALSE (reference.resampled);

    for (const auto realtime : { false, true })
    {
        for (const auto rate : { 44100.0, 88200.0, 96000.0 })
        {
            const auto take = play (rate, 256, realtime);
            const auto mode = realtime ? "live" : "offline";
            EXPECT_TRUE (take.resampled) << rate;

            // Against the loudest tone: a tone the filter takes down by 70 dB is measured to
            // what is left of it, not to its own level.
            double loudest = 0.0;
            for (const auto& tone : reference.tones)
                loudest = std::max (loudest, std::abs (tone));

            for (size_t i = 0; i < std::size (toneFrequencies); ++i)
            {
                const auto difference = std::abs (take.tones[i] - reference.tones[i]) / loudest;
                EXPECT_LT (20.0 * std::log10 (difference), -60.0)
                    << "the tone at " << toneFrequencies[i] << " Hz, " << rate << " Hz, " << mode << ": "
                    << take.tones[i] << " against " << reference.tones[i] << " at 48 kHz; latency " << take.latency
                    << " against " << reference.latency << ", late blocks in the window " << take.lateBlocks;
            }
        }
    }
}

// The host changes the session's rate while the model plays (a new prepareToPlay): the model
// is prepared afresh and sounds as at its own rate at the new one, as at the one before.
TEST (ThreadedModelSampleRate, ARateChangeWhilePlayingPreparesTheConversionAfresh)
{
    const auto reference = play (48000.0, 256, false);

    ProcessorHarness harness;
    start (harness, 44100.0, 256, true);
    const auto before = measureOnTime (harness, 44100.0, 256);

    const auto shownRate = [&] {
        deliverPostedMessages();
        const auto metadata = juce::JSON::parse (harness.processor->parameters.getHiddenParameterValue (MODEL_METADATA).toString());
        return std::make_pair ((int) metadata.getProperty ("aurivox_session_sample_rate", 0), (bool) metadata.getProperty ("aurivox_resampled", false));
    };
    EXPECT_EQ (shownRate(), std::make_pair (44100, true));

    harness.prepare (96000.0, 256, true);
    EXPECT_TRUE (harness.waitUntilSettled());
    const auto after = measureOnTime (harness, 96000.0, 256);
    EXPECT_EQ (shownRate(), std::make_pair (96000, true)) << "the page is told the new session rate";

    EXPECT_TRUE (before.resampled && after.resampled);
    EXPECT_NE (before.latency, after.latency) << "each rate's conversion has its own delay";
    EXPECT_LT (worstToneDifferenceDb (before, reference), -60.0);
    EXPECT_LT (worstToneDifferenceDb (after, reference), -60.0)
        << "latency " << after.latency << ", late blocks " << after.lateBlocks << "; the 110 Hz tone " << after.tones[0]
        << " against " << reference.tones[0];
}

// The engine learns the model's rate as it loads it; the render tool and the page show it.
TEST (ModelSampleRate, TheEngineReadsTheRateAModelDeclares)
{
    struct Case
    {
        const char* json;
        int rate;
        bool problem;
    };
    const Case cases[] {
        { R"({"sample_rate": 48000})", 48000, false },
        { R"({"name": "x", "sample_rate": 44100, "wet_default_value": 1.0})", 44100, false },
        { R"({"name": "no rate"})", 0, false },
        { R"({"sample_rate": 48000.0})", 0, true },   // the kit writes an integer
        { R"({"sample_rate": "48000"})", 0, true },
        { R"({"sample_rate": 4000})", 0, true },
        { R"({"sample_rate": 9999999999})", 0, true },
        { R"({"sample_rate": -48000})", 0, true },
        { R"([48000])", 0, false },
        { "not json", 0, false },
    };

    for (const auto& c : cases)
    {
        const auto declaration = ModelEngine::parseModelSampleRate (c.json);
        EXPECT_EQ (declaration.rate, c.rate) << c.json;
        EXPECT_EQ (declaration.problem.isNotEmpty(), c.problem) << c.json;
    }

    ModelEngine engine;
    std::string error;
    ASSERT_TRUE (loadModelFile (engine, testModel ("fir_lowpass_48k.pt"), error)) << error;
    EXPECT_EQ (engine.getModelSampleRate(), 48000);

    ASSERT_TRUE (loadModelFile (engine, testModel ("passthrough.pt"), error)) << error;
    EXPECT_EQ (engine.getModelSampleRate(), 0);
    EXPECT_TRUE (engine.setDawSampleRateAndBufferSize (44100, 128).isEmpty());
    EXPECT_FALSE (engine.isResampling()) << "a model without a rate of its own plays at the session's";
}

// The conversion delays the wet path inside the model stage; the dry path is delayed by as much,
// so that wet and dry add up as at the model's own rate: the mix is the wet take plus the input
// at the latency the plug-in reports, tone by tone.
TEST (ThreadedModelSampleRate, TheDryPathStaysAlignedWithTheConvertedModel)
{
    for (const auto rate : { 44100.0, 96000.0 })
    {
        ProcessorHarness wetOnly;
        start (wetOnly, rate, 256, false);
        const auto wet = measure (wetOnly, rate, 256);

        ProcessorHarness mixed;
        start (mixed, rate, 256, false);
        mixed.setParameter (DRY_GAIN, 1.0f);
        const auto both = measure (mixed, rate, 256);

        EXPECT_TRUE (both.resampled);
        EXPECT_EQ (both.latency, wet.latency);

        for (size_t i = 0; i < std::size (toneFrequencies); ++i)
        {
            // A sine delayed by the latency, demodulated at that latency: its amplitude, and its
            // phase less a quarter turn.
            const auto dry = std::polar (toneAmplitude, 0.7 * (double) i - twoPi / 4.0);
            const auto difference = std::abs (both.tones[i] - wet.tones[i] - dry) / toneAmplitude;
            EXPECT_LT (20.0 * std::log10 (difference), -60.0)
                << "the tone at " << toneFrequencies[i] << " Hz, " << rate << " Hz: " << both.tones[i] << " against "
                << wet.tones[i] + dry << "; latency " << both.latency;
        }
    }
}
