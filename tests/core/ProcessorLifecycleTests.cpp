/*
 * Checks the processor as a host sees it: its fixed names, its program and MIDI answers, one
 * stereo bus each way, and the layouts it accepts. It also checks the state the processor starts
 * in before any preparation and what construction does to the data folder and the log file that
 * instances share. Further tests cover which model paths read from the state tree are accepted,
 * and whether prepareToPlay with an unchanged rate and block size skips the work a change sets
 * off.
 */
#include "ModelEngine.h"
#include "ProcessorHarness.h"

using namespace testing_support;

TEST (ProcessorLifecycle, GivesTheHostItsFixedAnswers)
{
    AurivoxAudioProcessor processor;

    EXPECT_EQ (processor.getName(), "Aurivox FX");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    // Only one program exists, so any index gives an empty name, and asking for program 3 leaves
    // the current one at 0.
    EXPECT_EQ (processor.getProgramName (5), "");
    processor.setCurrentProgram (3);
    EXPECT_EQ (processor.getCurrentProgram(), 0);

    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);
}

TEST (ProcessorLifecycle, StartsUnpreparedAndFadedOut)
{
    AurivoxAudioProcessor processor;

    // -1 marks the rate and block size as not yet prepared.
    EXPECT_EQ (processor.getModelSettings().preparedSampleRate.load(), -1.0);
    EXPECT_EQ (processor.getModelSettings().preparedBlockSize.load(), -1);
    // A new processor starts faded out, with a fade-in already requested and parametersChanged
    // already set.
    EXPECT_TRUE (processor.getStreamFlags().fadedOut);
    EXPECT_FALSE (processor.getStreamFlags().preparing);
    EXPECT_FALSE (processor.getStreamFlags().resetPending);
    EXPECT_FALSE (processor.getStreamFlags().processingBlock);
    EXPECT_TRUE (processor.getStreamFlags().parametersChanged);
    EXPECT_EQ (processor.getStreamFlags().fadeRequest.load(), FadeRequest::fadeIn);
    EXPECT_FALSE (processor.getEngine().loaded);
    // Buffers are sized at construction, with two channels of input and of dry delay and four
    // parameter slots on both the live and offline paths.
    EXPECT_EQ (processor.getStreamBuffers().live.input.size(), 2u);
    EXPECT_EQ (processor.getStreamBuffers().live.params.size(), 4u);
    EXPECT_EQ (processor.getStreamBuffers().offline.params.size(), 4u);
    EXPECT_EQ (processor.getStreamBuffers().dryDelays.size(), 2u);
}

TEST (ProcessorLifecycle, AcceptsMatchingMonoOrStereoLayoutsOnly)
{
    AurivoxAudioProcessor processor;
    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set input, output;
        bool accepted;
    };
    const Case cases[] {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::createLCR(), Set::createLCR(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
        { Set::disabled(), Set::stereo(), false },
    };

    for (const auto& c : cases)
    {
        // Each layout has one input and one output bus. Only matching mono or stereo pairs pass,
        // and a disabled input fails even against a stereo output.
        AurivoxAudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.input.getDescription() << " -> " << c.output.getDescription();
    }
}

TEST (ProcessorLifecycle, CreatesTheDataFoldersAndEmptiesTheLog)
{
    // The log and models folder are the real application data folder, so the test plants its own
    // model file and deletes it at the end.
    const juce::File logFile (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log");
    const auto keptModel = modelFileFor ("kept.pt");
    keptModel.getParentDirectory().createDirectory();
    keptModel.replaceWithText ("kept");
    // A thousand old lines show whether construction rewrites the log from its header or appends
    // to it.
    logFile.replaceWithText (juce::String::repeatedString ("old log line\n", 1000));

    {
        AurivoxAudioProcessor processor;

        EXPECT_TRUE (juce::File (APP_DATA_FOLDER.getFullPathName() + "/models").isDirectory());
        EXPECT_TRUE (juce::File (APP_DATA_FOLDER.getFullPathName() + "/presets").isDirectory());
        // Creating the folders leaves files already in them untouched.
        EXPECT_EQ (keptModel.loadFileAsString(), "kept");

        const auto log = logFile.loadFileAsString();
        EXPECT_TRUE (log.contains ("Aurivox Error Log"));
        EXPECT_FALSE (log.contains ("old log line"));
    }

    keptModel.deleteFile();
}

TEST (ProcessorLifecycle, TwoInstancesShareOneLog)
{
    const juce::File logFile (APP_DATA_FOLDER.getFullPathName() + "/aurivox.log");

    AurivoxAudioProcessor first;
    first.getLogger().logMessage ("first instance line");
    EXPECT_TRUE (logFile.loadFileAsString().contains ("first instance line"));

    AurivoxAudioProcessor second;
    // Constructing the second instance empties the log again, so the first instance's line is
    // gone; after that, both write to the same file.
    EXPECT_FALSE (logFile.loadFileAsString().contains ("first instance line"));

    first.getLogger().logMessage ("first again");
    second.getLogger().logMessage ("second line");
    const auto log = logFile.loadFileAsString();
    EXPECT_TRUE (log.contains ("first again"));
    EXPECT_TRUE (log.contains ("second line"));
}

TEST (ProcessorLifecycle, ModelPathNamesOnlyFilesBelowTheModelsFolder)
{
    AurivoxAudioProcessor processor;

    struct Case
    {
        const char* value;
        const char* expected;
    };
    // Relative paths below the models folder pass unchanged, and empty stays empty. Anything that
    // climbs out with "..", starts at the root, or climbs with backslashes gives an empty string.
    const Case cases[] {
        { "tube.pt", "tube.pt" },
        { "sub/tube.pt", "sub/tube.pt" },
        { "", "" },
        { "../presets/x.pt", "" },
        { "sub/../../x.pt", "" },
        { "/etc/passwd", "" },
        { "sub\\..\\..\\x.pt", "" },
    };

    for (const auto& c : cases)
    {
        // The raw string is written straight into the model_path child, bypassing
        // setHiddenParameterValue, so modelPathFromState sees it as stored.
        processor.parameters.state.getChildWithProperty ("id", MODEL_PATH).setProperty ("value", c.value, nullptr);
        EXPECT_EQ (processor.modelPathFromState(), c.expected) << c.value;
    }
}

TEST (ProcessorLifecycle, PrepareReturnsEarlyOnAnUnchangedConfiguration)
{
    ProcessorHarness harness;
    harness.prepare (48000.0, 512);
    // The first preparation's background work must be done before the counters are read, or its
    // own reset could show up below.
    ASSERT_TRUE (harness.waitUntilSettled());

    // A full preparation prepares the model for new settings (on the update pool: the stream
    // reset it asks for may be done by the time prepareToPlay returns); the early return
    // neither counts new settings nor closes the model nor asks for a reset.
    const auto generation = harness.processor->getModelSettings().hostSettingsCount.load();
    harness.processor->prepareToPlay (48000.0, 512);
    EXPECT_FALSE (harness.processor->getStreamFlags().resetPending);
    EXPECT_FALSE (harness.processor->getStreamFlags().preparing);
    EXPECT_EQ (harness.processor->getModelSettings().hostSettingsCount.load(), generation);

    // A new block size of 256 counts as a change: hostSettingsCount rises by one and
    // preparedBlockSize follows at once. preparedForSettingsCount and modelBlockSize catch up only
    // after settling.
    harness.processor->prepareToPlay (48000.0, 256);
    EXPECT_EQ (harness.processor->getModelSettings().hostSettingsCount.load(), generation + 1);
    EXPECT_EQ (harness.processor->getModelSettings().preparedBlockSize.load(), 256);
    EXPECT_TRUE (harness.waitUntilSettled());
    EXPECT_EQ (harness.processor->getModelSettings().preparedForSettingsCount.load(), generation + 1);
    EXPECT_EQ (harness.processor->getModelSettings().modelBlockSize.load(), 256);
}
