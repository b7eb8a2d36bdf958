#include "RenderOptions.h"
#include "SharedConstants.h"

namespace
{
    struct ParameterRange { const juce::String& id; float min, max; const char* unit; };

    const ParameterRange ranges[] {
        { P1, 0.0f, 1.0f, "" }, { P2, 0.0f, 1.0f, "" }, { P3, 0.0f, 1.0f, "" }, { P4, 0.0f, 1.0f, "" },
        { WET_GAIN, 0.0f, 1.0f, "" }, { DRY_GAIN, 0.0f, 1.0f, "" },
        { INPUT_GAIN, -30.0f, 30.0f, " dB" }, { OUTPUT_GAIN, -30.0f, 30.0f, " dB" },
    };

    bool parseNumber (const juce::String& text, double& value)
    {
        const auto trimmed = text.trim();
        if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789+-.eE"))
            return false;
        value = trimmed.getDoubleValue();
        return std::isfinite (value);
    }
}

juce::String RenderOptions::usage()
{
    return "usage: aurivox-render --model FILE --input IN.wav --output OUT.wav\n"
           "                      [--mode offline|live] [--block N] [--set ID=VALUE]...\n"
           "                      [--state FILE] [--save-state FILE] [--compensate] [--json] [--quiet]\n"
           "\n"
           "  --model FILE       a model file, or the name of one in the models folder\n"
           "                     (optional with --state: the state's own model is used)\n"
           "  --mode offline     the host's non-real-time path, as a DAW's bounce (default)\n"
           "  --mode live        the real-time path with the inference job, blocks paced in real time\n"
           "  --block N          block size (default 512); the sample rate is the input file's\n"
           "  --set ID=VALUE     p1..p4, wet_gain, dry_gain in 0..1; input_gain, output_gain in dB (-30..30);\n"
           "                     overrides the model's defaults\n"
           "  --state FILE       restore a saved state first; --save-state FILE writes it after the run\n"
           "  --compensate       trim the reported latency from the start, as a DAW does\n"
           "  --json             print one summary object on stdout\n"
           "  --quiet            no progress bar\n";
}

std::optional<RenderOptions> RenderOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    RenderOptions options;
    bool haveInput = false, haveOutput = false;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        const auto value = [&]() -> std::optional<juce::String>
        {
            if (i + 1 >= arguments.size())
            {
                error = argument + " needs a value";
                return std::nullopt;
            }
            return arguments[++i];
        };

        if (argument == "--model")
        {
            if (auto v = value()) options.model = *v; else return std::nullopt;
        }
        else if (argument == "--input")
        {
            if (auto v = value()) { options.input = juce::File::getCurrentWorkingDirectory().getChildFile (*v); haveInput = true; }
            else return std::nullopt;
        }
        else if (argument == "--output")
        {
            if (auto v = value()) { options.output = juce::File::getCurrentWorkingDirectory().getChildFile (*v); haveOutput = true; }
            else return std::nullopt;
        }
        else if (argument == "--mode")
        {
            auto v = value();
            if (! v) return std::nullopt;
            if (*v != "offline" && *v != "live")
            {
                error = "--mode must be 'offline' or 'live', not '" + *v + "'";
                return std::nullopt;
            }
            options.live = *v == "live";
        }
        else if (argument == "--block")
        {
            auto v = value();
            if (! v) return std::nullopt;
            double number = 0;
            if (! parseNumber (*v, number) || number != std::floor (number) || number < 16 || number > 16384)
            {
                error = "--block must be a whole number from 16 to 16384, not '" + *v + "'";
                return std::nullopt;
            }
            options.blockSize = (int) number;
        }
        else if (argument == "--set")
        {
            auto v = value();
            if (! v) return std::nullopt;
            const auto id = v->upToFirstOccurrenceOf ("=", false, false).trim();
            const auto text = v->fromFirstOccurrenceOf ("=", false, false);

            const auto* range = std::find_if (std::begin (ranges), std::end (ranges), [&] (auto& r) { return r.id == id; });
            if (! v->contains ("=") || range == std::end (ranges))
            {
                error = "--set takes ID=VALUE with ID one of p1, p2, p3, p4, wet_gain, dry_gain, input_gain, output_gain; got '" + *v + "'";
                return std::nullopt;
            }

            double number = 0;
            if (! parseNumber (text, number) || number < range->min || number > range->max)
            {
                error = "--set " + id + " must be a number from " + juce::String (range->min) + " to "
                        + juce::String (range->max) + range->unit + ", not '" + text + "'";
                return std::nullopt;
            }
            options.settings.emplace_back (id, (float) number);
        }
        else if (argument == "--state")
        {
            if (auto v = value()) options.stateToRestore = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else return std::nullopt;
        }
        else if (argument == "--save-state")
        {
            if (auto v = value()) options.stateToSave = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else return std::nullopt;
        }
        else if (argument == "--compensate") options.compensate = true;
        else if (argument == "--json")       options.json = true;
        else if (argument == "--quiet")      options.quiet = true;
        else
        {
            error = "unknown option '" + argument + "'";
            return std::nullopt;
        }
    }

    if (! haveInput || ! haveOutput)
        error = "--input and --output are required";
    else if (options.model.isEmpty() && ! options.stateToRestore)
        error = "--model is required (or --state with a saved model)";

    if (error.isNotEmpty())
        return std::nullopt;

    return options;
}
